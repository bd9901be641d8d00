#!/usr/bin/env bash
# The Windows suite. Cross-builds korvaneserver.dll and korvane-host.exe
# (preset win32: the product as an administrator builds it, 32-bit, always
# built and checked), checks what the files are and what they import, and
# then, for each Windows run this machine can make (scripts/windows-probe.sh
# says which, in one line, before anything is built):
#   i686:   preset win32-sim under 32-bit Wine, as the product runs;
#   x86_64: preset win64-sim, the same sources and settings built for
#           64-bit Windows, under 64-bit Wine, for machines that run no 32-bit
#           code (a test build, never shipped);
# each with time scale 20, fixed loopback ports and the test publisher key,
# in a temporary WINEPREFIX of its own:
#   1. the host in an empty folder (welcome line, build settings, "can't open
#      config file" with the folder, 2), and --check-config on two files;
#   2. every unit test, cross-built with GoogleTest from Debian's sources;
#   3. the end-to-end scenarios and the demo round, their doubles native on
#      Linux and the server the real DLL through korvane-host under Wine.
# A machine where neither Wine starts fails the suite with that reason.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-win-deps.sh
source scripts/windows-probe.sh
windows_probe_wine

# The sim presets' build settings; the native doubles are told the same.
TIME_SCALE=20
CLIENT_PORT=27560
HTTP_PORT=27580

stamp() { date +%s; }
summary=()

