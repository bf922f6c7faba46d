"""An independent caller of the framework's C interface: Python's ctypes over
libkolvan, the stand-in HIN client and Trust Center of tests/peers/, and the
main thread's queue pumped from Python's main thread.

The framework takes its start configuration from the running program's folder
(<program folder>/../share/kolvan/kolvan.xml), so a test script first re-runs
itself under a copy of the interpreter in a folder of its own
(run_in_own_interpreter); everything the framework writes (preferences, work
folder, application data, HIN whitelist) lives below that folder too.

Environment given by CTest: KV_LIBKOLVAN (the library), KV_PEERS_DIR,
KV_FIXTURES_DIR.
"""

import ctypes
import json
import os
import plistlib
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

LIB_PATH = os.environ.get("KV_LIBKOLVAN", "")
PEERS = os.environ.get("KV_PEERS_DIR", "")
FIXTURES = os.environ.get("KV_FIXTURES_DIR", "")
DOMAIN = "ch.dorvel.kolvan"

# Result codes.
OK, BAD_HANDLE, BUSY, NO_THREAD = 0, 1000, 1001, 1002
# Levels, classes and origins.
ML_DEBUG, ML_INFO, ML_WARNING, ML_ERROR, ML_FATAL = range(5)
MC_SYSTEM, MC_ASAS, MC_MODULE, MC_COUNT = range(4)
(MO_READER, MO_CHECKER, MO_ANONYMIZER, MO_ENCRYPTER, MO_SENDER, MO_VCRECEIVER,
 MO_VCCHECKER, MO_DOWNLOADER, MO_WRITER) = range(9)

UTF8 = 0x08000100

EventCallback = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                                 ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p,
                                 ctypes.c_void_p)

H = ctypes.c_void_p      # __kvInstance*
S = ctypes.c_void_p      # CFStringRef
A = ctypes.c_void_p      # CFArrayRef
B = ctypes.c_ubyte       # Boolean
I32 = ctypes.c_int32

# name: (result, arguments)
C_FUNCTIONS = {
    "kvNewInstance": (H, [EventCallback, ctypes.c_void_p]),
    "kvRelease": (I32, [H]),
    "kvGetKolvanVersion": (S, [H]),
    "kvGetTrustCenters": (A, [H]),
    "kvGetTrustCenter": (S, [H]),
    "kvSetTrustCenter": (I32, [H, S]),
    "kvGetInputDirectory": (S, [H]),
    "kvSetInputDirectory": (I32, [H, S]),
    "kvGetOutputDirectory": (S, [H]),
    "kvSetOutputDirectory": (I32, [H, S]),
    "kvGetWorkDirectory": (S, [H]),
    "kvSetWorkDirectory": (I32, [H, S]),
    "kvGetZsrDownFilter": (S, [H]),
    "kvSetZsrDownFilter": (I32, [H, S]),
    "kvGetWithArchive": (B, [H]),
    "kvSetWithArchive": (I32, [H, B]),
    "kvGetAsasLogin": (S, [H]),
    "kvSetAsasLogin": (I32, [H, S]),
    "kvGetDebug": (B, [H]),
    "kvSetDebug": (I32, [H, B]),
    "kvGetAutoUpdate": (B, [H]),
    "kvSetAutoUpdate": (I32, [H, B]),
    "kvGetResponseMessagesEnabled": (B, [H]),
    "kvSetResponseMessagesEnabled": (I32, [H, B]),
    "kvGetEan": (S, [H]),
    "kvGetEsr": (S, [H]),
    "kvGetTcTel": (S, [H]),
    "kvGetVcLog": (S, [H]),
    "kvGetSession": (S, [H]),
    "kvGetAsasVersion": (S, [H]),
    "kvGetAsasLogins": (A, [H]),
    "kvGetUpdateAvailable": (B, [H]),
    "kvGetUpdateMsg": (S, [H]),
    "kvGetWithPDF": (B, [H]),
    "kvSetWithPDF": (I32, [H, B]),
    "kvGetEsrPDF": (S, [H]),
    "kvAuto": (I32, [H]),
    "kvAutoOne": (I32, [H, S]),
    "kvRead": (I32, [H]),
    "kvCheck": (I32, [H]),
    "kvAnonymize": (I32, [H]),
    "kvSend": (I32, [H]),
    "kvWrite": (I32, [H]),
    "kvCancel": (I32, [H]),
    "kvOpenSession": (I32, [H]),
    "kvCloseSession": (I32, [H]),
    "kvGetMainThreadCallFd": (ctypes.c_int, []),
    "kvProcessMainThreadCalls": (None, []),
}

