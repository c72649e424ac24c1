"""FTP wildcards, recursion and symbolic links: real trees from pyftpdlib
and vsftpd, hostile listings from the scripted server."""

import os
import stat

import pytest

from test_ftp_peers import server  # noqa: F401  (over this file's tree)


def served_tree(root):
    (root / "pub" / "sub" / "deeper").mkdir(parents=True)
    (root / "pub" / "hello.txt").write_bytes(b"anon file\n")
    (root / "pub" / "blob.bin").write_bytes(os.urandom(5000))
    (root / "pub" / "sub" / "deep.txt").write_bytes(b"deep\n")
    (root / "pub" / "sub" / "deeper" / "deepest.txt").write_bytes(b"deepest\n")
    os.symlink("hello.txt", root / "pub" / "link.txt")
    for d, dirs, files in os.walk(root):
        os.chmod(d, 0o755)
        for f in files:
            if not os.path.islink(os.path.join(d, f)):
                os.chmod(os.path.join(d, f), 0o644)
    os.chmod(root, 0o555)
    return root


@pytest.fixture
def tree(tmp_path):
    return served_tree(tmp_path / "root")




def local_files(top):
    out = {}
    for d, _, files in os.walk(top):
        for f in files:
            p = os.path.join(d, f)
            rel = os.path.relpath(p, top)
            out[rel] = ("link:" + os.readlink(p)) if os.path.islink(p) else \
                open(p, "rb").read()
    return out


def test_recursive_tree_is_mirrored(run_quon, server, tree, workdir):
    r = run_quon("-r", "-nH", server.url("/pub/"))
    assert r.rc == 0, r
    got = local_files(workdir)
    assert got["pub/hello.txt"] == b"anon file\n"
    assert got["pub/blob.bin"] == (tree / "pub" / "blob.bin").read_bytes()
    assert got["pub/sub/deep.txt"] == b"deep\n"
    assert got["pub/sub/deeper/deepest.txt"] == b"deepest\n"
    assert not any(name.endswith(".listing") for name in got)
    # vsftpd lists a symbolic link as such; the link is made locally.
    if os.path.islink(workdir / "pub" / "link.txt"):
        assert got["pub/link.txt"] == "link:hello.txt"
        assert "Creating symlink 'pub/link.txt' -> 'hello.txt'\n" in r.err


@pytest.mark.parametrize("args, present, absent, message", [
    (["-l", "1"], ["pub/hello.txt"], ["pub/sub/deep.txt"], None),
    (["-l", "2"], ["pub/sub/deep.txt"], ["pub/sub/deeper/deepest.txt"], None),
    (["-X", "/pub/sub"], ["pub/hello.txt"], ["pub/sub/deep.txt"],
     "Not descending to 'pub/sub' as it is excluded/not-included.\n"),
    (["-A", "*.txt"], ["pub/hello.txt", "pub/sub/deep.txt"], ["pub/blob.bin"],
     "Rejecting 'blob.bin'.\n"),
])
def test_depth_and_rules(run_quon, server, workdir, args, present, absent,
                         message):
    r = run_quon("-r", "-nH", *args, server.url("/pub/"))
    assert r.rc == 0, r
    for p in present:
        assert (workdir / p).exists(), (p, r)
    for p in absent:
        assert not (workdir / p).exists(), (p, r)
    if message:
        assert message in r.err


def test_wildcards(run_quon, server, workdir):
    r = run_quon(server.url("/pub/*.txt"))
    assert r.rc == 0, r
    assert (workdir / "hello.txt").exists()
    assert not (workdir / "blob.bin").exists()
    r = run_quon(server.url("/pub/*.zip"))
    assert r.rc == 0, r
    assert "No matches on pattern '*.zip'.\n" in r.err
    # Without globbing the pattern is a plain (missing) name.
    r = run_quon("--no-glob", server.url("/pub/*.bin"))
    assert r.rc == 8, r


