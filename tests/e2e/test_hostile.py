"""Hostile and broken HTTP servers.

Each case states what the server sends, the command line, what the client
must send where that matters, the files left behind and the exit status.
Whatever the server does, the run ends with a clear message and the right
status: no crash, no hang, no unbounded memory, and no partial file
reported as saved.  Runs are bounded in address space (except under the
sanitizers, which need far more of it) and in wall time.
"""

import os
import resource
import subprocess
import threading
import time

import pytest

from conftest import QUON, Result, clean_env
from harness.scripted import CLOSE, Reply, response

ASAN = "build-asan" in QUON
ADDRESS_SPACE = 512 << 20
WALL = 30


def _limits():
    if not ASAN:
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@pytest.fixture
def run(workdir):
    """Like run_quon, with the address space bounded and the maximum
    resident size of the run recorded in Result.maxrss (bytes)."""
    home = str(workdir.parent / "home")

    def go(*args, timeout=WALL):
        out = open(workdir.parent / "stdout", "w+b")
        err = open(workdir.parent / "stderr", "w+b")
        proc = subprocess.Popen([QUON] + [str(a) for a in args],
                                cwd=str(workdir), env=clean_env(home),
                                stdin=subprocess.DEVNULL, stdout=out,
                                stderr=err, preexec_fn=_limits)
        killer = threading.Timer(timeout, proc.kill)
        killer.start()
        started = time.monotonic()
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.monotonic() - started
        killer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        proc.stdout, proc.stderr = out.read(), err.read()
        out.close()
        err.close()
        assert elapsed < timeout, "run killed after %ss" % timeout
        r = Result(proc, str(workdir))
        r.maxrss = usage.ru_maxrss * 1024
        r.elapsed = elapsed
        return r

    return go


def small(r):
    """The run stayed within a flat memory budget."""
    limit = (512 if ASAN else 64) << 20
    return r.maxrss < limit


# ---------------------------------------------------------------------------
# Response heads

ENDLESS = 256 << 20  # far more than any head may hold


def endless(prefix, block):
    def handler(conn, req, srv):
        conn.sendall(prefix)
        srv.stream(conn, block, ENDLESS)
        return False
    return handler


@pytest.mark.parametrize("prefix,block", [
    # Header lines without end, never a blank line.
    (b"HTTP/1.1 200 OK\r\n", b"X-Filler: " + b"a" * 100 + b"\r\n"),
    # One header line that never ends.
    (b"HTTP/1.1 200 OK\r\nX-Long: ", b"b" * 4096),
    # A status line that never ends.
    (b"HTTP/1.1 200 ", b"c" * 4096),
    # Line ends of lone CRs, which never end a head.
    (b"HTTP/1.1 200 OK\r", b"X: y\r" * 500),
], ids=["many-lines", "one-line", "status-line", "lone-cr"])
def test_endless_head_is_an_error_in_bounded_memory(run, hostile_server,
                                                    prefix, block):
    srv = hostile_server(endless(prefix, block))
    r = run("--tries=2", "--waitretry=0", srv.url("/f"))
    assert r.rc == 4, r
    assert "Read error (Cannot allocate memory) in headers.\n" in r.err
    assert "Giving up." in r.err
    assert len(srv.requests) == 2
    assert not r.exists("f")
    assert small(r), r.maxrss


def test_head_just_under_the_limit_is_accepted(run_quon, scripted_server):
    # 60 KiB of header fields, then a proper end: a big head is no error.
    fields = ["X-F%d: %s" % (i, "v" * 100) for i in range(550)]
    srv = scripted_server([response(200, headers=fields, body=b"payload")])
    r = run_quon(srv.url("/big"))
    assert r.rc == 0, r
    assert r.file("big") == b"payload"


