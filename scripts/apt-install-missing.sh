# Sourced by install-deps.sh and install-win-deps.sh.
# install_missing PACKAGE...: installs with apt-get those of the packages
# that dpkg does not list as installed, and nothing when all are there. A
# list that names an i386 package (wine32:i386) has the i386 architecture
# added first.
install_missing() {
    local missing=() p
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    local SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    if printf '%s\n' "$@" | grep -q ':i386$'; then
        dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
    fi
    $SUDO apt-get update -qq
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}
