#!/usr/bin/env python3
"""Stand-in for a Trust Center: the Velcrest and Ombrane XML-RPC endpoints and
the downloads of configuration, schemas, stylesheets, package and recipient
certificates. See README.md.

    trustcenter_standin.py --log requests.jsonl [--root DIR] [--knobs JSON|@file]

The first line on standard output is one JSON object with the port and URLs:
{"port":P,"base":"http://127.0.0.1:P","center":...,"url":...,"url2":...,
 "down":...,"cert":...,"control":...}.

Each XML-RPC path has its own dispatcher of Python's xmlrpc.server, so a call
posted to the wrong endpoint is answered with a fault.
"""

import argparse
import base64
import glob
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
import xmlrpc.client
import zipfile
from xmlrpc.server import MultiPathXMLRPCServer, SimpleXMLRPCDispatcher, SimpleXMLRPCRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlib  # noqa: E402

CENTER = "/rpc/center"      # the Trust Center's URL: sessions and version queries
WRITE = "/rpc/velcrest"     # the session's "url": invoices
ANSWERS = "/rpc/ombrane"    # the session's "url2": answers
DOWN = "/down"              # <down>/config/, <down>/schemas/, <down>/transformers/, <down>/<package>
CERT = "/certs"             # <cert>/<recipient>.crt
CONTROL = "/_control"

DEFAULTS = {
    # XML-RPC method name -> behaviour: "value" (JSON for the reply value;
    # {"$base64": text} makes a base64 value), "fault": [code, text], "raw":
    # reply body, "status", "stall", "stall_mid", "cut", "close", "times".
    "methods": {},
    # request path -> behaviour: as above, and for downloads "body" (text) or
    # "file" (a file to serve).
    "paths": {},
    "write_reply": [[1, 2, 5, 0, "", "Rechnung angenommen"]],  # reply of velcrest.write/write2; false: no answer
    "write_replies": [],    # [[text, reply], ...]: the first whose text the document holds replies in place of write_reply
    "answers": {},          # ZSR -> [{"id": ..., "document": ..., "base64": false}]
    "min_version": {"minDate": "2000-01-01", "minVer": "0.0.0"},
    "new_version": {"currentVersion": "201410131", "url": "", "info": ""},
    "confirm_reply": None,  # what read(..., true) answers (JSON as "value"); null: the document
    "session_urls": {},     # {"url": ..., "url2": ...} in place of this stand-in's own
    "check_session": True,  # write with an unknown or closed session: fault 10
    "decrypt": True,        # decrypt the S/MIME blocks of written documents with certs/*.key
    "substitute": True,     # "@TC_URL@" in served text files becomes the base URL
}

ID_RE = re.compile(r"^[A-Za-z0-9_-][A-Za-z0-9._-]*$")
ENVELOPED_DATA_OID = bytes.fromhex("06092a864886f70d010703")



