#!/usr/bin/env python3
"""Stand-in for the HIN security client: its local HTTP interface, its HTTP
proxy and what its command-line tool "hinclientinfo" reports. See README.md.

    hin_standin.py --log requests.jsonl [--knobs JSON|@file] [--tool-file FILE]
    hin_standin.py --write-whitelist ENTRY... [--data-home DIR]

The first line on standard output is one JSON object with the ports chosen:
{"api":A,"proxy":P,"control":C,"api_url":"http://127.0.0.1:A/clientapi",...}.
"""

import argparse
import json
import os
import socket
import sys
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlib  # noqa: E402

HOST = "127.0.0.1"
API_BASE = "/clientapi"

DEFAULTS = {
    "version": "1.4.2",           # text of <version> in /status
    "connected": True,            # <connected>true|false</connected>
    "identities": ["kvtest1", "kvtest2"],  # the logins, in this order
    "accept_unknown": False,      # POST of a login that is not listed: accepted, else 404
    "active": None,               # the active login
    "authenticated": False,       # whether the active login is authenticated
    "auth_after": 0,              # GETs of /active_identity after a POST that still say false
    "never_auth": False,          # a POSTed login is never authenticated
    "omit": [],                   # element names left out of every reply
    "http_port": None,            # text of <httpPort>; null: the proxy's real port
    "listening": True,            # false: the interface port is bound but refuses connections
    "tool_output": None,          # what "hinclientinfo -clientapiport" prints; null: "<api>\n"
    "tool_start": "listen",       # what "hinclientinfo" does: "listen" or "nothing"
    "tool_start_delay": 0,        # seconds from the tool's start to the interface listening
    "whitelist_only": False,      # the proxy refuses (403) hosts off the whitelist
    "whitelist": None,            # whitelist file; null: the HIN client's place under the data home
    "paths": {},                  # request target -> behaviour (status/body/stall/stall_mid/cut/close/times)
}


def data_home():
    xdg = os.environ.get("XDG_DATA_HOME", "")
    if xdg.startswith("/"):
        return xdg
    return os.path.join(os.environ.get("HOME", "/"), ".local", "share")


def whitelist_path(home=None):
    return os.path.join(home or data_home(), "HIN", "HIN Client", "whitelist.txt")


def url_host(url):
    """The host part of a URL as the HIN client takes it: behind "://", up to
    the first "/" or "?", port included."""
    i = url.find("://")
    start = i + 3 if i >= 0 else 0
    end = len(url)
    for ch in "/?":
        j = url.find(ch, start)
        if j >= 0:
            end = min(end, j)
    return url[start:end]


def is_secure(path, url):
    host = url_host(url).lower()
    try:
        with open(path, encoding="latin-1") as f:
            lines = f.read().split("\n")
    except OSError:
        return False
    for line in lines:
        entry = line.strip(" \t\r\n")
        if not entry:
            continue
        if entry.endswith("/"):
            entry = entry[:-1]
        suffix = entry.startswith("*")
        if suffix:
            entry = entry[1:]
        entry = entry.lower()
        if suffix and len(host) >= len(entry) and host.endswith(entry):
            return True
        if not suffix and entry == host:
            return True
    return False


