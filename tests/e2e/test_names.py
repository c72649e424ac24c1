"""Local file names of downloads, end to end: host, port and protocol
directories, --cut-dirs, -P, every --restrict-file-names mode, long names,
unique names and -nc, and the rule that no name taken from a URL or from the
server leaves the download directory."""

import os

import pytest

from harness.scripted import response


def tree(root):
    """Every file and directory below `root`, as relative byte paths."""
    root = os.fsencode(str(root))
    found = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            found.add(os.path.relpath(os.path.join(dirpath, n), root))
    return found


def files(root):
    root = os.fsencode(str(root))
    found = set()
    for dirpath, _, filenames in os.walk(root):
        for n in filenames:
            found.add(os.path.relpath(os.path.join(dirpath, n), root))
    return found


def b(s):
    return s if isinstance(s, bytes) else os.fsencode(s)


def echo(headers=(), ctype="text/plain"):
    """A reply that sends back the request target as the body."""
    def reply(req):
        hs = ["Content-Type: " + ctype] if ctype else []
        return response(200, headers=hs + list(headers),
                        body=req.target.encode("latin-1"))
    return reply


def counting(headers=(), ctype="text/plain"):
    """A reply whose body counts the GET requests: v1, v2, ..."""
    n = [0]

    def reply(req):
        hs = ["Content-Type: " + ctype] + list(headers)
        if req.method == "HEAD":
            return response(200, headers=hs + ["Content-Length: 2"],
                            length=False)
        n[0] += 1
        return response(200, headers=hs, body=b"v%d" % n[0])
    return reply


def via(proxy):
    return ("-e", "use_proxy=on", "-e", "http_proxy=" + proxy.base + "/",
            "-e", "ftp_proxy=" + proxy.base + "/")


@pytest.fixture
def echo_server(scripted_server):
    def make(count=8, **kw):
        return scripted_server([echo(**kw) for _ in range(count)])
    return make


@pytest.fixture
def dl(workdir):
    """The download directory, one level below the test's own directory, so
    that a name climbing out of it would still land where the test sees it."""
    d = workdir / "dl"
    d.mkdir()
    return d


def fetch(run_quon, dl, *args):
    r = run_quon(*args, cwd=dl)
    assert r.rc == 0, r
    return r


# --- directories of the URL --------------------------------------------------

LAYOUT = [
    # options, URL path, local name ({h} is 127.0.0.1:port)
    ((), "/a/b/c.txt", "c.txt"),
    (("-x",), "/a/b/c.txt", "{h}/a/b/c.txt"),
    (("-x", "-nH"), "/a/b/c.txt", "a/b/c.txt"),
    (("-x", "--cut-dirs=1"), "/a/b/c.txt", "{h}/b/c.txt"),
    (("-x", "-nH", "--cut-dirs=2"), "/a/b/c.txt", "c.txt"),
    (("-x", "--cut-dirs=7"), "/a/b/c.txt", "{h}/c.txt"),
    (("-x", "--protocol-directories"), "/a/b/c.txt", "http/{h}/a/b/c.txt"),
    (("-x", "-nH", "--protocol-directories"), "/a/c.txt", "http/a/c.txt"),
    (("-P", "out"), "/a/b/c.txt", "out/c.txt"),
    (("-P", "out/deep/er"), "/c.txt", "out/deep/er/c.txt"),
    (("-P", "out", "-x", "-nH", "--cut-dirs=1"), "/a/b/c.txt", "out/b/c.txt"),
    (("-P", "out", "-x", "--protocol-directories"), "/c.txt",
     "out/http/{h}/c.txt"),
    (("-x",), "/a/", "{h}/a/index.html"),
    (("-x", "--default-page=home.htm"), "/a/", "{h}/a/home.htm"),
    (("--default-page=home.htm",), "/", "home.htm"),
    (("-x",), "/a/?x=1", "{h}/a/index.html?x=1"),
    (("-x", "--restrict-file-names=windows"), "/a/?x=1",
     "127.0.0.1+{port}/a/index.html@x=1"),
    # Empty elements make no directories but count toward --cut-dirs.
    (("-x",), "//a//b/c.txt", "{h}/a/b/c.txt"),
    (("-x", "--cut-dirs=2"), "//a//b/c.txt", "{h}/b/c.txt"),
    # An escaped slash stays inside its element.
    (("-x",), "/a%2Fb/c", "{h}/a%2Fb/c"),
    # Directory elements are decoded and pass the same restrictions.
    (("-x", "-nH"), "/d%20e/f%01g/x", "d e/f%01g/x"),
    (("-x", "-nH", "--restrict-file-names=uppercase"), "/dir/x.txt",
     "DIR/X.TXT"),
    (("-x", "-nH", "--restrict-file-names=windows"), "/a:b/c", "a%3Ab/c"),
    # A directory element that decodes to ".." stays a plain name.
    (("-x", "-nH"), "/%2E%2E/%2e%2e/f", "%2E%2E/%2E%2E/f"),
    (("-x", "-nH"), "/.%2E/f", "%2E%2E/f"),
    (("-x", "-nH", "--cut-dirs=1"), "/%2E%2E/%2E%2E/f", "%2E%2E/f"),
    (("-x", "-nH", "--restrict-file-names=lowercase"), "/%2E%2E/F",
     "%2e%2e/f"),
    (("-x", "-nH"), "/%2E%2E%2F%2E%2E%2Fd/f", "..%2F..%2Fd/f"),
    (("-x", "-P", "out"), "/../../f", "out/{h}/f"),
    (("--default-page=../x",), "/", "..%2Fx"),
    (("-x", "-nd"), "/a/b/c.txt", "c.txt"),
]


