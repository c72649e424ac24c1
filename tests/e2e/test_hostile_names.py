"""Hostile servers that aim at what the client sends next or writes
locally: Location headers, Content-Disposition names, Set-Cookie values,
authentication loops and 416 answers.

Whatever the server sends, the next request is one well-formed head (no
line break smuggled into its request line or its fields), files land only
inside the working directory, and the exit status says what happened.
"""

import os

import pytest

from harness.scripted import Reply, response


def well_formed(req):
    """The request head is the request line and header fields, each
    ended by CR LF, without any other CR or LF."""
    head = req.raw.split(b"\r\n\r\n", 1)[0]
    lines = head.split(b"\r\n")
    assert all(b"\r" not in l and b"\n" not in l for l in lines), head
    method, target, version = lines[0].split(b" ")
    assert version == b"HTTP/1.1", head
    assert all(b":" in l and not l[:1].isspace() for l in lines[1:]), head
    return target


def files_under(top):
    """Every file below top, the test's own home directory left out."""
    found = []
    for d, _, names in os.walk(top):
        found += [os.path.relpath(os.path.join(d, n), top) for n in names]
    return sorted(f for f in found if not f.startswith("home/"))


# ---------------------------------------------------------------------------
# Location

INJECTED_LOCATIONS = [
    # Folded onto a second line.
    ("folded", b"Location: /next\r\n X-Injected: 1\r\n"),
    ("folded-tab", b"Location: /next\r\n\tX-Injected: 1\r\n"),
    # A lone CR does not end the line for the client, but would for others.
    ("lone-cr", b"Location: /next\rX-Injected: 1\r\n"),
    ("lone-cr-lf", b"Location: /next\r\rX-Injected: 1\r\n"),
]


@pytest.mark.parametrize("title,field", INJECTED_LOCATIONS,
                         ids=[c[0] for c in INJECTED_LOCATIONS])
def test_location_cannot_split_the_next_request(run_quon, scripted_server,
                                                title, field):
    redirect = (b"HTTP/1.1 302 Found\r\n" + field +
                b"Content-Length: 0\r\n\r\n")
    srv = scripted_server([redirect, response(200, body=b"landed")])
    r = run_quon("--max-redirect=1", srv.url("/start"))
    assert len(srv.requests) == 2, r
    target = well_formed(srv.requests[1])
    assert target.startswith(b"/next"), target
    assert srv.requests[1].header("X-Injected") is None
    assert r.rc == 0, r
    assert r.file("start") == b"landed"


@pytest.mark.parametrize("location", [
    "file:///etc/passwd",
    "gopher://127.0.0.1/1/",
    "data:text/plain,owned",
])
def test_location_with_a_scheme_not_spoken(run_quon, scripted_server,
                                           location):
    srv = scripted_server([response(302, headers=["Location: " + location])])
    r = run_quon("--max-redirect=3", srv.url("/start"))
    assert len(srv.requests) == 1
    assert r.rc != 0, r
    assert "saved" not in r.err
    assert files_under(r.cwd) == []


def test_location_pointing_to_itself_ends_at_the_limit(run_quon,
                                                       scripted_server):
    srv = scripted_server([lambda req: response(
        302, headers=["Location: " + srv.url("/loop")])] * 10)
    r = run_quon("--max-redirect=3", srv.url("/loop"))
    assert r.rc == 8, r
    assert "3 redirections exceeded.\n" in r.err
    assert len(srv.requests) == 4
    assert srv.unexpected == 0
    assert files_under(r.cwd) == []


@pytest.mark.parametrize("location,target", [
    ("../../../../etc/passwd", b"/etc/passwd"),
    ("/../../etc/passwd", b"/etc/passwd"),
    ("/a/./../../b/../../c", b"/c"),
    ("/%2e%2e/%2e%2e/escape", b"/%2e%2e/%2e%2e/escape"),
])
def test_relative_location_above_the_root(run_quon, scripted_server, workdir,
                                          location, target):
    srv = scripted_server([response(302, headers=["Location: " + location]),
                           response(200, body=b"inside")])
    r = run_quon("-x", "--trust-server-names", srv.url("/d1/d2/start"))
    assert r.rc == 0, r
    assert well_formed(srv.requests[1]) == target
    # Whatever the path, the file is inside the host directory here.
    saved = files_under(str(workdir.parent))
    host = "work/127.0.0.1:%d/" % srv.port
    assert [f for f in saved if not f.startswith(host)] == [], saved
    assert len(saved) == 1


