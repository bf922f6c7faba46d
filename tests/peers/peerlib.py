"""Pieces shared by the stand-in peers: the request log, the watchdog that ends a
stand-in when its parent goes, knob handling and replies with faults built in
(stalls, cuts). Python 3 standard library only."""

import base64
import copy
import http
import http.server
import json
import os
import socket
import socketserver
import sys
import threading
import time


class RequestLog:
    """Appends one JSON object per line; every line is complete and flushed
    before the reply it describes leaves the stand-in."""

    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()
        self._seq = 0
        self._file = open(path, "a", encoding="utf-8") if path else None

    def write(self, record):
        with self._lock:
            self._seq += 1
            out = {"seq": self._seq, "time": round(time.time(), 3)}
            out.update(record)
            if self._file:
                self._file.write(json.dumps(out, ensure_ascii=True, separators=(",", ":")) + "\n")
                self._file.flush()
            return out


def add_watchdog_options(parser):
    """The command-line options of start_watchdog."""
    parser.add_argument("--parent-pid", type=int,
                        help="end when this process ends (default: the parent at start, which races "
                             "with a parent that ends before the watchdog starts)")
    parser.add_argument("--max-seconds", type=float, default=600)
    parser.add_argument("--watch-stdin", action="store_true", help="end when standard input ends")