class HinStandin:
    def __init__(self, args):
        self.args = args
        self.log = peerlib.RequestLog(args.log)
        self.knobs = peerlib.Knobs(DEFAULTS, self._start_knobs(args), merge_keys=("paths",))
        self.polls_since_post = 0
        self.pending_auth = False
        self.api_lock = threading.Lock()
        self.api_server = None
        self.api_listening = False
        self.api_port = args.api_port
        self._bind_api()
        self.proxy = peerlib.Server((HOST, args.proxy_port), self._handler(ProxyHandler))
        self.control = peerlib.Server((HOST, args.control_port), self._handler(ControlHandler))
        for srv in (self.proxy, self.control):
            threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.set_listening(self.knobs.get("listening"))

    @staticmethod
    def _start_knobs(args):
        k = peerlib.load_json_arg(args.knobs)
        if args.disconnected:
            k["connected"] = False
        if args.never_auth:
            k["never_auth"] = True
        if args.auth_after is not None:
            k["auth_after"] = args.auth_after
        if args.omit:
            k["omit"] = args.omit
        if args.identities is not None:
            k["identities"] = [x for x in args.identities.split(",") if x]
        if args.dormant:
            k["listening"] = False
        return k

    def _handler(self, cls):
        owner = self
        return type(cls.__name__, (cls,), {"owner": owner})

    # --- the interface socket, which may be bound without listening ----------
    def _bind_api(self):
        srv = peerlib.Server((HOST, self.api_port), self._handler(ApiHandler), bind_and_activate=False)
        srv.server_bind()
        self.api_port = srv.server_address[1]
        self.api_server = srv

    def set_listening(self, on):
        with self.api_lock:
            if on and not self.api_listening:
                self.api_server.server_activate()
                threading.Thread(target=self.api_server.serve_forever, daemon=True).start()
                self.api_listening = True
            elif not on and self.api_listening:
                self.api_server.shutdown()
                self.api_server.server_close()
                self.api_listening = False
                self._bind_api()

    # --- the tool ------------------------------------------------------------
    def tool_output(self):
        out = self.knobs.get("tool_output")
        return "%d\n" % self.api_port if out is None else out

    def write_tool_file(self):
        if not self.args.tool_file:
            return
        state = {"control": "http://%s:%d/_control" % (HOST, self.control.server_address[1]),
                 "output": self.tool_output()}
        tmp = self.args.tool_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(state, f)
        os.replace(tmp, self.args.tool_file)

    def tool_run(self, argv):
        self.log.write({"server": "tool", "argv": argv})
        if not argv and self.knobs.get("tool_start") == "listen":
            delay = float(self.knobs.get("tool_start_delay") or 0)
            def start():
                self.knobs.update({"listening": True})
                self.set_listening(True)
            if delay > 0:
                threading.Timer(delay, start).start()
            else:
                start()
        return {"output": self.tool_output() if argv[:1] == ["-clientapiport"] else ""}

    # --- replies of the interface --------------------------------------------
    def element(self, name, value, omit):
        if name in omit:
            return ""
        return "<%s>%s</%s>" % (name, escape(str(value)), name)

    def status_xml(self):
        k = self.knobs.snapshot()
        port = k["http_port"] if k["http_port"] is not None else self.proxy.server_address[1]
        return ('<?xml version="1.0" encoding="UTF-8"?>\n<status>'
                + self.element("version", k["version"], k["omit"])
                + self.element("httpPort", port, k["omit"])
                + self.element("connected", "true" if k["connected"] else "false", k["omit"])
                + "</status>\n")

    def identities_xml(self):
        k = self.knobs.snapshot()
        items = "".join("<identity>%s</identity>" % self.element("name", n, k["omit"])
                        for n in k["identities"])
        return '<?xml version="1.0" encoding="UTF-8"?>\n<identities>%s</identities>\n' % items

    def active_xml(self, poll):
        with self.knobs.lock:
            if poll and self.pending_auth and not self.knobs.get("never_auth"):
                if self.polls_since_post >= int(self.knobs.get("auth_after") or 0):
                    self.knobs.update({"authenticated": True})
                    self.pending_auth = False
                self.polls_since_post += 1
            k = self.knobs.snapshot()
        if not k["active"]:
            return '<?xml version="1.0" encoding="UTF-8"?>\n<activeIdentity/>\n'
        return ('<?xml version="1.0" encoding="UTF-8"?>\n<activeIdentity>'
                + self.element("name", k["active"], k["omit"])
                + self.element("authenticated", "true" if k["authenticated"] else "false", k["omit"])
                + "</activeIdentity>\n")

    def post_active(self, body):
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        name = (form.get("name") or [""])[0]
        authenticate = (form.get("authenticate") or [""])[0] == "true"
        with self.knobs.lock:
            k = self.knobs.snapshot()
            if not name or (name not in k["identities"] and not k["accept_unknown"]):
                return 404, "unknown identity\n"
            self.knobs.update({"active": name, "authenticated": False})
            self.pending_auth = authenticate
            self.polls_since_post = 0
        return 200, self.active_xml(poll=False)

    def api_reply(self, method, target, body):
        path = urllib.parse.urlsplit(target).path
        if method == "GET" and path == API_BASE + "/status":
            return 200, self.status_xml()
        if method == "GET" and path == API_BASE + "/identities":
            return 200, self.identities_xml()
        if method == "GET" and path == API_BASE + "/active_identity":
            return 200, self.active_xml(poll=True)
        if method == "POST" and path == API_BASE + "/active_identity":
            return self.post_active(body)
        return 404, "not found\n"