@pytest.mark.parametrize("opts,path,name", LAYOUT,
                         ids=[" ".join(o) + " " + p for o, p, _ in LAYOUT])
def test_directory_layout(run_quon, echo_server, dl, opts, path, name):
    s = echo_server()
    name = name.format(h="127.0.0.1:%d" % s.port, port=s.port)
    fetch(run_quon, dl, *opts, s.url(path))
    assert files(dl) == {b(name)}
    assert (dl / name).read_bytes() == s.requests[0].target.encode()


def test_credentials_never_reach_the_name(run_quon, echo_server, dl):
    s = echo_server()
    url = "http://user:secret@127.0.0.1:%d/a/f" % s.port
    fetch(run_quon, dl, "-x", "--protocol-directories", url)
    assert files(dl) == {b("http/127.0.0.1:%d/a/f" % s.port)}


def test_host_directories_of_a_real_server(run_quon, nginx_server, tmp_path, dl):
    root = tmp_path / "root"
    (root / "pub" / "sub").mkdir(parents=True)
    (root / "pub" / "sub" / "f.bin").write_bytes(b"\x00\x01real")
    ng = nginx_server(root)
    url = "http://127.0.0.1:%d/pub/sub/f.bin" % ng.port
    fetch(run_quon, dl, "-x", url)
    fetch(run_quon, dl, "-x", "--restrict-file-names=windows", url)
    fetch(run_quon, dl, "-x", "-nH", "--cut-dirs=1", "-P", "p", url)
    assert files(dl) == {
        b("127.0.0.1:%d/pub/sub/f.bin" % ng.port),
        b("127.0.0.1+%d/pub/sub/f.bin" % ng.port),
        b"p/sub/f.bin",
    }
    for f in files(dl):
        assert (dl / os.fsdecode(f)).read_bytes() == b"\x00\x01real"


def test_protocol_directory_of_https(run_quon, nginx_server, tmp_path, dl, pki):
    root = tmp_path / "root"
    (root / "a").mkdir(parents=True)
    (root / "a" / "c.txt").write_bytes(b"secure")
    ng = nginx_server(root, https=(os.path.join(pki, "server.crt"),
                                   os.path.join(pki, "server.key")))
    url = "https://127.0.0.1:%d/a/c.txt" % ng.tls_port
    ca = "--ca-certificate=" + os.path.join(pki, "ca.crt")
    fetch(run_quon, dl, ca, "-x", "--protocol-directories", url)
    fetch(run_quon, dl, ca, "-x", "-nH", "--protocol-directories",
          "--cut-dirs=1", url)
    assert files(dl) == {b("https/127.0.0.1:%d/a/c.txt" % ng.tls_port),
                         b"https/c.txt"}


def test_directory_names_of_a_real_server(run_quon, nginx_server, tmp_path, dl):
    # Names with blanks, non-ASCII bytes and a query, as a user's server
    # would serve them; the request escapes them, the local name does not.
    root = tmp_path / "root"
    (root / "my dir").mkdir(parents=True)
    (root / "my dir" / "caf\u00e9.txt").write_bytes(b"accent")
    (root / "my dir" / "q.txt").write_bytes(b"query")
    ng = nginx_server(root)
    base = "http://127.0.0.1:%d/my%%20dir/" % ng.port
    fetch(run_quon, dl, "-x", "-nH", base + "caf%C3%A9.txt")
    fetch(run_quon, dl, "-x", "-nH", base + "q.txt?a=1&b=c/d")
    fetch(run_quon, dl, "-x", "-nH", "--restrict-file-names=ascii",
          "-P", "asc", base + "caf%C3%A9.txt")
    assert files(dl) == {
        "my dir/caf\u00e9.txt".encode(),
        b"my dir/q.txt?a=1&b=c%2Fd",
        b"asc/my dir/caf%C3%A9.txt",
    }
    assert (dl / "my dir" / "caf\u00e9.txt").read_bytes() == b"accent"
    assert (dl / "my dir" / "q.txt?a=1&b=c%2Fd").read_bytes() == b"query"


