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
# Windows: "caption|pid|active|width|height" per window, joined by ";".
kwin_windows() {
    kwin_eval 'workspace.clientList().filter(c => c.normalWindow || c.dialog).map(c => [c.caption, c.pid, c == workspace.activeClient, c.frameGeometry.width, c.frameGeometry.height].join("|")).join(";")' |
        tr ';' '\n'
}
kwin_has_window() { kwin_windows | grep -q "^$1|"; }
kwin_active() { kwin_eval 'workspace.activeClient ? workspace.activeClient.caption : ""'; }
kwin_activate() {
    kwin_eval "workspace.clientList().filter(c => c.caption == \"$1\").map(c => workspace.activeClient = c).length" >/dev/null
}