class ApiHandler(peerlib.QuietHandler):
    owner = None

    def handle_any(self):
        o = self.owner
        body = peerlib.read_body(self)
        b = o.knobs.take_behaviour("paths", self.path)
        if b and ("status" in b or "body" in b):
            status, reply = int(b.get("status", 200)), b.get("body", "")
        else:
            status, reply = o.api_reply(self.command, self.path, body)
        o.log.write({"server": "api", "method": self.command, "target": self.path,
                     "version": self.request_version, "headers": peerlib.header_list(self),
                     "body": peerlib.text_of(body), "status": status})
        peerlib.send_reply(self, status, reply, "application/xml; charset=UTF-8", b)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class ProxyHandler(peerlib.QuietHandler):
    owner = None

    def proxy(self):
        o = self.owner
        body = peerlib.read_body(self)
        target = self.path
        record = {"server": "proxy", "method": self.command, "target": target,
                  "version": self.request_version, "headers": peerlib.header_list(self),
                  "body": peerlib.text_of(body), "forwarded": False}
        parts = urllib.parse.urlsplit(target)
        if parts.scheme != "http" or not parts.hostname:
            record["status"] = 400
            o.log.write(record)
            return peerlib.send_reply(self, 400, "absolute http URL required\n", "text/plain")
        host, port = parts.hostname, parts.port or 80
        record.update({"host": host, "port": port})
        k = o.knobs.snapshot()
        wl = k["whitelist"] or whitelist_path()
        if k["whitelist_only"] and not is_secure(wl, target):
            record["status"] = 403
            o.log.write(record)
            return peerlib.send_reply(self, 403, "host not on the whitelist\n", "text/plain")
        b = o.knobs.take_behaviour("paths", target)
        if b and ("status" in b or "body" in b):
            record["status"] = int(b.get("status", 200))
            o.log.write(record)
            return peerlib.send_reply(self, record["status"], b.get("body", ""), "text/plain", b)
        path = parts.path or "/"
        if parts.query:
            path += "?" + parts.query
        try:
            up = socket.create_connection((host, port), timeout=300)
        except OSError as e:
            record["status"] = 502
            o.log.write(record)
            return peerlib.send_reply(self, 502, "upstream unreachable: %s\n" % e, "text/plain")
        try:
            head = "%s %s HTTP/1.0\r\n" % (self.command, path)
            for name, value in self.headers.items():
                if name.lower() in ("connection", "proxy-connection", "keep-alive"):
                    continue
                head += "%s: %s\r\n" % (name, value)
            head += "Connection: close\r\n\r\n"
            up.sendall(head.encode("latin-1") + body)
            got = b""
            while b"\r\n" not in got:
                chunk = up.recv(65536)
                if not chunk:
                    break
                got += chunk
            line = got.split(b"\r\n", 1)[0].split()
            record["forwarded"] = True
            record["status"] = int(line[1]) if len(line) > 1 and line[1].isdigit() else None
            o.log.write(record)
            self.close_connection = True
            self.wfile.write(got)
            while True:
                chunk = up.recv(65536)
                if not chunk:
                    break
                self.wfile.write(chunk)
        except OSError:
            pass
        finally:
            up.close()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = proxy


class ControlHandler(peerlib.QuietHandler):
    owner = None

    def do_GET(self):
        self._control()

    def do_POST(self):
        self._control()

    def _control(self):
        o = self.owner
        if urllib.parse.urlsplit(self.path).path != "/_control":
            return peerlib.send_reply(self, 404, "not found\n", "text/plain")
        if self.command == "POST":
            try:
                changes = json.loads(peerlib.read_body(self).decode("utf-8") or "{}")
                if "tool" in changes:
                    reply = o.tool_run([str(a) for a in changes["tool"]])
                    return peerlib.send_reply(self, 200, json.dumps(reply), "application/json")
                o.knobs.update(changes)
            except (ValueError, KeyError, TypeError) as e:
                return peerlib.send_reply(self, 400, json.dumps({"error": str(e)}), "application/json")
            o.set_listening(o.knobs.get("listening"))
            o.write_tool_file()
        state = o.knobs.snapshot()
        state["api_listening"] = o.api_listening
        peerlib.send_reply(self, 200, json.dumps(state), "application/json")


def main():
    ap = argparse.ArgumentParser(description="HIN client stand-in")
    ap.add_argument("--log", help="JSON-lines file that gets one record per request")
    ap.add_argument("--knobs", help="start knobs as JSON, or @file")
    ap.add_argument("--api-port", type=int, default=0)
    ap.add_argument("--proxy-port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--tool-file", help="state file that hinclientinfo reads (its KV_HINCLIENTINFO)")
    peerlib.add_watchdog_options(ap)
    ap.add_argument("--disconnected", action="store_true")
    ap.add_argument("--never-auth", action="store_true")
    ap.add_argument("--auth-after", type=int)
    ap.add_argument("--omit", action="append")
    ap.add_argument("--identities", help="comma-separated logins")
    ap.add_argument("--dormant", action="store_true", help="interface not listening until the tool starts it")
    ap.add_argument("--write-whitelist", nargs="*", metavar="ENTRY",
                    help="write these lines as the HIN whitelist and exit")
    ap.add_argument("--data-home", help="Application Support folder (default $XDG_DATA_HOME or ~/.local/share)")
    args = ap.parse_args()

    if args.write_whitelist is not None:
        path = whitelist_path(args.data_home)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(e + "\n" for e in args.write_whitelist))
        print(path)
        return

    peerlib.start_watchdog(args.max_seconds, args.watch_stdin, args.parent_pid)
    hin = HinStandin(args)
    hin.write_tool_file()
    api, proxy, control = hin.api_port, hin.proxy.server_address[1], hin.control.server_address[1]
    peerlib.print_ports({"api": api, "proxy": proxy, "control": control,
                         "api_url": "http://%s:%d%s" % (HOST, api, API_BASE),
                         "control_url": "http://%s:%d/_control" % (HOST, control),
                         "pid": os.getpid()})
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
