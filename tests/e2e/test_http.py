"""HTTP downloads end to end against the scripted server: request bytes,
status handling, redirections, keep-alive, resumption, time-stamping,
local names, retries and exit statuses."""

import email.utils
import os
import re
import time

import pytest

from harness.scripted import CLOSE, Reply, response

UA = "Quon/1.15 (linux-gnu)"
BODY = bytes(range(256)) * 40  # 10240 bytes, every byte value


def hostport(srv):
    return "127.0.0.1:%d" % srv.port


def http_date(t):
    return email.utils.formatdate(t, usegmt=True)


# ---------------------------------------------------------------------------
# Request bytes

REQUEST_CASES = [
    ("plain", [], "GET /f HTTP/1.1\r\nUser-Agent: %(ua)s\r\nAccept: */*\r\n"
     "Host: %(hp)s\r\nConnection: Keep-Alive\r\n\r\n"),
    ("no cache and referer", ["--no-cache", "--referer=http://r.example/x"],
     "GET /f HTTP/1.1\r\nReferer: http://r.example/x\r\n"
     "Cache-Control: no-cache, must-revalidate\r\nPragma: no-cache\r\n"
     "User-Agent: %(ua)s\r\nAccept: */*\r\nHost: %(hp)s\r\n"
     "Connection: Keep-Alive\r\n\r\n"),
    ("user agent", ["-U", "Agent/1"],
     "GET /f HTTP/1.1\r\nUser-Agent: Agent/1\r\nAccept: */*\r\n"
     "Host: %(hp)s\r\nConnection: Keep-Alive\r\n\r\n"),
    ("empty user agent", ["-U", ""],
     "GET /f HTTP/1.1\r\nAccept: */*\r\nHost: %(hp)s\r\n"
     "Connection: Keep-Alive\r\n\r\n"),
    ("no keep-alive", ["--no-http-keep-alive"],
     "GET /f HTTP/1.1\r\nUser-Agent: %(ua)s\r\nAccept: */*\r\n"
     "Host: %(hp)s\r\nConnection: Close\r\n\r\n"),
    ("user headers: replace in place, append, later wins",
     ["--header=accept: text/plain", "--header=X-One: 1",
      "--header=x-one:   2"],
     "GET /f HTTP/1.1\r\nUser-Agent: %(ua)s\r\naccept: text/plain\r\n"
     "Host: %(hp)s\r\nConnection: Keep-Alive\r\nx-one: 2\r\n\r\n"),
    ("post data", ["--post-data=a=1&b=2"],
     "POST /f HTTP/1.1\r\nUser-Agent: %(ua)s\r\nAccept: */*\r\n"
     "Host: %(hp)s\r\nConnection: Keep-Alive\r\n"
     "Content-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 7\r\n\r\na=1&b=2"),
    ("method and body", ["--method=PUT", "--body-data=xyz"],
     "PUT /f HTTP/1.1\r\nUser-Agent: %(ua)s\r\nAccept: */*\r\n"
     "Host: %(hp)s\r\nConnection: Keep-Alive\r\n"
     "Content-Type: application/x-www-form-urlencoded\r\n"
     "Content-Length: 3\r\n\r\nxyz"),
]


@pytest.mark.parametrize("title,args,expect", REQUEST_CASES,
                         ids=[c[0] for c in REQUEST_CASES])
def test_request_bytes(run_quon, scripted_server, title, args, expect):
    srv = scripted_server([response(body=b"ok")])
    r = run_quon(*args, srv.url("/f"))
    assert r.rc == 0, r
    assert len(srv.requests) == 1
    want = expect % {"ua": UA, "hp": hostport(srv)}
    assert srv.requests[0].raw.decode("latin-1") == want
    assert r.file("f") == b"ok"


def test_request_query_and_escapes(run_quon, scripted_server):
    srv = scripted_server([response(body=b"q")])
    r = run_quon("-O", "out", srv.url("/a%20b/c?x=1&y=%41"))
    assert r.rc == 0, r
    assert srv.requests[0].request_line == "GET /a%20b/c?x=1&y=%41 HTTP/1.1"


def test_resume_sends_range(run_quon, scripted_server, workdir):
    (workdir / "f").write_bytes(BODY[:1000])
    srv = scripted_server([response(206, "Partial Content", headers=[
        "Content-Range: bytes 1000-%d/%d" % (len(BODY) - 1, len(BODY))],
        body=BODY[1000:])])
    r = run_quon("-c", srv.url("/f"))
    assert r.rc == 0, r
    assert srv.requests[0].header("Range") == "bytes=1000-"
    raw = srv.requests[0].raw.decode("latin-1")
    assert raw.index("Range:") < raw.index("User-Agent:")
    assert r.file("f") == BODY


# ---------------------------------------------------------------------------
# Status handling