def test_timestamping_a_tree_twice(run_quon, server, workdir):
    r = run_quon("-r", "-nH", "-N", server.url("/pub/"))
    assert r.rc == 0, r
    first = local_files(workdir)
    r = run_quon("-r", "-nH", "-N", server.url("/pub/"))
    assert r.rc == 0, r
    assert "Remote file no newer than local file 'pub/hello.txt' -- not retrieving.\n" in r.err
    assert "saved [" not in r.err.replace(".listing' saved [", "")
    assert local_files(workdir) == first


def test_symlinks_kept_and_retrieved(run_quon, pyftpd_server, tree, workdir):
    srv = pyftpd_server(tree)
    r = run_quon("-r", "-nH", "-l", "1", srv.url("/pub/"))
    assert r.rc == 0, r
    assert os.readlink(workdir / "pub" / "link.txt") == "hello.txt"
    r = run_quon("-r", "-nH", "-l", "1", srv.url("/pub/"))
    assert "Already have correct symlink 'pub/link.txt' -> 'hello.txt'\n" in r.err
    os.unlink(workdir / "pub" / "link.txt")
    r = run_quon("-r", "-nH", "-l", "1", "--retr-symlinks", srv.url("/pub/"))
    assert r.rc == 0, r
    assert not os.path.islink(workdir / "pub" / "link.txt")
    assert (workdir / "pub" / "link.txt").read_bytes() == b"anon file\n"


def unix(kind, name, size=5):
    return ("%s 1 u g %d Jan 05  2020 %s\r\n" % (kind, size, name)).encode()


