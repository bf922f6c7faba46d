#!/usr/bin/env python3
"""Writes a zip archive with Python's zipfile, as an independent producer.

usage: make_zip.py OUT.zip ENTRIES.json

ENTRIES is a list of entries, each an object with
  name      entry name, taken as it is (folder entries end in '/')
  data      content (text, UTF-8), default ""
  zeros     content of that many zero bytes instead (written in pieces, so that a
            large entry never stands in memory whole)
  method    "stored" or "deflated" (default)
  level     deflate level (optional)
  corrupt   "middle": one byte in the middle of the entry's data is flipped;
            "first": its first byte becomes 0xff (for deflate: a block of the
            reserved type)
"""
import json
import sys
import zipfile


def main():
    out, entries_path = sys.argv[1], sys.argv[2]
    with open(entries_path, encoding="utf-8") as f:
        entries = json.load(f)
    corrupt = []
    with zipfile.ZipFile(out, "w") as zf:
        for e in entries:
            method = zipfile.ZIP_STORED if e.get("method") == "stored" else zipfile.ZIP_DEFLATED
            info = zipfile.ZipInfo(e["name"], date_time=(2020, 1, 2, 3, 4, 6))
            info.compress_type = method
            if e["name"].endswith("/"):
                info.external_attr = (0o40755 << 16) | 0x10
            else:
                info.external_attr = 0o644 << 16
            if "zeros" in e:
                left = int(e["zeros"])
                piece = bytes(1 << 20)
                with zf.open(info, "w", force_zip64=left >= (1 << 31)) as out_entry:
                    while left > 0:
                        n = min(left, len(piece))
                        out_entry.write(piece[:n])
                        left -= n
            else:
                zf.writestr(info, e.get("data", "").encode("utf-8"), compresslevel=e.get("level"))
            if e.get("corrupt"):
                corrupt.append((e["name"], e["corrupt"]))
    if corrupt:
        with zipfile.ZipFile(out) as zf:
            infos = [(zf.getinfo(n), how) for n, how in corrupt]
        with open(out, "r+b") as f:
            for info, how in infos:
                f.seek(info.header_offset + 26)
                n, m = int.from_bytes(f.read(2), "little"), int.from_bytes(f.read(2), "little")
                pos = info.header_offset + 30 + n + m
                if how == "first":
                    f.seek(pos)
                    f.write(b"\xff")
                else:
                    pos += info.compress_size // 2
                    f.seek(pos)
                    b = f.read(1)
                    f.seek(pos)
                    f.write(bytes([b[0] ^ 0x55]))


if __name__ == "__main__":
    main()