STATUS_CASES = [
    # status, reason, rc, file kept, log text
    (200, "OK", 0, True, "saved [6/6]"),
    (203, "Non-Authoritative", 0, True, "saved [6/6]"),
    (404, "Not Found", 8, False, "ERROR 404: Not Found."),
    (500, "Internal Server Error", 8, False, "ERROR 500: Internal Server Error."),
    (304, "Not Modified", 8, False, "ERROR 304: Not Modified."),
    (401, "Unauthorized", 6, False, "Authentication Failed"),
    (418, "", 8, False, "ERROR 418: (no description)."),
]


@pytest.mark.parametrize("status,reason,rc,kept,text", STATUS_CASES,
                         ids=[str(c[0]) for c in STATUS_CASES])
def test_status(run_quon, scripted_server, status, reason, rc, kept, text):
    srv = scripted_server([response(status, reason, body=b"abcdef")])
    r = run_quon(srv.url("/f"))
    assert r.rc == rc, r
    assert r.exists("f") == kept
    assert text in r.err
    assert len(srv.requests) == 1


def test_content_on_error(run_quon, scripted_server):
    srv = scripted_server([response(404, "Not Found", body=b"sorry")])
    r = run_quon("--content-on-error", srv.url("/f"))
    assert r.rc == 8, r
    assert r.file("f") == b"sorry"


@pytest.mark.parametrize("status", [301, 302, 303, 307])
def test_redirect_followed(run_quon, scripted_server, status):
    srv = scripted_server([
        response(status, "Moved", headers=["Location: /new"], body=b"x"),
        response(body=b"target"),
    ])
    r = run_quon(srv.url("/old"))
    assert r.rc == 0, r
    assert [q.target for q in srv.requests] == ["/old", "/new"]
    assert "Location: %s/new [following]" % srv.base in r.err or \
        "Location: /new [following]" in r.err
    # The file is named after the URL asked for.
    assert r.file("old") == b"target"
    # The short redirection body was skipped, so the connection served on.
    assert srv.connections == 1


REDIRECT_METHOD_CASES = [
    # option, status, method of the second request
    ("--post-data=k=v", 301, "GET"),
    ("--post-data=k=v", 302, "GET"),
    ("--post-data=k=v", 303, "GET"),
    ("--post-data=k=v", 307, "POST"),
    ("--method=PUT", 301, "PUT"),
    ("--method=PUT", 303, "GET"),
]


@pytest.mark.parametrize("option,status,method", REDIRECT_METHOD_CASES)
def test_redirect_method(run_quon, scripted_server, option, status, method):
    srv = scripted_server([
        response(status, "Moved", headers=["Location: /new"]),
        response(body=b"done"),
    ])
    r = run_quon(option, "-O", "out", srv.url("/form"))
    assert r.rc == 0, r
    assert srv.requests[1].method == method
    # A kept method keeps its body; a dropped one sends none.
    if method == "GET":
        assert srv.requests[1].body == b""
        assert srv.requests[1].header("Content-Length") is None


@pytest.mark.parametrize("value", ["-5", "99999999999999999999", "junk"])
def test_unusable_content_length_means_unknown(run_quon, scripted_server, value):
    srv = scripted_server([Reply(
        b"HTTP/1.1 200 OK\r\nContent-Length: " + value.encode() +
        b"\r\n\r\n" + BODY, close=True)])
    r = run_quon(srv.url("/f"))
    assert r.rc == 0, r
    assert r.file("f") == BODY


def test_ignore_length(run_quon, scripted_server):
    srv = scripted_server([Reply(response(headers=["Content-Length: 3"],
                                          body=b"") + BODY, close=True)])
    r = run_quon("--ignore-length", srv.url("/f"))
    assert r.rc == 0, r
    assert srv.requests[0].header("Connection") == "Close"
    assert "Length: ignored" in r.err
    assert r.file("f") == BODY


def test_redirect_without_location(run_quon, scripted_server):
    srv = scripted_server([response(302, "Found")])
    r = run_quon(srv.url("/f"))
    assert r.rc == 8, r
    assert "Location: unspecified" in r.err
    assert "ERROR: Redirection (302) without location." in r.err


def test_redirect_chain_and_limit(run_quon, scripted_server):
    def chain():
        return [response(302, "Found", headers=["Location: /b"]),
                response(302, "Found", headers=["Location: /c"]),
                response(body=b"end")]
    srv = scripted_server(chain())
    r = run_quon(srv.url("/a"))
    assert r.rc == 0, r
    assert [q.target for q in srv.requests] == ["/a", "/b", "/c"]
    assert r.file("a") == b"end"

    srv2 = scripted_server(chain())
    r = run_quon("--max-redirect=1", "-O", "x", srv2.url("/a"))
    assert r.rc == 8, r
    assert "1 redirections exceeded." in r.err
    assert [q.target for q in srv2.requests] == ["/a", "/b"]


def test_300_without_location_is_a_download(run_quon, scripted_server):
    srv = scripted_server([response(300, "Multiple Choices", body=b"menu")])
    r = run_quon(srv.url("/f"))
    assert r.rc == 0, r
    assert r.file("f") == b"menu"


