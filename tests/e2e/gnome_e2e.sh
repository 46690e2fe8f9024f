#!/usr/bin/env bash
# The real qrb on GNOME Shell 43 or 45 to 48, Wayland, headless: stock (no tray: the QRB window
# after 10 s) or with the AppIndicator extension (the item, its menu over dbusmenu); or on X11
# (Xvfb) with the extension. In both, a request goes through to a proposed match while another
# window is being typed into: the notification reaches the shell's own service, the keyboard
# stays where it was, and choosing the notification brings the match window. gnome-shell wants an unprivileged user, as sway does.
# Usage: gnome_e2e.sh QRB_BINARY MATCHMAKER_BINARY [stock|appindicator|x11] [SCREENSHOT_DIR]
qrb=$1 matchmaker=$2 mode=${3:-stock} shots=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
need gnome-shell gjs gsettings dbus-daemon
# Its probes (the extension, the shell's D-Bus and JS calls) speak two dialects: GNOME 43's
# (Debian 12), and that of 45 to 48 (Debian 13 has 48), whose extensions are ES modules.
shell_version=$(gnome-shell --version 2>/dev/null | sed -n 's/^GNOME Shell \([0-9]*\).*/\1/p')
case "$shell_version" in
    43) modules=false ;;
    45 | 46 | 47 | 48) modules=true ;;
    *) skip "GNOME Shell ${shell_version:-of unknown version}: this test knows 43 and 45 to 48" ;;
esac
/usr/bin/python3 -c 'import dbus' 2>/dev/null || skip "python3-dbus is not installed"
/usr/bin/python3 -c 'import gi; gi.require_version("Gtk", "3.0")' 2>/dev/null ||
    skip "python3-gi with gir1.2-gtk-3.0 is not installed"
ext=ubuntu-appindicators@ubuntu.com
[ "$mode" = x11 ] && need Xvfb
[ "$mode" = stock ] || need convert # the red badge is looked for in a picture of the top bar
if [ "$mode" != stock ] && [ ! -d "/usr/share/gnome-shell/extensions/$ext" ]; then
    skip "gnome-shell-extension-appindicator is not installed"
fi
[ -z "${ASAN_OPTIONS:-}" ] || export ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0

as_unprivileged "$0" "$qrb" "$matchmaker" "$mode" "${shots:+$work/shots}"
gnome() { /usr/bin/python3 "$here/gnome.py" "$@"; }
sni() { /usr/bin/python3 "$here/sni.py" "$@"; }

desktop_home
# The entry's Exec=qrb must resolve, or GLib disregards the entry.
export PATH=$(cd "$(dirname "$qrb")" && pwd):$PATH
# gnome-shell will not start without any system bus; an empty one does.
dbus-daemon --session --nofork --address="unix:path=$work/system_bus" >"$work/sysbus.log" 2>&1 &
pids+=($!)
wait_for 10 "the system bus" test -S "$work/system_bus"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/system_bus
buses+=("$DBUS_SYSTEM_BUS_ADDRESS")
start_bus
# Services the buses start (dconf, the notification service) end with the test (lib.sh).

# GNOME answers Eval only in unsafe mode, which only an extension can turn on.
probe=$XDG_DATA_HOME/gnome-shell/extensions/unsafe-probe@local
mkdir -p "$probe"
if [ "$modules" = true ]; then
    echo "import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';
export default class P extends Extension {
    enable() { global.context.unsafe_mode = true; }
    disable() {}
}" >"$probe/extension.js"
else
    echo 'class P { enable() { global.context.unsafe_mode = true; } disable() {} }
function init() { return new P(); }' >"$probe/extension.js"
fi
printf '{"uuid": "unsafe-probe@local", "name": "probe", "description": "e2e", "shell-version": ["%s"]}\n' \
    "$shell_version" >"$probe/metadata.json"
extensions="'unsafe-probe@local'"
[ "$mode" != stock ] && extensions+=", '$ext'"
gsettings set org.gnome.shell disable-user-extensions false
gsettings set org.gnome.shell enabled-extensions "[$extensions]"
gsettings set org.gnome.shell welcome-dialog-last-shown-version '999'

export XDG_CURRENT_DESKTOP=GNOME
if [ "$mode" = x11 ]; then
    start_xvfb 1280x800x24
    export XDG_SESSION_TYPE=x11 QT_QPA_PLATFORM=xcb GDK_BACKEND=x11
    dbus-update-activation-environment DISPLAY XDG_SESSION_TYPE XDG_CURRENT_DESKTOP
    gnome-shell --x11 --replace >"$work/gnome.log" 2>&1 &
    pids+=($!)
