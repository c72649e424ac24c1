"""HTTP downloads against nginx as a real peer: ranges, Last-Modified,
keep-alive, redirections, 304/404/416, HTTPS."""

import os

import pytest

BIG = os.urandom(300_000)


@pytest.fixture
def www(tmp_path):
    root = tmp_path / "www"
    root.mkdir()
    (root / "big.bin").write_bytes(BIG)
    (root / "a.txt").write_bytes(b"alpha\n")
    (root / "b.txt").write_bytes(b"bravo\n")
    (root / "page.html").write_bytes(b"<html><body>hi</body></html>\n")
    os.utime(root / "a.txt", (1_200_000_000, 1_200_000_000))
    return root


REDIRECTS = """
  location = /moved { return 301 /a.txt; }
  location = /found { return 302 /b.txt; }
  location = /loop { return 302 /loop; }
"""


def count_connections(srv):
    # One access-log line per request; nginx's $connection tells the
    # connection, but the default format has none, so use the request count
    # and the reuse message instead.
    with open(os.path.join(srv.dir, "access.log")) as f:
        return len(f.read().splitlines())


def test_plain_download_and_keep_alive(run_quon, nginx_server, www):
    srv = nginx_server(www)
    r = run_quon(srv.url("/big.bin"), srv.url("/a.txt"), srv.url("/b.txt"))
    assert r.rc == 0, r
    assert r.file("big.bin") == BIG
    assert r.file("a.txt") == b"alpha\n"
    assert r.err.count("Reusing existing connection to 127.0.0.1:%d." % srv.port) == 2
    assert count_connections(srv) == 3
    # The server's time is given to the file.
    assert int(os.stat(os.path.join(r.cwd, "a.txt")).st_mtime) == 1_200_000_000


def test_resume_against_nginx(run_quon, nginx_server, www, workdir):
    (workdir / "big.bin").write_bytes(BIG[:123_457])
    srv = nginx_server(www)
    r = run_quon("-c", srv.url("/big.bin"))
    assert r.rc == 0, r
    assert "206 Partial Content" in r.err
    assert r.file("big.bin") == BIG


def test_resume_complete_against_nginx(run_quon, nginx_server, www, workdir):
    (workdir / "a.txt").write_bytes(b"alpha\n")
    srv = nginx_server(www)
    r = run_quon("-c", srv.url("/a.txt"))
    assert r.rc == 0, r
    assert "already fully retrieved" in r.err
    assert r.file("a.txt") == b"alpha\n"


def test_timestamping_against_nginx(run_quon, nginx_server, www, workdir):
    srv = nginx_server(www)
    local = workdir / "a.txt"
    local.write_bytes(b"alpha\n")
    os.utime(local, (1_300_000_000, 1_300_000_000))
    r = run_quon("-N", srv.url("/a.txt"))
    assert r.rc == 0, r
    assert "Server file no newer than local file" in r.err

    os.utime(local, (1_100_000_000, 1_100_000_000))
    r = run_quon("-N", srv.url("/a.txt"))
    assert r.rc == 0, r
    assert "Remote file is newer, retrieving." in r.err
    assert int(os.stat(local).st_mtime) == 1_200_000_000


def test_redirects_against_nginx(run_quon, nginx_server, www):
    srv = nginx_server(www, extra=REDIRECTS)
    r = run_quon(srv.url("/moved"), srv.url("/found"))
    assert r.rc == 0, r
    assert r.file("moved") == b"alpha\n"
    assert r.file("found") == b"bravo\n"
    r = run_quon("-O", "x", srv.url("/loop"))
    assert r.rc == 8, r
    assert "20 redirections exceeded." in r.err


def test_not_found_against_nginx(run_quon, nginx_server, www):
    srv = nginx_server(www)
    r = run_quon(srv.url("/missing"), srv.url("/a.txt"))
    assert r.rc == 8, r
    assert "ERROR 404: Not Found." in r.err
    assert not r.exists("missing")
    assert r.file("a.txt") == b"alpha\n"
    assert "Reusing existing connection" in r.err


def test_https_against_nginx(run_quon, nginx_server, www, pki):
    srv = nginx_server(www, https=(pki + "/server.crt", pki + "/server.key"))
    r = run_quon("--ca-certificate=" + pki + "/ca.crt",
                 srv.tls_url("/big.bin", host="localhost"),
                 srv.tls_url("/a.txt", host="localhost"))
    assert r.rc == 0, r
    assert r.file("big.bin") == BIG
    assert r.file("a.txt") == b"alpha\n"
    assert "Reusing existing connection to localhost:%d." % srv.tls_port in r.err