def test_100_continue_is_skipped(run_quon, scripted_server):
    srv = scripted_server([b"HTTP/1.1 100 Continue\r\n\r\n" +
                           response(body=b"after")])
    r = run_quon(srv.url("/f"))
    assert r.rc == 0, r
    assert r.file("f") == b"after"
    assert "100 Continue" not in r.err


def test_endless_interim_heads(run_quon, scripted_server):
    srv = scripted_server([Reply(b"HTTP/1.1 100 Continue\r\n\r\n" * 100,
                                 close=True)])
    r = run_quon("-t", "1", srv.url("/f"), timeout=20)
    assert r.rc == 4, r
    assert "too many interim responses" in r.err
    assert not r.exists("f")


# ---------------------------------------------------------------------------
# Keep-alive

def test_keep_alive_one_connection_for_several_urls(run_quon, scripted_server):
    srv = scripted_server([response(body=b"1"), response(404, "Nope", body=b"x"),
                           response(body=b"3")])
    r = run_quon(srv.url("/a"), srv.url("/b"), srv.url("/c"))
    assert r.rc == 8, r
    assert srv.connections == 1
    assert "Reusing existing connection to 127.0.0.1:%d." % srv.port in r.err
    assert r.file("a") == b"1" and r.file("c") == b"3"


def test_no_content_has_no_body(run_quon, scripted_server):
    srv = scripted_server([b"HTTP/1.1 204 No Content\r\n\r\n",
                           response(body=b"2")])
    r = run_quon("--read-timeout=30", srv.url("/a"), srv.url("/b"), timeout=20)
    assert r.rc == 0, r
    assert r.file("a") == b""
    assert r.file("b") == b"2"
    assert srv.connections == 1


def test_connection_close_ends_reuse(run_quon, scripted_server):
    srv = scripted_server([
        response(headers=["Connection: close"], body=b"1"),
        response(body=b"2"),
    ])
    r = run_quon(srv.url("/a"), srv.url("/b"))
    assert r.rc == 0, r
    assert srv.connections == 2
    assert r.file("b") == b"2"


def test_stale_kept_connection_is_replaced(run_quon, scripted_server):
    # The first answer leaves extra bytes behind; the next request must not
    # take them for its answer.
    srv = scripted_server([response(body=b"1") + b"garbage", response(body=b"2")])
    r = run_quon(srv.url("/a"), srv.url("/b"))
    assert r.rc == 0, r
    assert r.file("a") == b"1" and r.file("b") == b"2"
    assert srv.connections == 2


def test_chunked_overrides_content_length(run_quon, scripted_server):
    body = b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
    srv = scripted_server([
        b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n" + body,
        response(body=b"next"),
    ])
    r = run_quon(srv.url("/a"), srv.url("/b"))
    assert r.rc == 0, r
    assert r.file("a") == b"hello world"
    assert r.file("b") == b"next"
    assert srv.connections == 1


# ---------------------------------------------------------------------------
# Broken replies and retries

def test_retry_after_no_answer(run_quon, scripted_server):
    srv = scripted_server([CLOSE, response(body=b"ok")])
    r = run_quon("--waitretry=0", srv.url("/f"))
    assert r.rc == 0, r
    assert "No data received." in r.err
    assert "Retrying." in r.err
    assert "(try: 2)" in r.err
    assert r.file("f") == b"ok"


def test_try_limit(run_quon, scripted_server):
    srv = scripted_server([CLOSE, CLOSE])
    r = run_quon("-t", "2", "--waitretry=0", srv.url("/f"))
    assert r.rc == 4, r
    assert "Giving up." in r.err
    assert len(srv.requests) == 2
    assert not r.exists("f")


def test_head_cut_short_is_retried(run_quon, scripted_server):
    srv = scripted_server([Reply(b"HTTP/1.1 200 OK\r\nContent-Len", close=True),
                           response(body=b"whole")])
    r = run_quon("--waitretry=0", srv.url("/f"))
    assert r.rc == 0, r
    assert "Read error" in r.err and "in headers" in r.err
    assert r.file("f") == b"whole"
    assert len(srv.requests) == 2


def test_malformed_status_line(run_quon, scripted_server):
    srv = scripted_server([Reply(b"HTTP/1.1 2x0 Odd\r\n\r\n", close=True),
                           response(body=b"fine")])
    r = run_quon("--waitretry=0", srv.url("/f"))
    assert r.rc == 0, r
    assert "Malformed status line" in r.err
    assert r.file("f") == b"fine"


def test_http09_reply_on_a_new_connection(run_quon, scripted_server):
    srv = scripted_server([Reply(b"raw bytes, no head", close=True)])
    r = run_quon("-O", "out", srv.url("/f"))
    assert r.rc == 0, r
    assert r.file("out") == b"raw bytes, no head"


