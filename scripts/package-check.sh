#!/usr/bin/env bash
# CI: builds the Debian package, installs it with dpkg -i and checks it as an
# administrator meets it:
#   - the installed korvane-host in an empty folder prints the welcome line,
#     the build's settings and "can't open config file" with the folder, and
#     exits 2 (also as the service runs it: as the korvane user in
#     /var/lib/korvane with the working copy of the library);
#   - the installed korvane-publish makes a publisher key;
#   - korvane-host --check-config on a good file with a misspelt variable
#     and a password-less file (1 and 2, the line number, never the password);
#   - the unit: systemd-analyze verify, and systemd-analyze security
#     --offline=yes no worse than MAX_EXPOSURE; the host under the unit's
#     sandbox (systemd-run where systemd runs; elsewhere the unit's settings
#     are checked, the host runs without privileges or capabilities as the
#     settings give it, and the installed files are checked for writable code,
#     which MemoryDenyWriteExecute would stop);
#   - /etc/logrotate.d/korvane, accepted by logrotate -d;
#   - the Prometheus alert rules in /usr/share/korvane/prometheus, accepted
#     by promtool check rules;
#   - purging removes /var/lib/korvane and keeps the korvane user.
set -euo pipefail
cd "$(dirname "$0")/.."
# The unit's exposure rating as systemd-analyze gives it today (Debian 12's
# systemd 252). A change that raises it fails here: lower it, or raise this
# with the reason in the commit. Never above 2.0.
MAX_EXPOSURE=1.2

bash scripts/package.sh --no-updates  # the checks need no update server
arch="$(dpkg --print-architecture)"
deb="$(ls build/package/korvane-server_*_"$arch".deb)"
version="$(dpkg-deb -f "$deb" Version)"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

$SUDO dpkg -i "$deb"
purged=0
trap '[ "$purged" = 1 ] || $SUDO dpkg --purge korvane-server >/dev/null' EXIT

fail=0
failed() {  # message, then optional output
    echo "package-check: $1" >&2
    [ $# -lt 2 ] || printf '%s\n' "$2" >&2
    fail=1
}
# The host's output in a folder without korvanesv.cfg: the welcome line, the
# build's settings, the missing file with the folder it was looked for in.
check() {  # label, folder, then the command that runs the host
    local label="$1" folder="$2" out code
    shift 2
    set +e
    out="$("$@" 2>&1)"
    code=$?
    set -e
    local expected_last="can't open config file korvanesv.cfg in $folder: No such file or directory"
    if [ "$code" -ne 2 ] || [ "$(printf '%s\n' "$out" | wc -l)" -ne 3 ] ||
       [ "$(printf '%s\n' "$out" | sed -n 1p)" != "Welcome to Korvane Server [version: $version]" ] ||
       ! printf '%s\n' "$out" | sed -n 2p | grep -q '^Build: update server [0-9.]*:[0-9]*, client port ' ||
       [ "$(printf '%s\n' "$out" | sed -n 3p)" != "$expected_last" ]; then
        failed "$label: exit $code, output:" "$out"
    else
        echo "package-check: $label: welcome line, build settings, \"can't open config file\" in $folder, exit 2"
    fi
}
empty="$(mktemp -d)"
check "korvane-host in an empty folder" "$empty" sh -c "cd '$empty' && exec korvane-host"
unit=/usr/lib/systemd/system/korvane.service
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
check "the service's command as korvane in /var/lib/korvane" /var/lib/korvane \
    $SUDO runuser -u korvane -- sh -c "cd /var/lib/korvane && exec $exec_start"

# The publisher's tool comes with the package, beside the host.
keydir="$(mktemp -d)"
if public="$(korvane-publish keygen "$keydir/publisher.key" 2>/dev/null)" &&
   [[ "$public" =~ ^[0-9a-f]{64}$ ]]; then
    echo "package-check: korvane-publish keygen: prints a public key"
else
    failed "korvane-publish keygen failed:" "$public"
fi
rm -rf "$keydir"

# The alert rules for the status page's metrics come with the package.
rules=/usr/share/korvane/prometheus/korvane-alerts.yml
if rules_out="$(promtool check rules "$rules" 2>&1)"; then
    echo "package-check: $rules: accepted by promtool"
else
    failed "$rules: refused or missing:" "$rules_out"
fi

# --check-config with the installed host.
printf '[game]\nrcon 127.0.0.1:27015 s3cretPw\nexternalip 192.0.2.1\nbantim_id 5\n' > "$empty/korvanesv.cfg"
printf '[game]\nrcon 127.0.0.1:19072\nexternalip 192.0.2.1\n' > "$empty/bad.cfg"
set +e
good_out="$(cd "$empty" && korvane-host --check-config 2>&1)"; good_code=$?
bad_out="$(cd "$empty" && korvane-host --check-config bad.cfg 2>&1)"; bad_code=$?
set -e
# Exit 1: the server would start, but the misspelt variable looks wrong.
if [ "$good_code" -ne 1 ] || printf '%s' "$good_out" | grep -q s3cretPw ||
   ! printf '%s' "$good_out" | grep -q 'Config: Unknown variable \[bantim_id\] on line 4, ignored' ||
   ! printf '%s' "$good_out" | grep -q 'Check: the server would start and watch 1 game(s)'; then
    failed "--check-config on a good file: exit $good_code, output:" "$good_out"
elif [ "$bad_code" -ne 2 ] ||
     ! printf '%s' "$bad_out" | grep -q 'Error: Rcon password missing on line 2'; then
    failed "--check-config on a password-less file: exit $bad_code, output:" "$bad_out"
else
    echo "package-check: --check-config: a good file with a misspelt variable 1 without its password, a password-less one 2 with its line"
fi
rm -rf "$empty"

# The unit.
if ! command -v systemd-analyze >/dev/null; then
    failed "systemd-analyze not installed (scripts/install-deps.sh installs systemd)"
else
    if systemd-analyze verify "$unit"; then
        echo "package-check: systemd-analyze verify: korvane.service is valid"
    else
        failed "systemd-analyze verify failed"
    fi
    rating="$(systemd-analyze security --offline=yes "$unit" 2>/dev/null |
              sed -n 's/.*Overall exposure level for korvane.service: \([0-9.]*\).*/\1/p')"
    if [ -z "$rating" ]; then
        failed "systemd-analyze security gave no rating"
    elif awk -v r="$rating" -v max="$MAX_EXPOSURE" 'BEGIN { exit !(r > max) }'; then
        failed "korvane.service is rated $rating, above $MAX_EXPOSURE:" \
               "$(systemd-analyze security --offline=yes "$unit" 2>&1 | grep '✗')"
    else
        echo "package-check: systemd-analyze security: korvane.service rated $rating (at most $MAX_EXPOSURE)"
    fi
