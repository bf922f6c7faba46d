#!/usr/bin/env python3
"""The C interface as a caller that shares no code with the framework sees it:
every entry point found under its exported name, its answer to a null handle
and to a record with bad tags, and the main thread's queue."""

import ctypes
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvharness as kh  # noqa: E402

LIB = None

# Entry point -> (further arguments, failure answer). Objects answer None.
FAILURES = {
    "kvRelease": ((), kh.BAD_HANDLE),
    "kvGetKolvanVersion": ((), None),
    "kvGetTrustCenters": ((), None),
    "kvGetTrustCenter": ((), None),
    "kvSetTrustCenter": (("S",), kh.BAD_HANDLE),
    "kvGetInputDirectory": ((), None),
    "kvSetInputDirectory": (("S",), kh.BAD_HANDLE),
    "kvGetOutputDirectory": ((), None),
    "kvSetOutputDirectory": (("S",), kh.BAD_HANDLE),
    "kvGetWorkDirectory": ((), None),
    "kvSetWorkDirectory": (("S",), kh.BAD_HANDLE),
    "kvGetZsrDownFilter": ((), None),
    "kvSetZsrDownFilter": (("S",), kh.BAD_HANDLE),
    "kvGetWithArchive": ((), 0),
    "kvSetWithArchive": ((1,), kh.BAD_HANDLE),
    "kvGetAsasLogin": ((), None),
    "kvSetAsasLogin": (("S",), kh.BAD_HANDLE),
    "kvGetDebug": ((), 0),
    "kvSetDebug": ((1,), kh.BAD_HANDLE),
    "kvGetAutoUpdate": ((), 0),
    "kvSetAutoUpdate": ((0,), kh.BAD_HANDLE),
    "kvGetResponseMessagesEnabled": ((), 0),
    "kvSetResponseMessagesEnabled": ((1,), kh.BAD_HANDLE),
    "kvGetEan": ((), None),
    "kvGetEsr": ((), None),
    "kvGetTcTel": ((), None),
    "kvGetVcLog": ((), None),
    "kvGetSession": ((), None),
    "kvGetAsasVersion": ((), None),
    "kvGetAsasLogins": ((), None),
    "kvGetUpdateAvailable": ((), 0),
    "kvGetUpdateMsg": ((), None),
    "kvGetWithPDF": ((), 0),
    "kvSetWithPDF": ((1,), kh.BAD_HANDLE),
    "kvGetEsrPDF": ((), None),
    "kvAuto": ((), kh.BAD_HANDLE),
    "kvAutoOne": (("S",), kh.BAD_HANDLE),
    "kvRead": ((), kh.BAD_HANDLE),
    "kvCheck": ((), kh.BAD_HANDLE),
    "kvAnonymize": ((), kh.BAD_HANDLE),
    "kvSend": ((), kh.BAD_HANDLE),
    "kvWrite": ((), kh.BAD_HANDLE),
    "kvCancel": ((), kh.BAD_HANDLE),
    "kvOpenSession": ((), kh.BAD_HANDLE),
    "kvCloseSession": ((), kh.BAD_HANDLE),
    "kvGetTrustCenterID": ((), 0),
    "kvSetTrustCenterID": ((5,), kh.BAD_HANDLE),
    "kvGetTCUpdateURL": ((), None),
    "kvGetTCCertsURL": ((), None),
}


class Record(ctypes.Structure):
    """A handle record as laid out in memory: tags, callback, user pointer,
    bundle, object, tags."""
    _fields_ = [("head", ctypes.c_char * 4), ("callback", ctypes.c_void_p),
                ("user_data", ctypes.c_void_p), ("bundle", ctypes.c_void_p),
                ("object", ctypes.c_void_p), ("tail", ctypes.c_char * 4)]


def call(name, handle):
    args, _ = FAILURES[name]
    made = []
    real = []
    for a in args:
        if a == "S":
            s = LIB.string("x")
            made.append(s)
            real.append(s)
        else:
            real.append(a)
    try:
        result = getattr(LIB, name)(handle, *real)
    finally:
        for s in made:
            LIB.CFRelease(s)
    if isinstance(result, int) or result is None:
        return result
    LIB.CFRelease(result)
    return result


class EntryPoints(unittest.TestCase):
    def test_every_entry_point_is_exported(self):
        for name in kh.C_FUNCTIONS:
            self.assertTrue(hasattr(LIB.dll, name), name)
        # The C interface and the few with C++ linkage cover the table.
        self.assertEqual(set(FAILURES) - set(kh.C_FUNCTIONS) - set(kh.CXX_FUNCTIONS), set())

    def test_null_handle(self):
        for name, (_, failure) in FAILURES.items():
            with self.subTest(name):
                self.assertEqual(call(name, None), failure)

    def test_records_with_bad_tags(self):
        for head, tail in ((b"XXXX", b"XXXX"), (b"1061", b"XXXX"), (b"XXXX", b"4691"),
                           (b"4691", b"1061"), (b"1061", b"4690")):
            for name, (_, failure) in FAILURES.items():
                with self.subTest(name=name, head=head, tail=tail):
                    record = Record(head, None, None, None, None, tail)
                    before = bytes(record)
                    self.assertEqual(call(name, ctypes.addressof(record)), failure)
                    self.assertEqual(bytes(record), before)

    def test_functions_without_effect_answer_for_any_handle(self):
        self.assertEqual(LIB.kvGetWithPDF(None), 0)
        self.assertIsNone(LIB.kvGetEsrPDF(None))
        self.assertEqual(LIB.kvSetWithPDF(None, 1), kh.BAD_HANDLE)


class MainThreadQueue(unittest.TestCase):
    def test_descriptor_is_quiet_while_nothing_waits(self):
        self.assertGreaterEqual(LIB.kvGetMainThreadCallFd(), 0)
        self.assertFalse(LIB.fd_readable())
        LIB.kvProcessMainThreadCalls()
        self.assertEqual(LIB.kvGetMainThreadCallFd(), LIB.kvGetMainThreadCallFd())


if __name__ == "__main__":
    LIB = kh.Lib()
    unittest.main(verbosity=2)