def test_non_http_reply_on_reused_connection(run_quon, scripted_server):
    srv = scripted_server([response(body=b"1"),
                           Reply(b"junk that is not HTTP", close=True),
                           response(body=b"2")])
    r = run_quon(srv.url("/a"), srv.url("/b"))
    assert r.rc == 0, r
    assert r.file("b") == b"2"
    assert srv.connections == 2
    assert [q.target for q in srv.requests] == ["/a", "/b", "/b"]


def test_resume_after_cut_connection(run_quon, scripted_server):
    half = len(BODY) // 2
    srv = scripted_server([
        Reply(response(body=BODY)[:len(response(body=BODY)) - half], close=True),
        lambda req: response(206, "Partial Content", headers=[
            "Content-Range: bytes %s%d/%d" % (req.header("Range")[6:],
                                              len(BODY) - 1, len(BODY))],
            body=BODY[int(req.header("Range")[6:-1]):]),
    ])
    r = run_quon("--waitretry=0", srv.url("/f"))
    assert r.rc == 0, r
    assert "Connection closed at byte %d." % (len(BODY) - half) in r.err
    assert srv.requests[1].header("Range") == "bytes=%d-" % (len(BODY) - half)
    assert r.file("f") == BODY


def test_resume_server_ignores_range(run_quon, scripted_server, workdir):
    (workdir / "f").write_bytes(BODY[:3000])
    srv = scripted_server([response(body=BODY)])
    r = run_quon("-c", srv.url("/f"))
    assert r.rc == 0, r
    assert srv.requests[0].header("Range") == "bytes=3000-"
    assert r.file("f") == BODY


def test_resume_complete_file_200(run_quon, scripted_server, workdir):
    (workdir / "f").write_bytes(BODY)
    srv = scripted_server([response(body=BODY)])
    r = run_quon("-c", srv.url("/f"))
    assert r.rc == 0, r
    assert "The file is already fully retrieved; nothing to do." in r.err
    assert r.file("f") == BODY


def test_416_complete(run_quon, scripted_server, workdir):
    (workdir / "f").write_bytes(BODY)
    srv = scripted_server([response(416, "Range Not Satisfiable", headers=[
        "Content-Range: bytes */%d" % len(BODY)])])
    r = run_quon("-c", srv.url("/f"))
    assert r.rc == 0, r
    assert "already fully retrieved" in r.err
    assert r.file("f") == BODY


def test_416_local_file_larger_is_a_range_error(run_quon, scripted_server,
                                                workdir):
    (workdir / "f").write_bytes(BODY + b"extra")
    srv = scripted_server([response(416, "Range Not Satisfiable", headers=[
        "Content-Range: bytes */%d" % len(BODY)])] * 5)
    r = run_quon("-c", "--waitretry=0", srv.url("/f"))
    assert r.rc == 8, r
    assert "already fully retrieved" not in r.err
    # One repeat, then the failure: the same range is not sent for ever.
    assert len(srv.requests) == 2
    assert r.file("f") == BODY + b"extra"


def test_416_local_file_shorter_is_a_range_error(run_quon, scripted_server,
                                                 workdir):
    (workdir / "f").write_bytes(BODY[:100])
    srv = scripted_server([response(416, "Range Not Satisfiable", headers=[
        "Content-Range: bytes */%d" % len(BODY)])] * 5)
    r = run_quon("-c", "--waitretry=0", srv.url("/f"))
    assert r.rc == 8, r
    assert "already fully retrieved" not in r.err
    assert r.file("f") == BODY[:100]


def test_416_without_range_is_a_range_error(run_quon, scripted_server):
    srv = scripted_server([response(416, "Range Not Satisfiable")] * 5)
    r = run_quon("--waitretry=0", srv.url("/f"))
    assert r.rc == 8, r
    assert not r.exists("f")
    assert len(srv.requests) == 2


def test_wrong_range_start(run_quon, scripted_server, workdir):
    (workdir / "f").write_bytes(BODY[:400])
    srv = scripted_server([response(206, "Partial Content", headers=[
        "Content-Range: bytes 500-999/1000"], body=b"x" * 500)] * 5)
    r = run_quon("-c", "--waitretry=0", srv.url("/f"))
    assert r.rc == 8, r
    assert r.file("f") == BODY[:400]


# ---------------------------------------------------------------------------
# Time-stamping

def timestamped(body, mtime):
    return response(headers=["Last-Modified: " + http_date(mtime)], body=body)


def head_answer(body, mtime):
    return response(headers=["Last-Modified: " + http_date(mtime),
                             "Content-Length: %d" % len(body)])