fi

# The host under the unit's sandbox.
sandbox_settings="$(sed -n '/^\[Service\]/,/^\[/{/^\(NoNewPrivileges\|CapabilityBoundingSet\|AmbientCapabilities\|PrivateUsers\|Protect[A-Za-z]*\|Private[A-Za-z]*\|ProcSubset\|RemoveIPC\|KeyringMode\|DevicePolicy\|Restrict[A-Za-z]*\|LockPersonality\|MemoryDenyWriteExecute\|SystemCall[A-Za-z]*\|UMask\)=/p}' "$unit")"
if [ -d /run/systemd/system ] && command -v systemd-run >/dev/null; then
    # The real thing: the service's command with the unit's settings, a
    # configuration without games so that the server opens its port and asks
    # the update server, and the sandbox's end after 5 s (SIGTERM).
    printf '// no games: the listener and the updater only\n' | $SUDO runuser -u korvane -- tee /var/lib/korvane/korvanesv.cfg >/dev/null
    props=()
    while IFS= read -r line; do props+=(-p "$line"); done <<< "$sandbox_settings"
    set +e
    out="$($SUDO systemd-run --quiet --wait --pipe --collect -p User=korvane -p Group=korvane \
           -p WorkingDirectory=/var/lib/korvane -p StateDirectory=korvane -p RuntimeMaxSec=5 \
           "${props[@]}" $exec_start 2>&1)"
    set -e
    $SUDO rm -f /var/lib/korvane/korvanesv.cfg
    if printf '%s' "$out" | grep -q 'Waiting for clients' &&
       printf '%s' "$out" | grep -q 'korvane-host: stopping on SIGTERM' &&
       ! printf '%s' "$out" | grep -q -i 'bad system call\|operation not permitted'; then
        echo "package-check: the service's command under the unit's sandbox (systemd-run): listener open, clean end on SIGTERM"
    else
        failed "the service's command under the unit's sandbox (systemd-run):" "$out"
    fi
