"""FTP retrieval from real servers (pyftpdlib and vsftpd): files
byte-identical in passive and active mode, resumption, the listing file
and the index page, time-stamping."""

import os
import re

import pytest


@pytest.fixture
def tree(tmp_path):
    """A small served tree: pub/hello.txt, pub/blob.bin (100000 bytes),
    pub/sub/deep.txt."""
    root = tmp_path / "root"
    (root / "pub" / "sub").mkdir(parents=True)
    (root / "pub" / "hello.txt").write_bytes(b"anon file\n")
    (root / "pub" / "blob.bin").write_bytes(os.urandom(100000))
    (root / "pub" / "sub" / "deep.txt").write_bytes(b"deep\n")
    os.chmod(root, 0o555)
    for d, _, files in os.walk(root):
        os.chmod(d, 0o755 if d != str(root) else 0o555)
        for f in files:
            os.chmod(os.path.join(d, f), 0o644)
    return root


@pytest.fixture(params=["pyftpdlib", "vsftpd"])
def server(request, tree, pyftpd_server, vsftpd_server):
    if request.param == "pyftpdlib":
        return pyftpd_server(tree)
    if os.geteuid() != 0:
        pytest.skip("vsftpd needs root here")
    return vsftpd_server(tree)


@pytest.mark.parametrize("mode", ["--passive-ftp", "--no-passive-ftp"])
def test_file_is_byte_identical(run_quon, server, tree, mode):
    r = run_quon(mode, server.url("/pub/blob.bin"))
    assert r.rc == 0, r
    assert r.file("blob.bin") == (tree / "pub" / "blob.bin").read_bytes()
    assert "'blob.bin' saved [100000]\n" in r.err
    assert ("==> PASV" in r.err) == (mode == "--passive-ftp")


def test_resume(run_quon, server, tree, workdir):
    body = (tree / "pub" / "blob.bin").read_bytes()
    (workdir / "blob.bin").write_bytes(body[:99990])
    r = run_quon("-c", server.url("/pub/blob.bin"))
    assert r.rc == 0, r
    assert "==> REST 99990 ... done." in r.err
    assert "Length: 100000 (98K), 10 remaining (unauthoritative)\n" in r.err
    assert r.file("blob.bin") == body


def test_missing_file_and_directory(run_quon, server):
    r = run_quon(server.url("/pub/none.txt"))
    assert r.rc == 8, r
    assert "No such file 'none.txt'.\n" in r.err
    assert not r.exists("none.txt")
    r = run_quon(server.url("/nodir/x.txt"))
    assert r.rc == 8, r
    assert "No such directory 'nodir'.\n" in r.err


def test_index_page_and_listing_file(run_quon, server):
    r = run_quon("--no-remove-listing", server.url("/pub/"))
    assert r.rc == 0, r
    page = r.file("index.html").decode()
    for name, kind in (("hello.txt", "File"), ("blob.bin", "File"),
                       ("sub/", "Directory")):
        href = 'href="ftp://127.0.0.1:%d/pub/%s">%s</a>' % (server.port, name,
                                                             name)
        assert href in page
        assert re.search(kind + r" +<a " + re.escape(href), page), page
    assert "(100000 bytes)" in page
    assert b"hello.txt" in r.file(".listing")


def test_timestamping_skips_an_unchanged_file(run_quon, server, workdir):
    r = run_quon("-N", server.url("/pub/hello.txt"))
    assert r.rc == 0, r
    assert r.file("hello.txt") == b"anon file\n"
    r = run_quon("-N", server.url("/pub/hello.txt"))
    assert r.rc == 0, r
    assert ("Remote file no newer than local file 'hello.txt' -- not "
            "retrieving.\n") in r.err
    assert "saved [" not in r.err.split(".listing")[-1]
    os.utime(workdir / "hello.txt", (0, 0))
    r = run_quon("-N", server.url("/pub/hello.txt"))
    assert r.rc == 0, r
    assert "Remote file is newer than local file 'hello.txt' -- retrieving." in r.err
