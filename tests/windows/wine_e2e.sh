#!/usr/bin/env bash
# The real qrb.exe, as the portable zip ships it, in wine's virtual desktop on Xvfb, against the
# Linux qrb-matchmaker --demo on 127.0.0.1: its icon shows in the desktop's tray, a left click
# opens its menu, a request made there is paired by the demo bot, the match window comes up
# above the application being typed into without taking its activation, the tray tells of the
# match, and the match is accepted and confirmed. A second launch shows the running QRB. The end of the session
# (WM_QUERYENDSESSION, WM_ENDSESSION) ends it with its settings in the registry.
# Usage: wine_e2e.sh BUILD_DIR MATCHMAKER_BINARY [SCREENSHOT_DIR]
build=$(cd "$1" && pwd) matchmaker=$2 shots=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/lib.sh"
need Xvfb xdotool wine wineserver import convert unzip
[ -n "$shots" ] && shots=$(mkdir -p "$shots" && cd "$shots" && pwd)

export WINEPREFIX=$work/prefix WINEDEBUG=-all
# Before the cleanup of lib.sh removes the prefix, every wine process of it ends.
trap 'wineserver -k 2>/dev/null || true; cleanup' EXIT
width=1024 height=768
start_xvfb "${width}x${height}x24"
wineboot -i >"$work/wineboot.log" 2>&1 || true
wineserver -w
"$here/wine_fonts.sh"
unzip -q "$(ls "$build"/QRB-*-win64.zip | head -n 1)" -d "$work/zip"
app=$(ls -d "$work"/zip/QRB-*-win64)
start_matchmaker --demo
# Where QRB keeps its settings on Windows: the registry.
setting() { wine reg add 'HKCU\Software\QRB\QRB' /v "$1" /t REG_SZ /d "$2" /f >/dev/null 2>&1; }
setting target "$address"
# The last request's options, as an earlier request leaves them; the names are typed.
setting requestTTL 5

shot() { [ -z "$shots" ] || import -window root "$shots/$1.png"; }
screen() { import -window root "$work/screen.png"; }
# The tray sits at the taskbar's right end; QRB's icon is its dark badge (#202124).
tray_has_icon() {
    screen
    convert "$work/screen.png" -crop "40x24+$((width - 40))+$((height - 24))" +repage -unique-colors \
        txt:- | grep -qi '#202124'
}
desktop() { xdotool search --name "^qrb-e2e - Wine desktop\$" | head -n 1; }
focus_desktop() { xdotool windowfocus --sync "$(desktop)" >/dev/null 2>&1 || true; }
# click_in WINDOW X Y: a click at X,Y inside WINDOW. Wine's windows are X children of the desktop
# window, whose own place xdotool adds in once more (the desktop sits at 0,0, so it doubles):
# the screen position is half of what it reports, and clicks go to the screen position.
click_in() {
    eval "$(xdotool getwindowgeometry --shell "$1")"
    xdotool mousemove $((X / 2 + $2)) $((Y / 2 + $3)) click 1
}
size_of() { eval "$(xdotool getwindowgeometry --shell "$1")"; }

# wine draws Qt's GDI text in line edits as nothing; Qt's FreeType engine draws it.
started=$SECONDS
WINEQT_QPA_PLATFORM=windows:fontengine=freetype WINEQT_FORCE_STDERR_LOGGING=1 \
    wine explorer /desktop=qrb-e2e,${width}x${height} "$(winepath -w "$app/qrb.exe")" \
    >"$work/qrb.log" 2>&1 &
pids+=($!)
wait_for 60 "QRB's icon in the tray" tray_has_icon
echo "tray icon shown after $((SECONDS - started)) s"
focus_desktop