# --- --restrict-file-names ---------------------------------------------------

RESTRICT = [
    # mode (None: default), URL path, local file name
    (None, "/q?a=1/2&b=?", b"q?a=1%2F2&b=?"),
    ("unix", "/q?a=1/2&b=?", b"q?a=1%2F2&b=?"),
    ("windows", "/q?a=1/2&b=?", b"q@a=1%2F2&b=%3F"),
    ("windows", "/a:b*c%7Cd%3Ce%3Ef%22g%5Ch", b"a%3Ab%2Ac%7Cd%3Ce%3Ef%22g%5Ch"),
    ("unix", "/a:b*c%7Cd%3Ce%3Ef%22g%5Ch", b'a:b*c|d<e>f"g\\h'),
    (None, "/a%3Fb", b"a?b"),
    ("windows", "/a%3Fb", b"a%3Fb"),
    (None, "/a%01b%0Ac%7Fd", b"a%01b%0Ac%7Fd"),
    ("nocontrol", "/a%01b%0Ac%7Fd", b"a\x01b\nc\x7fd"),
    (None, "/x%85y%9F", b"x%85y%9F"),
    ("nocontrol", "/x%85y", b"x\x85y"),
    (None, "/caf%C3%A9", b"caf\xc3\xa9"),
    ("ascii", "/caf%C3%A9", b"caf%C3%A9"),
    ("ascii", "/a%01%C3%A9?k=%C3%A9", b"a%01%C3%A9?k=%C3%A9"),
    ("nocontrol,ascii", "/a%01%C3%A9", b"a\x01%C3%A9"),
    ("lowercase", "/A.TXT", b"a.txt"),
    ("lowercase", "/Q?X=Y", b"q?x=y"),
    ("uppercase", "/a.txt?q=v", b"A.TXT?Q=V"),
    # Case applies to the escapes too.
    ("lowercase", "/A%01B", b"a%01b"),
    ("ascii,lowercase", "/caf%C3%A9", b"caf%c3%a9"),
    ("ascii,uppercase", "/caf%c3%a9", b"CAF%C3%A9"),
    ("windows,lowercase", "/Q?X=1/2", b"q@x=1%2f2"),
    ("windows,uppercase", "/q:r", b"Q%3AR"),
    ("unix,nocontrol", "/a%02b", b"a\x02b"),
    ("windows,nocontrol", "/a%02b:c", b"a\x02b%3Ac"),
    # A later mode of the same kind wins.
    ("windows,unix", "/a:b?c", b"a:b?c"),
    ("lowercase,uppercase", "/aB", b"AB"),
    # The default page takes the query and the restrictions too.
    (None, "/?x=1", b"index.html?x=1"),
    # Nothing in the file part climbs out of the directory or ends it.
    (None, "/%2E%2E", b"%2E%2E"),
    (None, "/.%2e", b"%2E%2E"),
    (None, "/%2e%2e?x", b"..?x"),
    (None, "/a%2F..%2F..%2Fb", b"a%2F..%2F..%2Fb"),
    ("nocontrol", "/a%2F..%2Fb", b"a%2F..%2Fb"),
    ("windows", "/a%5C..%5Cb", b"a%5C..%5Cb"),
    (None, "/?/../../x", b"index.html?%2F..%2F..%2Fx"),
    (None, "/a%00b", b"a%00b"),
    (None, "/100%25", b"100%"),
    (None, "/f.txt#../../x", b"f.txt"),
    ("windows,uppercase", "/?x=1", b"INDEX.HTML@X=1"),
]


@pytest.mark.parametrize("mode,path,name", RESTRICT,
                         ids=["%s %s" % (m, p) for m, p, _ in RESTRICT])
def test_restrict_file_names(run_quon, echo_server, dl, mode, path, name):
    s = echo_server()
    opts = ["--restrict-file-names=" + mode] if mode else []
    fetch(run_quon, dl, *opts, s.url(path))
    assert files(dl) == {name}
    assert (dl / os.fsdecode(name)).read_bytes() == s.requests[0].target.encode()


