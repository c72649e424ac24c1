"""Retrieval of one URL: redirection chains and their limit, the request
method across redirections, targets that do not parse, proxy choice."""

import pytest

from harness.peers import free_port
from harness.scripted import response


def redirect(status, location, reason="Moved"):
    return response(status, reason, headers=["Location: %s" % location])


def ok(body=b"done"):
    return response(200, body=body)


# ---------------------------------------------------------------------------
# Redirections.

def test_chain_is_followed_to_the_end(run_quon, scripted_server):
    srv = scripted_server()
    srv.add(redirect(301, srv.url("/b")), redirect(302, "/c"),
            redirect(303, srv.url("/d")), ok(b"final body"))
    r = run_quon(srv.url("/a"))
    assert r.rc == 0, r
    assert [q.target for q in srv.requests] == ["/a", "/b", "/c", "/d"]
    assert r.file("a") == b"final body"
    assert srv.unexpected == 0


@pytest.mark.parametrize("limit,hops,fails", [
    (None, 20, False),  # the default allows 20
    (None, 21, True),
    ("0", 1, True),
    ("3", 3, False),
    ("3", 4, True),
])
def test_redirection_limit(run_quon, scripted_server, limit, hops, fails):
    srv = scripted_server()
    for i in range(hops):
        srv.add(redirect(302, "/r%d" % (i + 1)))
    srv.add(ok())
    args = [srv.url("/r0")]
    if limit is not None:
        args.insert(0, "--max-redirect=" + limit)
    r = run_quon(*args)
    shown = limit if limit is not None else "20"
    if fails:
        assert r.rc == 8, r
        assert "%s redirections exceeded.\n" % shown in r.err
        assert len(srv.requests) == int(shown) + 1
        assert not r.exists("r0")
    else:
        assert r.rc == 0, r
        assert "redirections exceeded" not in r.err
        assert len(srv.requests) == hops + 1


def methods(srv):
    return [(q.method, q.body) for q in srv.requests]


@pytest.mark.parametrize("statuses,want", [
    # A 302 drops the method and body for the rest of the retrieval, even
    # across a later hop that would keep them.
    ((302, 307), [("POST", b"x=1"), ("GET", b""), ("GET", b"")]),
    ((307, 302), [("POST", b"x=1"), ("POST", b"x=1"), ("GET", b"")]),
    ((303,), [("POST", b"x=1"), ("GET", b"")]),
])
def test_method_across_redirections(run_quon, scripted_server, statuses, want):
    srv = scripted_server()
    for i, status in enumerate(statuses):
        srv.add(redirect(status, "/h%d" % (i + 1)))
    srv.add(ok())
    r = run_quon("--post-data=x=1", srv.url("/h0"))
    assert r.rc == 0, r
    assert methods(srv) == want
    for q in srv.requests:
        if q.method == "GET":
            assert q.header("Content-Length") is None


@pytest.mark.parametrize("first,extra", [
    ([redirect(302, "/moved"), ok()], []),
    # Error exits restore the method too.
    ([redirect(302, "http://127.0.0.1:99999/x")], []),
    ([redirect(302, "/r1"), redirect(302, "/r2")], ["--max-redirect=1"]),
])
def test_method_is_restored_for_the_next_url(run_quon, scripted_server, first,
                                             extra):
    srv = scripted_server(first + [ok(b"second")])
    r = run_quon(*(extra + ["--post-data=x=1", srv.url("/one"),
                            srv.url("/two")]))
    last = srv.requests[-1]
    assert last.target == "/two", r
    assert last.method == "POST"
    assert last.body == b"x=1"
    assert srv.requests[1].method == ("GET" if len(srv.requests) > 2 else "POST")


@pytest.mark.parametrize("location,shown,message", [
    ("http://127.0.0.1:99999/x", "http://127.0.0.1:99999/x", "Bad port number"),
    ("http://127.0.0.1:99999/\x01x", "http://127.0.0.1:99999/%01x",
     "Bad port number"),
])
def test_redirection_target_that_does_not_parse(run_quon, scripted_server,
                                                location, shown, message):
    srv = scripted_server([response(302, "Found",
                                    headers=["Location: " + location])])
    r = run_quon(srv.url("/a"))
    assert "%s: %s.\n" % (shown, message) in r.err, r
    assert r.rc == 1  # the redirection status has no exit class of its own
    assert len(srv.requests) == 1