def process_gone(pid):
    """Whether the process pid has ended (a zombie has ended too)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        return False
    try:
        with open("/proc/%d/stat" % pid, encoding="latin-1") as f:
            stat = f.read()
    except OSError:
        return True
    close = stat.rfind(")")
    return close >= 0 and stat[close + 2:close + 3] in ("Z", "X")


def start_watchdog(max_seconds, watch_stdin, parent_pid=None):
    """Ends the process when the process it watches ends, after max_seconds, or
    (when asked) when standard input reaches its end.

    With parent_pid the watched process is named by the starter, so a parent
    that ends before this runs is noticed all the same: when it is the parent,
    the end shows as a new parent (the parent's pid cannot be reused while this
    process is its child); otherwise the process is looked up by its pid.
    Without parent_pid the watched process is the parent at the time of this
    call. The starter may wait for the first line of standard output: it is
    written after the watchdog started."""
    if parent_pid:
        if os.getppid() == parent_pid:
            def parent_gone():
                return os.getppid() != parent_pid
        else:
            def parent_gone():
                return process_gone(parent_pid)
    else:
        parent = os.getppid()

        def parent_gone():
            return os.getppid() != parent
    deadline = time.monotonic() + max_seconds if max_seconds and max_seconds > 0 else None

    def watch():
        while True:
            if parent_gone():
                os._exit(0)
            if deadline is not None and time.monotonic() > deadline:
                os._exit(0)
            time.sleep(0.2)

    # Checked once before the thread starts, so that a stand-in whose parent is
    # already gone does not open its ports at all.
    if parent_gone():
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()
    if watch_stdin:
        def stdin_eof():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            finally:
                os._exit(0)
        threading.Thread(target=stdin_eof, daemon=True).start()


def print_ports(info):
    sys.stdout.write(json.dumps(info, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def load_json_arg(text):
    """A JSON text, or @file for the JSON in a file."""
    if not text:
        return {}
    if text.startswith("@"):
        with open(text[1:], encoding="utf-8") as f:
            return json.load(f)
    return json.loads(text)


class Knobs:
    """The knobs of a stand-in: the start values, changed while running by the
    control endpoint. Keys named in merge_keys hold maps whose entries are
    merged one by one (an entry set to null is removed); other keys are
    replaced whole."""

    def __init__(self, defaults, start, merge_keys=("methods", "paths")):
        self.lock = threading.RLock()
        self._merge_keys = merge_keys
        self._defaults = copy.deepcopy(defaults)
        self.values = copy.deepcopy(defaults)
        self.update(start)
        self._start = copy.deepcopy(self.values)

    def update(self, changes):
        with self.lock:
            if changes.get("reset"):
                self.values = copy.deepcopy(self._start)
            for key, value in changes.items():
                if key == "reset":
                    continue
                if key not in self._defaults:
                    raise KeyError("unknown knob: " + key)
                if key in self._merge_keys and isinstance(value, dict):
                    target = self.values.setdefault(key, {})
                    for k, v in value.items():
                        if v is None:
                            target.pop(k, None)
                        else:
                            target[k] = v
                else:
                    self.values[key] = copy.deepcopy(value)

    def get(self, key):
        with self.lock:
            return copy.deepcopy(self.values[key])

    def take_behaviour(self, group, name):
        """The behaviour set for name in group ("methods" or "paths"), counting
        down its "times" and dropping it when they are used up."""
        with self.lock:
            table = self.values.get(group, {})
            b = table.get(name)
            if b is None:
                return None
            b = copy.deepcopy(b)
            times = b.get("times")
            if times is not None:
                if times <= 1:
                    table.pop(name, None)
                else:
                    table[name]["times"] = times - 1
            return b

    def snapshot(self):
        with self.lock:
            return copy.deepcopy(self.values)


class Holds:
    """Replies held back by name: a behaviour with "hold": NAME waits before
    its reply (its request is logged already) until the control endpoint is
    posted {"release": NAME}; a released name stays released. GET /_control
    shows the replies waiting, by name, in "holding"."""

    def __init__(self, max_seconds=600):
        self._lock = threading.Lock()
        self._events = {}
        self._waiting = {}
        self._max_seconds = max_seconds

    def _event(self, name):
        with self._lock:
            return self._events.setdefault(name, threading.Event())

    def wait(self, name):
        event = self._event(name)
        with self._lock:
            self._waiting[name] = self._waiting.get(name, 0) + 1
        try:
            event.wait(self._max_seconds)
        finally:
            with self._lock:
                self._waiting[name] -= 1
                if not self._waiting[name]:
                    del self._waiting[name]

    def release(self, name):
        self._event(name).set()

    def holding(self):
        with self._lock:
            return dict(self._waiting)


HOLDS = Holds()


def text_of(data):
    """Bytes as a JSON-safe text: each byte one character (ISO-8859-1)."""
    return data.decode("latin-1")


def header_list(handler):
    return [[k, v] for k, v in handler.headers.items()]


def read_body(handler):
    """The request body: Content-Length bytes, or, without that header, what
    arrives before the client pauses."""
    length = handler.headers.get("Content-Length")
    if length is not None:
        try:
            n = int(length)
        except ValueError:
            n = 0
        data = b""
        while len(data) < n:
            chunk = handler.rfile.read(n - len(data))
            if not chunk:
                break
            data += chunk
        return data
    if handler.command not in ("POST", "PUT"):
        return b""
    data = b""
    handler.connection.settimeout(0.3)
    try:
        while True:
            chunk = handler.connection.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, OSError):
        pass
    finally:
        handler.connection.settimeout(None)
    return data


def reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


def send_reply(handler, status, body, content_type="text/xml", behaviour=None, headers=()):
    """Writes a complete HTTP/1.0 reply and lets the server close the
    connection. The behaviour can hold it back ("hold": until released by
    name, see Holds), delay it ("stall": seconds before the reply),
    pause it ("stall_mid": seconds after half the body), cut it ("cut": close
    after half the body, the header having promised all of it), drip it
    ("drip": [n, seconds]: the head at once, then the body n bytes at a time,
    each after a pause, until it is out or the client has gone), drop it
    ("close": close without a byte) or name a redirect target ("location": a
    Location header; the status comes from the behaviour as ever)."""
    b = behaviour or {}
    handler.close_connection = True
    if b.get("hold"):
        HOLDS.wait(str(b["hold"]))
    if b.get("close"):
        return
    if b.get("location"):
        headers = list(headers) + [("Location", b["location"])]
    if b.get("stall"):
        time.sleep(float(b["stall"]))
    if isinstance(body, str):
        body = body.encode("utf-8")
    head = "HTTP/1.0 %d %s\r\n" % (status, reason(status))
    head += "Server: kolvan-standin\r\n"
    if content_type:
        head += "Content-Type: %s\r\n" % content_type
    head += "Content-Length: %d\r\n" % len(body)
    for k, v in headers:
        head += "%s: %s\r\n" % (k, v)
    head += "\r\n"
    out = handler.wfile
    try:
        if b.get("drip"):
            n, pause = int(b["drip"][0]), float(b["drip"][1])
            out.write(head.encode("latin-1"))
            out.flush()
            for i in range(0, len(body), n):
                time.sleep(pause)
                out.write(body[i:i + n])
                out.flush()
            return
        if b.get("cut") or b.get("stall_mid"):
            half = len(body) // 2
            out.write(head.encode("latin-1") + body[:half])
            out.flush()
            if b.get("cut"):
                return
            time.sleep(float(b["stall_mid"]))
            out.write(body[half:])
        else:
            out.write(head.encode("latin-1") + body)
        out.flush()
    except OSError:
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        # Without the name lookup of HTTPServer.server_bind, which can hang.
        socketserver.TCPServer.server_bind(self)
        host, port = self.server_address[:2]
        self.server_name = host
        self.server_port = port


class QuietHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass


def control_reply(handler, knobs, extra_state=None, on_change=None):
    """GET answers the knobs (and extra state) as JSON; POST merges its JSON
    object into the knobs first ("release": a name of Holds, no knob)."""
    try:
        if handler.command == "POST":
            changes = json.loads(read_body(handler).decode("utf-8") or "{}")
            released = changes.pop("release", None) if isinstance(changes, dict) else None
            knobs.update(changes)
            if released is not None:
                HOLDS.release(str(released))
            if on_change:
                on_change(changes)
        state = knobs.snapshot()
        state["holding"] = HOLDS.holding()
        if extra_state:
            state.update(extra_state())
        send_reply(handler, 200, json.dumps(state), "application/json")
    except (ValueError, KeyError, TypeError) as e:
        send_reply(handler, 400, json.dumps({"error": str(e)}), "application/json")


def b64(data):
    return base64.b64encode(data).decode("ascii")