@pytest.mark.parametrize("status", [301, 302, 303, 307])
def test_redirection_without_location(run_quon, scripted_server, status):
    srv = scripted_server([response(status, body=b"moved")] * 2)
    r = run_quon("--tries=2", srv.url("/r"))
    assert r.rc == 8, r
    assert "ERROR: Redirection (%d) without location.\n" % status in r.err
    assert len(srv.requests) == 1
    assert files_under(r.cwd) == []


# ---------------------------------------------------------------------------
# Authentication loops

AUTH_LOOPS = [
    # (title, challenge header, options, requests)
    ("basic", "WWW-Authenticate: Basic realm=\"x\"",
     ("--user=u", "--password=p"), 2),
    ("digest", "WWW-Authenticate: Digest realm=\"x\", nonce=\"n\", qop=\"auth\"",
     ("--user=u", "--password=p"), 2),
    ("basic-sent-first", "WWW-Authenticate: Basic realm=\"x\"",
     ("--user=u", "--password=p", "--auth-no-challenge"), 1),
    ("no-credentials", "WWW-Authenticate: Basic realm=\"x\"", (), 1),
    ("unknown-scheme", "WWW-Authenticate: Hostile x=1",
     ("--user=u", "--password=p"), 1),
]


@pytest.mark.parametrize("title,challenge,options,requests", AUTH_LOOPS,
                         ids=[c[0] for c in AUTH_LOOPS])
def test_endless_401_ends(run_quon, scripted_server, title, challenge,
                          options, requests):
    srv = scripted_server([response(401, headers=[challenge])] * 10)
    r = run_quon(*options, "--tries=3", srv.url("/secret"))
    assert r.rc == 6, r
    assert len(srv.requests) == requests
    assert files_under(r.cwd) == []


# ---------------------------------------------------------------------------
# 416


@pytest.mark.parametrize("headers,rc,requests", [
    # The range asked for starts at the end of the file: complete.
    (["Content-Range: bytes */5"], 0, 1),
    # No length given: taken as complete.
    ([], 0, 1),
    # The server's file is longer or shorter: the local part is no part of
    # it, and it stays as it is.
    (["Content-Range: bytes */20"], 8, 2),
    (["Content-Range: bytes */3"], 8, 2),
], ids=["same-length", "no-content-range", "longer", "shorter"])
def test_416_never_touches_the_local_part(run_quon, scripted_server, workdir,
                                          headers, rc, requests):
    (workdir / "f").write_bytes(b"12345")
    srv = scripted_server([response(416, "Range Not Satisfiable",
                                    headers=headers)] * 2)
    r = run_quon("-c", "--tries=2", "--waitretry=0", srv.url("/f"))
    assert r.rc == rc, r
    assert len(srv.requests) == requests
    assert r.file("f") == b"12345"
    if rc == 0:
        assert "The file is already fully retrieved; nothing to do." in r.err


def test_416_without_a_range_asked_for(run_quon, scripted_server):
    srv = scripted_server([response(416, "Range Not Satisfiable")] * 2)
    r = run_quon("--tries=2", "--waitretry=0", srv.url("/f"))
    assert r.rc == 8, r
    assert "fully retrieved" not in r.err
    assert files_under(r.cwd) == []


# ---------------------------------------------------------------------------
# Content-Disposition