@pytest.mark.parametrize("remote, fetched", [
    (1_000_000_000, False),   # equal times: the everyday second -N run
    (999_999_999, False),     # the remote file is older
    (1_000_000_001, True),    # newer by one second
], ids=["equal", "older", "newer"])
def test_timestamping_compares_times(run_quon, scripted_server, workdir,
                                     remote, fetched):
    local = workdir / "f"
    local.write_bytes(b"local")
    os.utime(local, (1_000_000_000, 1_000_000_000))
    srv = scripted_server([head_answer(b"fresh", remote),
                           timestamped(b"fresh", remote)])
    r = run_quon("-N", srv.url("/f"))
    assert r.rc == 0, r
    if fetched:
        assert [q.method for q in srv.requests] == ["HEAD", "GET"], r
        assert "Remote file is newer, retrieving." in r.err
        assert r.file("f") == b"fresh"
        assert int(os.stat(local).st_mtime) == remote
    else:
        assert [q.method for q in srv.requests] == ["HEAD"], r
        assert "Server file no newer than local file 'f' -- not retrieving." \
            in r.err
        assert "saved" not in r.err
        assert r.file("f") == b"local"
        assert int(os.stat(local).st_mtime) == 1_000_000_000


def test_timestamping_second_run_fetches_nothing(run_quon, nginx_server,
                                                 tmp_path, workdir):
    # The first run gives the file the server's time; the second finds the
    # times equal and leaves the file alone.  -nv prints nothing for it.
    root = tmp_path / "www"
    root.mkdir()
    (root / "f.txt").write_bytes(BODY)
    os.utime(root / "f.txt", (1_200_000_000, 1_200_000_000))
    s = nginx_server(root)
    url = "http://127.0.0.1:%d/f.txt" % s.port
    r = run_quon("-N", url)
    assert r.rc == 0 and "saved" in r.err, r
    assert int(os.stat(workdir / "f.txt").st_mtime) == 1_200_000_000
    os.utime(workdir / "f.txt", (5, 1_200_000_000))  # atime marks the copy
    r = run_quon("-N", url)
    assert r.rc == 0, r
    assert "Server file no newer than local file 'f.txt' -- not retrieving." \
        in r.err, r
    assert "saved" not in r.err
    r = run_quon("-N", "-nv", url)
    assert (r.rc, r.err) == (0, ""), r
    assert os.stat(workdir / "f.txt").st_atime == 5
    assert r.file("f.txt") == BODY


def test_timestamping_remote_not_newer(run_quon, scripted_server, workdir):
    local = workdir / "f"
    local.write_bytes(b"same!")
    os.utime(local, (1_000_000_000, 1_000_000_000))
    srv = scripted_server([head_answer(b"same!", 999_999_000)])
    r = run_quon("-N", srv.url("/f"))
    assert r.rc == 0, r
    assert [q.method for q in srv.requests] == ["HEAD"]
    assert "Server file no newer than local file 'f' -- not retrieving." in r.err


def test_timestamping_remote_newer(run_quon, scripted_server, workdir):
    local = workdir / "f"
    local.write_bytes(b"old")
    os.utime(local, (1_000_000_000, 1_000_000_000))
    srv = scripted_server([head_answer(b"brand new", 1_100_000_000),
                           timestamped(b"brand new", 1_100_000_000)])
    r = run_quon("-N", srv.url("/f"))
    assert r.rc == 0, r
    assert [q.method for q in srv.requests] == ["HEAD", "GET"]
    assert srv.requests[1].header("Range") is None
    assert "Remote file is newer, retrieving." in r.err
    assert r.file("f") == b"brand new"
    # HEAD and GET share one connection.
    assert srv.connections == 1
    assert int(os.stat(local).st_mtime) == 1_100_000_000


def test_timestamping_sizes_differ(run_quon, scripted_server, workdir):
    local = workdir / "f"
    local.write_bytes(b"short")
    os.utime(local, (1_000_000_000, 1_000_000_000))
    srv = scripted_server([head_answer(b"much longer", 900_000_000),
                           timestamped(b"much longer", 900_000_000)])
    r = run_quon("-N", srv.url("/f"))
    assert r.rc == 0, r
    assert "The sizes do not match (local 5) -- retrieving." in r.err
    assert r.file("f") == b"much longer"


def test_timestamping_without_local_file(run_quon, scripted_server, workdir):
    srv = scripted_server([timestamped(b"fresh", 1_100_000_000)])
    r = run_quon("-N", srv.url("/f"))
    assert r.rc == 0, r
    assert [q.method for q in srv.requests] == ["GET"]
    assert int(os.stat(workdir / "f").st_mtime) == 1_100_000_000


def test_server_time_given_to_file(run_quon, scripted_server, workdir):
    srv = scripted_server([
        response(headers=["Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT"],
                 body=b"t")])
    r = run_quon(srv.url("/f"))
    assert r.rc == 0, r
    assert int(os.stat(workdir / "f").st_mtime) == 784111777


# ---------------------------------------------------------------------------
# Local names

def test_output_document(run_quon, scripted_server):
    srv = scripted_server([response(body=b"one"), response(body=b"two")])
    r = run_quon("-O", "all", srv.url("/a"), srv.url("/b"))
    assert r.rc == 0, r
    assert r.file("all") == b"onetwo"
    assert not r.exists("a")


