# Sourced by the Plasma test: reads KWin through scripts over org.kde.kwin.Scripting. A script
# answers with print(), which KWin writes to its log as "js: ..." (kwin_scripting logging on).
# kwin_eval EXPRESSION: prints the value of a JavaScript expression inside KWin. Callers run it
# in subshells, so each run is named by the clock, not by a counter.
kwin_eval() {
    local run
    run=$(date +%s%N)
    local name=e2e$run marker="E2E$run:"
    printf 'print("%s" + (%s));\n' "$marker" "$1" >"$work/$name.js"
    dbus-send --session --print-reply --dest=org.kde.KWin /Scripting \
        org.kde.kwin.Scripting.loadScript string:"$work/$name.js" string:"$name" >/dev/null
    dbus-send --session --print-reply --dest=org.kde.KWin /Scripting org.kde.kwin.Scripting.start >/dev/null
    local i
    for ((i = 0; i < 30; i++)); do
        grep -q "js: $marker" "$work/kwin.log" && break
        sleep 0.1
    done
    dbus-send --session --print-reply --dest=org.kde.KWin /Scripting \
        org.kde.kwin.Scripting.unloadScript string:"$name" >/dev/null
    grep "js: $marker" "$work/kwin.log" | head -n 1 | sed "s/.*js: $marker//"
}
# KWin 6 names the windows and the focus workspace.windowList() and activeWindow; 5 named them
# clientList() and activeClient. $plasma (5 by default) says which KWin this is.
if [ "${plasma:-5}" -ge 6 ]; then
    kwin_list='workspace.windowList()' kwin_focus=workspace.activeWindow
else
    kwin_list='workspace.clientList()' kwin_focus=workspace.activeClient
fi
# Windows: "caption|pid|active|width|height" per window, joined by ";".
kwin_windows() {
    kwin_eval "$kwin_list.filter(c => c.normalWindow || c.dialog).map(c => [c.caption, c.pid,
        c == $kwin_focus, c.frameGeometry.width, c.frameGeometry.height].join(\"|\")).join(\";\")" |
        tr ';' '\n'
}
kwin_has_window() { kwin_windows | grep -q "^$1|"; }
kwin_active() { kwin_eval "$kwin_focus ? $kwin_focus.caption : \"\""; }
kwin_activate() {
    kwin_eval "$kwin_list.filter(c => c.caption == \"$1\").map(c => $kwin_focus = c).length" >/dev/null
}