DISPOSITIONS = [
    # (title, header value, file name made)
    ("parent-dirs", 'attachment; filename="../../evil.txt"', "evil.txt"),
    ("absolute", 'attachment; filename="/etc/passwd"', "passwd"),
    ("backslashes", 'attachment; filename="..\\\\..\\\\win.txt"', "win.txt"),
    # Names that would be hidden are not taken: the URL names the file.
    ("dot-dot", 'attachment; filename=".."', "start"),
    ("dot-dot-unquoted", "attachment; filename=..", "start"),
    ("hidden", 'attachment; filename=".profile"', "start"),
    ("hidden-after-dirs", 'attachment; filename="x/../.profile"', "start"),
    ("control-bytes", 'attachment; filename="a\x01b\x1b[2Jc.txt"',
     "a%01b%1B[2Jc.txt"),
    ("high-controls", 'attachment; filename="a\x85b"', "a%85b"),
    ("only-a-directory", 'attachment; filename="dir/"', "start"),
    ("empty", 'attachment; filename=""', "start"),
    ("rfc2231-parts", "attachment; filename*0=\"..\"; filename*1=\"/x\"",
     "start"),
    # Decoded first, then cut after its directory part.
    ("rfc2231-extended", "attachment; filename*=UTF-8''%2E%2E%2Fx", "x"),
    ("rfc2231-extended-nul", "attachment; filename*=UTF-8''x%00%2F..%2Fy",
     "x%00%2F..%2Fy"),
]


@pytest.mark.parametrize("title,value,name", DISPOSITIONS,
                         ids=[c[0] for c in DISPOSITIONS])
def test_content_disposition_names_stay_in_the_directory(
        run_quon, scripted_server, workdir, title, value, name):
    reply = ("HTTP/1.1 200 OK\r\nContent-Disposition: %s\r\n"
             "Content-Length: 4\r\n\r\nbody" % value).encode("latin-1")
    srv = scripted_server([reply])
    r = run_quon("--content-disposition", srv.url("/start"))
    assert r.rc == 0, r
    assert files_under(str(workdir.parent)) == ["work/" + name]
    assert r.file(name) == b"body"
    assert b"\x1b" not in r.err_b


def test_content_disposition_with_a_very_long_name(run_quon, scripted_server,
                                                   workdir):
    # Within the 511 bytes of a header value, beyond any file name.
    value = 'attachment; filename="%s.txt"' % ("n" * 450)
    srv = scripted_server([response(200, headers=["Content-Disposition: "
                                                  + value], body=b"long")])
    r = run_quon("--content-disposition", srv.url("/start"))
    assert r.rc == 0, r
    names = os.listdir(str(workdir))
    assert len(names) == 1 and names[0].startswith("nnnn"), names
    assert len(names[0].encode()) <= 255
    assert r.file(names[0]) == b"long"


# ---------------------------------------------------------------------------
# Set-Cookie

COOKIE_FIELDS = [
    ("folded", b"Set-Cookie: a=b\r\n X-Injected: 1\r\n"),
    ("lone-cr", b"Set-Cookie: a=b\rX-Injected: 1\r\n"),
    ("lone-cr-in-name", b"Set-Cookie: a\rX-Injected: 1=b\r\n"),
]


@pytest.mark.parametrize("title,field", COOKIE_FIELDS,
                         ids=[c[0] for c in COOKIE_FIELDS])
def test_set_cookie_cannot_split_the_next_request(run_quon, scripted_server,
                                                  workdir, title, field):
    first = (b"HTTP/1.1 302 Found\r\n" + field +
             b"Location: /next\r\nContent-Length: 0\r\n\r\n")
    srv = scripted_server([first, response(200, body=b"landed")])
    r = run_quon("--save-cookies=jar.txt", srv.url("/start"))
    assert r.rc == 0, r
    assert len(srv.requests) == 2
    well_formed(srv.requests[1])
    assert srv.requests[1].header("X-Injected") is None
    # The cookie file holds no line that a line break made up.
    for line in (workdir / "jar.txt").read_bytes().splitlines():
        assert b"\r" not in line
        if line and not line.startswith(b"#"):
            assert len(line.split(b"\t")) == 7, line


def test_cookie_value_with_tabs_survives_the_cookie_file(run_quon,
                                                         scripted_server,
                                                         workdir):
    # The value is the last column: its tabs must neither add columns that
    # shift the others nor be lost when the file is read again.
    srv = scripted_server([
        b"HTTP/1.1 200 OK\r\nSet-Cookie: a=b\tc\td; path=/\r\n"
        b"Content-Length: 1\r\n\r\nx",
        response(200, body=b"y")])
    r = run_quon("--save-cookies=jar.txt", "--keep-session-cookies",
                 srv.url("/one"))
    assert r.rc == 0, r
    r = run_quon("--load-cookies=jar.txt", srv.url("/two"))
    assert r.rc == 0, r
    assert srv.requests[1].header("Cookie") == "a=b\tc\td"