# The library's Core Foundation layer (C linkage, as the C interface).
CF_FUNCTIONS = {
    "CFStringCreateWithCString": (S, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32]),
    "CFStringGetCString": (B, [S, ctypes.c_char_p, ctypes.c_long, ctypes.c_uint32]),
    "CFStringGetLength": (ctypes.c_long, [S]),
    "CFRetain": (ctypes.c_void_p, [ctypes.c_void_p]),
    "CFRelease": (None, [ctypes.c_void_p]),
    "CFGetRetainCount": (ctypes.c_long, [ctypes.c_void_p]),
    "CFArrayGetCount": (ctypes.c_long, [A]),
    "CFArrayGetValueAtIndex": (ctypes.c_void_p, [A, ctypes.c_long]),
}

# Exported with C++ linkage: their names carry their argument types
# (Itanium C++ ABI; int64_t is long on this platform).
CXX_FUNCTIONS = {
    "kvGetTrustCenterID": ("_Z18kvGetTrustCenterIDP12__kvInstance", ctypes.c_int64, [H]),
    "kvSetTrustCenterID": ("_Z18kvSetTrustCenterIDP12__kvInstancel", I32, [H, ctypes.c_int64]),
    "kvGetTCUpdateURL": ("_Z16kvGetTCUpdateURLP12__kvInstance", S, [H]),
    "kvGetTCCertsURL": ("_Z15kvGetTCCertsURLP12__kvInstance", S, [H]),
}


class Lib:
    """The library's functions with their C signatures."""

    def __init__(self, path=LIB_PATH):
        self.dll = ctypes.CDLL(path)
        for name, (res, args) in {**C_FUNCTIONS, **CF_FUNCTIONS}.items():
            f = getattr(self.dll, name)
            f.restype, f.argtypes = res, args
            setattr(self, name, f)
        for name, (symbol, res, args) in CXX_FUNCTIONS.items():
            f = getattr(self.dll, symbol)
            f.restype, f.argtypes = res, args
            setattr(self, name, f)

    # Strings ---------------------------------------------------------------
    def string(self, text):
        """A new string (the caller releases it)."""
        return self.CFStringCreateWithCString(None, text.encode("utf-8"), UTF8)

    def text(self, ref):
        """The text of a string; None for null."""
        if not ref:
            return None
        size = self.CFStringGetLength(ref) * 4 + 1
        buf = ctypes.create_string_buffer(size)
        if not self.CFStringGetCString(ref, buf, size, UTF8):
            raise AssertionError("string does not convert")
        return buf.value.decode("utf-8")

    def take_text(self, ref):
        """The text of a string answered by the interface, which is released."""
        try:
            return self.text(ref)
        finally:
            if ref:
                self.CFRelease(ref)

    def take_texts(self, ref):
        """The texts of an array answered by the interface; None for null."""
        if not ref:
            return None
        try:
            return [self.text(self.CFArrayGetValueAtIndex(ref, i))
                    for i in range(self.CFArrayGetCount(ref))]
        finally:
            self.CFRelease(ref)

    def owned_once(self, ref):
        """Whether an answered object is held by the caller alone (count 1)."""
        return bool(ref) and self.CFGetRetainCount(ref) == 1

    # The main thread's queue -----------------------------------------------
    def pump(self, until, timeout=120.0, what="condition"):
        """Runs the waiting calls whenever the descriptor says so, until
        until() holds; AssertionError after timeout seconds."""
        poller = select.poll()
        poller.register(self.kvGetMainThreadCallFd(), select.POLLIN)
        deadline = time.monotonic() + timeout
        while not until():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            if poller.poll(50):
                self.kvProcessMainThreadCalls()

    def fd_readable(self):
        poller = select.poll()
        poller.register(self.kvGetMainThreadCallFd(), select.POLLIN)
        return bool(poller.poll(0))


