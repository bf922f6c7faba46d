#!/usr/bin/env python3
"""Two programs over one work folder, each a process of its own driving the
framework's C interface through ctypes with the same settings, against the
stand-in HIN client and Trust Center of tests/peers/:

- both start an automatic run over 60 invoices at once: the one that has the
  work folder sends every invoice, the other is told that the folder is in
  use and touches nothing; every invoice reaches the Trust Center once and
  lies in one folder; the other program's next run knows what the first
  delivered;
- a program killed (SIGKILL) right after the Trust Center took the first of
  two invoices of one duplicate-log key: the next program settles that one as
  delivered and refuses the other, and sends nothing again.

The Trust Center stand-in holds back its answer to the first document, so
that the first run is still going when the second one starts."""

import base64
import datetime
import json
import os
import re
import select
import signal
import subprocess
import sys
import threading
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvharness as kh  # noqa: E402

IN_USE = "Der Arbeitsordner wird von einem anderen Programm verwendet"
DUPLICATE = "Doppelte Rechnung"
DELIVERED = "Bereits von einem früheren Lauf übermittelt, ins Archiv verschoben"
ACCEPTED = "Rechnung angenommen"
WAIT = 120


def child_main():
    """A program of its own: creates a handle, starts what its standard input
    names ("auto", "send"), pumps the main thread's queue, and writes every
    event and the end of every run as JSON lines. With KV_KILL_AT it kills
    itself (SIGKILL) in the callback of the first event with that text."""
    lib = kh.Lib()
    lib.dll.kvIsRunning.restype, lib.dll.kvIsRunning.argtypes = kh.B, [kh.H]
    kill_at = os.environ.get("KV_KILL_AT")

    def emit(record):
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()

    def on_event(e):
        emit({"event": {k: e[k] for k in ("level", "cls", "origin", "code", "subject", "text")}})
        if kill_at and e["text"] == kill_at:
            os.kill(os.getpid(), signal.SIGKILL)

    rec = kh.Recorder(lib, on_event)
    handle = lib.kvNewInstance(rec.callback, rec.user_data)
    emit({"ready": bool(handle)})
    poller = select.poll()
    queue = lib.kvGetMainThreadCallFd()
    poller.register(queue, select.POLLIN)
    poller.register(0, select.POLLIN)
    pending = b""
    running = False
    while True:
        for fd, _ in poller.poll(50):
            if fd == queue:
                lib.kvProcessMainThreadCalls()
            else:
                data = os.read(0, 4096)
                if not data:
                    if handle:
                        lib.kvRelease(handle)
                    return
                pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            start = {"auto": lib.kvAuto, "send": lib.kvSend}[line.decode()]
            rc = start(handle)
            emit({"started": rc})
            running = rc == kh.OK
        if running and not lib.dll.kvIsRunning(handle):
            running = False
            emit({"ended": True})


