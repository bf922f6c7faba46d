#!/usr/bin/env python3
"""What the shipped libraries export, read by nm from their dynamic symbol
tables: libkolvan exactly the declarations its public headers mark for export
(platform/KvExport.h) and nothing of the framework's inside, not even an
instantiation of a standard template; every function of the C interface's
header among them; libkolvan_download exactly its kvDownload.h.

Environment given by CTest: KV_LIBKOLVAN (the library; libkolvan_download lies
beside it)."""

import os
import re
import subprocess
import unittest

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
LIBKOLVAN = os.environ.get("KV_LIBKOLVAN", "")
LIBDOWNLOAD = os.path.join(os.path.dirname(LIBKOLVAN), "libkolvan_download.so")

# The headers whose marked declarations each library exports.
KOLVAN_HEADERS = ["macosx/kvInterface.h", "macosx/kvWindowSupport.h", "platform/CoreFoundation.h",
                  "platform/CFBundle.h", "platform/CoreServices.h", "platform/Gestalt.h"]
DOWNLOAD_HEADERS = ["macosx/download/kvDownload.h"]
# What the linker defines in every shared library.
LINKER_SYMBOLS = {"_init", "_fini", "_edata", "_end", "__bss_start"}


def statements(path):
    """The header's declarations in order, each with whether it is marked for
    export (KV_EXPORT before it, or between KV_EXPORT_BEGIN and KV_EXPORT_END)."""
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r"\\\n", " ", text)  # continued preprocessor lines
    out, current, region = [], "", False
    for line in text.split("\n"):
        stripped = line.strip()
        if stripped.startswith("#"):
            continue
        for token in re.split(r"([;{}])", stripped):
            if token in ("{", "}"):
                current = ""
            elif token == ";":
                out.append((current.strip(), region))
                current = ""
            else:
                words = token.split()
                for word in words:
                    if word == "KV_EXPORT_BEGIN":
                        region = True
                    elif word == "KV_EXPORT_END":
                        region = False
                    else:
                        current += " " + word
    return out


def declared_name(statement):
    """The name a declaration declares (a function or an extern object), or
    None for anything else (types, constants, using)."""
    s = statement.replace("KV_EXPORT ", "").strip()
    if not s or re.match(r"(typedef|using|enum|struct|class|namespace|template|static_assert)\b", s):
        return None
    if "(" in s:
        m = re.search(r"([A-Za-z_]\w*)\s*\(", s)
        return m.group(1) if m else None
    if s.startswith("extern "):
        return re.findall(r"[A-Za-z_]\w*", s)[-1]
    return None


def marked(headers):
    names = set()
    for header in headers:
        for statement, region in statements(header):
            name = declared_name(statement)
            if name and (region or statement.startswith("KV_EXPORT ")):
                names.add(name)
    return names


def declared(header):
    return {n for n in (declared_name(s) for s, _ in statements(header)) if n}


def exported(library):
    """The defined dynamic symbols as (type, demangled name)."""
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True,
                         capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3:
            symbols.append((parts[1], parts[2]))
    return [(t, n) for t, n in symbols if n not in LINKER_SYMBOLS]


def bare(name):
    """A function's or object's name without namespace, tags and arguments."""
    name = name.replace("[abi:cxx11]", "")
    if "(" in name:
        name = name[:name.index("(")]
    return name.split("::")[-1].split()[-1]


class Exports(unittest.TestCase):
    def test_libkolvan_exports_exactly_what_its_headers_mark(self):
        symbols = exported(LIBKOLVAN)
        inside = [n for t, n in symbols if t not in "TDBR" or re.search(r"std::|typeinfo|vtable|guard variable", n)]
        self.assertEqual(inside, [], "parts of the framework's inside are exported")
        names = {bare(n) for _, n in symbols}
        want = marked(KOLVAN_HEADERS)
        self.assertEqual(sorted(names - want), [], "exported but not marked in a public header")
        self.assertEqual(sorted(want - names), [], "marked in a public header but not exported")

    def test_every_function_of_the_c_interface_is_exported(self):
        names = {bare(n) for _, n in exported(LIBKOLVAN)}
        interface = declared("macosx/kvInterface.h")
        self.assertGreater(len(interface), 50)
        self.assertEqual(sorted(interface - names), [])

    def test_libkolvan_download_exports_exactly_its_interface(self):
        symbols = exported(LIBDOWNLOAD)
        self.assertEqual(sorted(bare(n) for _, n in symbols), sorted(declared("macosx/download/kvDownload.h")))
        self.assertEqual(marked(DOWNLOAD_HEADERS), {"doDownload", "kvInstallUpdateAlert"})

    def test_the_header_reader_sees_marks_and_regions(self):
        # The reader itself, on the forms the headers use.
        self.assertIn("kvNewInstance", marked(["macosx/kvInterface.h"]))
        self.assertIn("kvGetTrustCenterID", marked(["macosx/kvInterface.h"]))
        self.assertIn("kCFBooleanTrue", marked(["platform/CoreFoundation.h"]))
        self.assertIn("GetSystemInfo", marked(["platform/Gestalt.h"]))
        self.assertNotIn("BuildMachine", marked(["platform/Gestalt.h"]))
        self.assertNotIn("PreferencesFilePath", marked(["platform/CoreFoundation.h"]))
        self.assertNotIn("kvEventCallback", declared("macosx/kvInterface.h"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