def wait_for(until, timeout=120.0, what="condition"):
    """Waits until until() holds, without serving the main thread's queue;
    AssertionError after timeout seconds. Looks again after 1 ms, then at
    growing pauses up to 50 ms (as the C++ tests' WaitFor)."""
    deadline = time.monotonic() + timeout
    pause = 0.001
    while not until():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        threading.Event().wait(pause)
        pause = min(pause * 2, 0.05)


class Recorder:
    """An event callback that keeps what it was called with."""

    def __init__(self, lib, on_event=None):
        self.lib = lib
        self.events = []
        self.on_event = on_event
        self.main = threading.main_thread().ident
        self.callback = EventCallback(self._called)
        self.user_data = ctypes.c_void_p(id(self) & 0x7FFFFFFFFFFF)

    def _called(self, level, cls, origin, code, subject, text, user_data):
        e = {
            "level": level, "cls": cls, "origin": origin, "code": code,
            "subject": self.lib.text(subject), "text": self.lib.text(text),
            "subject_null": not subject, "text_null": not text,
            "user_data": user_data, "on_main": threading.get_ident() == self.main,
        }
        self.events.append(e)
        if self.on_event:
            self.on_event(e)

    def find(self, **want):
        return [e for e in self.events if all(e[k] == v for k, v in want.items())]


