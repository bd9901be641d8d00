#!/usr/bin/env bash
# The Windows suite. Cross-builds korvaneserver.dll and korvane-host.exe
# (preset win32: the product as an administrator builds it; preset
# win32-sim: time-scaled, fixed loopback ports and the test publisher key,
# with the unit tests), checks what the files are and what they import, and
# runs under 32-bit Wine, in a temporary WINEPREFIX of this run:
#   1. the host in an empty folder (welcome line, build settings, "can't open
#      config file" with the folder, 2), and --check-config on two files;
#   2. every unit test, cross-built with GoogleTest from Debian's sources;
#   3. the end-to-end scenarios and the demo round, their doubles native on
#      Linux and the server the real DLL through korvane-host under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-win-deps.sh

# The win32-sim preset's build settings; the native doubles are told the same.
TIME_SCALE=20
CLIENT_PORT=27560
HTTP_PORT=27580
OBJDUMP=i686-w64-mingw32-objdump

stamp() { date +%s; }
t0=$(stamp)
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j8
cmake --preset win32-sim -DKORVANE_TIME_SCALE=$TIME_SCALE -DKORVANE_CLIENT_PORT=$CLIENT_PORT \
      -DKORVANE_HTTP_PORT=$HTTP_PORT >/dev/null
cmake --build --preset win32-sim -j8
# The native side: the doubles and the scenarios (the README's default preset).
cmake --preset default >/dev/null
cmake --build --preset default -j8 --target korvane_tests
t_build=$(( $(stamp) - t0 ))