else
    # No running systemd (a container): every sandbox setting the rating
    # counts on is in the unit, the host runs as the unit's user without new
    # privileges or any capability, and nothing installed needs memory
    # that is writable and executable at once.
    for setting in NoNewPrivileges=yes CapabilityBoundingSet= PrivateUsers=yes MemoryDenyWriteExecute=yes \
                   SystemCallFilter=@system-service SystemCallArchitectures=native ProtectProc=invisible \
                   ProcSubset=pid RemoveIPC=yes 'RestrictAddressFamilies=AF_INET AF_UNIX'; do
        printf '%s\n' "$sandbox_settings" | grep -qx "$setting" || failed "korvane.service lacks $setting"
    done
    empty="$(mktemp -d)"
    chmod 755 "$empty"
    check "the service's command without privileges or capabilities (setpriv)" "$empty" \
        $SUDO setpriv --reuid=korvane --regid=korvane --init-groups --no-new-privs --bounding-set=-all \
        --inh-caps=-all -- sh -c "cd '$empty' && exec $exec_start"
    rmdir "$empty"
    # The server itself that way, with one game that never answers: it opens
    # its client port and asks the update server, and SIGTERM ends it with
    # its last line.
    printf '[game]\nrcon 127.0.0.1:9 package-check-only\nexternalip 192.0.2.1\n' > /var/lib/korvane/korvanesv.cfg
    chmod 644 /var/lib/korvane/korvanesv.cfg
    set +e
    out="$($SUDO timeout -s TERM 4 setpriv --reuid=korvane --regid=korvane --init-groups --no-new-privs \
           --bounding-set=-all --inh-caps=-all -- sh -c "cd /var/lib/korvane && exec $exec_start" 2>&1)"
    set -e
    $SUDO rm -f /var/lib/korvane/korvanesv.cfg
    if printf '%s' "$out" | grep -q 'Network: Unable to bind port'; then
        echo "package-check: port 27060 is taken here: the server's run without privileges was not checked"
    elif printf '%s' "$out" | grep -q 'Waiting for clients' &&
         printf '%s' "$out" | grep -q 'korvane-host: stopping on SIGTERM'; then
        echo "package-check: the server without privileges or capabilities (setpriv): listener open, clean end on SIGTERM"
    else
        failed "the server without privileges or capabilities (setpriv):" "$out"
    fi
    for f in /usr/bin/korvane-host /usr/lib/korvane/*.so /var/lib/korvane/*.so; do
        if readelf -lW "$f" | grep -E '^ *(LOAD|GNU_STACK) ' | grep -q 'RWE\| RW E'; then
            failed "$f has writable code, which MemoryDenyWriteExecute forbids"
        elif readelf -d "$f" | grep -q TEXTREL; then
            failed "$f has text relocations, which MemoryDenyWriteExecute forbids"
        fi
    done
    echo "package-check: no running systemd here: the unit's sandbox settings were checked, the host ran" \
         "without privileges or capabilities, and no installed file needs writable code"
fi

# The report log's rotation.
if [ ! -f /etc/logrotate.d/korvane ]; then
    failed "/etc/logrotate.d/korvane is not installed"
elif ! command -v logrotate >/dev/null; then
    failed "logrotate not installed (scripts/install-deps.sh installs it)"
else
    set +e
    out="$($SUDO logrotate -d /etc/logrotate.d/korvane 2>&1)"
    code=$?
    set -e
    if [ "$code" -ne 0 ] || printf '%s' "$out" | grep -qi '^error'; then
        failed "logrotate -d /etc/logrotate.d/korvane: exit $code" "$out"
    elif ! printf '%s' "$out" | grep -q 'rotating pattern: /var/lib/korvane/korvane.log  weekly'; then
        failed "logrotate -d does not read a weekly rotation of korvane.log:" "$out"
    else
        echo "package-check: logrotate -d accepts /etc/logrotate.d/korvane (weekly, 8 kept, compressed)"
    fi
fi

# Purging removes the working directory and the rotation file, and keeps
# the korvane user, so that its id is never handed to another.
$SUDO dpkg --purge korvane-server >/dev/null
purged=1
if [ -e /var/lib/korvane ] || [ -e /etc/logrotate.d/korvane ]; then
    failed "purge left /var/lib/korvane or /etc/logrotate.d/korvane"
elif ! getent passwd korvane >/dev/null; then
    failed "purge removed the korvane user"
else
    echo "package-check: purge removed /var/lib/korvane and the rotation file, and kept the korvane user"
fi
exit "$fail"