class Peer:
    """A stand-in of tests/peers/, stopped when its standard input closes."""

    def __init__(self, script, args, log):
        self.log = log
        self.proc = subprocess.Popen([sys.executable, os.path.join(PEERS, script), "--log", log,
                                      "--watch-stdin"] + args,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(script + " did not start")
        self.ports = json.loads(line)

    def requests(self, **want):
        try:
            with open(self.log, encoding="utf-8") as f:
                records = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [r for r in records if all(r.get(k) == v for k, v in want.items())]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def run_in_own_interpreter():
    """Re-runs the calling script under a copy of the interpreter in a folder of
    its own (once); returns that folder in the re-run."""
    home = os.environ.get("KV_HARNESS_HOME")
    if home:
        return home
    home = tempfile.mkdtemp(prefix="kvharness-")
    try:
        subprocess.run([sys.executable, "-m", "venv", "--copies", "--without-pip",
                        os.path.join(home, "py")], check=True)
        env = dict(os.environ, KV_HARNESS_HOME=home)
        rc = subprocess.call([os.path.join(home, "py", "bin", "python3"),
                              os.path.abspath(sys.argv[0])] + sys.argv[1:], env=env)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    sys.exit(rc)


class World:
    """The framework's surroundings below one folder: the start configuration
    beside the interpreter, preferences, work and invoice folders, the HIN
    client stand-in with its whitelist and tool, and the Trust Center stand-in
    serving the test configuration (tests/fixtures/trustcenter) with its URLs
    pointing at itself."""

    def __init__(self, home, tc_knobs=None, hin_args=()):
        self.home = home
        self.resources = os.path.join(home, "py", "share", "kolvan")
        self.config_home = os.path.join(home, "config")
        self.data_home = os.path.join(home, "data")
        self.work = os.path.join(home, "work")
        self.invoices = os.path.join(home, "invoices")
        self.answers = os.path.join(home, "answers")
        self.invoice_count = 0
        for d in (self.config_home, self.data_home, self.work, self.invoices, self.answers):
            os.makedirs(d, exist_ok=True)
        os.environ.update({
            "HOME": home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_DOCUMENTS_DIR": os.path.join(home, "documents"),
            "TMPDIR": os.path.join(home, "tmp"),
        })
        os.makedirs(os.environ["TMPDIR"], exist_ok=True)

        self.tc_root = os.path.join(home, "tc")
        self._make_tc_root()
        args = ["--root", self.tc_root]
        if tc_knobs:
            args += ["--knobs", json.dumps(tc_knobs)]
        self.tc = Peer("trustcenter_standin.py", args, os.path.join(home, "tc.jsonl"))
        tool = os.path.join(home, "hintool.json")
        self.hin = Peer("hin_standin.py", ["--tool-file", tool] + list(hin_args),
                        os.path.join(home, "hin.jsonl"))
        os.environ["KV_HINCLIENTINFO"] = tool
        os.environ["PATH"] = os.path.join(PEERS, "bin") + os.pathsep + os.environ.get("PATH", "")
        host = "127.0.0.1:%d" % self.tc.ports["port"]
        subprocess.run([sys.executable, os.path.join(PEERS, "hin_standin.py"), "--write-whitelist",
                        host, "--data-home", self.data_home], check=True, stdout=subprocess.DEVNULL)
        self.write_preferences({
            "asasLogin": "kvtest1",
            "workDir": self.work + "/",
            "inputDir": self.invoices + "/",
            "outputDir": self.answers + "/",
        })

    def _make_tc_root(self):
        src = os.path.join(FIXTURES, "trustcenter")
        os.makedirs(self.tc_root)
        for name in os.listdir(src):
            if name != "kolvan.xml":
                os.symlink(os.path.join(src, name), os.path.join(self.tc_root, name))
        with open(os.path.join(src, "kolvan.xml"), encoding="utf-8") as f:
            text = f.read()
        text = text.replace("http://localhost:8098/kolvan/down", "@TC_URL@/down")
        text = text.replace("http://localhost:8098/kolvan/certs", "@TC_URL@/certs")
        text = re.sub(r"http://localhost:8098/kolvan/tc\d/velcrest", "@TC_URL@/rpc/center", text)
        self.config_template = text
        with open(os.path.join(self.tc_root, "kolvan.xml"), "w", encoding="utf-8") as f:
            f.write(text)

    def install_start_configuration(self):
        """The configuration the framework starts with, beside the interpreter."""
        os.makedirs(self.resources, exist_ok=True)
        with open(os.path.join(self.resources, "kolvan.xml"), "w", encoding="utf-8") as f:
            f.write(self.config_template.replace("@TC_URL@", self.tc.ports["base"]))
        shutil.copy(os.path.join(FIXTURES, "trustcenter", "kolvan.xsd"), self.resources)

    def remove_start_configuration(self):
        shutil.rmtree(self.resources, ignore_errors=True)

    def preferences_path(self):
        return os.path.join(self.config_home, "kolvan", DOMAIN + ".plist")

    def write_preferences(self, values):
        os.makedirs(os.path.dirname(self.preferences_path()), exist_ok=True)
        with open(self.preferences_path(), "wb") as f:
            plistlib.dump(values, f, fmt=plistlib.FMT_XML)

    def read_preferences(self):
        try:
            with open(self.preferences_path(), "rb") as f:
                return plistlib.load(f)
        except FileNotFoundError:
            return {}

    def put_invoice(self, fixture, name=None):
        """A fixture invoice in the invoice folder, made a new invoice (an id of
        its own), so that the duplicate check lets it pass."""
        with open(os.path.join(FIXTURES, "trustcenter", "invoices", fixture), "rb") as f:
            data = f.read()
        self.invoice_count += 1
        data = re.sub(rb'request_id="[^"]*"', b'request_id="KV-H-%d"' % self.invoice_count, data,
                      count=1)
        with open(os.path.join(self.invoices, name or fixture), "wb") as f:
            f.write(data)

    def files(self, *parts):
        """The names of the files in a folder below the work folder (recursively)."""
        root = os.path.join(self.work, *parts)
        found = []
        for folder, _, names in os.walk(root):
            found += [os.path.relpath(os.path.join(folder, n), root) for n in names]
        return sorted(found)

    def stop(self):
        self.tc.stop()
        self.hin.stop()