# What the files are: PE32 i686, the DLL exporting initialize alone, both
# importing nothing but the system's own DLLs.
SYSTEM_DLLS='^(kernel32|user32|advapi32|msvcrt|ws2_32|bcrypt|winmm)\.dll$'
check_pe() {
    local file="$1" kind="$2"
    "$OBJDUMP" -f "$file" | grep -q 'file format pei-i386' || { echo "$file: not PE32 i386"; exit 1; }
    local imports
    imports=$("$OBJDUMP" -p "$file" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
    for dll in $imports; do
        [[ "$dll" =~ $SYSTEM_DLLS ]] || { echo "$file imports $dll, which is not the system's"; exit 1; }
    done
    echo "$file ($kind): PE32 i386, imports $(echo $imports | tr '\n' ' ')"
}
for dir in build/win32 build/win32-sim; do
    check_pe $dir/korvaneserver.dll DLL
    check_pe $dir/korvane-host.exe program
    exports=$("$OBJDUMP" -p $dir/korvaneserver.dll | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
              sed -n 's/^\t\[ *[0-9]*\] //p')
    [ "$exports" = "initialize" ] || { echo "$dir/korvaneserver.dll exports: $exports"; exit 1; }
    echo "$dir/korvaneserver.dll exports: $exports"
done

# One Wine prefix for this run, created by the first start (about 10 s).
WINEPREFIX=$(mktemp -d /tmp/korvane-wine-XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d /tmp/korvane-win-XXXXXX)
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT

# 1. The product's host in an empty folder.
t0=$(stamp)
mkdir "$work/empty"
cp build/win32/korvane-host.exe build/win32/korvaneserver.dll "$work/empty/"
code=0
(cd "$work/empty" && wine korvane-host.exe > out.txt 2> err.txt) || code=$?
# The welcome line, the build's settings, then the missing file with the
# folder it was looked for in (Wine names it Z:\...).
out="$(tr -d '\r' < "$work/empty/out.txt")"
if [ "$code" -ne 2 ] || [ "$(printf '%s\n' "$out" | wc -l)" -ne 3 ] ||
   [ "$(printf '%s\n' "$out" | sed -n 1p)" != "Welcome to Korvane Server [version: 1014]" ] ||
   ! printf '%s\n' "$out" | sed -n 2p | grep -q '^Build: update server .*, client port 27060, ' ||
   ! printf '%s\n' "$out" | sed -n 3p | grep -q "^can't open config file korvanesv.cfg in .*empty: "; then
    echo "korvane-host.exe in an empty folder: exit $code, printed:"; od -c "$work/empty/out.txt" | head
    cat "$work/empty/err.txt"; exit 1
fi
echo "korvane-host.exe in an empty folder: welcome line, build settings, can't open config file, exit 2"
# --check-config on Windows: a good file gives 0 without the password, a
# password-less rcon line 2 with its line number.
printf '[game]\r\nrcon 127.0.0.1:27015 s3cretPw\r\nexternalip 192.0.2.1\r\n' > "$work/empty/korvanesv.cfg"
code=0
(cd "$work/empty" && wine korvane-host.exe --check-config > check.txt 2>&1) || code=$?
if [ "$code" -ne 0 ] || grep -q s3cretPw "$work/empty/check.txt" ||
   ! grep -q 'Check: the server would start and watch 1 game(s)' "$work/empty/check.txt"; then
    echo "korvane-host.exe --check-config on a good file: exit $code"; cat "$work/empty/check.txt"; exit 1
fi
printf '[game]\r\nrcon 127.0.0.1:27015\r\nexternalip 192.0.2.1\r\n' > "$work/empty/bad.cfg"
code=0
(cd "$work/empty" && wine korvane-host.exe --check-config bad.cfg > check.txt 2>&1) || code=$?
if [ "$code" -ne 2 ] || ! grep -q 'Error: Rcon password missing on line 2' "$work/empty/check.txt"; then
    echo "korvane-host.exe --check-config on a password-less file: exit $code"; cat "$work/empty/check.txt"; exit 1
fi
echo "korvane-host.exe --check-config: a good file 0, a password-less rcon line 2 with its line"
t_host=$(( $(stamp) - t0 ))

# 2. The unit tests (the in-process scenarios and the demo round included).
t0=$(stamp)
(cd "$work" && wine "$OLDPWD/build/win32-sim/korvane_tests.exe" --gtest_brief=1) 2>&1 |
    grep -v "diskperf -y" | tee "$work/unit.txt"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || { echo "unit tests under Wine failed"; exit 1; }
# Wine can end a program that crashed with status 0: the run counts only when
# GoogleTest printed its closing summary and no failure.
grep -q '^\[  PASSED  \] [0-9]* test' "$work/unit.txt" && ! grep -q '^\[  FAILED  \]' "$work/unit.txt" ||
    { echo "unit tests under Wine did not finish"; exit 1; }
t_unit=$(( $(stamp) - t0 ))

# 3. Whole rounds against the DLL: native doubles, the server under Wine.
t0=$(stamp)
i686-w64-mingw32-strip -o "$work/next-module.dll" build/win32-sim/host_stub_second.dll
# The self-update delivers a module the size of the real library: the stand-in
# grows to 1.6 MB with bytes after its image, which the loader ignores.
truncate -s 1600000 "$work/next-module.dll"
KORVANE_E2E_HOST=$PWD/build/win32-sim/korvane-host.exe \
KORVANE_E2E_LIBRARY=$PWD/build/win32-sim/korvaneserver.dll \
KORVANE_E2E_RUNNER=wine \
KORVANE_E2E_TIME_SCALE=$TIME_SCALE KORVANE_E2E_CLIENT_PORT=$CLIENT_PORT KORVANE_E2E_HTTP_PORT=$HTTP_PORT \
KORVANE_E2E_NEXT_MODULE="$work/next-module.dll" \
    build/default/korvane_tests --gtest_filter='Scenario.*:DemoRound.EveryKindOfPlayerGetsItsVerdict' --gtest_brief=1
t_e2e=$(( $(stamp) - t0 ))

echo "Windows suite: builds ${t_build}s, host check ${t_host}s, unit tests under Wine ${t_unit}s," \
     "scenarios and demo round against the DLL ${t_e2e}s"