def test_restrict_file_names_from_a_startup_file(run_quon, echo_server, dl,
                                                 workdir):
    s = echo_server()
    rc = workdir / "rc"
    rc.write_text("restrict_file_names = windows,lowercase\n")
    r = run_quon(s.url("/A:B?Q"), cwd=dl, env={"QUONRC": str(rc)})
    assert r.rc == 0, r
    assert files(dl) == {b"a%3ab@q"}


def test_unknown_restriction_is_refused(run_quon, echo_server, dl):
    s = echo_server()
    r = run_quon("--restrict-file-names=vms", s.url("/x"), cwd=dl)
    assert r.rc != 0
    assert "Invalid restriction" in r.err
    assert s.requests == []
    assert tree(dl) == set()


# --- long names --------------------------------------------------------------

def name_max(d):
    return os.pathconf(str(d), "PC_NAME_MAX")


@pytest.mark.parametrize("opts,dirs", [((), ""), (("-x", "-nH"), "d/e/"),
                                       (("-P", "new/dir"), "new/dir/")])
def test_long_file_part_is_shortened(run_quon, echo_server, dl, opts, dirs):
    # Also where the directories do not exist yet.
    s = echo_server()
    limit = name_max(dl)
    long_name = "n" * 300
    r = fetch(run_quon, dl, *opts, s.url("/d/e/" + long_name))
    short = long_name[:limit - 19]
    assert files(dl) == {b(dirs + short)}
    assert ("The name is too long, 300 chars total.\nTrying to shorten...\n"
            "New name is %s.\n" % short) in r.err


def test_shortening_counts_the_escaped_name(run_quon, echo_server, dl):
    # 100 control bytes grow to 300 bytes once escaped; the cut is made on
    # the escaped name and the query is cut with it.
    s = echo_server()
    limit = name_max(dl)
    r = fetch(run_quon, dl, s.url("/" + "%01" * 100 + "?q=1"))
    full = "%01" * 100 + "?q=1"
    assert "The name is too long, %d chars total." % len(full) in r.err
    assert files(dl) == {b(full[:limit - 19])}


def test_name_just_within_the_limit_is_kept(run_quon, echo_server, dl):
    s = echo_server()
    name = "k" * (name_max(dl) - 19)
    r = fetch(run_quon, dl, "-x", "-nH", s.url("/sub/" + name))
    assert files(dl) == {b("sub/" + name)}
    assert "too long" not in r.err


def test_too_long_directory_is_an_error_not_a_saved_file(run_quon, echo_server,
                                                        dl):
    # Only the file part is ever shortened; a directory element past the
    # system's limit cannot be made, and the download fails cleanly.
    s = echo_server()
    r = run_quon("-x", "-nH", s.url("/" + "d" * 300 + "/f"), cwd=dl)
    assert r.rc != 0, r
    assert "File name too long" in r.err
    assert "saved" not in r.err
    assert tree(dl) == set()


# --- directories that cannot be made ----------------------------------------

@pytest.mark.parametrize("opts,on_stderr", [
    ((), True),
    (("-q",), False),
    (("-o", "LOG"), False),
])
def test_directory_that_cannot_be_made(run_quon, echo_server, dl, opts,
                                       on_stderr):
    # A plain file where the prefix needs a directory: one line naming the
    # directory, then the file's own failure, each on its own line and all
    # through the log (nothing on standard error with -q or -o).
    s = echo_server()
    (dl / "afile").write_bytes(b"x")
    r = run_quon(*opts, "-P", "afile/sub", s.url("/a"), cwd=dl)
    assert r.rc == 3, r
    log = r.err if on_stderr else ""
    assert r.err == log, r
    if "-o" in opts:
        log = (dl / "LOG").read_text()
    if log:
        lines = log.splitlines()
        assert lines.count("afile/sub: Not a directory") == 1, log
        assert "Cannot write to 'afile/sub/a' (Not a directory)." in lines, log
    assert "pathconf" not in log
    assert (dl / "afile").read_bytes() == b"x"


def test_first_failing_directory_step_is_reported(run_quon, echo_server, dl):
    # The prefix is a dangling link, which mkdir refuses; the directories
    # below it then fail only for want of it.  The cause is what is shown.
    s = echo_server()
    os.symlink("gone", str(dl / "sub"))
    h = "127.0.0.1:%d" % s.port
    r = run_quon("-x", "-P", "sub", s.url("/a/f"), cwd=dl)
    assert r.rc == 3, r
    assert "sub/%s/a: File exists" % h in r.err.splitlines(), r
    assert "sub/%s/a: No such file or directory" % h not in r.err, r
    assert not os.path.lexists(str(dl / "gone"))


# --- unique names, -nc, -O, -E -----------------------------------------------

