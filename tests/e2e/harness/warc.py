"""A small reader of archive files for the tests.

  read_archive(path) -> [Record]
        every record of a WARC file, compressed (one gzip member per record,
        each with its "sl" field checked) or not; framing is checked exactly.
  check_records(records)
        asserts the id and date forms, Content-Length, the block and payload
        digests recomputed from the bytes, and the warcinfo references.
  read_cdx(path) -> (header, [fields])
"""

import base64
import gzip
import hashlib
import re
import struct
import zlib

ID_RE = re.compile(r"<urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}>\Z")
DATE_RE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\Z")


class Record:
    def __init__(self, offset, headers, block):
        self.offset = offset
        self.headers = headers  # [(name, value)] in order
        self.block = block
        self.member_size = None

    def get(self, name):
        for n, v in self.headers:
            if n == name:
                return v
        return None

    @property
    def type(self):
        return self.get("WARC-Type")

    def names(self):
        return [n for n, _ in self.headers]

    def http_head_and_payload(self):
        end = self.block.find(b"\r\n\r\n")
        assert end >= 0, self.block[:200]
        return self.block[:end + 4], self.block[end + 4:]

    def __repr__(self):
        return "Record(%s @%d %r)" % (self.type, self.offset, self.get("WARC-Target-URI"))


def parse_records(data, base=0):
    records = []
    at = 0
    while at < len(data):
        assert data.startswith(b"WARC/1.0\r\n", at), (at, data[at:at + 40])
        head_end = data.index(b"\r\n\r\n", at)
        lines = data[at + 10:head_end].decode("utf-8").split("\r\n")
        headers = []
        for line in lines:
            name, sep, value = line.partition(": ")
            assert sep, line
            headers.append((name, value))
        assert headers[-1][0] == "Content-Length", headers
        length = int(headers[-1][1])
        start = head_end + 4
        block = data[start:start + length]
        assert len(block) == length
        assert data[start + length:start + length + 4] == b"\r\n\r\n", (at, length)
        records.append(Record(base + at, headers, block))
        at = start + length + 4
    return records


def gzip_members(raw):
    """(offset, size, data) of each member; each must inflate on its own."""
    out = []
    at = 0
    while at < len(raw):
        d = zlib.decompressobj(16 + zlib.MAX_WBITS)
        data = d.decompress(raw[at:])
        assert d.eof, "member at %d does not end" % at
        size = len(raw) - at - len(d.unused_data)
        assert gzip.decompress(raw[at:at + size]) == data
        out.append((at, size, data))
        at += size
    return out


def read_archive(path):
    with open(path, "rb") as f:
        raw = f.read()
    if not raw.startswith(b"\x1f\x8b"):
        return parse_records(raw)
    records = []
    for offset, size, data in gzip_members(raw):
        head = raw[offset:offset + 24]
        assert head[3] & 0x04, "FEXTRA at %d" % offset
        assert head[10:16] == b"\x0c\x00sl\x08\x00", head[10:16]
        assert struct.unpack("<II", head[16:24]) == (size & 0xFFFFFFFF, len(data) & 0xFFFFFFFF)
        recs = parse_records(data, offset)
        assert len(recs) == 1, "member at %d holds %d records" % (offset, len(recs))
        recs[0].member_size = size
        records += recs
    return records


def digest_text(data):
    return "sha1:" + base64.b32encode(hashlib.sha1(data).digest()).decode()


def check_records(records):
    assert records and records[0].type == "warcinfo"
    info_id = None
    for r in records:
        assert ID_RE.match(r.get("WARC-Record-ID")), r.get("WARC-Record-ID")
        assert DATE_RE.match(r.get("WARC-Date")), r.get("WARC-Date")
        assert int(r.get("Content-Length")) == len(r.block)
        if r.type == "warcinfo":
            info_id = r.get("WARC-Record-ID")
        else:
            assert r.get("WARC-Warcinfo-ID") == info_id, r
        if r.get("WARC-Block-Digest") is not None:
            assert r.get("WARC-Block-Digest") == digest_text(r.block), r
        if r.get("WARC-Payload-Digest") is not None and r.type != "revisit":
            _, payload = r.http_head_and_payload()
            assert r.get("WARC-Payload-Digest") == digest_text(payload), r


def read_cdx(path):
    with open(path) as f:
        lines = f.read().split("\n")
    assert lines[-1] == ""
    return lines[0], [line.split(" ") for line in lines[1:-1]]