def test_output_document_stdout(run_quon, scripted_server):
    srv = scripted_server([response(body=BODY)])
    r = run_quon("-O", "-", srv.url("/a"))
    assert r.rc == 0, r
    assert r.out_b == BODY
    assert "written to stdout" in r.err


def test_no_clobber(run_quon, scripted_server, workdir):
    (workdir / "f").write_bytes(b"mine")
    srv = scripted_server([response(body=b"theirs")])
    r = run_quon("-nc", srv.url("/f"))
    assert r.rc == 0, r
    assert "File 'f' already there; not retrieving." in r.err
    assert srv.requests == []
    assert r.file("f") == b"mine"


def test_unique_names(run_quon, scripted_server, workdir):
    (workdir / "f").write_bytes(b"first")
    (workdir / "f.1").write_bytes(b"second")
    srv = scripted_server([response(body=b"third")])
    r = run_quon(srv.url("/f"))
    assert r.rc == 0, r
    assert r.file("f") == b"first" and r.file("f.1") == b"second"
    assert r.file("f.2") == b"third"


def test_backups(run_quon, scripted_server, workdir):
    (workdir / "f").write_bytes(b"v1")
    srv = scripted_server([response(body=b"v2"), response(body=b"v3")])
    r = run_quon("--backups=2", srv.url("/f"))
    assert r.rc == 0, r
    r = run_quon("--backups=2", srv.url("/f"))
    assert r.rc == 0, r
    assert r.file("f") == b"v3"
    assert r.file("f.1") == b"v2"
    assert r.file("f.2") == b"v1"


def test_backups_not_rotated_on_resume(run_quon, scripted_server, workdir):
    (workdir / "f").write_bytes(BODY[:100])
    srv = scripted_server([response(206, "Partial Content", headers=[
        "Content-Range: bytes 100-%d/%d" % (len(BODY) - 1, len(BODY))],
        body=BODY[100:])])
    r = run_quon("-c", "--backups=1", srv.url("/f"))
    assert r.rc == 0, r
    assert r.file("f") == BODY
    assert not r.exists("f.1")


ADJUST_CASES = [
    ("/page", "text/html", "page.html"),
    ("/page.htm", "text/html; charset=utf-8", "page.htm"),
    ("/style", "text/css", "style.css"),
    ("/data", "application/octet-stream", "data"),
    ("/noext", None, "noext.html"),
]


@pytest.mark.parametrize("path,ctype,name", ADJUST_CASES,
                         ids=[c[0] for c in ADJUST_CASES])
def test_adjust_extension(run_quon, scripted_server, path, ctype, name):
    headers = ["Content-Type: " + ctype] if ctype else []
    srv = scripted_server([response(headers=headers, body=b"doc")])
    r = run_quon("-E", srv.url(path))
    assert r.rc == 0, r
    assert r.file(name) == b"doc"


DISPOSITION_CASES = [
    ('attachment; filename="report.pdf"', "report.pdf"),
    ("attachment; filename=\"../../etc/passwd\"", "passwd"),
    ("attachment; filename=\"plain.txt\"; filename*=UTF-8''ext.txt", "ext.txt"),
    ('attachment; filename*0="part1"; filename*1="part2"', "part1part2"),
    ('attachment; filename=".bashrc"', "f"),
    ("attachment", "f"),
]


@pytest.mark.parametrize("value,name", DISPOSITION_CASES,
                         ids=[c[1] + str(i) for i, c in enumerate(DISPOSITION_CASES)])
def test_content_disposition(run_quon, scripted_server, value, name):
    srv = scripted_server([response(headers=["Content-Disposition: " + value],
                                    body=b"payload")])
    r = run_quon("--content-disposition", srv.url("/f"))
    assert r.rc == 0, r
    assert r.file(name) == b"payload"
    assert sorted(os.listdir(r.cwd)) == [name]


def test_folded_disposition_has_no_line_break(run_quon, scripted_server):
    srv = scripted_server([
        b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n"
        b"Content-Disposition: attachment;\r\n filename=\"a\r\n b.txt\"\r\n\r\nz"])
    r = run_quon("--content-disposition", srv.url("/f"))
    assert r.rc == 0, r
    names = os.listdir(r.cwd)
    assert len(names) == 1
    assert "\n" not in names[0] and "\r" not in names[0]


# ---------------------------------------------------------------------------
# Credentials and private headers after a redirection

def test_private_headers_stay_with_the_users_host(run_quon, scripted_server):
    other = scripted_server([response(body=b"elsewhere")])
    first = scripted_server([
        response(302, "Found", headers=["Location: " + other.url("/t")]),
    ])
    r = run_quon("--header=Authorization: Bearer secret",
                 "--header=Cookie: id=1", "--header=X-Trace: 7",
                 "-O", "out", first.url("/s"))
    assert r.rc == 0, r
    assert first.requests[0].header("Authorization") == "Bearer secret"
    assert first.requests[0].header("Cookie") == "id=1"
    req = other.requests[0]
    assert req.header("Authorization") is None
    assert req.header("Cookie") is None
    assert req.header("X-Trace") == "7"