def to_rpc(value):
    """JSON of a knob to an XML-RPC value."""
    if isinstance(value, dict):
        if set(value) == {"$base64"}:
            return value["$base64"].encode("utf-8")
        return {k: to_rpc(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_rpc(v) for v in value]
    return value


def to_json(value):
    """An XML-RPC value as JSON for the log."""
    if isinstance(value, (bytes, bytearray)):
        return {"base64": base64.b64encode(bytes(value)).decode("ascii"),
                "text": bytes(value).decode("utf-8", "replace")}
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    if isinstance(value, xmlrpc.client.DateTime):
        return {"dateTime": value.value}
    return value


def want(kind, value, what):
    if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
        raise xmlrpc.client.Fault(2, "%s: wrong type %s" % (what, type(value).__name__))


class TrustCenter:
    def __init__(self, args):
        self.args = args
        self.root = os.path.abspath(args.root)
        self.log = peerlib.RequestLog(args.log)
        self.knobs = peerlib.Knobs(DEFAULTS, peerlib.load_json_arg(args.knobs))
        self.local = threading.local()
        self.lock = threading.Lock()
        self.sessions = {}      # id -> "open" | "closed"
        self.confirmed = []     # answer ids confirmed with read(..., true)
        self.next_session = 1
        self.package = None
        self.package_source = None
        self.server = Server((args.host, args.port), self)
        self.port = self.server.server_address[1]
        host = args.public_host
        self.base = "http://%s:%d" % (host, self.port)
        for path, register in ((CENTER, self._center), (WRITE, self._write), (ANSWERS, self._answers)):
            d = SimpleXMLRPCDispatcher(allow_none=False, encoding="utf-8", use_builtin_types=True)
            register(d)
            self.server.add_dispatcher(path, d)

    # --- the methods ---------------------------------------------------------
    def note(self, **items):
        self.local.record.update(items)

    def _center(self, d):
        def session_new(product, edition, kind):
            for i, v in enumerate((product, edition, kind)):
                want(str, v, "argument %d" % (i + 1))
            with self.lock:
                sid = "S%04d-%d" % (self.next_session, self.port)
                self.next_session += 1
                self.sessions[sid] = "open"
            urls = self.knobs.get("session_urls")
            self.note(session=sid)
            return {"session": sid, "url": urls.get("url", self.base + WRITE),
                    "url2": urls.get("url2", self.base + ANSWERS)}

        def session_close(session):
            want(str, session, "session")
            with self.lock:
                if session in self.sessions:
                    self.sessions[session] = "closed"
            return True

        def querynewversion2(platform, arch, build, lang):
            for i, v in enumerate((platform, arch, build, lang)):
                want(str, v, "argument %d" % (i + 1))
            return to_rpc(self.knobs.get("new_version"))

        def queryminversion():
            return to_rpc(self.knobs.get("min_version"))

        d.register_function(session_new, "kolvan.session.new")
        d.register_function(session_close, "kolvan.session.close")
        d.register_function(querynewversion2, "kolvan.querynewversion2")
        d.register_function(queryminversion, "kolvan.queryminversion")

    def _write(self, d):
        def written(session, text):
            want(str, session, "session")
            with self.lock:
                known = self.sessions.get(session) == "open"
            self.note(session=session, document=text)
            if self.knobs.get("decrypt"):
                self.note(decrypted=self.decrypt_blocks(text))
            if self.knobs.get("check_session") and not known:
                raise xmlrpc.client.Fault(10, "unknown or closed session")
            reply = self.knobs.get("write_reply")
            for text_in, reply_for in self.knobs.get("write_replies"):
                if text_in in text:
                    reply = reply_for
                    break
            return False if reply is False else to_rpc(reply)

        def write2(session, data):
            want(bytes, data, "document")
            return written(session, data.decode("utf-8", "replace"))

        def write(session, text):
            want(str, text, "document")
            return written(session, text)

        d.register_function(write2, "kolvan.velcrest.write2")
        d.register_function(write, "kolvan.velcrest.write")

    def waiting(self, zsr=None):
        answers = self.knobs.get("answers")
        with self.lock:
            done = set(self.confirmed)
        out = []
        for key in sorted(answers):
            if zsr is None or key == zsr:
                out += [a for a in answers[key] if a.get("id") not in done]
        return out

    def _answers(self, d):
        def enum(product, edition):
            want(str, product, "product")
            want(str, edition, "edition")
            return [a["id"] for a in self.waiting()]

        def enum2(product, edition, zsr):
            want(str, product, "product")
            want(str, edition, "edition")
            want(str, zsr, "filter")
            return [a["id"] for a in self.waiting(zsr)]

        def read(product, edition, answer_id, flag):
            want(str, product, "product")
            want(str, edition, "edition")
            want(str, answer_id, "id")
            want(bool, flag, "flag")
            found = [a for a in self.waiting() if a["id"] == answer_id]
            if not found:
                raise xmlrpc.client.Fault(20, "unknown answer " + answer_id)
            a = found[0]
            if flag:
                with self.lock:
                    self.confirmed.append(answer_id)
                self.note(confirmed=answer_id)
                reply = self.knobs.get("confirm_reply")
                if reply is not None:
                    return to_rpc(reply)
            doc = a.get("document", "")
            return doc.encode("utf-8") if a.get("base64") else doc

        d.register_function(enum, "kolvan.ombrane.enum")
        d.register_function(enum2, "kolvan.ombrane.enum2")
        d.register_function(read, "kolvan.ombrane.read")

    # --- what arrived, decrypted --------------------------------------------
    def candidates(self, text):
        """Texts in the document that look like base64 PKCS#7 envelopes."""
        texts = []
        try:
            for el in ET.fromstring(text.encode("utf-8")).iter():
                texts.append(el.text or "")
                texts.extend(el.attrib.values())
        except ET.ParseError:
            texts = re.findall(r"(?:[A-Za-z0-9+/=]{4,}\s*){4,}", text)
        out = []
        for t in texts:
            compact = re.sub(r"\s+", "", t)
            if len(compact) < 64 or not re.fullmatch(r"[A-Za-z0-9+/]+={0,2}", compact):
                continue
            try:
                der = base64.b64decode(compact, validate=True)
            except ValueError:
                continue
            if der[:1] == b"\x30" and ENVELOPED_DATA_OID in der[:64]:
                out.append(der)
        return out

    def decrypt_blocks(self, text):
        keys = sorted(glob.glob(os.path.join(self.root, "certs", "*.key")))
        results = []
        for der in self.candidates(text):
            entry = {"recipient": None, "error": "no key of certs/ opens it"}
            with tempfile.NamedTemporaryFile(suffix=".p7m") as f:
                f.write(der)
                f.flush()
                for key in keys:
                    crt = key[:-4] + ".crt"
                    cmd = [self.args.openssl, "smime", "-decrypt", "-inform", "DER", "-in", f.name,
                           "-inkey", key]
                    if os.path.exists(crt):
                        cmd += ["-recip", crt]
                    try:
                        r = subprocess.run(cmd, capture_output=True, timeout=30)
                    except (OSError, subprocess.TimeoutExpired) as e:
                        entry = {"recipient": None, "error": str(e)}
                        break
                    if r.returncode == 0:
                        content = r.stdout.decode("utf-8", "replace")
                        payload = re.split(r"\r?\n\r?\n", content, 1)
                        entry = {"recipient": os.path.basename(key)[:-4], "content": content,
                                 "payload": payload[1] if len(payload) > 1 else ""}
                        break
            results.append(entry)
        return results

    # --- downloads ----------------------------------------------------------
    def build_package(self):
        with self.lock:
            if self.package is not None:
                return self.package
            maker = os.path.join(self.root, "make-package.py")
            data = None
            if os.path.exists(maker):
                with tempfile.TemporaryDirectory() as tmp:
                    out = os.path.join(tmp, self.args.package_name)
                    try:
                        r = subprocess.run([sys.executable, maker, out], cwd=self.root,
                                           capture_output=True, timeout=120)
                        if r.returncode == 0 and os.path.exists(out):
                            with open(out, "rb") as f:
                                data = f.read()
                        elif r.returncode == 0 and r.stdout[:2] == b"PK":
                            data = r.stdout
                        else:
                            sys.stderr.write("make-package.py failed: %s\n" % r.stderr.decode("utf-8", "replace"))
                    except (OSError, subprocess.TimeoutExpired) as e:
                        sys.stderr.write("make-package.py failed: %s\n" % e)
                self.package_source = "make-package.py" if data is not None else None
            if data is None:
                buf = io.BytesIO()
                with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
                    for folder in ("schemas", "transformers"):
                        for path in sorted(glob.glob(os.path.join(self.root, folder, "*"))):
                            if os.path.isfile(path):
                                z.write(path, folder + "/" + os.path.basename(path))
                data = buf.getvalue()
                self.package_source = "zip of schemas/ and transformers/"
            self.package = data
            return data

    def download(self, path):
        """(relative file or None, bytes or None) for a download path."""
        def name_ok(n):
            return bool(ID_RE.match(n)) and not n.endswith(".key")

        parts = path.split("/")
        if path.startswith(DOWN + "/"):
            rest = parts[2:]
            if len(rest) == 1 and rest[0] == self.args.package_name:
                return "(package)", self.build_package()
            if len(rest) == 2 and name_ok(rest[1]):
                folder, name = rest
                choices = {"config": [name], "schemas": ["schemas/" + name, name],
                           "transformers": ["transformers/" + name]}.get(folder, [])
                for rel in choices:
                    full = os.path.join(self.root, rel)
                    if os.path.isfile(full):
                        with open(full, "rb") as f:
                            return rel, f.read()
        elif path.startswith(CERT + "/") and len(parts) == 3 and parts[2].endswith(".crt") and name_ok(parts[2]):
            rel = "certs/" + parts[2]
            full = os.path.join(self.root, rel)
            if os.path.isfile(full):
                with open(full, "rb") as f:
                    return rel, f.read()
        return None, None

    def endpoint(self, path):
        return {CENTER: "center", WRITE: "url", ANSWERS: "url2"}.get(
            path, "down" if path.startswith(DOWN + "/") else "cert" if path.startswith(CERT + "/") else "other")

    def state(self):
        with self.lock:
            return {"sessions": dict(self.sessions), "confirmed": list(self.confirmed),
                    "package_source": self.package_source}


class Handler(SimpleXMLRPCRequestHandler):
    rpc_paths = (CENTER, WRITE, ANSWERS)
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    @property
    def tc(self):
        return self.server.tc

    def record(self, body):
        path = urllib.parse.urlsplit(self.path).path
        return {"server": "tc", "method": self.command, "target": self.path, "path": path,
                "endpoint": self.tc.endpoint(path), "version": self.request_version,
                "headers": peerlib.header_list(self), "body": peerlib.text_of(body)}

    def do_GET(self):
        tc = self.tc
        path = urllib.parse.urlsplit(self.path).path
        if path == CONTROL:
            return peerlib.control_reply(self, tc.knobs, tc.state)
        rec = self.record(b"")
        b = tc.knobs.take_behaviour("paths", path) or {}
        rel, data = tc.download(path)
        if "file" in b:
            with open(b["file"], "rb") as f:
                rel, data = b["file"], f.read()
        elif "body" in b:
            rel, data = "(knob)", b["body"].encode("utf-8")
        status = int(b.get("status", 200 if data is not None else 404))
        if data is None:
            data = b"not found\n"
        elif tc.knobs.get("substitute") and rel and rel.endswith((".xml", ".xsd", ".xsl")):
            data = data.replace(b"@TC_URL@", tc.base.encode("utf-8"))
        ctype = "application/zip" if rel == "(package)" else \
            "application/x-x509-ca-cert" if path.endswith(".crt") else "text/xml"
        rec.update({"file": rel, "status": status})
        tc.log.write(rec)
        peerlib.send_reply(self, status, data, ctype, b)

    def do_POST(self):
        tc = self.tc
        path = urllib.parse.urlsplit(self.path).path
        if path == CONTROL:
            return peerlib.control_reply(self, tc.knobs, tc.state)
        body = peerlib.read_body(self)
        rec = self.record(body)
        tc.local.record = rec
        name = None
        try:
            params, name = xmlrpc.client.loads(body, use_builtin_types=True)
            rec["rpc"] = {"method": name, "params": to_json(params)}
        except Exception as e:  # an unreadable call: the dispatcher answers with a fault
            rec["rpc"] = {"method": None, "error": str(e)}
        b = (tc.knobs.take_behaviour("methods", name) if name else None) \
            or tc.knobs.take_behaviour("paths", path) or {}
        status = int(b.get("status", 200))
        if not self.is_rpc_path_valid():
            status, reply = 404, b"not found\n"
        elif "raw" in b:
            reply = b["raw"].encode("utf-8")
        elif "body" in b:
            reply = b["body"].encode("utf-8")
        elif "fault" in b:
            code, text = b["fault"]
            reply = xmlrpc.client.dumps(xmlrpc.client.Fault(code, text), methodresponse=True,
                                        encoding="utf-8").encode("utf-8")
        elif "value" in b:
            reply = xmlrpc.client.dumps((to_rpc(b["value"]),), methodresponse=True,
                                        encoding="utf-8").encode("utf-8")
        else:
            reply = self.server._marshaled_dispatch(body, None, path)
        try:
            fault = xmlrpc.client.loads(reply, use_builtin_types=True) and None
        except xmlrpc.client.Fault as f:
            fault = [f.faultCode, f.faultString]
        except Exception:
            fault = None
        rec.update({"status": status, "fault": fault})
        tc.log.write(rec)
        peerlib.send_reply(self, status, reply, "text/xml", b)


class Server(peerlib.socketserver.ThreadingMixIn, MultiPathXMLRPCServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, tc):
        self.tc = tc
        MultiPathXMLRPCServer.__init__(self, address, requestHandler=Handler, logRequests=False,
                                       allow_none=False, encoding="utf-8", use_builtin_types=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description="Trust Center stand-in")
    ap.add_argument("--log", help="JSON-lines file that gets one record per request")
    ap.add_argument("--root", default=os.path.join(here, "..", "fixtures", "trustcenter"),
                    help="the Trust Center's files (default tests/fixtures/trustcenter)")
    ap.add_argument("--knobs", help="start knobs as JSON, or @file")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on")
    ap.add_argument("--public-host", default="127.0.0.1", help="host name in the URLs handed out")
    ap.add_argument("--package-name", default="kv-schemas.zip")
    ap.add_argument("--openssl", default="openssl")
    peerlib.add_watchdog_options(ap)
    args = ap.parse_args()

    peerlib.start_watchdog(args.max_seconds, args.watch_stdin, args.parent_pid)
    tc = TrustCenter(args)
    threading.Thread(target=tc.server.serve_forever, daemon=True).start()
    peerlib.print_ports({"port": tc.port, "base": tc.base, "center": tc.base + CENTER,
                         "url": tc.base + WRITE, "url2": tc.base + ANSWERS, "down": tc.base + DOWN,
                         "cert": tc.base + CERT, "control": tc.base + CONTROL, "pid": os.getpid()})
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