def test_repeated_downloads_get_numbered_names(run_quon, echo_server, dl):
    s = echo_server()
    for q in ("/f.txt", "/f.txt", "/f.txt"):
        r = fetch(run_quon, dl, s.url(q))
    assert files(dl) == {b"f.txt", b"f.txt.1", b"f.txt.2"}
    assert "Saving to: 'f.txt.2'" in r.err


def test_no_clobber_keeps_the_existing_file(run_quon, echo_server, dl):
    s = echo_server()
    (dl / "f.txt").write_bytes(b"mine")
    r = fetch(run_quon, dl, "-nc", s.url("/f.txt"))
    assert "already there; not retrieving." in r.err
    assert files(dl) == {b"f.txt"}
    assert (dl / "f.txt").read_bytes() == b"mine"
    assert s.requests == []


def test_no_clobber_with_host_directories(run_quon, echo_server, dl):
    s = echo_server()
    h = "127.0.0.1:%d" % s.port
    fetch(run_quon, dl, "-x", s.url("/a/f.txt"))
    (dl / h / "a" / "f.txt").write_bytes(b"edited")
    fetch(run_quon, dl, "-x", "-nc", s.url("/a/f.txt"))
    assert (dl / h / "a" / "f.txt").read_bytes() == b"edited"
    assert len(s.requests) == 1


@pytest.mark.parametrize("opts", [("-x",), ("-x", "-nH"), ("-O", "out.txt")])
def test_settings_that_overwrite_instead_of_numbering(run_quon, echo_server, dl,
                                                      opts):
    s = echo_server()
    fetch(run_quon, dl, *opts, s.url("/f.txt?1"))
    fetch(run_quon, dl, *opts, s.url("/f.txt?1"))
    names = files(dl)
    assert len(names) == 1, names
    (only,) = names
    assert not only.endswith(b".1")


def test_directory_in_the_way_makes_the_name_unique(run_quon, echo_server, dl):
    # Overwriting is allowed with -x, but a directory of the same name is
    # never taken for the file.
    s = echo_server()
    h = "127.0.0.1:%d" % s.port
    (dl / h / "x").mkdir(parents=True)
    fetch(run_quon, dl, "-x", s.url("/x"))
    assert files(dl) == {b(h + "/x.1")}


def test_plain_file_in_the_way_of_a_directory_is_replaced(run_quon, echo_server,
                                                         dl):
    s = echo_server()
    h = "127.0.0.1:%d" % s.port
    fetch(run_quon, dl, "-x", s.url("/a"))
    fetch(run_quon, dl, "-x", s.url("/a/b"))
    assert files(dl) == {b(h + "/a/b")}
    assert (dl / h / "a" / "b").read_bytes() == b"/a/b"


def test_adjust_extension_and_unique_names(run_quon, echo_server, dl):
    s = echo_server(ctype="text/html")
    for _ in range(3):
        fetch(run_quon, dl, "-E", s.url("/page"))
    fetch(run_quon, dl, "-E", s.url("/doc.HTM"))
    assert files(dl) == {b"page.html", b"page.1.html", b"page.2.html",
                         b"doc.HTM"}


def test_adjust_extension_with_css_and_host_directories(run_quon, echo_server,
                                                        dl):
    s = echo_server(ctype="text/css")
    fetch(run_quon, dl, "-E", "-x", "-nH", s.url("/s/style?v=2"))
    fetch(run_quon, dl, "-E", "-x", "-nH", s.url("/s/style?v=2"))
    assert files(dl) == {b"s/style?v=2.css"}


def test_backups_rotate_instead_of_numbering(run_quon, scripted_server, dl):
    f = counting()
    s = scripted_server([f] * 4)
    for _ in range(3):
        fetch(run_quon, dl, "--backups=2", s.url("/f.txt"))
    assert files(dl) == {b"f.txt", b"f.txt.1", b"f.txt.2"}
    assert [(dl / n).read_bytes() for n in ("f.txt", "f.txt.1", "f.txt.2")] == \
        [b"v3", b"v2", b"v1"]


def test_timestamping_overwrites_instead_of_numbering(run_quon, scripted_server, dl):
    f = counting()
    s = scripted_server([f] * 6)
    fetch(run_quon, dl, "-N", s.url("/f.txt"))
    r = fetch(run_quon, dl, "-N", s.url("/f.txt"))
    assert files(dl) == {b"f.txt"}
    assert (dl / "f.txt").read_bytes() == b"v2", r


def test_output_document_makes_no_directories(run_quon, scripted_server, dl):
    s = scripted_server([counting()] * 2)
    fetch(run_quon, dl, "-x", "-P", "pre", "-O", "out.txt", s.url("/a/b/f.txt"))
    assert tree(dl) == {b"out.txt"}


