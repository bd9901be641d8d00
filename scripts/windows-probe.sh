# Sourced by test-win32.sh, run.sh and install-win-deps.sh: finds out, once,
# which Windows runs this machine can make. Some kernels run 64-bit code only
# (IA-32 emulation off: an i386 program fails with "Exec format error"), and
# 32-bit Wine cannot start there; 64-bit Wine can.
#
# windows_probe_code: sets WIN_RUNS_I386 (1 when a 32-bit program starts here)
# and WIN_RUNS_I386_WHY. Needs nothing installed: the program is a 96-byte
# i386 ELF made here that exits with status 7.
# windows_probe_wine: sets WIN_SUITES to the suites that follow ("i686" under
# 32-bit Wine, "x86_64" under 64-bit Wine, or both) and WIN_SUITES_WHY, and
# prints one line saying so. KORVANE_WINDOWS_SUITES=i686|x86_64|both asks for
# some of them; a suite the machine cannot run is never taken silently.
windows_probe_code() {
    local elf
    elf=$(mktemp /tmp/korvane-i386-XXXXXX)
    # ELF header, one loadable segment, then: mov ebx,7; mov eax,1; int 0x80.
    printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000'           >"$elf"
    printf '\002\000\003\000\001\000\000\000\124\200\004\010\064\000\000\000' >>"$elf"
    printf '\000\000\000\000\000\000\000\000\064\000\040\000\001\000\000\000' >>"$elf"
    printf '\000\000\000\000\001\000\000\000\000\000\000\000\000\200\004\010' >>"$elf"
    printf '\000\200\004\010\140\000\000\000\140\000\000\000\005\000\000\000' >>"$elf"
    printf '\000\020\000\000\273\007\000\000\000\270\001\000\000\000\315\200' >>"$elf"
    chmod +x "$elf"
    local code=0 said
    said=$("$elf" 2>&1) || code=$?
    rm -f "$elf"
    if [ "$code" -eq 7 ]; then
        WIN_RUNS_I386=1
        WIN_RUNS_I386_WHY="a 32-bit program starts here"
    else
        WIN_RUNS_I386=0
        said=$(printf '%s' "$said" | tr '\n' ' ' | sed 's/^.*: //')
        WIN_RUNS_I386_WHY="this machine runs no 32-bit code (an i386 program: ${said:-exit $code})"
    fi
}

# wine_starts LOADER: 0 when the Wine loader runs here (its version answer).
wine_starts() {
    [ -x "$1" ] && "$1" --version >/dev/null 2>&1
}

windows_probe_wine() {
    [ -n "${WIN_RUNS_I386:-}" ] || windows_probe_code
    local want="${KORVANE_WINDOWS_SUITES:-}"
    local can32=0 can64=0 why32 why64
    if [ "$WIN_RUNS_I386" -eq 1 ] && wine_starts /usr/lib/wine/wine; then
        can32=1; why32="32-bit Wine starts"
    elif [ "$WIN_RUNS_I386" -eq 1 ]; then
        why32="32-bit Wine does not start"
    else
        why32="$WIN_RUNS_I386_WHY"
    fi
    if wine_starts /usr/lib/wine/wine64; then
        can64=1; why64="64-bit Wine starts"
    else
        why64="64-bit Wine does not start"
    fi
    WIN_SUITES=()
    case "$want" in
        "")
            [ $can32 -eq 1 ] && WIN_SUITES+=(i686)
            [ $can64 -eq 1 ] && WIN_SUITES+=(x86_64) ;;
        i686|x86_64|both)
            if [ "$want" != x86_64 ]; then
                [ $can32 -eq 1 ] || { echo "Windows suite: i686 asked for, but $why32"; return 1; }
                WIN_SUITES+=(i686)
            fi
            if [ "$want" != i686 ]; then
                [ $can64 -eq 1 ] || { echo "Windows suite: x86_64 asked for, but $why64"; return 1; }
                WIN_SUITES+=(x86_64)
            fi ;;
        *) echo "KORVANE_WINDOWS_SUITES=$want: say i686, x86_64 or both"; return 1 ;;
    esac
    WIN_SUITES_WHY="$why32; $why64${want:+; KORVANE_WINDOWS_SUITES=$want}"
    case "${WIN_SUITES[*]}" in
        "i686 x86_64") echo "Windows suites: i686 under 32-bit Wine and x86_64 under 64-bit Wine ($WIN_SUITES_WHY)" ;;
        i686)   echo "Windows suite: i686 under 32-bit Wine only ($WIN_SUITES_WHY)" ;;
        x86_64) echo "Windows suite: x86_64 under 64-bit Wine only ($WIN_SUITES_WHY); the shipped i686 DLL and host are built and checked without running" ;;
        *) echo "Windows suite: cannot run here: neither Wine starts ($why32; $why64)"; return 1 ;;
    esac
}