def test_private_headers_kept_on_same_host_redirect(run_quon, scripted_server):
    srv = scripted_server([
        response(302, "Found", headers=["Location: /t"]),
        response(body=b"here"),
    ])
    r = run_quon("--header=Authorization: Bearer secret", "-O", "out",
                 srv.url("/s"))
    assert r.rc == 0, r
    assert srv.requests[1].header("Authorization") == "Bearer secret"


def test_debug_log_hides_credentials(run_quon, scripted_server):
    srv = scripted_server([response(body=b"x")])
    r = run_quon("-d", "--header=Authorization: Bearer topsecret",
                 "-O", "out", srv.url("/s"))
    assert r.rc == 0, r
    assert "---request begin---" in r.err
    assert "topsecret" not in r.err
    assert srv.requests[0].header("Authorization") == "Bearer topsecret"


# ---------------------------------------------------------------------------
# Quiet and non-verbose lines

def test_non_verbose_line(run_quon, scripted_server):
    srv = scripted_server([response(body=b"abc")])
    r = run_quon("-nv", srv.url("/f"))
    assert r.rc == 0, r
    line = [l for l in r.err.splitlines() if "URL:" in l]
    assert len(line) == 1
    assert line[0].endswith('URL:%s [3/3] -> "f" [1]' % srv.url("/f"))


NV_DATE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


@pytest.mark.parametrize("script, rc, lines", [
    ([response(body=b"abc")], 0,
     [NV_DATE + r' URL:{url} \[3/3\] -> "f" \[1\]']),
    # Unknown length: only the bytes read.
    ([Reply(response(body=b"abcd", length=False), close=True)], 0,
     [NV_DATE + r' URL:{url} \[4\] -> "f" \[1\]']),
    # The failed try says why; the try that succeeded is counted.
    ([CLOSE, response(body=b"abc")], 0,
     [r"No data received\.", NV_DATE + r' URL:{url} \[3/3\] -> "f" \[2\]']),
    # A failure: the URL, then the error with its date.
    ([response(404, "Not Found")], 8,
     [r"{url}:", NV_DATE + r" ERROR 404: Not Found\."]),
], ids=["success", "unknown length", "second try", "failure"])
def test_non_verbose_lines(run_quon, scripted_server, script, rc, lines):
    srv = scripted_server(script)
    url = re.escape(srv.url("/f"))
    r = run_quon("-nv", "--tries=2", "--waitretry=0", srv.url("/f"))
    assert r.rc == rc, r
    got = r.err.splitlines()
    assert len(got) == len(lines), r
    for line, pattern in zip(got, lines):
        assert re.fullmatch(pattern.replace("{url}", url), line), (line, pattern)


def test_spider(run_quon, scripted_server):
    srv = scripted_server([response(headers=["Content-Type: text/plain"],
                                    body=b"abc"),
                           response(404, "Not Found")])
    r = run_quon("--spider", srv.url("/f"))
    assert r.rc == 0, r
    assert "Remote file exists." in r.err
    assert [q.method for q in srv.requests] == ["HEAD"]
    assert not r.exists("f")
    r = run_quon("--spider", srv.url("/g"))
    assert r.rc == 8, r
    assert "Remote file does not exist -- broken link!!!" in r.err


# ---------------------------------------------------------------------------
# More of the loop

def test_head_refused_then_get_counts_as_second_try(run_quon, scripted_server,
                                                    workdir):
    (workdir / "f").write_bytes(b"old")
    srv = scripted_server([response(501, "Not Implemented"),
                           timestamped(b"body", 1_100_000_000)])
    r = run_quon("-N", srv.url("/f"))
    assert r.rc == 0, r
    assert [q.method for q in srv.requests] == ["HEAD", "GET"]
    assert "(try: 2)" in r.err
    assert r.file("f") == b"body"


def test_timestamping_without_last_modified(run_quon, scripted_server, workdir):
    (workdir / "f").write_bytes(b"old")
    srv = scripted_server([response(headers=["Content-Length: 3"]),
                           response(body=b"new")])
    r = run_quon("-N", srv.url("/f"))
    assert r.rc == 0, r
    assert "Last-modified header missing -- time-stamps turned off." in r.err
    assert [q.method for q in srv.requests] == ["HEAD", "GET"]
    assert r.file("f") == b"new"


def test_unknown_length_read_to_the_end(run_quon, scripted_server):
    srv = scripted_server([Reply(response(body=BODY, length=False), close=True)])
    r = run_quon(srv.url("/f"))
    assert r.rc == 0, r
    assert "saved [%d]" % len(BODY) in r.err
    assert r.file("f") == BODY


