"""Bodies through the whole program: chunked bodies cut short or malformed
are read errors that cost a try, never a file reported as saved."""

import time

import pytest

from harness.scripted import Reply, response

BODY = bytes(range(256)) * 64  # 16 KiB


def chunked(pieces, last=b"0\r\n\r\n"):
    head = response(200, headers=["Transfer-Encoding: chunked"], length=False)
    out = head
    for p in pieces:
        out += b"%x\r\n" % len(p) + p + b"\r\n"
    return out + last


def test_chunked_body_cut_before_the_last_chunk_is_retried(run_quon,
                                                          scripted_server):
    cut = chunked([BODY[:5000], BODY[5000:9000]], last=b"")
    srv = scripted_server([Reply(cut, close=True),
                           Reply(response(200, body=BODY), close=True)])
    r = run_quon("--waitretry=0", srv.url("/c.bin"))
    assert r.rc == 0, r
    assert len(srv.requests) == 2
    assert "Read error" in r.err
    assert "Retrying." in r.err
    assert r.file("c.bin") == BODY


@pytest.mark.parametrize("garbage", [
    b"zz\r\n",                   # no hexadecimal digit
    b"-10\r\n",                  # negative
    b"1000000000000000000\r\n",  # beyond 64 bits
])
def test_malformed_chunk_size_fails_the_try(run_quon, scripted_server,
                                            garbage):
    head = response(200, headers=["Transfer-Encoding: chunked"], length=False)
    bad = head + b"10\r\n" + BODY[:16] + b"\r\n" + garbage + b"more\r\n0\r\n\r\n"
    srv = scripted_server([Reply(bad, close=True), Reply(bad, close=True)])
    r = run_quon("--tries=2", "--waitretry=0", srv.url("/g.bin"))
    assert r.rc != 0, r
    assert "Giving up." in r.err
    assert "saved" not in r.err
    assert len(srv.requests) == 2


def test_chunked_body_with_trailer_is_complete(run_quon, scripted_server):
    body = chunked([BODY[:100], BODY[100:300]],
                   last=b"0\r\nX-Checksum: 1\r\n\r\n")
    srv = scripted_server([body, response(200, body=b"second")])
    r = run_quon(srv.url("/t1"), srv.url("/t2"))
    assert r.rc == 0, r
    assert r.file("t1") == BODY[:300]
    assert r.file("t2") == b"second"
    # The trailer was read to its end: the connection served again.
    assert [q.conn_no for q in srv.requests] == [0, 0]


def test_rate_limit_slows_the_body_down(run_quon, scripted_server):
    body = bytes(50000)
    srv = scripted_server([response(200, body=body)])
    start = time.monotonic()
    r = run_quon("--limit-rate=25000", srv.url("/slow.bin"))
    took = time.monotonic() - start
    assert r.rc == 0, r
    assert r.file("slow.bin") == body
    # 50,000 bytes at 25,000 a second: about two seconds, never much less.
    assert took >= 1.6, took
    assert took < 10
