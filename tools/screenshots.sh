#!/usr/bin/env bash
# Redraws docs/screenshots under Xvfb with the jwm window manager.
# Usage: tools/screenshots.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
out=$(pwd)/docs/screenshots
mkdir -p "$out"
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x640x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null' EXIT
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
DISPLAY=$display jwm >/dev/null 2>&1 &
DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/tools/gallery/qrb-gallery" "$out"
# The windows in German too.
DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/tools/gallery/qrb-gallery" "$out" de
# And in a dark palette.
DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/tools/gallery/qrb-gallery" "$out" dark

# The tray menu in both states, from a real tray during the end-to-end run.
shots=$(mktemp -d)
tests/e2e/tray_e2e.sh "$build/client/qrb" "$build/matchmaker/qrb-matchmaker" "$shots" >/dev/null
cp "$shots/menu-idle.png" "$shots/menu-pending.png" "$out/"
# The D-Bus menus of xfce4-panel and of waybar on sway, and the QRB window of a desktop without a
# tray, each while a request waits.
tests/e2e/xfce_e2e.sh "$build/client/qrb" "$build/matchmaker/qrb-matchmaker" "$shots" >/dev/null
tests/e2e/notray_e2e.sh "$build/client/qrb" "$build/matchmaker/qrb-matchmaker" "$shots" >/dev/null
chmod 777 "$shots"
QRB_FAKE_NOTIFICATIONS=$build/tests/qrb_fake_notifications \
    tests/e2e/wayland_e2e.sh "$build/client/qrb" "$build/matchmaker/qrb-matchmaker" "$shots" >/dev/null
cp "$shots/menu-xfce.png" "$shots/menu-lobby-waybar.png" "$shots/qrb-window.png" \
    "$shots/attention-waybar.png" "$out/"
# GNOME's top bar with the AppIndicator extension, and Plasma's tray, on Wayland.
tests/e2e/gnome_e2e.sh "$build/client/qrb" "$build/matchmaker/qrb-matchmaker" appindicator "$shots" >/dev/null
tests/e2e/plasma_e2e.sh "$build/client/qrb" "$build/matchmaker/qrb-matchmaker" wayland "$shots" >/dev/null
cp "$shots/gnome-topbar-appindicator.png" "$out/"
# Their menus with the lobby above the commands, at the first opening after a request.
cp "$shots/menu-lobby-gnome-appindicator.png" "$out/menu-lobby-gnome.png"
cp "$shots/menu-lobby-plasma-pending-wayland.png" "$out/menu-lobby-plasma.png"
cp "$shots/plasma-tray-wayland.png" "$out/plasma-tray.png"
cp "$shots/plasma-attention-wayland.png" "$out/plasma-attention.png"
# The menu in wine's desktop, where the Windows build is there (./dev windows).
if [ -f build/mingw64/qrb.exe ] || ls build/mingw64/QRB-*-win64.zip >/dev/null 2>&1; then
    tests/windows/wine_e2e.sh build/mingw64 "$build/matchmaker/qrb-matchmaker" "$shots" >/dev/null
    cp "$shots/menu-lobby-windows-pending.png" "$out/menu-lobby-windows.png"
fi
rm -rf "$shots"
ls "$out"