else
    export XDG_SESSION_TYPE=wayland QT_QPA_PLATFORM=wayland GDK_BACKEND=wayland
    gnome-shell --headless --wayland --no-x11 --virtual-monitor 1280x800 \
        --wayland-display gnome-test >"$work/gnome.log" 2>&1 &
    pids+=($!)
    wait_for 15 "gnome-shell's socket" test -S "$XDG_RUNTIME_DIR/gnome-test"
    export WAYLAND_DISPLAY=gnome-test
fi
wait_for 20 "gnome-shell to start up" gnome ready
gnome eval 'Main.overview.hide(); true' >/dev/null

start_matchmaker --demo
write_profile "E2E GNOME"
export XDG_CONFIG_HOME=$work/config
launched=$SECONDS
QT_LOGGING_RULES="qt.qpa.tray*=true" "$qrb" >"$work/qrb.log" 2>&1 &
qrb_pid=$!
pids+=($qrb_pid)
export SNI_PID=$qrb_pid
has_window() { gnome windows | grep -q "^$1|"; }

# How much redder than green the panel icon is drawn, as GNOME shows it on the screen: the idle
# badge is grey on the dark bar (about 0), the attention badge red (about 0.2 at 16 px).
red_of_badge() {
    local box
    box=$(gnome indicator-box | head -n 1)
    [ -n "$box" ] || return 1
    read -r x y w h <<<"$box"
    # The actor spans the bar's height; the image is the square at its middle.
    [ "$h" -le "$w" ] || { y=$((y + (h - w) / 2)) h=$w; }
    dbus-send --session --print-reply --dest=org.gnome.Shell /org/gnome/Shell/Screenshot \
        org.gnome.Shell.Screenshot.Screenshot boolean:false boolean:false \
        string:"$work/badge-screen.png" >/dev/null || return 1
    convert "$work/badge-screen.png" -crop "${w}x${h}+${x}+${y}" +repage \
        -format '%[fx:mean.r-mean.g]' info:- | tee -a "$work/badge.log"
    echo " at $box" >>"$work/badge.log"
}
red_badge() { awk "BEGIN { exit !($(red_of_badge || echo 0) > 0.1) }"; }

if [ "$mode" != stock ]; then
    wait_for 15 "the item to register" sni items
    wait_for 10 "the panel icon" bash -c "/usr/bin/python3 '$here/gnome.py' indicator | grep -q '|true'"
    icon="shown ($(gnome indicator | head -n 1 | cut -d'|' -f1))"
    # Idle, the badge is not red.
    [ "$(gnome indicator-status | head -n 1)" = Active ] || fail "idle status: $(gnome indicator-status)"
    ! red_badge || fail "the idle badge is drawn red ($(red_of_badge))"
    sni layout | grep -q '^Request a Match!|True|True' || fail "menu: $(sni layout | tr '\n' ' ')"
    menu="dbusmenu: $(sni layout | cut -d'|' -f1 | tr '\n' ',')"
    sleep 10.5 # past the no-tray delay: with an icon, no QRB window
    ! has_window QRB || fail "the QRB window opened though the icon is shown"
    nowindow="none (icon shown)"
    sni click "Request a Match!"
else
    wait_for 13 "the QRB window" has_window QRB
    icon="none (no tray)"
    nowindow="after $((SECONDS - launched)) s"
    menu="QRB window buttons"
    log_has "the QRB window opened because no system tray appeared" qrb || fail "no reason given"
    # A fixed window: GNOME's maximize (the frame Qt draws on Wayland offers it) changes nothing.
    gnome maximize QRB >/dev/null
    sleep 0.5
    ! gnome maximized QRB || fail "the fixed QRB window stayed maximized"
    # Its buttons are the menu's commands; the first key moves to "Request a Match!".
    gnome activate QRB >/dev/null
    gnome keyboard
    sleep 0.3
    key() { gnome key "$1" >/dev/null; }
    key Tab
    key space
fi
wait_for 10 "the match request window" has_window "Request a Match"
gnome activate "Request a Match" >/dev/null
sleep 0.3
gnome keyboard
sleep 0.3
gnome key Return >/dev/null
wait_for 10 "the request to reach the matchmaker" log_has "created: E2E GNOME"
if [ "$mode" != stock ]; then
    # The extension reads no labels from a new layout, only the items' types: it draws what the
    # property updates told it. While the request waits, its command says so, and the lobby's
    # line is the user's own.
    pending_menu() {
        local items
        items=$(gnome indicator-menu items)
        grep -qx 'Awaiting match...|true|false' <<<"$items" &&
            grep -qx ' *Request alive for ~5 more min(s)|true|false' <<<"$items" &&
            grep -qx 'E2E GNOME, singles (yours): waiting 0 min|true|false' <<<"$items" &&
            ! grep -q '^Request a Match!|' <<<"$items"
    }
    # Read as the user meets it, opened: GNOME 48's extension brings a closed menu up to date
    # when it opens.
    gnome indicator-menu open >/dev/null
    if ! wait_for_quietly 5 pending_menu; then
        echo "--- the extension's menu items" >&2
        gnome indicator-menu items >&2 || true
        fail "timed out waiting for the extension's menu to say \"Awaiting match...\" over the user's own request"
    fi
    gnome indicator-menu close >/dev/null
    menu+="; pending: $(gnome indicator-menu items | cut -d'|' -f1 | sed 's/^ *//' | tr '\n' ',')"