HEAD_CASES = [
    # (title, reply, rc, message)
    ("closed-at-once", CLOSE, 4, "No data received.\n"),
    ("cut-in-status-line", Reply(b"HTTP/1.1 20", close=True), 4,
     "Read error (connection closed before the end of the head) in headers.\n"),
    ("cut-before-blank-line",
     Reply(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", close=True), 4,
     "Read error (connection closed before the end of the head) in headers.\n"),
    ("cut-after-lone-cr",
     Reply(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r", close=True), 4,
     "Read error (connection closed before the end of the head) in headers.\n"),
    ("no-status-code", Reply(b"HTTP/1.1 OK\r\n\r\n", close=True), 4,
     "ERROR -1: Malformed status line.\n"),
    ("letters-in-status", Reply(b"HTTP/1.1 2x0 OK\r\n\r\n", close=True), 4,
     "ERROR -1: Malformed status line.\n"),
    ("two-digit-status", Reply(b"HTTP/1.0 20\r\n\r\n", close=True), 4,
     "ERROR -1: Malformed status line.\n"),
    ("status-line-alone", Reply(b"HTTP/1.1 200 OK\r\n", close=True), 4,
     "Read error (connection closed before the end of the head) in headers.\n"),
]


@pytest.mark.parametrize("title,reply,rc,message", HEAD_CASES,
                         ids=[c[0] for c in HEAD_CASES])
def test_broken_head(run, scripted_server, title, reply, rc, message):
    srv = scripted_server([reply, reply])
    r = run("--tries=2", "--waitretry=0", srv.url("/f"))
    assert r.rc == rc, r
    assert message in r.err
    assert "Giving up." in r.err
    assert len(srv.requests) == 2
    assert not r.exists("f")
    assert "saved" not in r.err


def test_http09_reply_on_a_fresh_connection_is_the_body(run_quon,
                                                        scripted_server):
    data = b"SSH-2.0-Banner\r\nwhatever follows\r\n\r\nmore"
    srv = scripted_server([Reply(data, close=True)])
    r = run_quon(srv.url("/old"))
    assert r.rc == 0, r
    assert "200 No headers, assuming HTTP/0.9" in r.err
    assert r.file("old") == data


@pytest.mark.parametrize("late", [False, True], ids=["before-reuse",
                                                      "after-reuse"])
def test_leftover_bytes_on_a_kept_connection_are_not_an_answer(
        run_quon, scripted_server, late):
    # The first answer carries 7 bytes beyond its length.  Seen before the
    # connection is reused, they make the client connect anew; arriving
    # after the second request went out, they are no HTTP head, and the
    # client starts over on a fresh connection instead of saving them.
    first = response(200, body=b"hello")
    if late:
        script = [Reply(chunks=[first, b"garbage"], chunk_delay=0.3),
                  response(200, body=b"wrong"), response(200, body=b"right")]
        conns = [0, 0, 1]
    else:
        script = [first + b"garbage", response(200, body=b"right")]
        conns = [0, 1]
    srv = scripted_server(script)
    r = run_quon(srv.url("/a"), srv.url("/b"))
    assert r.rc == 0, r
    assert r.file("a") == b"hello"
    assert r.file("b") == b"right"
    assert [q.conn_no for q in srv.requests] == conns


def test_nul_byte_in_the_head_is_an_error(run_quon, scripted_server):
    reply = Reply(b"HTTP/1.1 200 OK\r\nX-A: a\x00b\r\nContent-Length: 2"
                  b"\r\n\r\nhi", close=True)
    srv = scripted_server([reply])
    r = run_quon("--tries=1", srv.url("/n"))
    assert r.rc == 4, r
    assert "Read error (" in r.err
    assert not r.exists("n")


# ---------------------------------------------------------------------------
# Content-Length

BODY = bytes(range(256)) * 40  # 10240 bytes

LENGTH_CASES = [
    # (title, Content-Length lines, body sent, file, log text)
    ("negative", ["Content-Length: -5"], b"hello", b"hello", "saved [5]"),
    ("huge", ["Content-Length: 99999999999999999999"], b"hello", b"hello",
     "saved [5]"),
    ("not-a-number", ["Content-Length: five"], b"hello", b"hello",
     "saved [5]"),
    ("empty", ["Content-Length:"], b"hello", b"hello", "saved [5]"),
    ("trailing-text", ["Content-Length: 5 bytes"], b"hello", b"hello",
     "saved [5/5]"),
    ("duplicated", ["Content-Length: 5", "Content-Length: 5"], b"hello",
     b"hello", "saved [5/5]"),
    # The first of two conflicting lengths counts.
    ("conflicting", ["Content-Length: 3", "Content-Length: 5"], b"hello",
     b"hel", "saved [3/3]"),
]


@pytest.mark.parametrize("title,lines,body,saved,text", LENGTH_CASES,
                         ids=[c[0] for c in LENGTH_CASES])
def test_odd_content_length(run_quon, scripted_server, title, lines, body,
                            saved, text):
    head = "\r\n".join(["HTTP/1.1 200 OK"] + lines) + "\r\n\r\n"
    srv = scripted_server([Reply(head.encode() + body, close=True)])
    r = run_quon(srv.url("/f"))
    assert r.rc == 0, r
    assert r.file("f") == saved
    assert text in r.err


def test_length_beyond_64_bits_less_one_never_ends_as_saved(run,
                                                           scripted_server):
    head = b"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n"
    srv = scripted_server([Reply(head + b"hello", close=True)] * 2)
    r = run("--tries=2", "--waitretry=0", srv.url("/f"))
    assert r.rc == 4, r
    assert "Connection closed at byte 5. " in r.err
    assert "saved" not in r.err
    assert srv.requests[1].header("Range") == "bytes=5-"


def test_body_shorter_than_its_length_is_resumed(run_quon, scripted_server):
    srv = scripted_server([
        Reply(response(200, headers=["Content-Length: %d" % len(BODY)],
                       body=BODY[:4000]), close=True),
        Reply(response(206, headers=["Content-Range: bytes 4000-%d/%d"
                                     % (len(BODY) - 1, len(BODY))],
                       body=BODY[4000:]), close=True),
    ])
    r = run_quon("--waitretry=0", srv.url("/f"))
    assert r.rc == 0, r
    assert "Connection closed at byte 4000. Retrying." in r.err
    assert srv.requests[0].header("Range") is None
    assert srv.requests[1].header("Range") == "bytes=4000-"
    assert r.file("f") == BODY


def test_body_always_short_gives_up_without_saving(run, scripted_server):
    short = Reply(response(200, headers=["Content-Length: %d" % len(BODY)],
                           body=BODY[:100]), close=True)
    ranged = Reply(response(206, headers=["Content-Range: bytes 100-%d/%d"
                                          % (len(BODY) - 1, len(BODY))],
                            body=BODY[100:200]), close=True)
    srv = scripted_server([short, ranged, CLOSE])
    r = run("--tries=3", "--waitretry=0", srv.url("/f"))
    assert r.rc == 4, r
    assert "Giving up." in r.err
    assert "saved" not in r.err
    # The part got so far stays for a later --continue.
    assert r.file("f") == BODY[:200]
    assert [q.header("Range") for q in srv.requests] == \
        [None, "bytes=100-", "bytes=200-"]


RANGE_CASES = [
    # (title, Content-Range sent with a 206 for a request from byte 5)
    ("last-before-first", "bytes 5-2/100"),
    ("last-beyond-64-bits", "bytes 5-99999999999999999999/*"),
    ("last-at-64-bit-limit", "bytes 5-9223372036854775807/*"),
    ("first-beyond-64-bits", "bytes 99999999999999999999-5/*"),
    ("wrong-start", "bytes 0-9/10"),
    ("no-numbers", "bytes */10"),
]


@pytest.mark.parametrize("title,value", RANGE_CASES,
                         ids=[c[0] if isinstance(c, tuple) else c.id
                              for c in RANGE_CASES])
def test_hostile_content_range(run, scripted_server, workdir, title, value):
    # Every one is a range that does not fit the request: the try fails,
    # the local part is never cut nor grown, and nothing is reported saved.
    (workdir / "f").write_bytes(b"12345")
    reply = Reply(response(206, headers=["Content-Range: " + value],
                           body=b"67890"), close=True)
    srv = scripted_server([reply, reply])
    r = run("-c", "--tries=2", "--waitretry=0", srv.url("/f"))
    assert r.rc == 8, r
    assert "saved" not in r.err
    assert "Length: -" not in r.err
    assert [q.header("Range") for q in srv.requests] == ["bytes=5-"] * 2
    assert r.file("f") == b"12345"


# ---------------------------------------------------------------------------
# Chunked bodies

CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"

CHUNK_CASES = [
    ("size-beyond-64-bits", b"5\r\nhello\r\nffffffffffffffffffff\r\nxx\r\n"),
    ("missing-last-chunk", b"5\r\nhello\r\n"),
    ("data-longer-than-size", b"3\r\nhello\r\n0\r\n\r\n"),
    ("size-line-cut", b"5\r\nhello\r\n1"),
    ("empty-size-line", b"\r\nhello\r\n0\r\n\r\n"),
    ("trailer-cut", b"5\r\nhello\r\n0\r\nX-T: 1\r\n"),
]


@pytest.mark.parametrize("title,body", CHUNK_CASES,
                         ids=[c[0] for c in CHUNK_CASES])
def test_broken_chunked_body_is_a_read_error(run, scripted_server, title,
                                             body):
    reply = Reply(CHUNKED_HEAD + body, close=True)
    srv = scripted_server([reply, reply])
    r = run("--tries=2", "--waitretry=0", srv.url("/c"))
    assert r.rc == 4, r
    assert "Read error at byte" in r.err
    assert "Giving up." in r.err
    assert "saved" not in r.err
    assert len(srv.requests) == 2


def test_chunk_size_with_hex_prefix_never_saves_an_empty_file(
        run, scripted_server):
    reply = Reply(CHUNKED_HEAD + b"0x5\r\nhello\r\n0\r\n\r\n", close=True)
    srv = scripted_server([reply, reply])
    r = run("--tries=2", "--waitretry=0", srv.url("/c"))
    if r.rc == 0:
        assert r.file("c") == b"hello"
    else:
        assert r.rc == 4, r
        assert "saved" not in r.err


@pytest.mark.parametrize("body,block", [
    # A size line that never ends.
    (b"", b"f" * 4096),
    # Trailer lines without end after the last chunk.
    (b"5\r\nhello\r\n0\r\n", b"X-Trailer: " + b"t" * 100 + b"\r\n"),
    # One trailer line that never ends.
    (b"5\r\nhello\r\n0\r\nX-T: ", b"t" * 4096),
], ids=["size-line", "trailer-lines", "trailer-line"])
def test_endless_chunk_coding_in_bounded_memory(run, hostile_server, body,
                                                block):
    srv = hostile_server(endless(CHUNKED_HEAD + body, block))
    r = run("--tries=1", "-T", "5", srv.url("/c"), timeout=60)
    assert r.rc == 4, r
    assert "saved" not in r.err
    assert small(r), r.maxrss


# ---------------------------------------------------------------------------
# Slow and stalling servers


def stall_after(data):
    def handler(conn, req, srv):
        conn.sendall(data)
        srv.stall()
        return False
    return handler


@pytest.mark.parametrize("data,message", [
    (b"", "Read error (Connection timed out) in headers.\n"),
    (b"HTTP/1.1 200 OK\r\nContent-Len",
     "Read error (Connection timed out) in headers.\n"),
    (response(200, headers=["Content-Length: 100"], body=b"x" * 10),
     "Read error at byte 10/100 (Connection timed out). "),
    (response(200, length=False, body=b"x" * 10),
     "Read error at byte 10 (Connection timed out)."),
    (CHUNKED_HEAD + b"a\r\n" + b"x" * 10 + b"\r\n",
     "Read error at byte 10 (Connection timed out)."),
], ids=["before-head", "in-head", "in-body", "in-body-no-length",
        "between-chunks"])
def test_stalling_server_times_out_and_retries(run, hostile_server, data,
                                               message):
    srv = hostile_server(stall_after(data))
    r = run("-T", "0.5", "--tries=2", "--waitretry=0", srv.url("/s"))
    assert r.rc == 4, r
    assert message in r.err
    assert "Giving up." in r.err
    assert "saved" not in r.err
    assert len(srv.requests) == 2
    assert r.elapsed < 10


def test_slow_drip_of_head_and_body(run, hostile_server):
    # One byte at a time, slower than nothing but faster than the read
    # time-out: the download completes, the head found across many reads.
    reply = response(200, body=b"drip")

    def handler(conn, req, srv):
        head, _, body = reply.partition(b"\r\n\r\n")
        srv.drip(conn, head + b"\r\n\r\n", 0.005)
        srv.drip(conn, body, 0.3)
        return False

    srv = hostile_server(handler)
    r = run("-T", "0.6", "--tries=1", srv.url("/d"))
    assert r.rc == 0, r
    assert r.file("d") == b"drip"
    assert "Read error" not in r.err


# ---------------------------------------------------------------------------
# Server text in the log


@pytest.mark.parametrize("reply,args", [
    (response(200, reason="OK\x1b]0;owned\x07", body=b"x"), ()),
    (response(404, reason="Gone\x1b[2J", body=b"x"), ()),
    (response(200, headers=["X-Evil: \x1b[31mred\x07"], body=b"x"), ("-S",)),
    (response(302, headers=["Location: /x\x1b[2J"]), ("--max-redirect=0",)),
    (response(200, headers=["Content-Type: text/\x1b[31mhtml"], body=b"x"),
     ()),
], ids=["reason", "error-reason", "server-response", "location",
        "content-type"])
def test_server_text_reaches_the_log_escaped(run_quon, scripted_server, reply,
                                             args):
    srv = scripted_server([Reply(reply, close=True)])
    r = run_quon(*args, srv.url("/t"))
    assert r.rc in (0, 8), r
    assert b"\x1b" not in r.err_b and b"\x07" not in r.err_b, r.err_b