def test_redirection_to_ftp(run_quon, scripted_server, ftp_scripted_server):
    ftp = ftp_scripted_server(files={"/f.html": b"<html>ftp</html>"})
    srv = scripted_server([redirect(301, ftp.url("/f.html"))])
    r = run_quon(srv.url("/a"))
    assert r.rc == 0, r
    assert r.file("f.html") == b"<html>ftp</html>"
    assert not r.exists("a")
    assert "RETR f.html" in ftp.lines()


# ---------------------------------------------------------------------------
# Proxies.

def dead_origin():
    """An http:// URL on a port where nothing listens."""
    return "http://127.0.0.1:%d/file.txt" % free_port()


def test_http_proxy_from_the_environment(run_quon, scripted_server):
    proxy = scripted_server([ok(b"via proxy")])
    url = dead_origin()
    r = run_quon(url, env={"http_proxy": proxy.base + "/"})
    assert r.rc == 0, r
    assert proxy.requests[0].request_line == "GET %s HTTP/1.1" % url
    assert r.file("file.txt") == b"via proxy"


def test_proxy_without_a_scheme_is_http(run_quon, scripted_server):
    proxy = scripted_server([ok(b"shorthand")])
    url = dead_origin()
    r = run_quon("-e", "http_proxy=127.0.0.1:%d" % proxy.port, url)
    assert r.rc == 0, r
    assert proxy.requests[0].target == url


@pytest.mark.parametrize("how", ["no_proxy", "empty setting", "no-proxy"])
def test_direct_connection(run_quon, scripted_server, how):
    proxy = scripted_server([ok(b"wrong")])
    origin = scripted_server([ok(b"direct")])
    env = {"http_proxy": proxy.base + "/"}
    args = []
    if how == "no_proxy":
        env["no_proxy"] = "localhost,0.0.1"  # a suffix, no label boundary
    elif how == "empty setting":
        args = ["-e", "http_proxy="]
    else:
        args = ["--no-proxy"]
    r = run_quon(*(args + [origin.url("/d.txt")]), env=env)
    assert r.rc == 0, r
    assert r.file("d.txt") == b"direct"
    assert proxy.requests == []


@pytest.mark.parametrize("scheme,variable,proxy", [
    # Proxies are spoken to in plain HTTP; an https:// proxy is refused.
    ("https", "https_proxy", "https://127.0.0.1:%d/"),
    ("http", "http_proxy", "https://127.0.0.1:%d/"),
    ("http", "http_proxy", "ftp://127.0.0.1:%d/"),
])
def test_proxy_that_is_not_http(run_quon, scheme, variable, proxy):
    proxy = proxy % free_port()
    url = "%s://127.0.0.1:%d/x" % (scheme, free_port())
    r = run_quon(url, env={variable: proxy})
    assert "Error in proxy URL %s: Must be HTTP.\n" % proxy in r.err, r
    assert r.rc == 8


def test_proxy_that_does_not_parse(run_quon):
    proxy = "http://127.0.0.1:99999/"
    r = run_quon(dead_origin(), env={"http_proxy": proxy})
    assert "Error parsing proxy URL %s: Bad port number.\n" % proxy in r.err, r
    assert r.rc == 8


def test_proxy_password_is_not_shown(run_quon):
    proxy = "ftp://user:s3cr3t@127.0.0.1:%d/" % free_port()
    r = run_quon(dead_origin(), env={"http_proxy": proxy})
    assert "Must be HTTP" in r.err, r
    assert "s3cr3t" not in r.err
    assert r.rc == 8


# ---------------------------------------------------------------------------
# The UTF-8 fallback.

@pytest.mark.parametrize("second,rc", [
    (response(200, body=b"latin"), 0),
    (response(404, "Not Found"), 8),
])
def test_international_url_falls_back_once(run_quon, scripted_server,
                                           second, rc):
    # A Latin-1 URL is first asked for in UTF-8; when that fails it is
    # asked for once more as given.
    srv = scripted_server([response(404, "Not Found"), second])
    url = srv.url("/caf") + "\udce9"
    r = run_quon("--local-encoding=ISO-8859-1", url)  # the byte 0xE9
    assert r.rc == rc, r
    assert [q.target for q in srv.requests] == ["/caf%C3%A9", "/caf%E9"]
    assert srv.unexpected == 0