class Program:
    """A child process running child_main, its output read as it comes."""

    def __init__(self, env=None):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=dict(os.environ, **(env or {})))
        self.lock = threading.Lock()
        self.records = []
        threading.Thread(target=self._read, daemon=True).start()
        kh.wait_for(lambda: self.has("ready"), WAIT, "a program to start")
        assert self.of("ready")[0], "kvNewInstance failed"

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.records.append(json.loads(line))

    def of(self, key):
        with self.lock:
            return [r[key] for r in self.records if key in r]

    def has(self, key):
        return bool(self.of(key))

    def events(self, **want):
        return [e for e in self.of("event") if all(e[k] == v for k, v in want.items())]

    def start(self, what="auto"):
        self.proc.stdin.write((what + "\n").encode())
        self.proc.stdin.flush()

    def runs_ended(self):
        return len(self.of("ended"))

    def quit(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


HOME = None
WORLD = None


def control(changes=None):
    """The Trust Center stand-in's knobs and state (after the changes)."""
    url = WORLD.tc.ports["control"]
    data = json.dumps(changes).encode() if changes is not None else None
    with urllib.request.urlopen(urllib.request.Request(url, data=data), timeout=30) as reply:
        return json.loads(reply.read())


def writes():
    """The documents that reached the Trust Center, as they arrived."""
    return [base64.b64decode(r["rpc"]["params"][1]["base64"])
            for r in WORLD.tc.requests(endpoint="url")
            if r.get("rpc", {}).get("method") == "kolvan.velcrest.write2"]


def invoice(request_id, reference=None):
    with open(os.path.join(kh.FIXTURES, "trustcenter", "invoices", "valid-v4.xml"), "rb") as f:
        data = f.read()
    data = re.sub(rb'request_id="[^"]*"', b'request_id="%s"' % request_id.encode(), data, count=1)
    if reference:
        data = re.sub(rb'reference_number="[^"]*"', b'reference_number="%s"' % reference.encode(), data,
                      count=1)
    return data


def put(name, data):
    with open(os.path.join(WORLD.invoices, name), "wb") as f:
        f.write(data)


def day(folder):
    return os.path.join(WORLD.work, folder, datetime.date.today().strftime("%Y-%m-%d"))


def setUpModule():
    global WORLD
    WORLD = kh.World(HOME, tc_knobs={"decrypt": False})
    WORLD.install_start_configuration()


def tearDownModule():
    WORLD.stop()


class WorkFolder(unittest.TestCase):
    maxDiff = None

    def test_1_two_programs_started_together_send_every_invoice_once(self):
        ids = ["KV-TWO-%02d" % i for i in range(60)]
        for i, request_id in enumerate(ids):
            put("inv-%02d.xml" % i, invoice(request_id))
        control({"methods": {"kolvan.velcrest.write2": {"hold": "first", "times": 1}}})
        programs = [Program(), Program()]
        try:
            for p in programs:
                p.start()
            # One run has the folder (its first document waits at the Trust
            # Center); the other has ended, told that the folder is in use.
            kh.wait_for(lambda: control()["holding"] == {"first": 1}, WAIT, "the first document to arrive")
            kh.wait_for(lambda: any(p.runs_ended() for p in programs), WAIT, "the refused run to end")
            refused = next(p for p in programs if p.runs_ended())
            sending = next(p for p in programs if p is not refused)
            self.assertEqual(refused.of("started"), [kh.OK])
            self.assertEqual(refused.events(text=IN_USE),
                             [{"level": kh.ML_ERROR, "cls": kh.MC_MODULE, "origin": kh.MO_READER, "code": 7,
                               "subject": "", "text": IN_USE}])
            self.assertEqual([e for e in refused.events(cls=kh.MC_MODULE) if e["text"] != IN_USE],
                             [{"level": kh.ML_INFO, "cls": kh.MC_MODULE, "origin": kh.MO_READER, "code": 1,
                               "subject": "", "text": "Einlesen abgeschlossen: 0 kopiert, 0 fehlerhafte "
                                                      "Rechnungsdateien"}])
            control({"release": "first"})
            kh.wait_for(lambda: sending.runs_ended(), WAIT, "the sending run to end")
            self.assertEqual(sending.events(text=IN_USE), [])

            # Every invoice once at the Trust Center, once in the work folder.
            arrived = sorted(re.search(rb'request_id="([^"]*)"', w).group(1).decode() for w in writes())
            self.assertEqual(arrived, ids)
            self.assertEqual(WORLD.files(), sorted(
                ["archive/%s/inv-%02d.xml" % (datetime.date.today().strftime("%Y-%m-%d"), i)
                 for i in range(60)] + ["kolvan.lock", "kolvan.log"] +
                ["logs/" + n for n in os.listdir(os.path.join(WORLD.work, "logs"))]))
            self.assertEqual(os.listdir(WORLD.invoices), [])

            # The refused program's next run knows what the other delivered:
            # a copy of one of its invoices is a duplicate.
            put("copy.xml", invoice(ids[7]))
            refused.start()
            kh.wait_for(lambda: refused.runs_ended() == 2, WAIT, "the second run to end")
            self.assertEqual(len(refused.events(origin=kh.MO_CHECKER, code=12, subject="copy.xml",
                                                text=DUPLICATE)), 1)
            self.assertEqual(len(writes()), 60)
            self.assertEqual(os.listdir(day("err")), ["copy.xml"])
        finally:
            for p in programs:
                self.assertEqual(p.quit(), 0)

    def test_2_a_program_killed_after_a_delivery_sends_nothing_twice(self):
        # Two invoices of one duplicate-log key: same ID, amount and time stamp,
        # other payment references.
        references = {"a.xml": "210000000003139471430009017", "b.xml": "210000000003139471430009999"}
        for name, reference in references.items():
            put(name, invoice("KV-KILL-1", reference))
        before = len(writes())
        killed = Program({"KV_KILL_AT": ACCEPTED})
        killed.start()
        self.assertEqual(killed.proc.wait(WAIT), -signal.SIGKILL)
        sent = writes()[before:]
        self.assertEqual(len(sent), 1)
        first = next(n for n, r in references.items() if r.encode() in sent[0])
        other = next(n for n in references if n != first)
        output = os.path.join(WORLD.work, "output")
        self.assertEqual(sorted(os.listdir(output)), ["a.xml", "b.xml"])
        with open(os.path.join(output, other), "rb") as f:
            other_bytes = f.read()

        program = Program()
        try:
            program.start("send")
            kh.wait_for(lambda: program.runs_ended(), WAIT, "the send run to end")
            files = sorted((e for e in program.events(origin=kh.MO_SENDER) if e["subject"]),
                           key=lambda e: e["subject"])
            self.assertEqual([(e["subject"], e["level"], e["code"], e["text"]) for e in files],
                             sorted([(first, kh.ML_WARNING, 12, DELIVERED), (other, kh.ML_ERROR, 12, DUPLICATE)]))
            self.assertEqual(program.events(origin=kh.MO_SENDER, code=1)[-1]["text"],
                             "Senden/Empfangen abgeschlossen: 0 kopiert, 1 fehlerhafte Rechnungsdateien")
        finally:
            self.assertEqual(program.quit(), 0)
        self.assertEqual(len(writes()), before + 1)
        self.assertEqual(os.listdir(output), [])
        with open(os.path.join(day("archive"), first), "rb") as f:
            self.assertEqual(f.read(), sent[0])
        with open(os.path.join(day("err"), other), "rb") as f:
            self.assertEqual(f.read(), other_bytes)


if __name__ == "__main__":
    if "--child" in sys.argv:
        child_main()
        sys.exit(0)
    HOME = kh.run_in_own_interpreter()
    unittest.main()
