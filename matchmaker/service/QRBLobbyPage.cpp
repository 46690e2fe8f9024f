/*
 * Holds the lobby screen's style and script as literals and joins them, with a small HTML
 * skeleton, into one HTTP answer that is built on first use and then shared. The same two literals
 * feed the body and the policy header, since the browser compares its own hash of each inline
 * block with the header's. Once loaded, the script loops by itself: poll() fetches the lobby and
 * keeps the last good copy with its tag, then draw() rebuilds the tables and both lists from that
 * copy. A failed poll just sets the offline notice, so the last known state stays on the screen.
 */
#include "QRBLobbyPage.h"

#include <QCryptographicHash>

namespace {
// Sized for a room: read from across it at 1920×1080, in the viewer's light or dark scheme.
const char style[] = R"css(
:root { color-scheme: light dark; --bg: #f4f4f0; --fg: #1a1a1a; --dim: #5a5a5a; --card: #ffffff;
  --free: #1b7f3b; --proposed: #b45f00; --playing: #a3162b; --line: #d0d0c8; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #121417; --fg: #f0f0f0; --dim: #a8acb3; --card: #1f2329; --free: #5fd38a;
    --proposed: #ffb44d; --playing: #ff7b8a; --line: #3a3f47; }
}
* { box-sizing: border-box; }
body { margin: 0; padding: 2.5vh 3vw; background: var(--bg); color: var(--fg);
  font: 36px/1.3 system-ui, sans-serif; }
h1 { font-size: 56px; margin: 0 0 2vh; }
h2 { font-size: 40px; margin: 3vh 0 1vh; color: var(--dim); font-weight: 600; }
#tables { display: flex; flex-wrap: wrap; gap: 24px; }
.table { background: var(--card); border: 3px solid var(--line); border-radius: 16px;
  padding: 20px 28px; min-width: 440px; }
.table .name { font-size: 52px; font-weight: 700; }
.table .state { font-size: 42px; font-weight: 600; }
.table.free .state { color: var(--free); }
.table.proposed { border-color: var(--proposed); }
.table.proposed .state { color: var(--proposed); }
.table.playing .state { color: var(--playing); }
ul { list-style: none; margin: 0; padding: 0; }
li { padding: 10px 0; border-bottom: 2px solid var(--line); display: flex; gap: 28px;
  align-items: baseline; }
li .names { font-weight: 700; flex: 1 1 auto; overflow-wrap: anywhere; }
li .what, li .when { color: var(--dim); white-space: nowrap; }
.empty { color: var(--dim); font-style: italic; }
#status { position: fixed; right: 3vw; bottom: 2vh; font-size: 22px; color: var(--dim); }
)css";

