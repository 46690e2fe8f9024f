#!/usr/bin/env python3
"""The lobby's page left open in headless Chromium: it shows a request created after it loaded,
without a reload. Speaks the DevTools protocol over a websocket of its own (python3's standard
library has no client). Prints how long the page took to show it.
Usage: lobby_page_live.py CHROMIUM ADDRESS PROFILE_DIR"""
import base64, json, os, socket, struct, subprocess, sys, time, urllib.request

chromium, address, profile = sys.argv[1:4]
browser = subprocess.Popen(
    [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
     "--user-data-dir=" + profile, "--remote-debugging-port=0", "--window-size=1920,1080",
     address + "/"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    browser.kill()
    sys.exit(1)


def until(seconds, what, check):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def port():
    try:
        with open(os.path.join(profile, "DevToolsActivePort")) as f:
            return int(f.readline())
    except (OSError, ValueError):
        return None


def page_socket():
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % devtools) as answer:
            pages = [t for t in json.load(answer) if t.get("type") == "page"]
        return pages[0]["webSocketDebuggerUrl"] if pages else None
    except OSError:
        return None


devtools = until(20, "DevTools' port", port)
path = until(20, "the page's target", page_socket).split(str(devtools), 1)[1]
ws = socket.create_connection(("127.0.0.1", devtools))
key = base64.b64encode(os.urandom(16)).decode()
ws.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, key)).encode())
head = b""
while b"\r\n\r\n" not in head:
    head += ws.recv(1)
if b" 101 " not in head.split(b"\r\n")[0]:
    fail("no websocket: " + head.decode(errors="replace"))


def recv_exact(n):
    data = b""
    while len(data) < n:
        chunk = ws.recv(n - len(data))
        if not chunk:
            fail("DevTools closed the websocket")
        data += chunk
    return data


def send(message):
    data = json.dumps(message).encode()
    mask = os.urandom(4)
    length = len(data)
    header = bytes([0x81]) + (bytes([0x80 | length]) if length < 126 else
                              bytes([0x80 | 126]) + struct.pack(">H", length))
    ws.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def receive():
    first, second = recv_exact(2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack(">H", recv_exact(2))[0]
    elif length == 127:
        length = struct.unpack(">Q", recv_exact(8))[0]
    return json.loads(recv_exact(length))


next_id = 0


def text(element):
    global next_id
    next_id += 1
    send({"id": next_id, "method": "Runtime.evaluate",
          "params": {"expression": "document.getElementById('%s').textContent" % element,
                     "returnByValue": True}})
    while True:
        answer = receive()
        if answer.get("id") == next_id:
            return answer.get("result", {}).get("result", {}).get("value") or ""


until(20, "the page's first lobby", lambda: text("waiting") != "")
if "Late Lou" in text("waiting"):
    fail("Late Lou waits already")
body = json.dumps({"requestTTL": 30, "names": "Late Lou", "numPlayers": 1,
                   "matchType": "singles"}).encode()
request = urllib.request.Request(address + "/match_requests", body,
                                 {"Content-Type": "application/json"}, method="POST")
urllib.request.urlopen(request).read()
created = time.monotonic()
until(10, "the page to show the new request", lambda: "Late Lou" in text("waiting"))
print("the open page showed a new request after %.0f ms" % ((time.monotonic() - created) * 1000))
browser.terminate()
browser.wait(10)