# A left click on the icon opens the menu. The lobby's lines, as many as the server has, come
# first; the commands end it, "Request a Match!" above "Quit", so the keys count from the end.
# menu_on_screen PICTURE: the open menu, without the icon's tooltip over it, cut to what changed
# since before.png, which must be the whole menu: an answer of the lobby that widened it past
# the screen's edge would cut off its right border, which is drawn as its left one is.
menu_on_screen() {
    local area="400x${height}+$((width - 400))+0" w h left top middle
    xdotool mousemove 10 10
    sleep 1
    screen
    crop_to_change "$work/before.png" "$work/screen.png" "$1" "$area"
    read -r w h left top < <(convert "$work/before.png" "$work/screen.png" -crop "$area" +repage \
        -compose difference -composite -fuzz 4% -trim -format '%w %h %X %Y\n' info:)
    left=$((width - 400 + ${left#+})) middle=$((${top#+} + h / 2))
    border() { convert "$work/screen.png" -format "%[pixel:p{$1,$middle}]" info:; }
    [ "$(border $((left + w - 1)))" = "$(border $left)" ] ||
        fail "the menu's right border is not drawn: it reaches past the screen's edge ($((left + w)) of $width)"
}
screen
cp "$work/screen.png" "$work/before.png"
xdotool mousemove $((width - 11)) $((height - 11)) click 1
menu_open() { screen; convert "$work/screen.png" -crop "200x120+$((width - 200))+$((height - 144))" +repage \
    -unique-colors txt:- | grep -qi '#f[0-9a-f]f[0-9a-f]f[0-9a-f]'; }
wait_for 10 "the menu" menu_open
shot windows-tray-menu
# The lobby's table above the commands.
menu_on_screen "${shots:-$work}/menu-lobby-windows.png"
xdotool key Up Up Return
wait_for 10 "the match request window" has_window_named "Request a Match"
request=$(window_named "Request a Match")
sleep 0.5 # the names field takes the focus as the window opens
xdotool windowfocus --sync "$request" >/dev/null 2>&1 || true
xdotool type --delay 30 "Wine Player"
shot windows-request
size_of "$request"
click_in "$request" $((WIDTH - 60)) $((HEIGHT - 24))
wait_for 10 "the request to reach the matchmaker" log_has "created: Wine Player"
echo "request created through the menu"
# The first opening after the request: the lobby has the user's own line now, the longest.
sleep 0.5 # the request window has gone
screen
cp "$work/screen.png" "$work/before.png"
xdotool mousemove $((width - 11)) $((height - 11)) click 1
wait_for 10 "the menu" menu_open
menu_on_screen "${shots:-$work}/menu-lobby-windows-pending.png"
xdotool key Escape

# Another application is active, as when the user is typing somewhere else.
wine explorer /desktop=qrb-e2e,${width}x${height} notepad >"$work/notepad.log" 2>&1 &
pids+=($!)
wait_for 20 "the other application's window" has_window_named "Untitled - Notepad"
click_in "$(window_named "Untitled - Notepad")" 300 200
# The taskbar draws the active window's button blue; Notepad's is the first, the match
# window's the second.
button_active() {
    screen
    [ "$(convert "$work/screen.png" -format "%[pixel:p{$1,$((height - 6))}]" info:)" = "srgb(50,150,250)" ]
}
wait_for 10 "the other application to be active" button_active 100

# The demo bot joins; the next poll brings the match window, which must not take the focus.
wait_for 40 "the match found window" has_window_named "Match Found"
found=$(window_named "Match Found")
sleep 1 # its texts laid out and drawn
button_active 100 || fail "the match window took the activation from the other application"
if button_active 300; then fail "the match window was activated"; fi
# The tray's notification: a white balloon above the icon.
balloon_shown() {
    screen
    convert "$work/screen.png" -crop "250x44+$((width - 259))+$((height - 84))" +repage \
        -format '%[fx:mean]' info: | awk '{ exit !($1 > 0.8) }'
}
wait_for 10 "the tray's notification of the match" balloon_shown
shot windows-match-found
echo "match found window up, above the active application, which kept the activation"
size_of "$found"
click_in "$found" $((WIDTH * 3 / 4)) $((HEIGHT - 30))
wait_for 10 "the acceptance" log_has "request .* accepted"
wait_for 20 "the confirmation" log_has "confirmed at"
echo "match confirmed"

# A second launch leaves at once and has the running QRB show its QRB window.
wine explorer /desktop=qrb-e2e,${width}x${height} "$(winepath -w "$app/qrb.exe")" \
    >"$work/second.log" 2>&1 || fail "a second launch failed"
wait_for 15 "the running QRB's window, shown for the second launch" has_window_named QRB
echo "a second launch showed the running QRB"

# The session ends: Windows asks every program (WM_QUERYENDSESSION) and then tells it
# (WM_ENDSESSION). wineboot does that for the windows of its own desktop, so it runs in QRB's.
qrb_running() { ps -eo args | grep -F "$(winepath -w "$app/qrb.exe")" | grep -vq -e grep -e explorer; }
qrb_running || fail "qrb.exe ended before the session did"
wine explorer /desktop=qrb-e2e,${width}x${height} wineboot --end-session >"$work/endsession.log" 2>&1 || true
wait_for 20 "qrb.exe to end with the session" bash -c "! $(declare -f qrb_running); export app=$app; qrb_running"
wine reg query 'HKCU\Software\QRB\QRB' /v names 2>/dev/null | grep -q 'Wine Player' ||
    fail "the request's options are not in the registry after the session ended"
echo "qrb.exe ended with the session, its settings in the registry"
echo "1 passed, 0 failed ($((SECONDS - started)) s)"