def test_save_headers(run_quon, scripted_server):
    reply = response(headers=["X-A: 1"], body=b"data")
    srv = scripted_server([reply])
    r = run_quon("--save-headers", srv.url("/f"))
    assert r.rc == 0, r
    assert r.file("f") == reply


def test_read_timeout(run_quon, scripted_server):
    from harness.scripted import SILENT
    srv = scripted_server([SILENT, SILENT])
    r = run_quon("--read-timeout=0.5", "-t", "2", "--waitretry=0",
                 srv.url("/f"))
    assert r.rc == 4, r
    assert "Read error (Connection timed out) in headers." in r.err
    assert "Giving up." in r.err


def test_local_file_cannot_be_written(run_quon, scripted_server):
    srv = scripted_server([response(body=b"x")])
    r = run_quon("-P", "/proc/quon-no-such-dir", srv.url("/f"))
    assert r.rc == 3, r
    assert "Cannot write to" in r.err


def test_server_response_shown(run_quon, scripted_server):
    srv = scripted_server([response(headers=["X-Weird: a\x01b"], body=b"x")])
    r = run_quon("-S", srv.url("/f"))
    assert r.rc == 0, r
    assert "  HTTP/1.1 200 OK\n" in r.err
    assert "  X-Weird: a\\001b\n" in r.err


LOCAL_NAME_CASES = [
    ([], "/d1/d2/f.txt", "f.txt"),
    (["-x"], "/d1/d2/f.txt", "127.0.0.1:%(port)d/d1/d2/f.txt"),
    (["-x", "-nH"], "/d1/d2/f.txt", "d1/d2/f.txt"),
    (["-x", "-nH", "--cut-dirs=1"], "/d1/d2/f.txt", "d2/f.txt"),
    (["-P", "pre"], "/d1/f.txt", "pre/f.txt"),
    ([], "/dir/", "index.html"),
    ([], "/q?a=1", "q?a=1"),
    (["--restrict-file-names=windows"], "/q?a=1", "q@a=1"),
]


@pytest.mark.parametrize("args,path,name", LOCAL_NAME_CASES,
                         ids=[" ".join(c[0]) + c[1] for c in LOCAL_NAME_CASES])
def test_local_names(run_quon, scripted_server, args, path, name):
    srv = scripted_server([response(body=b"n")])
    r = run_quon(*args, srv.url(path))
    assert r.rc == 0, r
    assert r.file(name % {"port": srv.port}) == b"n"


CREDENTIAL_SOURCES = [
    ("options", ["--user=alice", "--password=wonderland"], None),
    ("http options", ["--http-user=alice", "--http-password=wonderland"], None),
    ("netrc", [], "machine 127.0.0.1 login alice password wonderland\n"),
]


@pytest.mark.parametrize("title,args,netrc", CREDENTIAL_SOURCES,
                         ids=[c[0] for c in CREDENTIAL_SOURCES])
def test_credentials_stay_with_the_users_host(run_quon, scripted_server,
                                              workdir, title, args, netrc):
    if netrc:
        path = workdir.parent / "home" / ".netrc"
        path.write_text(netrc)
        os.chmod(path, 0o600)
    other = scripted_server([
        response(401, "Unauthorized",
                 headers=['WWW-Authenticate: Basic realm="x"']),
        response(body=b"never"),
    ])
    first = scripted_server([
        response(302, "Found", headers=["Location: " + other.url("/t")]),
    ])
    r = run_quon("--auth-no-challenge", *args, "-O", "out", first.url("/s"))
    basic = "Basic YWxpY2U6d29uZGVybGFuZA=="
    assert first.requests[0].header("Authorization") == basic
    # The other server asks, but the user's credentials are not for it.
    assert [q.header("Authorization") for q in other.requests] == [None]
    assert r.rc == 6, r


def test_folded_set_cookie_is_one_line(run_quon, scripted_server):
    srv = scripted_server([
        b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n"
        b"Set-Cookie: sid=abc\r\n def; Path=/\r\n\r\n1",
        response(body=b"2"),
    ])
    r = run_quon(srv.url("/a"), srv.url("/b"))
    assert r.rc == 0, r
    # The fold became a blank: no line break reaches the next request.
    assert srv.requests[1].header("Cookie") == "sid=abc def"
    assert b"\r\n def" not in srv.requests[1].raw


def test_first_answerable_challenge_is_taken(run_quon, scripted_server):
    srv = scripted_server([
        response(401, "Unauthorized", headers=[
            'WWW-Authenticate: Digest realm="r", nonce="n", qop="auth", '
            'algorithm=SHA-512',
            'WWW-Authenticate: Basic realm="r"']),
        response(body=b"in"),
    ])
    r = run_quon("--user=alice", "--password=wonderland", srv.url("/f"))
    assert r.rc == 0, r
    assert srv.requests[1].header("Authorization") == \
        "Basic YWxpY2U6d29uZGVybGFuZA=="
    assert r.file("f") == b"in"
