#!/usr/bin/env python3
"""Whole runs through the C interface, driven from Python's main thread
against the stand-in HIN client and Trust Center: start-up, settings, an
automatic run with its events in order, busy answers while it goes, cancel,
callbacks that call the interface, release while a run goes, two handles,
the one-file run and released handles that stay released. The engine is one
per process, so the steps of this script build on each other and run in the
order written."""

import ctypes
import datetime
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvharness as kh  # noqa: E402

HOME = kh.run_in_own_interpreter()
LIB = None
WORLD = None

STEPS = (kh.MO_READER, kh.MO_CHECKER, kh.MO_ANONYMIZER, kh.MO_SENDER)


def setUpModule():
    global LIB, WORLD
    WORLD = kh.World(HOME)
    LIB = kh.Lib()


def tearDownModule():
    WORLD.stop()


def is_summary(e, origin):
    return (e["cls"] == kh.MC_MODULE and e["level"] == kh.ML_INFO and e["origin"] == origin
            and e["code"] == 1)


def today():
    return datetime.date.today().strftime("%Y-%m-%d")


def message_log_lines():
    path = os.path.join(WORLD.work, "logs", today() + ".log")
    try:
        with open(path, encoding="latin-1") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class Handle:
    """A handle with its recorder; released at the end of a with block."""

    def __init__(self, on_event=None, callback=True):
        self.rec = kh.Recorder(LIB, on_event)
        cb = self.rec.callback if callback else kh.EventCallback()
        self.h = LIB.kvNewInstance(cb, self.rec.user_data)
        if not self.h:
            raise AssertionError("kvNewInstance failed")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()

    def release(self):
        if self.h:
            assert LIB.kvRelease(self.h) == kh.OK
            self.h = None

    def wait_idle(self, timeout=120):
        """Pumps until no run holds the step semaphore (kvCloseSession stops
        answering busy)."""
        answers = []

        def idle():
            rc = LIB.kvCloseSession(self.h)
            if rc != kh.BUSY:
                answers.append(rc)
            return bool(answers)
        LIB.pump(idle, timeout, "the run to give the step semaphore back")
        return answers[0]

    def run_to_end(self, origin, start=0):
        """Pumps until the summary of the step of origin arrives, then until the
        run has given the semaphore back."""
        LIB.pump(lambda: any(is_summary(e, origin) for e in self.rec.events[start:]),
                 what="the summary of step %d" % origin)
        self.wait_idle()


