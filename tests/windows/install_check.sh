#!/usr/bin/env bash
# The Windows installer as a user meets it, under wine in a prefix of its own: QRB-*-win64.exe
# /S /SERVER=URL installs for this user alone (under %LOCALAPPDATA%\Programs, a Start-menu
# entry, its uninstall entry in HKCU); the Start-menu entry starts qrb.exe, whose launch check
# goes to that URL; a reinstall while QRB runs replaces every file and starts QRB again; an
# installer that cannot close QRB says so and changes nothing; an uninstall while QRB runs
# leaves nothing of the program, and the user's settings.
# Usage: install_check.sh BUILD_DIR (the mingw64 build, after cpack)
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
installer=$(ls "$build"/QRB-*-win64.exe | head -n 1)
work=$(mktemp -d)
pids=()
stopped=""
cleanup() {
    local pid
    [ -z "$stopped" ] || kill -CONT "$stopped" 2>/dev/null || true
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
command -v wrestool >/dev/null || fail "wrestool (Debian: icoutils) is needed to read qrb.exe's resources"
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
"$here/wine_fonts.sh"
profile=$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')")
[ -d "$profile" ] || fail "no %LOCALAPPDATA% in the new prefix"
home=$(dirname "$(dirname "$profile")")
folder=$profile/Programs/QRB
shortcut="$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/QRB.lnk"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QRB Installer'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

# A server of the test's own on 127.0.0.1 that logs each request.
mkdir -p "$work/www"
printf '{"name":"install check"}' >"$work/www/info"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www" >"$work/server.log" 2>&1 &
pids+=($!)
wait_for 10 "the server" grep -q 'port [0-9]' "$work/server.log"
port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/server.log" | head -n 1)
server="http://127.0.0.1:$port"
checks() { grep -c '"GET /info' "$work/server.log" || true; }
more_checks_than() { [ "$(checks)" -gt "$1" ]; }
# The qrb.exe of the program folder that runs, as wine names it (not --quit's, nor a zombie).
qrb_pid() { pgrep -f 'Programs.QRB.qrb\.exe$' | head -n 1; }
qrb_running() { [ -n "$(qrb_pid)" ]; }
# Every file of the program folder, with a time stamp of 2000 that only a new copy loses.
mark_files_old() { find "$folder" -type f -exec touch -d 2000-01-01 {} +; }
files() { find "$folder" -type f | wc -l; }
old_files() { find "$folder" -type f ! -newermt 2001-01-01 | wc -l; }
timed() { # timed NAME COMMAND...: runs it, sets $status and $took (ms)
    local name=$1 from=$(date +%s%N)
    shift
    status=0
    "$@" >"$work/$name.log" 2>&1 || status=$?
    took=$((($(date +%s%N) - from) / 1000000))
}
install() { wine "$installer" "$@"; }

# 1. A silent install with the office's server, for a user who has none.
timed install install /S "/SERVER=$server"
[ "$status" = 0 ] || fail "the installer failed with status $status"
[ -f "$folder/qrb.exe" ] || fail "no qrb.exe in $folder"
[ -f "$folder/Uninstall.exe" ] || fail "no uninstaller in $folder"
[ -f "$shortcut" ] || fail "no Start-menu entry at $shortcut"
wine reg query "$uninstall_key" >/dev/null 2>&1 || fail "no uninstall entry in HKCU"
if wine reg query "${uninstall_key/HKCU/HKLM}" >/dev/null 2>&1; then fail "the installer wrote to HKLM"; fi
wine reg query 'HKCU\Software\QRB\QRB' /v target 2>/dev/null | grep -qF "$server" ||
    fail "/SERVER=$server is not the user's server"
echo "installed for this user in $took ms: $(cd "$folder" && find . -type f | sort | tr '\n' ' ')"
# The manifest (resource type 24) and the copyright of the version resource, in what installed.
wrestool -l "$folder/qrb.exe" | grep -q -- '--type=24 --name=1 ' || fail "qrb.exe has no application manifest"
manifest=$(wrestool -x --raw --type=24 --name=1 "$folder/qrb.exe" | tr -d '\0')
for want in PerMonitorV2 asInvoker '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' Microsoft.Windows.Common-Controls; do
    echo "$manifest" | grep -qF "$want" || fail "qrb.exe's manifest lacks $want"
done
wrestool -x --raw --type=16 "$folder/qrb.exe" | tr -d '\0' | grep -q 'LegalCopyright.*QRB developers' ||
    fail "qrb.exe's version resource has no LegalCopyright"
echo "qrb.exe carries its manifest (per-monitor v2, Windows 10 and 11, common controls 6, asInvoker)"

# 2. The Start-menu entry starts QRB, whose launch check goes to the installer's server.
wine start /unix "$shortcut" >"$work/start.log" 2>&1 &
pids+=($!)
launched=$SECONDS
wait_for 60 "the launch check of the QRB that the Start-menu entry started" more_checks_than 0
echo "the Start-menu entry started qrb.exe, which checked $server in $((SECONDS - launched)) s"

# 3. A reinstall while QRB runs: it quits, every file is replaced, and it runs again. The
# user's server stays, whatever /SERVER now says.
wait_for 10 "qrb.exe in the process list" qrb_running
before=$(qrb_pid) seen=$(checks)
mark_files_old
timed reinstall install /S /SERVER=http://127.0.0.1:1
[ "$status" = 0 ] || fail "the reinstall while QRB ran failed with status $status"
[ "$(old_files)" = 0 ] || fail "$(old_files) of $(files) files were not replaced"
wait_for 30 "QRB to run again after the reinstall" more_checks_than "$seen"
[ "$(qrb_pid)" != "$before" ] || fail "the QRB from before the reinstall still runs"
wine reg query 'HKCU\Software\QRB\QRB' /v target 2>/dev/null | grep -qF "$server" ||
    fail "the reinstall's /SERVER replaced the user's server"
echo "reinstalled while QRB ran in $took ms: $(files) of $(files) files replaced, QRB running again"

# 4. A QRB that does not answer (stopped) cannot be closed: the installer says so, fails and
# leaves every file as it was.
stopped=$(qrb_pid)
kill -STOP "$stopped"
mark_files_old
timed blocked install /S
[ "$status" != 0 ] || fail "the installer reported success while QRB held its files"
[ "$(old_files)" = "$(files)" ] || fail "the failed install still replaced files"
kill -CONT "$stopped"
stopped=""
echo "QRB not answering: the installer failed with status $status in $took ms and changed no file"

# 5. An uninstall while QRB runs (set to start at login) removes all of it but the settings.
wine reg add "$run_key" /v QRB /t REG_SZ /d "\"$(winepath -w "$folder/qrb.exe")\"" /f >/dev/null 2>&1
timed uninstall wine "$folder/Uninstall.exe" /S
[ "$status" = 0 ] || fail "the uninstaller failed with status $status"
# The uninstaller copies itself away and goes on from there: wait for the folder to go.
wait_for 30 "the uninstaller to remove the program folder" test ! -e "$folder"
wineserver -w
! qrb_running || fail "QRB still runs after the uninstall"
[ ! -e "$shortcut" ] || fail "the Start-menu entry is left"
if wine reg query "$uninstall_key" >/dev/null 2>&1; then fail "the uninstall entry is left"; fi
if wine reg query "$run_key" /v QRB >/dev/null 2>&1; then fail "QRB's start at login is left"; fi
# The user's settings are QRB's, not the installer's: they stay, and only they are in QRB's key.
settings=$(wine reg query 'HKCU\Software\QRB\QRB' 2>/dev/null | tr -d '\r')
echo "$settings" | grep -qF "$server" || fail "the uninstaller took QRB's settings"
if echo "$settings" | grep -q 'Start Menu Folder'; then fail "the installer wrote into QRB's settings"; fi
echo "uninstalled while QRB ran: nothing left of the program; the settings stay"

# 6. The machine-wide default (HKLM), for a user who has no server of their own; and ended
# without any clean-up of its own (as by a crash or a power cut), QRB starts again: wine gives
# the new process the old one's id, which a lock file would take for the holder alive.
install /S >"$work/install-again.log" 2>&1 || fail "the install after the uninstall failed"
wine reg delete 'HKCU\Software\QRB\QRB' /v target /f >/dev/null 2>&1 || fail "cannot remove the user's server"
wine reg add 'HKLM\Software\QRB\QRB' /v target /t REG_SZ /d "$server" /f >/dev/null 2>&1 ||
    fail "cannot write the machine's server"
for round in 1 2; do
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    seen=$(checks)
    wine "$folder/qrb.exe" >"$work/qrb-$round.log" 2>&1 &
    pids+=($!)
    wait_for 60 "qrb.exe to start (round $round)" more_checks_than "$seen"
done
echo "the machine's server (HKLM) checked; killed, qrb.exe started again"
echo "1 passed, 0 failed ($((SECONDS - started)) s)"