def test_prefix_with_trailing_slashes(run_quon, scripted_server, dl):
    s = scripted_server([counting()] * 2)
    r = fetch(run_quon, dl, "-P", "out///", s.url("/a/f.txt"))
    assert files(dl) == {b"out/f.txt"}
    assert "Saving to: 'out/f.txt'" in r.err


def test_directory_in_the_way_of_a_single_download(run_quon, scripted_server, dl):
    s = scripted_server([counting()] * 2)
    (dl / "f").mkdir()
    fetch(run_quon, dl, s.url("/f"))
    assert files(dl) == {b"f.1"}


def test_content_disposition_with_timestamping(run_quon, scripted_server, dl):
    f = counting(headers=['Content-Disposition: attachment; filename="../cd.txt"'])
    s = scripted_server([f] * 4)
    fetch(run_quon, dl, "-N", "--content-disposition", s.url("/u.bin"))
    assert files(dl) == {b"cd.txt"}
    assert (dl / "cd.txt").read_bytes() == b"v1"


# --- names from the server ---------------------------------------------------

DISPOSITION = [
    # Content-Disposition value, options, local name ({h}: host directory)
    ('attachment; filename="report.pdf"', (), "report.pdf"),
    ('attachment; filename="../../etc/passwd"', (), "passwd"),
    ('attachment; filename="/tmp/abs.txt"', (), "abs.txt"),
    ('attachment; filename="C:\\dir\\a.txt"', (), "a.txt"),
    ('attachment; filename="..\\..\\w.txt"', (), "w.txt"),
    # A name that would be hidden, or the parent directory, is not taken.
    ('attachment; filename=".."', (), "u.bin"),
    ('attachment; filename="x/.."', (), "u.bin"),
    ('attachment; filename="."', (), "u.bin"),
    ('attachment; filename="..."', (), "u.bin"),
    ('attachment; filename=".quonrc"', (), "u.bin"),
    ("attachment; filename*=UTF-8''.%2E%2Fx", (), "x"),
    ("attachment; filename*=UTF-8''%2E%2E%2F.x", (), "u.bin"),
    ('attachment; filename*0="."; filename*1=".x"', (), "u.bin"),
    ("attachment; filename*=UTF-8''%2E%2E", (), "u.bin"),
    ('attachment; filename*0="../"; filename*1="../y"', (), "y"),
    ('attachment; filename="a\x01b?c"', (), "a%01b?c"),
    ('attachment; filename="caf\u00c3\u00a9"', (), "caf\u00e9"),
    ('attachment; filename="caf\u00c3\u00a9"',
     ("--restrict-file-names=ascii",), "caf%C3%A9"),
    ('attachment; filename="a:b"', ("--restrict-file-names=windows",),
     "a%3Ab"),
    ('attachment; filename="UP.TXT"', ("--restrict-file-names=lowercase",),
     "up.txt"),
    # Extended names are decoded, then pass the same rules as any other.
    ("attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.txt", (),
     "r\u00e9sum\u00e9.txt"),
    ("attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.txt",
     ("--restrict-file-names=ascii",), "r%C3%A9sum%C3%A9.txt"),
    ("attachment; filename*=ISO-8859-1''caf%E9", (), "caf\u00e9"),
    ("attachment; filename*=UTF-8''..%2F..%2Fetc%2Fx", (), "x"),
    ("attachment; filename*=UTF-8''..%5C..%5Cw.txt", (), "w.txt"),
    ("attachment; filename*=UTF-8''a%01b%20c", (), "a%01b c"),
    ("attachment; filename*=UTF-8''a%3Ab%20c", ("--restrict-file-names=windows",),
     "a%3Ab c"),
    ("attachment; filename*=UTF-8''A%42.TXT", ("--restrict-file-names=lowercase",),
     "ab.txt"),
    # What does not decode is taken as written, still inside.
    ("attachment; filename*=UTF-8''a%00%2Fb", (), "a%00%2Fb"),
    ("attachment; filename*=UTF-8''caf%E9", (), "caf%E9"),
    # No usable name: the URL's own.
    ('attachment; filename="dir/"', (), "u.bin"),
    ("attachment", (), "u.bin"),
    # The directories still come from the URL.
    ('attachment; filename="../../../x.txt"', ("-x",), "{h}/d/x.txt"),
    ('attachment; filename="..\\a..b"', ("-x", "-nH"), "d/a..b"),
    ('attachment; filename="/etc/passwd"', ("-P", "out"), "out/passwd"),
]


@pytest.mark.parametrize("value,opts,name", DISPOSITION,
                         ids=["%s %s" % (v, " ".join(o)) for v, o, _ in DISPOSITION])