class Run(unittest.TestCase):
    maxDiff = None

    def test_01_start_needs_its_configuration_and_can_be_tried_again(self):
        WORLD.remove_start_configuration()
        rec = kh.Recorder(LIB)
        self.assertIsNone(LIB.kvNewInstance(rec.callback, None))
        WORLD.install_start_configuration()
        with Handle() as h:
            self.assertTrue(h.h)
        # The first seven options were written back by the start (Python's plistlib
        # reads them).
        prefs = WORLD.read_preferences()
        for key in ("debug", "withArchive", "asasLogin", "workDir", "inputDir", "outputDir",
                    "zsrDownFilter"):
            self.assertIn(key, prefs)
        self.assertEqual(prefs["asasLogin"], "kvtest1")
        self.assertEqual(prefs["workDir"], WORLD.work + "/")

    def test_02_settings_and_queries(self):
        with Handle() as hd:
            h = hd.h

            def text(ref):
                self.assertTrue(LIB.owned_once(ref), "a new object owned by the caller")
                return LIB.take_text(ref)

            centers = LIB.kvGetTrustCenters(h)
            self.assertTrue(LIB.owned_once(centers))
            self.assertEqual(LIB.take_texts(centers), ["TC Eins", "TC Z\u00fcrich"])
            self.assertEqual(text(LIB.kvGetTrustCenter(h)), "TC Eins")
            self.assertEqual(LIB.kvGetTrustCenterID(h), 1)

            # By the old label, by the new label, by a label of nobody.
            for name, want_label, want_id in (("Kolvan Trust Center Z\u00fcrich", "TC Z\u00fcrich", 2),
                                              ("TC Eins", "TC Eins", 1),
                                              ("nobody", "TC Eins", 1)):
                s = LIB.string(name)
                self.assertEqual(LIB.kvSetTrustCenter(h, s), kh.OK)
                LIB.CFRelease(s)
                self.assertEqual(text(LIB.kvGetTrustCenter(h)), want_label, name)
                self.assertEqual(LIB.kvGetTrustCenterID(h), want_id, name)
                self.assertEqual(WORLD.read_preferences().get("trustCenterID"), want_id, name)
            self.assertEqual(LIB.kvSetTrustCenter(h, None), kh.OK)

            # Ids: 0 changes nothing; one that no 32-bit id can hold selects none
            # (cutting 2**32 + 2 would give centre 2).
            for wanted, want_id in ((2, 2), (0, 2), (2**32 + 1, 2), (1, 1), (-(2**32) + 2, 1),
                                    (99, 1)):
                self.assertEqual(LIB.kvSetTrustCenterID(h, wanted), kh.OK, wanted)
                self.assertEqual(LIB.kvGetTrustCenterID(h), want_id, wanted)

            for getter, want in (("kvGetEan", "7601000000101"), ("kvGetEsr", "01-10000-1"),
                                 ("kvGetTcTel", "+41 44 000 00 01")):
                self.assertEqual(text(getattr(LIB, getter)(h)), want, getter)
            self.assertTrue(text(LIB.kvGetVcLog(h)).endswith("/tc1/vclog"))
            base = WORLD.tc.ports["base"]
            self.assertEqual(text(LIB.kvGetTCUpdateURL(h)), base + "/down")
            self.assertEqual(text(LIB.kvGetTCCertsURL(h)), base + "/certs")
            self.assertRegex(text(LIB.kvGetKolvanVersion(h)), r"^Kolvan Tamber V4\.2 \(v.+\)$")

            # Folders, stored at once.
            for setter, getter, key, folder in (
                    ("kvSetInputDirectory", "kvGetInputDirectory", "inputDir", WORLD.invoices),
                    ("kvSetOutputDirectory", "kvGetOutputDirectory", "outputDir", WORLD.answers),
                    ("kvSetWorkDirectory", "kvGetWorkDirectory", "workDir", WORLD.work)):
                other = os.path.join(HOME, "other-" + key)
                s = LIB.string(other)
                self.assertEqual(getattr(LIB, setter)(h, s), kh.OK)
                LIB.CFRelease(s)
                self.assertEqual(text(getattr(LIB, getter)(h)), other + "/")
                self.assertEqual(WORLD.read_preferences()[key], other + "/")
                self.assertEqual(getattr(LIB, setter)(h, None), kh.OK)
                self.assertEqual(text(getattr(LIB, getter)(h)), other + "/")
                s = LIB.string(folder)
                getattr(LIB, setter)(h, s)
                LIB.CFRelease(s)

            # A work folder the next start would refuse is never stored: the
            # engine's own data folder (by its name, or by a link to it), or a
            # path that is not absolute.
            app_data = os.path.join(WORLD.data_home, "Dorvel", "kolvan-tamber")
            link = os.path.join(HOME, "link-to-app-data")
            if not os.path.lexists(link):
                os.symlink(app_data, link)
            for refused in (app_data, app_data + "/", link, "relative/work", ""):
                s = LIB.string(refused)
                self.assertEqual(LIB.kvSetWorkDirectory(h, s), kh.NO_THREAD, refused)
                LIB.CFRelease(s)
                self.assertEqual(text(LIB.kvGetWorkDirectory(h)), WORLD.work + "/", refused)
                self.assertEqual(WORLD.read_preferences()["workDir"], WORLD.work + "/", refused)

            s = LIB.string("  Z123456 \n")
            self.assertEqual(LIB.kvSetZsrDownFilter(h, s), kh.OK)
            LIB.CFRelease(s)
            self.assertEqual(text(LIB.kvGetZsrDownFilter(h)), "Z123456")
            s = LIB.string("")
            LIB.kvSetZsrDownFilter(h, s)
            LIB.CFRelease(s)

            # Booleans: any byte but 0 is true.
            for setter, getter, key in (("kvSetWithArchive", "kvGetWithArchive", "withArchive"),
                                        ("kvSetDebug", "kvGetDebug", "debug")):
                for value, want in ((0, 0), (2, 1), (255, 1), (1, 1)):
                    self.assertEqual(getattr(LIB, setter)(h, value), kh.OK)
                    self.assertEqual(getattr(LIB, getter)(h), want, (setter, value))
                    self.assertEqual(WORLD.read_preferences()[key], bool(want), (setter, value))
            LIB.kvSetDebug(h, 0)
            for setter, getter in (("kvSetAutoUpdate", "kvGetAutoUpdate"),
                                   ("kvSetResponseMessagesEnabled", "kvGetResponseMessagesEnabled")):
                for value, want in ((0, 0), (7, 1)):
                    self.assertEqual(getattr(LIB, setter)(h, value), kh.OK)
                    self.assertEqual(getattr(LIB, getter)(h), want)

            self.assertEqual(text(LIB.kvGetAsasLogin(h)), "kvtest1")
            logins = LIB.kvGetAsasLogins(h)
            self.assertTrue(LIB.owned_once(logins))
            self.assertEqual(LIB.take_texts(logins), ["kvtest1", "kvtest2"])
            self.assertEqual(text(LIB.kvGetAsasVersion(h)), "HIN Client V1.4.2")
            self.assertEqual(LIB.kvGetUpdateAvailable(h), 0)
            self.assertIsNone(LIB.kvGetUpdateMsg(h))
            self.assertEqual(LIB.kvOpenSession(h), kh.OK)
            self.assertEqual(LIB.kvCloseSession(h), kh.OK)  # no Velcrest client yet

    def test_03_whole_automatic_run(self):
        WORLD.put_invoice("valid-v4.xml")
        WORLD.put_invoice("valid-v5.xml")
        with Handle() as hd:
            h = hd.h
            LIB.kvSetResponseMessagesEnabled(h, 1)
            self.assertEqual(LIB.kvAuto(h), kh.OK)
            # The worker waits for the main thread at its first event, so the run
            # is going for sure.
            for starter in ("kvAuto", "kvRead", "kvCheck", "kvAnonymize", "kvSend", "kvWrite"):
                self.assertEqual(getattr(LIB, starter)(h), kh.BUSY, starter)
            s = LIB.string("valid-v4.xml")
            self.assertEqual(LIB.kvAutoOne(h, s), kh.BUSY)
            LIB.CFRelease(s)
            self.assertEqual(LIB.kvCloseSession(h), kh.BUSY)
            hd.run_to_end(kh.MO_SENDER)
            events = hd.rec.events

            for e in events:
                self.assertTrue(e["on_main"])
                self.assertEqual(e["user_data"], hd.rec.user_data.value)
                self.assertFalse(e["subject_null"] or e["text_null"])
                self.assertIn(e["level"], range(5))
                self.assertIn(e["cls"], range(4))
                self.assertIn(e["origin"], range(9))

            # The steps' own events, step by step, in order: opening (code 0)
            # first, the count of its two files, one event naming each file,
            # the summary (code 1) last.
            own = [e for e in events if e["origin"] in STEPS and e["cls"] in (kh.MC_MODULE, kh.MC_COUNT)]
            origins = [e["origin"] for e in own]
            self.assertEqual(origins, sorted(origins, key=STEPS.index), "steps in order")
            for origin in STEPS:
                step = [e for e in own if e["origin"] == origin]
                with self.subTest(step=origin):
                    self.assertEqual((step[0]["cls"], step[0]["code"]), (kh.MC_MODULE, 0))
                    self.assertTrue(is_summary(step[-1], origin))
                    counts = [e for e in step if e["cls"] == kh.MC_COUNT]
                    self.assertEqual([e["code"] for e in counts], [2])
                    done = {e["subject"] for e in step if e["cls"] == kh.MC_MODULE and e["code"] == 2}
                    self.assertEqual(done, {"valid-v4.xml", "valid-v5.xml"})
                    self.assertFalse([e for e in step if e["level"] >= kh.ML_ERROR])

            # What the Trust Center answered for each invoice came through too.
            self.assertEqual(len(hd.rec.find(text="Rechnung angenommen")), 2)
            writes = WORLD.tc.requests(endpoint="url")
            self.assertEqual(len([r for r in writes if r.get("rpc", {}).get("method") ==
                                  "kolvan.velcrest.write2"]), 2)
            self.assertEqual(os.listdir(WORLD.invoices), [])
            self.assertEqual(WORLD.files("archive", today()), ["valid-v4.xml", "valid-v5.xml"])
            self.assertEqual(LIB.take_text(LIB.kvGetSession(h)), today())
            self.assertFalse(LIB.fd_readable())
            # Idle again: a new run starts.
            self.assertEqual(LIB.kvRead(h), kh.OK)
            hd.run_to_end(kh.MO_READER, start=len(events))

    def test_04_cancel_from_the_first_event(self):
        WORLD.put_invoice("valid-v4.xml", "cancel-1.xml")
        WORLD.put_invoice("valid-v5.xml", "cancel-2.xml")
        cancelled = []

        def on_event(e):
            if not cancelled:
                cancelled.append(LIB.kvCancel(hd.h))

        with Handle(on_event) as hd:
            self.assertEqual(LIB.kvAuto(hd.h), kh.OK)
            hd.run_to_end(kh.MO_READER)
            self.assertEqual(cancelled, [kh.OK])
            # The read step stopped before its first file and said so; the later
            # steps ended at once; nothing moved, nothing lost.
            self.assertTrue(hd.rec.find(origin=kh.MO_READER, cls=kh.MC_MODULE, code=5))
            self.assertFalse([e for e in hd.rec.events if e["origin"] != kh.MO_READER])
            self.assertFalse(hd.rec.find(cls=kh.MC_MODULE, code=2))
            self.assertEqual(sorted(os.listdir(WORLD.invoices)), ["cancel-1.xml", "cancel-2.xml"])
            # The next run starts afresh (the starter cleared the request).
            start = len(hd.rec.events)
            self.assertEqual(LIB.kvRead(hd.h), kh.OK)
            hd.run_to_end(kh.MO_READER, start)
            self.assertEqual(os.listdir(WORLD.invoices), [])
            self.assertEqual(LIB.kvCancel(hd.h), kh.OK)  # nothing runs: no effect
            start = len(hd.rec.events)
            self.assertEqual(LIB.kvCheck(hd.h), kh.OK)
            hd.run_to_end(kh.MO_CHECKER, start)
            self.assertEqual({e["subject"] for e in hd.rec.events[start:]
                              if e["cls"] == kh.MC_MODULE and e["code"] == 2},
                             {"cancel-1.xml", "cancel-2.xml"})
            start = len(hd.rec.events)
            self.assertEqual(LIB.kvAnonymize(hd.h), kh.OK)
            hd.run_to_end(kh.MO_ANONYMIZER, start)
            start = len(hd.rec.events)
            self.assertEqual(LIB.kvSend(hd.h), kh.OK)
            hd.run_to_end(kh.MO_SENDER, start)
            self.assertIn("cancel-1.xml", WORLD.files("archive", today()))

    def test_05_callback_calls_the_interface(self):
        seen = []

        def on_event(e):
            seen.append((LIB.kvGetDebug(hd.h), LIB.take_text(LIB.kvGetSession(hd.h))))

        with Handle(on_event) as hd:
            LIB.kvSetDebug(hd.h, 1)
            self.assertEqual(LIB.kvRead(hd.h), kh.OK)  # no files: "no file found"
            hd.run_to_end(kh.MO_READER)
            LIB.kvSetDebug(hd.h, 0)
            self.assertTrue(seen)
            self.assertEqual({s for s in seen}, {(1, today())})
            self.assertTrue(hd.rec.find(origin=kh.MO_READER, cls=kh.MC_MODULE, code=4))

    def test_06_no_delivery_after_release_while_a_run_goes(self):
        WORLD.put_invoice("valid-v4.xml", "late-1.xml")
        WORLD.put_invoice("valid-v5.xml", "late-2.xml")
        lines_before = len(message_log_lines())
        a = Handle()
        self.assertEqual(LIB.kvAuto(a.h), kh.OK)
        LIB.pump(lambda: len(a.rec.events) >= 1, what="the first event")
        count = len(a.rec.events)
        # The worker waits for its next event, or will soon; release now.
        a.release()
        # The run goes on and ends, reaching only the log files, without the
        # main thread running anything for it.
        def sender_summary_logged():
            return any(re.match(r"^\d+\|1\|2\|4\|1\|\|", line)
                       for line in message_log_lines()[lines_before:])
        kh.wait_for(sender_summary_logged, what="the end of the run in the message log")
        self.assertEqual(len(a.rec.events), count)
        with Handle() as b:
            b.wait_idle()
            self.assertEqual(len(a.rec.events), count)
            self.assertFalse(LIB.fd_readable())
            archived = WORLD.files("archive", today())
            self.assertIn("late-1.xml", archived)
            self.assertIn("late-2.xml", archived)

    def test_07_events_go_to_the_newest_handle(self):
        with Handle() as first, Handle() as second:
            self.assertEqual(LIB.kvRead(first.h), kh.OK)
            second.run_to_end(kh.MO_READER)
            self.assertEqual(first.rec.events, [])
            first.release()
            self.assertEqual(LIB.kvRead(second.h), kh.OK)
            start = len(second.rec.events)
            second.run_to_end(kh.MO_READER, start)
        # A handle without a callback gets its runs done all the same.
        with Handle(callback=False) as quiet:
            self.assertEqual(LIB.kvRead(quiet.h), kh.OK)
            quiet.wait_idle()

    def test_08_one_file_run(self):
        WORLD.put_invoice("valid-v4.xml", "one-a.xml")
        WORLD.put_invoice("valid-v5.xml", "one-b.xml")
        with Handle() as hd:
            for bad in ("", ".", "..", "sub/one-a.xml", "/abs.xml", "one\x01.xml", "one\n.xml"):
                s = LIB.string(bad)
                self.assertEqual(LIB.kvAutoOne(hd.h, s), kh.NO_THREAD, repr(bad))
                LIB.CFRelease(s)
                self.assertEqual(LIB.kvCloseSession(hd.h), kh.OK, "semaphore left free")
            self.assertEqual(LIB.kvAutoOne(hd.h, None), kh.NO_THREAD)
            s = LIB.string("one-a.xml")
            self.assertEqual(LIB.kvAutoOne(hd.h, s), kh.OK)
            LIB.CFRelease(s)
            hd.run_to_end(kh.MO_SENDER)
            self.assertEqual(os.listdir(WORLD.invoices), ["one-b.xml"])
            self.assertIn("one-a.xml", WORLD.files("archive", today()))
            # The next automatic run handles every file again.
            start = len(hd.rec.events)
            self.assertEqual(LIB.kvAuto(hd.h), kh.OK)
            hd.run_to_end(kh.MO_SENDER, start)
            self.assertEqual(os.listdir(WORLD.invoices), [])
            self.assertIn("one-b.xml", WORLD.files("archive", today()))

    def test_09_a_released_handle_stays_released(self):
        released = []
        for _ in range(5):
            hd = Handle()
            self.assertNotIn(hd.h, released, "a released pointer came back")
            released.append(hd.h)
            hd.release()
        with Handle() as hd:
            self.assertNotIn(hd.h, released, "a released pointer came back")
            for old in released:
                self.assertEqual(LIB.kvRelease(old), kh.BAD_HANDLE)
                self.assertEqual(LIB.kvCancel(old), kh.BAD_HANDLE)
                self.assertEqual(LIB.kvRead(old), kh.BAD_HANDLE)
                self.assertEqual(LIB.kvSetDebug(old, 1), kh.BAD_HANDLE)
                self.assertIsNone(LIB.take_text(LIB.kvGetWorkDirectory(old)))
            # The live one still works.
            self.assertIsNotNone(LIB.take_text(LIB.kvGetWorkDirectory(hd.h)))
            self.assertEqual(LIB.kvRead(hd.h), kh.OK)
            hd.run_to_end(kh.MO_READER)


if __name__ == "__main__":
    unittest.main(verbosity=2)