# What the files are: PE of the suite's machine, the DLL exporting initialize
# alone, both importing nothing but the system's own DLLs.
SYSTEM_DLLS='^(kernel32|user32|advapi32|msvcrt|ws2_32|bcrypt|winmm)\.dll$'
check_pe() {
    local objdump="$1" format="$2" file="$3" kind="$4"
    "$objdump" -f "$file" | grep -q "file format $format\$" || { echo "$file: not $format"; exit 1; }
    local imports
    imports=$("$objdump" -p "$file" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
    for dll in $imports; do
        [[ "$dll" =~ $SYSTEM_DLLS ]] || { echo "$file imports $dll, which is not the system's"; exit 1; }
    done
    echo "$file ($kind): $format, imports $(echo $imports | tr '\n' ' ')"
}
check_build() {
    local objdump="$1" format="$2" dir="$3"
    check_pe "$objdump" "$format" $dir/korvaneserver.dll DLL
    check_pe "$objdump" "$format" $dir/korvane-host.exe program
    local exports
    exports=$("$objdump" -p $dir/korvaneserver.dll | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
              sed -n 's/^\t\[ *[0-9]*\] //p')
    [ "$exports" = "initialize" ] || { echo "$dir/korvaneserver.dll exports: $exports"; exit 1; }
    echo "$dir/korvaneserver.dll exports: $exports"
}

# The shipped product: 32-bit, built and checked on every machine.
t0=$(stamp)
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j8
check_build i686-w64-mingw32-objdump pei-i386 build/win32
# The native side: the doubles and the scenarios (the README's default preset).
cmake --preset default >/dev/null
cmake --build --preset default -j8 --target korvane_tests
summary+=("shipped i686 build and checks $(( $(stamp) - t0 ))s")

work=$(mktemp -d /tmp/korvane-win-XXXXXX)
prefixes=()
cleanup() {
    local p
    for p in "${prefixes[@]}"; do WINEPREFIX="$p" wineserver -k >/dev/null 2>&1 || true; rm -rf "$p"; done
    rm -rf "$work"
}
trap cleanup EXIT

# run_suite ARCH: the whole suite on one build under its Wine.
run_suite() {
    local arch="$1" preset objdump format strip wine_run
    case "$arch" in
        i686)   preset=win32-sim; objdump=i686-w64-mingw32-objdump; format=pei-i386
                strip=i686-w64-mingw32-strip; wine_run=wine
                export WINEARCH=win32; unset WINELOADER ;;
        x86_64) preset=win64-sim; objdump=x86_64-w64-mingw32-objdump; format=pei-x86-64
                strip=x86_64-w64-mingw32-strip; wine_run=/usr/lib/wine/wine64
                export WINEARCH=win64 WINELOADER=/usr/lib/wine/wine64 ;;
    esac
    local dir=build/$preset t0 t_build t_host t_unit t_e2e
    echo "== Windows suite $arch: $preset under $( [ $arch = i686 ] && echo 32-bit || echo 64-bit ) Wine"
    t0=$(stamp)
    cmake --preset $preset -DKORVANE_TIME_SCALE=$TIME_SCALE -DKORVANE_CLIENT_PORT=$CLIENT_PORT \
          -DKORVANE_HTTP_PORT=$HTTP_PORT >/dev/null
    cmake --build --preset $preset -j8
    check_build $objdump $format $dir
    t_build=$(( $(stamp) - t0 ))

    # One Wine prefix for this suite, created by the first start (about 10 s).
    WINEPREFIX=$(mktemp -d /tmp/korvane-wine-XXXXXX)
    prefixes+=("$WINEPREFIX")
    export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    local w="$work/$arch"
    mkdir -p "$w"

    # 1. The host in an empty folder: the shipped build where 32-bit code runs,
    # the 64-bit test build (its own client port) where it does not.
    t0=$(stamp)
    local host_dir=build/win32 host_port=27060
    [ "$arch" = i686 ] || { host_dir=$dir; host_port=$CLIENT_PORT; }
    mkdir "$w/empty"
    cp $host_dir/korvane-host.exe $host_dir/korvaneserver.dll "$w/empty/"
    local code=0 out
    (cd "$w/empty" && "$wine_run" korvane-host.exe > out.txt 2> err.txt) || code=$?
    # The welcome line, the build's settings, then the missing file with the
    # folder it was looked for in (Wine names it Z:\...).
    out="$(tr -d '\r' < "$w/empty/out.txt")"
    if [ "$code" -ne 2 ] || [ "$(printf '%s\n' "$out" | wc -l)" -ne 3 ] ||
       [ "$(printf '%s\n' "$out" | sed -n 1p)" != "Welcome to Korvane Server [version: 1014]" ] ||
       ! printf '%s\n' "$out" | sed -n 2p | grep -q "^Build: update server .*, client port $host_port, " ||
       ! printf '%s\n' "$out" | sed -n 3p | grep -q "^can't open config file korvanesv.cfg in .*empty: "; then
        echo "$arch: korvane-host.exe in an empty folder: exit $code, printed:"; od -c "$w/empty/out.txt" | head
        cat "$w/empty/err.txt"; exit 1
    fi
    echo "$arch: korvane-host.exe in an empty folder: welcome line, build settings, can't open config file, exit 2"
    # --check-config on Windows: a good file gives 0 without the password, a
    # password-less rcon line 2 with its line number.
    printf '[game]\r\nrcon 127.0.0.1:27015 s3cretPw\r\nexternalip 192.0.2.1\r\n' > "$w/empty/korvanesv.cfg"
    code=0
    (cd "$w/empty" && "$wine_run" korvane-host.exe --check-config > check.txt 2>&1) || code=$?
    if [ "$code" -ne 0 ] || grep -q s3cretPw "$w/empty/check.txt" ||
       ! grep -q 'Check: the server would start and watch 1 game(s)' "$w/empty/check.txt"; then
        echo "$arch: korvane-host.exe --check-config on a good file: exit $code"; cat "$w/empty/check.txt"; exit 1
    fi
    printf '[game]\r\nrcon 127.0.0.1:27015\r\nexternalip 192.0.2.1\r\n' > "$w/empty/bad.cfg"
    code=0
    (cd "$w/empty" && "$wine_run" korvane-host.exe --check-config bad.cfg > check.txt 2>&1) || code=$?
    if [ "$code" -ne 2 ] || ! grep -q 'Error: Rcon password missing on line 2' "$w/empty/check.txt"; then
        echo "$arch: korvane-host.exe --check-config on a password-less file: exit $code"; cat "$w/empty/check.txt"; exit 1
    fi
    echo "$arch: korvane-host.exe --check-config: a good file 0, a password-less rcon line 2 with its line"
    t_host=$(( $(stamp) - t0 ))

    # 2. The unit tests (the in-process scenarios and the demo round included).
    t0=$(stamp)
    local status
    (cd "$w" && "$wine_run" "$OLDPWD/$dir/korvane_tests.exe" --gtest_brief=1) 2>&1 |
        grep -v "diskperf -y" | tee "$w/unit.txt"
    status=${PIPESTATUS[0]}
    [ "$status" -eq 0 ] || { echo "$arch: unit tests under Wine failed"; exit 1; }
    # Wine can end a program that crashed with status 0: the run counts only when
    # GoogleTest printed its closing summary and no failure.
    grep -q '^\[  PASSED  \] [0-9]* test' "$w/unit.txt" && ! grep -q '^\[  FAILED  \]' "$w/unit.txt" ||
        { echo "$arch: unit tests under Wine did not finish"; exit 1; }
    local unit_count
    unit_count=$(sed -n 's/^\[==========\] \([0-9]*\) tests from.*/\1/p' "$w/unit.txt")
    t_unit=$(( $(stamp) - t0 ))

    # 3. Whole rounds against the DLL: native doubles, the server under Wine.
    t0=$(stamp)
    "$strip" -o "$w/next-module.dll" $dir/host_stub_second.dll
    # The self-update delivers a module the size of the real library: the stand-in
    # grows to 1.6 MB with bytes after its image, which the loader ignores.
    truncate -s 1600000 "$w/next-module.dll"
    KORVANE_E2E_HOST=$PWD/$dir/korvane-host.exe \
    KORVANE_E2E_LIBRARY=$PWD/$dir/korvaneserver.dll \
    KORVANE_E2E_RUNNER="$wine_run" \
    KORVANE_E2E_TIME_SCALE=$TIME_SCALE KORVANE_E2E_CLIENT_PORT=$CLIENT_PORT KORVANE_E2E_HTTP_PORT=$HTTP_PORT \
    KORVANE_E2E_NEXT_MODULE="$w/next-module.dll" \
        build/default/korvane_tests --gtest_filter='Scenario.*:DemoRound.EveryKindOfPlayerGetsItsVerdict' --gtest_brief=1 \
        | tee "$w/e2e.txt"
    [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$arch: scenarios against the DLL failed"; exit 1; }
    local e2e_count
    e2e_count=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$w/e2e.txt")
    t_e2e=$(( $(stamp) - t0 ))
    wineserver -k >/dev/null 2>&1 || true
    summary+=("$arch under $( [ $arch = i686 ] && echo 32-bit || echo 64-bit ) Wine: host checks, $unit_count unit tests, $e2e_count scenario tests against the DLL (the demo round among them) passed (build ${t_build}s, host ${t_host}s, unit ${t_unit}s, scenarios ${t_e2e}s)")
}

for arch in "${WIN_SUITES[@]}"; do
    run_suite "$arch"
done

ran=()
for arch in "${WIN_SUITES[@]}"; do
    [ "$arch" = i686 ] && ran+=("i686 under 32-bit Wine") || ran+=("x86_64 under 64-bit Wine")
done
echo "Windows suite ran: $(IFS=,; echo "${ran[*]}" | sed 's/,/ and /') ($WIN_SUITES_WHY)"
for line in "${summary[@]}"; do echo "  $line"; done