def test_content_disposition_names_stay_inside(run_quon, echo_server, dl,
                                               workdir, value, opts, name):
    s = echo_server(headers=["Content-Disposition: " + value])
    name = name.format(h="127.0.0.1:%d" % s.port)
    fetch(run_quon, dl, "--content-disposition", *opts, s.url("/d/u.bin"))
    assert files(dl) == {b(name)}
    # Nothing was written outside the download directory.
    assert tree(workdir) - {b"dl"} == {b"dl/" + p for p in tree(dl)}
    assert (dl / name).read_bytes() == b"/d/u.bin"


@pytest.mark.parametrize("quoted", [False, True])
def test_long_content_disposition_name(run_quon, echo_server, dl, quoted):
    # The header value is cut at 511 bytes before parsing: an unquoted name
    # survives the cut and is then shortened to the system's limit; a quoted
    # one loses its closing quote and the URL's name is used.
    q = '"' if quoted else ""
    s = echo_server(headers=["Content-Disposition: attachment; filename=%s%s%s"
                             % (q, "L" * 700, q)])
    r = fetch(run_quon, dl, "--content-disposition", s.url("/u.bin"))
    if quoted:
        assert files(dl) == {b"u.bin"}
    else:
        assert files(dl) == {b("L" * (name_max(dl) - 19))}
        assert "The name is too long, %d chars total." % (511 - 21) in r.err


@pytest.mark.parametrize("opts,name", [
    (("-nc",), b"cd.txt"),
    (("-O", "given.txt"), b"given.txt"),
])
def test_content_disposition_with_no_clobber_and_output_document(
        run_quon, echo_server, dl, opts, name):
    s = echo_server(headers=['Content-Disposition: attachment; filename="cd.txt"'])
    (dl / "cd.txt").write_bytes(b"mine")
    fetch(run_quon, dl, "--content-disposition", *opts, s.url("/u.bin"))
    assert files(dl) == {b"cd.txt", name}
    assert (dl / "cd.txt").read_bytes() == b"mine"
    if name != b"cd.txt":
        assert (dl / os.fsdecode(name)).read_bytes() == b"/u.bin"


def test_content_disposition_is_ignored_unless_asked_for(run_quon, echo_server,
                                                         dl):
    s = echo_server(headers=['Content-Disposition: attachment; filename="cd.txt"'])
    fetch(run_quon, dl, s.url("/u.bin"))
    assert files(dl) == {b"u.bin"}


def test_content_disposition_name_is_made_unique(run_quon, echo_server, dl):
    s = echo_server(headers=['Content-Disposition: attachment; filename="cd.txt"'])
    (dl / "cd.txt").write_bytes(b"mine")
    fetch(run_quon, dl, "--content-disposition", s.url("/u.bin"))
    assert files(dl) == {b"cd.txt", b"cd.txt.1"}
    assert (dl / "cd.txt").read_bytes() == b"mine"


def redirect_then_echo(scripted_server, location):
    return scripted_server([
        response(302, "Found", headers=["Location: " + location]),
        echo(), echo(),
    ])


REDIRECTS = [
    # Location, options, local name ({h}: host directory)
    ("/%2E%2E/%2E%2E/evil", ("-x", "--trust-server-names"),
     "{h}/%2E%2E/%2E%2E/evil"),
    ("/%2e%2E/evil", ("-x", "-nH", "--trust-server-names"), "%2E%2E/evil"),
    ("/../../evil", ("-x", "--trust-server-names"), "{h}/evil"),
    ("../../../evil", ("-x", "-nH", "--trust-server-names"), "evil"),
    ("/a/%2E%2E%2F%2E%2E%2Fevil", ("--trust-server-names",),
     "..%2F..%2Fevil"),
    ("/sub/.%2E/x", ("-x", "-nH", "--trust-server-names"), "sub/%2E%2E/x"),
    # By default the name is that of the URL asked for.
    ("/%2E%2E/%2E%2E/evil", ("-x", "-nH"), "r/start"),
    ("/elsewhere/other", (), "start"),
]


@pytest.mark.parametrize("location,opts,name", REDIRECTS,
                         ids=["%s %s" % (l, " ".join(o)) for l, o, _ in REDIRECTS])
def test_redirect_targets_stay_inside(run_quon, scripted_server, dl, workdir,
                                      location, opts, name):
    s = redirect_then_echo(scripted_server, location)
    name = name.format(h="127.0.0.1:%d" % s.port)
    fetch(run_quon, dl, *opts, s.url("/r/start"))
    assert files(dl) == {b(name)}
    assert tree(workdir) - {b"dl"} == {b"dl/" + p for p in tree(dl)}