fi
if [ -n "$shots" ] && [ "$mode" != stock ]; then
    # The extension's menu while the request waits, the lobby above the commands: opened as a
    # click on the icon opens it.
    gnome indicator-menu open
    sleep 1.5 # the extension reads the menu over D-Bus and draws it
    dbus-send --session --print-reply --dest=org.gnome.Shell /org/gnome/Shell/Screenshot \
        org.gnome.Shell.Screenshot.Screenshot boolean:false boolean:false string:"$work/menu.png" >/dev/null
    read -r x y w h <<<"$(gnome indicator-menu box)"
    convert "$work/menu.png" -crop "${w}x${h}+${x}+${y}" +repage "$shots/menu-lobby-gnome-$mode.png"
    gnome indicator-menu close
fi

# Meanwhile the user types into another application.
/usr/bin/python3 "$here/typing_window.py" >"$work/typing.log" 2>&1 &
pids+=($!)
wait_for 10 "the typing window" has_window Typing
gnome activate Typing >/dev/null
wait_for 5 "the typing window to have the focus" bash -c "[ \"\$(/usr/bin/python3 '$here/gnome.py' focus)\" = Typing ]"
wait_for 30 "the notification at the shell" bash -c "/usr/bin/python3 '$here/gnome.py' notifications | grep -q '|A match has been proposed at: '"
source=$(gnome notifications | grep '|A match has been proposed at: ' | head -n 1)
# The shell names its source after the desktop entry: "QRB", not the binary's "qrb".
[ "${source%%|*}" = QRB ] || fail "the notification came from \"${source%%|*}\""
seen="notification from ${source%%|*}: $(echo "$source" | cut -d'|' -f2-)"
if [ "$mode" != stock ]; then
    # Until the user answers, the item asks for attention, the extension shows it in the red
    # badge, and the tooltip says where.
    [ "$(sni status)" = NeedsAttention ] || fail "the item's status is $(sni status)"
    sni tooltip | grep -q '^A match has been proposed at: ' || fail "tooltip: $(sni tooltip | tr '\n' ' ')"
    wait_for 5 "the extension to take the attention state" \
        bash -c "/usr/bin/python3 '$here/gnome.py' indicator-status | grep -qx NeedsAttention"
    wait_for 10 "the red badge in the top bar" red_badge
    attention="red badge ($(red_of_badge) red over green)"
fi
sleep 1.5 # time for a window to map and take the focus, were it to
if [ "$mode" = x11 ]; then
    # X11: the window comes forward by itself, and the keyboard stays where it was.
    wait_for 10 "the match found window" has_window "Match Found"
    seen+="; window at once"
fi
focus=$(gnome focus)
[ "$focus" = Typing ] || fail "the focus went to \"$focus\""
gnome key a >/dev/null
gnome key b >/dev/null
wait_for 5 "typed keys to reach the typing window" grep -q '^text ab$' "$work/typing.log"
kept="kept (Typing)"
if [ "$mode" != x11 ]; then
    ! has_window "Match Found" || fail "the match window mapped by itself"
    # The user chooses the notification: now the match window comes, with the keyboard.
    gnome open-notification "${source%%|*}" >/dev/null
    wait_for 10 "the match found window" has_window "Match Found"
    seen+="; window after the click"
fi
if [ -n "$shots" ]; then
    gnome eval 'Main.panel.statusArea.dateMenu.menu.close(); true' >/dev/null || true
    dbus-send --session --print-reply --dest=org.gnome.Shell /org/gnome/Shell/Screenshot \
        org.gnome.Shell.Screenshot.Screenshot boolean:false boolean:false string:"$work/screen.png" >/dev/null
    convert "$work/screen.png" -crop 1280x32+0+0 +repage "$shots/gnome-topbar-$mode.png"
    cp "$work/screen.png" "$shots/gnome-screen-$mode.png" # the windows, with their frames
fi
kill $qrb_pid
ended_cleanly $qrb_pid "qrb after SIGTERM"
printf 'GNOME %s | icon: %s | menu: %s | match: %s | attention: %s | focus: %s | QRB window: %s\n' \
    "$mode" "$icon" "$menu" "$seen" "${attention:-none (no icon)}" "$kept" "$nowindow"
echo "1 passed, 0 failed"