// Builds every element with textContent: names are the players' own text.
const char script[] = R"js(
'use strict';
let tag = null, lobby = null, offline = false;
const el = (name, cls, text) => {
  const e = document.createElement(name);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
};
const when = (iso) => { const t = Date.parse(iso); return Number.isFinite(t) ? t : null; };
const clock = (t) => new Date(t).toLocaleTimeString([], {hour: '2-digit', minute: '2-digit'});
const minutes = (ms) => Math.max(0, Math.floor(ms / 60000));
const seconds = (ms) => Math.max(0, Math.ceil(ms / 1000));
const list = (id, items, empty, make) => {
  const box = document.getElementById(id);
  box.replaceChildren();
  const rows = Array.isArray(items) ? items.filter((i) => i && typeof i === 'object') : [];
  if (!rows.length) { box.append(el('li', 'empty', empty)); return; }
  for (const item of rows) { const row = make(item); if (row) box.append(row); }
};
function draw() {
  const now = Date.now();
  const tables = document.getElementById('tables');
  tables.replaceChildren();
  for (const t of (lobby && Array.isArray(lobby.tables) ? lobby.tables : [])) {
    if (!t || typeof t.name !== 'string') continue;
    const state = ['free', 'proposed', 'playing'].includes(t.state) ? t.state : 'free';
    const until = when(t.until);
    let text = 'free';
    if (state === 'proposed')
      text = until ? 'match proposed: ' + seconds(until - now) + ' s' : 'match proposed';
    else if (state === 'playing')
      text = until ? 'playing until ' + clock(until) : 'playing';
    const card = el('div', 'table ' + state);
    card.append(el('div', 'name', t.name), el('div', 'state', text));
    tables.append(card);
  }
  list('waiting', lobby && lobby.waiting, 'Nobody is waiting', (w) => {
    if (typeof w.names !== 'string') return null;
    const since = when(w.since);
    const row = el('li');
    row.append(el('span', 'names', w.names),
               el('span', 'what', w.matchType === 'doubles'
                    ? (w.numPlayers === 2 ? 'doubles, a pair' : 'doubles, alone') : 'singles'),
               el('span', 'when', since ? 'waiting ' + minutes(now - since) + ' min' : ''));
    return row;
  });
  list('recent', lobby && lobby.recent, 'No matches yet', (m) => {
    if (!Array.isArray(m.teams) || m.teams.length !== 2) return null;
    const at = when(m.at);
    const row = el('li');
    row.append(el('span', 'names', String(m.teams[0]) + ' vs ' + String(m.teams[1])),
               el('span', 'what', (typeof m.table === 'string' ? m.table + ': ' : '') +
                    (typeof m.result === 'string' ? m.result : '')),
               el('span', 'when', at ? clock(at) : ''));
    return row;
  });
  document.getElementById('status').textContent = offline ? 'Cannot reach the matchmaker' : '';
}
async function poll() {
  try {
    const headers = tag ? {'If-None-Match': tag} : {};
    const answer = await fetch('lobby', {headers, cache: 'no-store'});
    if (answer.status === 200) {
      lobby = await answer.json();
      tag = answer.headers.get('ETag');
    }
    offline = answer.status !== 200 && answer.status !== 304;
  } catch (e) {
    offline = true;
  }
  draw();
}
poll();
setInterval(poll, 1000);
)js";

// Gives a source in the form that the policy expects, the base64 SHA-256 in single quotes. The
// hash covers the exact bytes, including the newline that each raw literal starts with, so
// response() must put the text between its tags with nothing added, not even a space.
QByteArray hashSource(const char *text)
{
    return "'sha256-" +
           QCryptographicHash::hash(QByteArray(text), QCryptographicHash::Sha256).toBase64() + '\'';
}
} // namespace

QByteArray QRBLobbyPage::contentSecurityPolicy()
{
    // What is not listed falls back to default-src and is refused. The script's fetch of the lobby
    // needs connect-src 'self'. The base-uri, form-action and frame-ancestors entries have no such
    // fallback, so each must be closed by name. With style-src holding just a hash, a style
    // attribute in the markup would be ignored: looks have to come from classes in the style
    // block.
    return "default-src 'none'; script-src " + hashSource(script) + "; style-src " +
           hashSource(style) + "; connect-src 'self'; base-uri 'none'; form-action 'none'; " +
           "frame-ancestors 'none'";
}

const QRBHttpServer::Response &QRBLobbyPage::response()
{
    // A local static is initialised once, even when several threads arrive together, and lives
    // until the program ends, so the returned reference stays valid for every caller.
    static const QRBHttpServer::Response page = [] {
        QRBHttpServer::Response built;
        built.contentType = "text/html; charset=utf-8";
        // Each header ends with its own CRLF, the last one too, as in the lobby's answer.
        built.headers = "Content-Security-Policy: " + contentSecurityPolicy() +
                        "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
        // The first literal is wrapped in a QByteArray because two plain literals cannot be added.
        // The ids tables, waiting, recent and status are the ones that draw() looks up without a
        // check, so renaming one here means renaming it there. The script stands last, when those
        // elements already exist.
        built.body = QByteArray("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                                "<meta name=\"viewport\" content=\"width=device-width\">"
                                "<title>QRB lobby</title><style>") +
                     style + "</style></head><body><h1>QRB lobby</h1><div id=\"tables\"></div>" +
                     "<h2>Waiting</h2><ul id=\"waiting\"></ul>" +
                     "<h2>Last matches</h2><ul id=\"recent\"></ul><div id=\"status\"></div>" +
                     "<script>" + script + "</script></body></html>\n";
        return built;
    }();
    return page;
}
