#!/usr/bin/env python3
"""A scripted raw-socket HTTP peer for the transport tests.

usage: http_script_peer.py SCRIPT [--parent-pid PID] [--max-seconds S]

The peer ends when the process PID ends (default: its parent at start) or
after S seconds (default 600).

SCRIPT is JSON: {"connections": [[action, ...], ...], "repeat": true}
Connections are accepted one after the other on 127.0.0.1 at a free port; the
n-th connection runs the n-th action list (once the list is used up, the last
entry serves every further connection unless "repeat" is false, then they are
closed without a reply). Before its actions the peer reads the request: its head
up to the empty line and a body of the head's Content-Length.

The peer writes "PORT <port>" on standard output when it listens, then one line
per request it read, before it answers:
    REQUEST <head as hex> <body length> <body sha256> <body as hex, or "-" beyond 64 KiB>

A request "GET /_sync HTTP/1.0" is no part of the script: the peer writes
"SYNC" and answers 200 at once. Since connections are served in the order they
came, every request that reached the peer before the sync request has its line
before "SYNC": a test can count what arrived without waiting for a while.

Actions:
    ["send", text]            text as ISO-8859-1 bytes; "{port}" becomes the port
    ["body", n]               n pattern bytes: byte i is (i * 31 + 7) % 256
    ["trickle", text, chunk, seconds]   text in pieces of chunk bytes, a pause between
    ["sleep", seconds]
    ["echo", status]          a reply with that status, Content-Length and the request body
    ["reset"]                 abort the connection (the client sees a reset)
    ["close"]                 close now (also done after the last action)
"""
import argparse
import hashlib
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlib  # noqa: E402


SYNC = b"GET /_sync HTTP/1.0\r\n"


def pattern(n):
    return bytes((i * 31 + 7) % 256 for i in range(n))


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
        if len(data) > (1 << 20):
            return None, b""
    head, _, rest = data.partition(b"\r\n\r\n")
    head += b"\r\n\r\n"
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, sep, value = line.partition(b":")
        if sep and name.strip().lower() == b"content-length":
            try:
                length = int(value.strip())
            except ValueError:
                length = 0
    body = rest
    while len(body) < length:
        chunk = conn.recv(min(1 << 20, length - len(body)))
        if not chunk:
            break
        body += chunk
    return head, body


def run(conn, actions, port, body):
    for action in actions:
        kind = action[0]
        if kind == "send":
            conn.sendall(action[1].replace("{port}", str(port)).encode("latin-1"))
        elif kind == "body":
            conn.sendall(pattern(int(action[1])))
        elif kind == "trickle":
            data = action[1].replace("{port}", str(port)).encode("latin-1")
            step = int(action[2])
            for i in range(0, len(data), step):
                if i:
                    time.sleep(float(action[3]))
                conn.sendall(data[i:i + step])
        elif kind == "sleep":
            time.sleep(float(action[1]))
        elif kind == "echo":
            conn.sendall(b"HTTP/1.0 %d Echo\r\nContent-Length: %d\r\n\r\n" % (int(action[1]), len(body))
                         + body)
        elif kind == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return
        elif kind == "close":
            break
        else:
            raise SystemExit("unknown action %r" % (kind,))
    conn.close()


def main():
    ap = argparse.ArgumentParser(description="scripted HTTP peer")
    ap.add_argument("script", help="the script as JSON")
    peerlib.add_watchdog_options(ap)
    args = ap.parse_args()
    peerlib.start_watchdog(args.max_seconds, args.watch_stdin, args.parent_pid)
    script = json.loads(args.script)
    connections = script.get("connections", [])
    repeat = script.get("repeat", True)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    port = server.getsockname()[1]
    print("PORT %d" % port, flush=True)
    index = 0
    while True:
        conn, _ = server.accept()
        try:
            head, body = read_request(conn)
            if head is not None and head.startswith(SYNC):
                print("SYNC", flush=True)
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
                conn.close()
                continue
            if head is not None:
                shown = body.hex() if len(body) <= 65536 else "-"
                print("REQUEST %s %d %s %s" % (head.hex(), len(body), hashlib.sha256(body).hexdigest(),
                                               shown or "-"), flush=True)
            if index < len(connections):
                actions = connections[index]
            elif repeat and connections:
                actions = connections[-1]
            else:
                actions = [["close"]]
            index += 1
            run(conn, actions, port, body)
        except OSError:
            conn.close()


if __name__ == "__main__":
    main()