def test_links_out_of_the_tree_are_not_made(run_quon, ftp_scripted_server,
                                            workdir, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    target = os.path.relpath(outside, workdir / "pub")
    listing = (unix("lrwxrwxrwx", "evil -> " + target) +
               unix("drwxr-xr-x", "evil") +
               unix("lrwxrwxrwx", "abs -> " + str(outside)) +
               unix("lrwxrwxrwx", "good -> sub/x.txt") +
               unix("lrwxrwxrwx", "up -> ../pub/x.txt") +
               unix("-rw-r--r--", "x.txt"))
    files = {"/pub/x.txt": b"12345", "/pub/evil/x.txt": b"ABCDE",
             "/pub/sub/x.txt": b"abcde"}
    srv = ftp_scripted_server(
        files=files, listings={"/pub": listing,
                               "/pub/evil": unix("-rw-r--r--", "x.txt")})
    r = run_quon("-r", "-nH", "-l", "2", srv.url("/pub/"))
    assert os.listdir(outside) == []
    assert not os.path.islink(workdir / "pub" / "evil")
    assert (workdir / "pub" / "evil" / "x.txt").read_bytes() == b"ABCDE"
    assert not os.path.lexists(workdir / "pub" / "abs")
    assert os.readlink(workdir / "pub" / "good") == "sub/x.txt"
    assert os.readlink(workdir / "pub" / "up") == "../pub/x.txt"
    assert ("Symlink 'pub/abs' -> '%s' points outside the download tree, "
            "skipping.\n" % outside) in r.err
    assert r.rc == 0, r


def test_link_already_standing_in_the_way_is_not_written_through(
        run_quon, ftp_scripted_server, workdir, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (workdir / "pub").mkdir()
    os.symlink(outside / "x.txt", workdir / "pub" / "x.txt")
    srv = ftp_scripted_server(files={"/pub/x.txt": b"12345"})
    r = run_quon("-r", "-nH", srv.url("/pub/"))
    assert r.rc == 0, r
    assert os.listdir(outside) == []
    assert (workdir / "pub" / "x.txt").read_bytes() == b"12345"
    assert not os.path.islink(workdir / "pub" / "x.txt")


@pytest.mark.parametrize("syst, listing", [
    (b"215 Windows_NT\r\n",
     b"01-05-20  10:30AM       <DIR>          ..\r\n"
     b"01-05-20  10:30AM                    5 ../escape.txt\r\n"
     b"01-05-20  10:30AM                    5 x.txt\r\n"),
    (b"215 VMS V5.5\r\n",
     b"Directory DISK:[PUB]\r\n\r\n"
     b"^2E^2E.DIR;1   1/4  5-JAN-2020 10:30:00  [U]  (RWED,RWED,RE,)\r\n"
     b"^2E^2E^2Fescape.txt;1  1/4  5-JAN-2020 10:30:00  [U]  (RWED,RWED,RE,)\r\n"
     b"x.txt;1  1/4  5-JAN-2020 10:30:00  [U]  (RWED,RWED,RE,)\r\n"),
])
def test_dot_dot_entries_of_other_servers(run_quon, ftp_scripted_server,
                                          workdir, syst, listing):
    srv = ftp_scripted_server(
        files={"/pub/x.txt": b"12345", "/escape.txt": b"EVIL!"},
        replies={"SYST": syst}, listings={"/pub": listing, "/pub/": listing})
    r = run_quon("-r", "-nH", "-l", "3", srv.url("/pub/"))
    assert r.rc == 0, r
    assert local_files(workdir) == {"pub/x.txt": b"12345"}
    assert not any(l.startswith("CWD /pub/..") or "escape" in l
                   for l in srv.lines())


def test_failure_inside_the_tree_sets_the_exit_status(run_quon,
                                                      ftp_scripted_server,
                                                      workdir):
    listing = unix("-rw-r--r--", "gone.txt") + unix("-rw-r--r--", "x.txt")
    srv = ftp_scripted_server(files={"/pub/x.txt": b"12345"},
                              listings={"/pub": listing})
    r = run_quon("-r", "-nH", srv.url("/pub/"))
    assert r.rc == 8, r
    assert "No such file 'gone.txt'.\n" in r.err
    assert (workdir / "pub" / "x.txt").read_bytes() == b"12345"


def test_listed_permissions_are_masked(run_quon, ftp_scripted_server, workdir):
    listing = unix("-rwsrwxrwx", "x.txt") + unix("-rw-------", "y.txt", 1)
    srv = ftp_scripted_server(files={"/pub/x.txt": b"12345", "/pub/y.txt": b"y"},
                              listings={"/pub": listing})
    old = os.umask(0o022)
    try:
        r = run_quon("-r", "-nH", "--preserve-permissions", srv.url("/pub/"))
    finally:
        os.umask(old)
    assert r.rc == 0, r
    assert stat.S_IMODE(os.stat(workdir / "pub" / "x.txt").st_mode) == 0o755
    assert stat.S_IMODE(os.stat(workdir / "pub" / "y.txt").st_mode) == 0o600



def test_link_is_not_made_through_a_linked_directory(run_quon,
                                                     ftp_scripted_server,
                                                     workdir, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, workdir / "pub")
    srv = ftp_scripted_server(files={"/pub/x.txt": b"12345"},
                              listings={"/pub": unix("lrwxrwxrwx", "l -> x.txt")
                                        + unix("-rw-r--r--", "x.txt")})
    r = run_quon("-r", "-nH", srv.url("/pub/"))
    # Not even the listing file goes through the link.
    assert os.listdir(outside) == []
    assert r.rc == 3, r
    assert "pub: Too many levels of symbolic links\n" in r.err


def test_tree_of_a_windows_style_server(run_quon, pyftpd_server, tree, workdir):
    srv = pyftpd_server(tree, ["--listing", "msdos", "--syst", "Windows_NT"])
    r = run_quon("-r", "-nH", srv.url("/pub/"))
    assert r.rc == 0, r
    got = local_files(workdir)
    assert got["pub/hello.txt"] == b"anon file\n"
    assert got["pub/sub/deeper/deepest.txt"] == b"deepest\n"
    assert got["pub/blob.bin"] == (tree / "pub" / "blob.bin").read_bytes()
