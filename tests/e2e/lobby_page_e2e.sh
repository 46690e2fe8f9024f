#!/usr/bin/env bash
# The lobby's page in headless Chromium against the real matchmaker: what it shows after requests
# are created, after they are paired and after the match is confirmed; names typed as HTML stay
# text; left open, it shows a request created after it loaded. With SCREENSHOT_DIR, the page at 1920x1080 in the light and the dark scheme goes there.
# Usage: lobby_page_e2e.sh QRB_BINARY MATCHMAKER_BINARY [SCREENSHOT_DIR]
qrb=$1 matchmaker=$2 shots=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
chromium=$(command -v chromium || command -v chromium-browser || true)
[ -n "$chromium" ] || skip "chromium is not installed"
need curl

start_matchmaker --tables "Foosball,Ping-pong"

# draw [EXTRA...]: the page's DOM once its script has polled a few times.
draw() {
    # Root has no sandbox of its own in a container; the page is ours.
    "$chromium" --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions \
        --user-data-dir="$work/chromium" --window-size=1920,1080 --virtual-time-budget=4000 \
        "$@" "$address/" 2>>"$work/chromium.log"
}
dom() { draw --dump-dom >"$work/dom.html"; }
shows() { grep -qF -- "$1" "$work/dom.html" || fail "the page does not show: $1"; }
lacks() { ! grep -qF -- "$1" "$work/dom.html" || fail "the page shows: $1"; }
create() {
    curl -sf -X POST -H 'Content-Type: application/json' -d "$1" "$address/match_requests" |
        sed -n 's/.*"guid":"\([0-9a-f]*\)".*/\1/p'
}
accept() {
    curl -sf -X PUT -H 'Content-Type: application/json' \
        -d "{\"accepted\":true,\"matchRequestGuid\":\"$2\"}" "$address/matches/$1" >/dev/null
}

dom
shows '<div class="name">Foosball</div><div class="state">free</div>'
shows '<div class="name">Ping-pong</div><div class="state">free</div>'
shows 'Nobody is waiting'
shows 'No matches yet'

ann=$(create '{"requestTTL":30,"names":"Ann","numPlayers":1,"matchType":"singles"}')
pair=$(create '{"requestTTL":30,"names":"<i>Bea</i> & Cid","numPlayers":2,"matchType":"doubles"}')
[ -n "$ann" ] && [ -n "$pair" ] || fail "the requests were not created"
dom
shows '<span class="names">Ann</span><span class="what">singles</span>'
# Her text, not an element.
shows '<span class="names">&lt;i&gt;Bea&lt;/i&gt; &amp; Cid</span><span class="what">doubles, a pair</span>'
lacks '<i>Bea'
lacks "$ann"
lacks "$pair"

dan=$(create '{"requestTTL":30,"names":"Dan","numPlayers":1,"matchType":"singles"}')
match=$(curl -sf "$address/match_requests/$ann" | sed -n 's/.*"scheduledMatchGuid":"\([0-9a-f]*\)".*/\1/p')
[ -n "$match" ] || fail "Ann and Dan were not paired"
dom
shows '<div class="name">Foosball</div><div class="state">match proposed: '
lacks '<span class="names">Ann</span>'
shows '&lt;i&gt;Bea&lt;/i&gt; &amp; Cid'
[ -z "$shots" ] || draw --screenshot="$shots/lobby-page-proposed.png" >/dev/null

accept "$match" "$ann"
accept "$match" "$dan"
dom
shows '<div class="name">Foosball</div><div class="state">playing until '
shows '<span class="names">Ann vs Dan</span><span class="what">Foosball: confirmed</span>'
if [ -n "$shots" ]; then
    draw --screenshot="$shots/lobby-page.png" >/dev/null
    draw --force-dark-mode --blink-settings=preferredColorScheme=0 \
        --screenshot="$shots/lobby-page-dark.png" >/dev/null
fi
# Left open, it shows a change by itself.
if command -v python3 >/dev/null; then
    python3 "$here/lobby_page_live.py" "$chromium" "$address" "$work/live-profile" ||
        fail "the open page did not show the change"
fi
echo "PASS: the lobby's page"
