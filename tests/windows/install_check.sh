#!/usr/bin/env bash
# The Windows installer as a user runs it, under wine in a prefix of its own: QRB-*-win64.exe /S
# installs for this user alone (under %LOCALAPPDATA%\Programs, a Start-menu entry, its uninstall
# entry in HKCU), the installed qrb.exe starts, takes its server from the registry and makes its
# launch check there, and the uninstaller removes all of it again.
# Usage: install_check.sh BUILD_DIR (the mingw64 build, after cpack)
set -euo pipefail
build=$(cd "$1" && pwd)
installer=$(ls "$build"/QRB-*-win64.exe | head -n 1)
work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    local log
    for log in "$work"/*.log; do [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 30 "$log" >&2; }; done
    exit 1
}
wait_for() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || fail "timed out waiting for $what"
        sleep 0.1
    done
}
export WINEPREFIX=$work/prefix WINEDEBUG=-all
started=$SECONDS
# qrb.exe runs as users run it, on Windows' own platform plugin: wine draws it on an X server.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 "Xvfb" test -s "$work/display"
exec 3>&-
export DISPLAY=:$(cat "$work/display")
# A prefix made afresh is a new Windows user with nothing of QRB.
wineboot -i >"$work/wineboot.log" 2>&1 || true
wineserver -w
profile=$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')")
[ -d "$profile" ] || fail "no %LOCALAPPDATA% in the new prefix"
home=$(dirname "$(dirname "$profile")")
folder=$profile/Programs/QRB
startmenu="$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/QRB"

wine "$installer" /S >"$work/install.log" 2>&1 || fail "the installer failed"
wineserver -w
wait_for 30 "the installer's files" test -f "$folder/qrb.exe"
[ -f "$folder/Uninstall.exe" ] || fail "no uninstaller in $folder"
[ -f "$startmenu/QRB.lnk" ] || fail "no Start-menu entry in $startmenu"
wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QRB Installer' >/dev/null 2>&1 ||
    fail "no uninstall entry in HKCU"
if wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QRB Installer' >/dev/null 2>&1; then
    fail "the installer wrote to HKLM"
fi
echo "installed for this user in $((SECONDS - started)) s: $(cd "$folder" && find . -type f | sort | tr '\n' ' ')"

# A server of the test's own on 127.0.0.1 that logs each request; the address goes where QRB
# keeps its settings on Windows, the registry.
mkdir -p "$work/www"
printf '{"name":"install check"}' >"$work/www/info"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www" >"$work/server.log" 2>&1 &
pids+=($!)
wait_for 10 "the server" grep -q 'port [0-9]' "$work/server.log"
port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/server.log" | head -n 1)
wine reg add 'HKCU\Software\QRB\QRB' /v target /t REG_SZ /d "http://127.0.0.1:$port" /f \
    >"$work/reg.log" 2>&1 || fail "cannot write the address into the registry"

# Each start is the first process of a fresh wineserver, as after a reboot: both get one id.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wine "$folder/qrb.exe" >"$work/qrb.log" 2>&1 &
pids+=($!)
launched=$SECONDS
wait_for 60 "the installed qrb.exe's launch check" grep -q '"GET /info' "$work/server.log"
echo "the installed qrb.exe made its launch check at 127.0.0.1:$port in $((SECONDS - launched)) s"
# Ended without any clean-up of its own (as by a crash or a power cut), it starts again: wine
# gives the new process the old one's id, which a lock file would take for the holder alive.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
checks=$(grep -c '"GET /info' "$work/server.log")
wine "$folder/qrb.exe" >"$work/qrb-again.log" 2>&1 &
pids+=($!)
wait_for 60 "qrb.exe to start again after it was killed" \
    bash -c "[ \$(grep -c '\"GET /info' '$work/server.log') -gt $checks ]"
echo "killed, qrb.exe started again"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

wine "$folder/Uninstall.exe" /S >"$work/uninstall.log" 2>&1 || fail "the uninstaller failed"
# The uninstaller copies itself away and goes on from there: wait for the files to go.
wait_for 30 "the uninstaller to remove the program folder" test ! -e "$folder/qrb.exe"
wineserver -w
[ ! -e "$startmenu" ] || fail "the Start-menu entry is left: $(ls "$startmenu")"
if wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QRB Installer' >/dev/null 2>&1; then
    fail "the uninstall entry is left"
fi
[ ! -e "$folder" ] || fail "files are left in $folder: $(find "$folder" | tr '\n' ' ')"
# The user's settings are QRB's, not the installer's: they stay, and only they are in QRB's key.
settings=$(wine reg query 'HKCU\Software\QRB\QRB' 2>/dev/null | tr -d '\r')
echo "$settings" | grep -q "target .*http://127.0.0.1:$port" || fail "the uninstaller took QRB's settings"
if echo "$settings" | grep -q 'Start Menu Folder'; then fail "the installer wrote into QRB's settings"; fi
echo "uninstalled: nothing left of the installer's; 1 passed, 0 failed ($((SECONDS - started)) s)"