@pytest.mark.parametrize("host", [
    "127.0.0.1%2F..%2F..",
    "..%2F..%2Ftmp",
    "a%5Cb",
    "h%0D%0AX",
])
def test_decoded_host_with_a_separator_is_refused(run_quon, dl, workdir, host):
    r = run_quon("-x", "http://%s/x" % host, cwd=dl)
    assert r.rc != 0, r
    assert "Invalid host name" in r.err
    assert tree(workdir) == {b"dl"}


def test_redirect_to_a_host_with_a_separator_is_refused(run_quon, scripted_server,
                                                        dl, workdir):
    s = redirect_then_echo(scripted_server, "http://..%2F..%2Fx/evil")
    r = run_quon("-x", "--trust-server-names", s.url("/start"), cwd=dl)
    assert r.rc != 0, r
    assert "Invalid host name" in r.err
    assert tree(workdir) == {b"dl"}
    assert len(s.requests) == 1


PROXIED = [
    ("http://%2E%2E/x", ("-x",), "%2E%2E/x"),
    ("http://%2e%2E:8080/y", ("-x",), "%2E%2E:8080/y"),
    ("http://%2E%2E:8080/y", ("-x", "--restrict-file-names=windows"),
     "%2E%2E+8080/y"),
    ("http://%2E%2E/x", (), "x"),
    ("http://./z", ("-x",), "z"),
    ("http://...:1/d", ("-x",), "...:1/d"),
    ("http://example.test:80/p", ("-x",), "example.test/p"),
    ("http://EXAMPLE.test:81/q", ("-x",), "example.test:81/q"),
    ("http://example.test/q", ("-x", "--restrict-file-names=uppercase"),
     "example.test/Q"),
    ("http://example.test:81/q", ("-x", "--protocol-directories"),
     "http/example.test:81/q"),
    ("http://example.test/%2E%2E/%2E%2E/e", ("-x", "-nH"), "%2E%2E/%2E%2E/e"),
    ("http://a%3Ab/c", ("-x",), "a:b/c"),
    ("http://b%C3%BCcher.test/i", ("-x", "--local-encoding=UTF-8"),
     "xn--bcher-kva.test/i"),
    # Without a way to encode it the host is kept as it is, whatever the
    # file-name restrictions (they apply to the URL's path only).
    ("http://b%C3%BCcher.test/i", ("-x", "--restrict-file-names=ascii"),
     b"b\xc3\xbccher.test/i"),
    # FTP keeps ".." in its paths; it still names no parent directory.
    ("ftp://example.test/../f", ("-x",), "example.test/%2E%2E/f"),
    ("ftp://example.test/a/../../g", ("-x", "-nH"), "%2E%2E/g"),
    ("ftp://example.test:2121/a/%2E%2E/g", ("-x",),
     "example.test:2121/a/%2E%2E/g"),
    ("ftp://example.test:21/f", ("-x", "--protocol-directories"),
     "ftp/example.test/f"),
]


@pytest.mark.parametrize("url,opts,name", PROXIED,
                         ids=["%s %s" % (u, " ".join(o)) for u, o, _ in PROXIED])
def test_names_of_hosts_reached_through_a_proxy(run_quon, scripted_server, dl,
                                                workdir, url, opts, name):
    # Through a proxy the host is never looked up here, so any host name the
    # URL syntax allows reaches the host directory.
    s = scripted_server([echo()])
    fetch(run_quon, dl, *via(s), *opts, url)
    assert files(dl) == {b(name)}
    assert tree(workdir) - {b"dl"} == {b"dl/" + p for p in tree(dl)}
    assert s.requests[0].target.startswith(url.split(":")[0] + "://")


@pytest.mark.parametrize("location,opts,name", [
    ("http://%2E%2E/evil", ("-x", "--trust-server-names"), "%2E%2E/evil"),
    ("http://%2E%2E/evil", ("-x",), "example.test/start"),
    ("http://..%2F../evil", ("-x", "--trust-server-names"), None),
])
def test_redirect_to_a_hostile_host_through_a_proxy(run_quon, scripted_server,
                                                    dl, workdir, location,
                                                    opts, name):
    s = scripted_server([response(302, "Found", headers=["Location: " + location]),
                         echo()])
    r = run_quon(*via(s), *opts, "http://example.test/start", cwd=dl)
    if name is None:
        assert r.rc != 0, r
        assert "Invalid host name" in r.err
        assert tree(dl) == set()
    else:
        assert r.rc == 0, r
        assert files(dl) == {b(name)}
    assert tree(workdir) - {b"dl"} == {b"dl/" + p for p in tree(dl)}
