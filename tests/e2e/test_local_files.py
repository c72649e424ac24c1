"""Local files under a hostile server or a hostile local user: symbolic
links planted at the chosen name, resumes that must not join two versions or
stop short, and names that must not drive the terminal."""

import os
import subprocess

import pytest

from conftest import QUON, Result, clean_env
from harness.scripted import CLOSE, Reply, before_answer, response

BODY = bytes(range(256)) * 800          # 204800 bytes
OTHER = b"B" * 300000


def cut(body, keep, headers=()):
    """A 200 answer for the whole body whose connection closes after `keep`
    body bytes."""
    data = response(headers=list(headers), body=body)
    return Reply(data[:len(data) - len(body) + keep], close=True)


def partial(body, first, last=None, total=None, headers=()):
    last = len(body) - 1 if last is None else last
    total = len(body) if total is None else total
    return response(206, "Partial Content", headers=[
        "Content-Range: bytes %d-%d/%d" % (first, last, total)] + list(headers),
        body=body[first:last + 1])


# ---------------------------------------------------------------------------
# Symbolic links

def plant(path, target):
    def action(req):
        os.symlink(target, path)
    return action


def test_link_planted_while_waiting_is_not_followed(run_quon, scripted_server,
                                                    workdir, tmp_path):
    # The HEAD that comes first settles the name "f" while it is free; the
    # link appears before the GET is answered.
    outside = tmp_path / "outside"
    outside.write_bytes(b"keep")
    modified = "Last-Modified: Sat, 01 Jan 2033 00:00:00 GMT"
    srv = scripted_server([
        response(headers=[modified, "Content-Length: 7"], length=False),
        before_answer(plant(workdir / "f", outside),
                      response(headers=[modified], body=b"payload"))])
    r = run_quon("-N", "--content-disposition", srv.url("/f"))
    assert r.rc == 0, r
    assert [q.method for q in srv.requests] == ["HEAD", "GET"]
    assert outside.read_bytes() == b"keep"
    assert os.readlink(workdir / "f") == str(outside)
    assert (workdir / "f.1").read_bytes() == b"payload"
    assert "Saving to: 'f.1'" in r.err and "'f.1' saved [7/7]" in r.err


def test_dangling_link_planted_while_waiting(run_quon, scripted_server,
                                             workdir, tmp_path):
    outside = tmp_path / "created-outside"
    srv = scripted_server([before_answer(plant(workdir / "f", outside),
                                         response(body=b"payload"))])
    r = run_quon(srv.url("/f"))
    assert r.rc == 0, r
    assert not outside.exists()
    assert (workdir / "f.1").read_bytes() == b"payload"


def test_link_swapped_in_between_tries_is_not_followed(run_quon, scripted_server,
                                                       workdir, tmp_path):
    outside = tmp_path / "outside"
    outside.write_bytes(b"old")

    def swap(req):
        os.unlink(workdir / "f")
        os.symlink(outside, workdir / "f")
    srv = scripted_server([
        cut(BODY, 1000),
        before_answer(swap, lambda req: partial(BODY, 1000)),
        lambda req: partial(BODY, 1000)])
    r = run_quon("--waitretry=0", srv.url("/f"))
    assert r.rc == 3, r
    assert "Cannot write to 'f' (Too many levels of symbolic links).\n" in r.err
    assert outside.read_bytes() == b"old"
    assert len(srv.requests) == 2


@pytest.mark.parametrize("option", ["-c", "-N"])
@pytest.mark.parametrize("dangling", [False, True])
def test_link_at_name_with_continue_or_timestamps_is_an_error(
        run_quon, scripted_server, workdir, tmp_path, option, dangling):
    outside = tmp_path / "outside"
    if not dangling:
        outside.write_bytes(b"old")
    os.symlink(outside, workdir / "f")
    modified = "Last-Modified: Sat, 01 Jan 2033 00:00:00 GMT"

    def answer(req):
        if req.method == "HEAD":
            return response(headers=[modified, "Content-Length: %d" % len(BODY)],
                            length=False)
        if req.header("Range"):
            return partial(BODY, int(req.header("Range")[6:-1]), headers=[modified])
        return response(headers=[modified], body=BODY)
    srv = scripted_server([answer] * 4)
    r = run_quon("--tries=2", option, srv.url("/f"))
    assert r.rc == 3, r
    assert "Cannot write to 'f' (Too many levels of symbolic links).\n" in r.err
    if dangling:
        assert not outside.exists()
    else:
        assert outside.read_bytes() == b"old"
    assert os.readlink(workdir / "f") == str(outside)
    assert sorted(os.listdir(workdir)) == ["f"]


def test_output_document_keeps_following_links(run_quon, scripted_server,
                                               workdir, tmp_path):
    outside = tmp_path / "chosen"
    os.symlink(outside, workdir / "out")
    srv = scripted_server([response(body=b"payload")])
    r = run_quon("-O", "out", srv.url("/f"))
    assert r.rc == 0, r
    assert outside.read_bytes() == b"payload"


@pytest.mark.parametrize("linked", ["host", "host/sub"])
def test_link_in_place_of_a_directory_is_not_followed(
        run_quon, scripted_server, workdir, tmp_path, linked):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    srv = scripted_server([response(body=b"payload")])
    host = "127.0.0.1:%d" % srv.port
    link = workdir / linked.replace("host", host)
    link.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(outside, link)
    r = run_quon("-x", srv.url("/sub/f"))
    assert r.rc == 3, r
    assert ("Cannot write to '%s/sub/f' (Too many levels of symbolic links).\n"
            % host) in r.err
    assert os.listdir(outside) == []
    assert os.readlink(link) == str(outside)


def test_directory_prefix_given_by_the_user_may_be_a_link(
        run_quon, scripted_server, workdir, tmp_path):
    outside = tmp_path / "disk"
    outside.mkdir()
    os.symlink(outside, workdir / "dl")
    srv = scripted_server([response(body=b"payload")])
    r = run_quon("-x", "-P", "dl", srv.url("/sub/f"))
    assert r.rc == 0, r
    assert (outside / ("127.0.0.1:%d" % srv.port) / "sub" / "f").read_bytes() \
        == b"payload"


def stand_file(path, outside):
    path.write_bytes(b"old")


def stand_link(path, outside):
    outside.write_bytes(b"outside")
    os.symlink(outside, path)


def stand_dangling(path, outside):
    os.symlink(outside, path)


# Under the directory structure a file at the name is overwritten: the name
# is not looked up first, the creation of the file finds out what stands
# there.
@pytest.mark.parametrize("options, standing, planted, saved", [
    ([], None, None, {"f": b"payload"}),
    ([], stand_file, None, {"f": b"payload"}),
    (["--backups=1"], stand_file, None, {"f": b"payload", "f.1": b"old"}),
    (["--unlink"], stand_file, None, {"f": b"payload"}),
    ([], stand_link, None, None),
    ([], stand_dangling, None, None),
    (["--unlink"], stand_link, None, {"f": b"payload"}),
    ([], None, stand_link, None),
    ([], None, stand_dangling, None),
], ids=["free", "file", "file-backups", "file-unlink", "link", "dangling",
        "link-unlink", "link-planted", "dangling-planted"])
def test_name_under_directories_is_created_or_opened_where_it_stands(
        run_quon, scripted_server, workdir, tmp_path, options, standing,
        planted, saved):
    outside = tmp_path / "outside"
    srv = scripted_server([])
    host = workdir / ("127.0.0.1:%d" % srv.port)
    host.mkdir()
    if standing:
        standing(host / "f", outside)
    answer = response(body=b"payload")
    if planted:
        answer = before_answer(lambda req: planted(host / "f", outside), answer)
    srv.add(answer)
    r = run_quon("-x", *options, srv.url("/f"))
    if saved is None:
        assert r.rc == 3, r
        assert ("Cannot write to '%s/f' (Too many levels of symbolic links).\n"
                % host.name) in r.err
        assert os.path.islink(host / "f")
        assert sorted(os.listdir(host)) == ["f"]
    else:
        assert r.rc == 0, r
        assert {p.name: p.read_bytes() for p in host.iterdir()} == saved
    if os.path.exists(outside):
        assert outside.read_bytes() == b"outside"


# ---------------------------------------------------------------------------
# Resumes

def test_short_range_is_not_the_whole_file(run_quon, scripted_server):
    srv = scripted_server([
        cut(BODY, 1000),
        partial(BODY, 1000, 1999),
        lambda req: partial(BODY, int(req.header("Range")[6:-1])),
    ])
    r = run_quon("--waitretry=0", srv.url("/f"))
    assert r.rc == 0, r
    assert [q.header("Range") for q in srv.requests] == [
        None, "bytes=1000-", "bytes=2000-"]
    assert "Length: %d (200K), 1000 remaining" % len(BODY) in r.err
    assert "saved [2000" not in r.err
    assert "'f' saved [%d/%d]" % (len(BODY), len(BODY)) in r.err
    assert r.file("f") == BODY


def test_short_range_at_the_last_try_fails(run_quon, scripted_server):
    srv = scripted_server([cut(BODY, 1000), partial(BODY, 1000, 1999)])
    r = run_quon("--waitretry=0", "--tries=2", srv.url("/f"))
    assert r.rc == 4, r
    assert "saved" not in r.err
    assert ("Read error at byte 2000/%d (unexpected end of data). Giving up."
            % len(BODY)) in r.err


A_HEADERS = ['ETag: "A"', "Last-Modified: Sat, 01 Jan 2033 00:00:00 GMT"]


@pytest.mark.parametrize("changed, headers, body", [
    ("etag", ['ETag: "B"', A_HEADERS[1]], BODY),
    ("last-modified", [A_HEADERS[0], "Last-Modified: Sun, 02 Jan 2033 00:00:00 GMT"],
     BODY),
    ("length", A_HEADERS, OTHER),
], ids=["etag", "last-modified", "length"])
def test_changed_remote_file_starts_over(run_quon, scripted_server, changed,
                                         headers, body):
    def answer(req):
        if req.header("Range"):
            return partial(body, int(req.header("Range")[6:-1]), headers=headers)
        return response(headers=headers, body=body)
    srv = scripted_server([cut(BODY, 100000, A_HEADERS), answer, answer])
    r = run_quon("--waitretry=0", "-v", srv.url("/f"))
    assert r.rc == 0, r
    assert [q.header("Range") for q in srv.requests] == [
        None, "bytes=100000-", None]
    assert "The remote file has changed; starting over.\n" in r.err
    assert r.file("f") == body
    assert srv.unexpected == 0


def test_unchanged_remote_file_resumes(run_quon, scripted_server):
    srv = scripted_server([
        cut(BODY, 100000, A_HEADERS),
        lambda req: partial(BODY, 100000, headers=A_HEADERS)])
    r = run_quon("--waitretry=0", srv.url("/f"))
    assert r.rc == 0, r
    assert r.file("f") == BODY
    assert "has changed" not in r.err


# ---------------------------------------------------------------------------
# Names in log lines

def test_control_bytes_of_names_are_escaped_in_the_log(run_quon,
                                                       scripted_server):
    srv = scripted_server([
        response(headers=['Content-Disposition: attachment; '
                          'filename="x\x1b[2Jy"'], body=b"one"),
        response(body=b"two"),
    ])
    r = run_quon("--restrict-file-names=nocontrol", "--content-disposition",
                 srv.url("/d"), srv.url("/a%1B%5D0%3Bt%07b"))
    assert r.rc == 0, r
    assert r.file("x\x1b[2Jy") == b"one"
    assert r.file("a\x1b]0;t\x07b") == b"two"
    assert "\x1b" not in r.err and "\x07" not in r.err, r.err
    assert "Saving to: 'x\\033[2Jy'" in r.err
    assert "'x\\033[2Jy' saved [3/3]" in r.err
    assert "Saving to: 'a\\033]0;t\\ab'" in r.err


def test_control_bytes_in_the_non_verbose_line(run_quon, scripted_server):
    srv = scripted_server([response(body=b"two")])
    r = run_quon("-nv", "--restrict-file-names=nocontrol", srv.url("/a%0Ab"))
    assert r.rc == 0, r
    assert r.file("a\nb") == b"two"
    assert r.err.count("\n") == 1, r.err
    assert '-> "a\\nb" [1]' in r.err


def test_control_bytes_of_listed_names_are_escaped_in_the_log(
        run_quon, ftp_scripted_server, workdir):
    def entry(kind, name, size=5):
        return ("%s 1 u g %d Jan 05  2020 %s\r\n" % (kind, size, name)).encode()
    listing = (entry("lrwxrwxrwx", "l\x1b[2J -> t\x1b]0;x\x07") +
               entry("-rw-r--r--", "f\x1b[1m.txt"))
    srv = ftp_scripted_server(files={"/pub/f\x1b[1m.txt": b"12345"},
                              listings={"/pub": listing})
    r = run_quon("-r", "-nH", "--restrict-file-names=nocontrol",
                 srv.url("/pub/"))
    assert r.rc == 0, r
    assert (workdir / "pub" / "f\x1b[1m.txt").read_bytes() == b"12345"
    assert os.readlink(workdir / "pub" / "l\x1b[2J") == "t\x1b]0;x\x07"
    assert "\x1b" not in r.err and "\x07" not in r.err, r.err
    assert "Creating symlink 'pub/l\\033[2J' -> 't\\033]0;x\\a'\n" in r.err
    assert "'pub/f\\033[1m.txt' saved [5]" in r.err


# ---------------------------------------------------------------------------
# Directories that cannot be made, and numbered backups

def mount_ns_ok():
    """Whether a private mount namespace with a tmpfs can be had here."""
    try:
        return subprocess.run(
            ["unshare", "-m", "sh", "-c",
             "mount -t tmpfs -o size=64k tmpfs /mnt"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def run_on_tmpfs(workdir, mount_opts, args, as_nobody=False, filler=0):
    """Runs the program inside a private mount namespace in which
    workdir/mnt is a small tmpfs mounted with MOUNT_OPTS, from within that
    directory; AS_NOBODY runs it as the user nobody (root passes every
    permission check); FILLER bytes of a file "filler" take room first.
    The mount goes away with the namespace: what the program left there is
    copied to workdir/after, the Result's directory."""
    (workdir / "mnt").mkdir()
    (workdir / "after").mkdir()
    run_as = ["setpriv", "--reuid=65534", "--regid=65534",
              "--clear-groups"] if as_nobody else []
    script = ('mount -t tmpfs -o "$1" tmpfs mnt && cd mnt || exit 99\n'
              'if [ "$2" -gt 0 ]; then head -c "$2" /dev/zero > filler; fi\n'
              'shift 2\n"$@"\nrc=$?\nrm -f filler\ncp -a . ../after/\n'
              'exit $rc\n')
    argv = (["unshare", "-m", "sh", "-c", script, "sh", mount_opts,
             str(filler)] + run_as + [QUON] + [str(a) for a in args])
    # nobody cannot read the test's home: the home is the tmpfs itself.
    env = clean_env(str(workdir.parent / "home"),
                    {"HOME": "/nonexistent", "SYSTEM_QUONRC": "/dev/null"})
    proc = subprocess.run(argv, cwd=str(workdir), env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    assert proc.returncode != 99, proc.stderr
    return Result(proc, str(workdir / "after"))


@pytest.mark.skipif(os.geteuid() != 0 or not mount_ns_ok(),
                    reason="needs root and a private mount namespace")
@pytest.mark.parametrize("mount_opts, as_nobody, why", [
    ("ro,size=64k", False, "Read-only file system"),
    ("size=64k,mode=0555", True, "Permission denied"),
], ids=["read-only", "not-writable"])
@pytest.mark.parametrize("scheme", ["http", "ftp"])
def test_directory_failure_names_its_cause(scripted_server, ftp_scripted_server,
                                           workdir, mount_opts, as_nobody,
                                           why, scheme):
    if scheme == "http":
        srv = scripted_server([response(body=b"payload")])
    else:
        srv = ftp_scripted_server(files={"/f": b"payload"})
    r = run_on_tmpfs(workdir, mount_opts, ["-P", "d/sub", srv.url("/f")],
                     as_nobody)
    assert r.rc == 3, r
    assert "d/sub: %s\n" % why in r.err
    assert "No such file or directory" not in r.err, r.err
    assert os.listdir(r.cwd) == []
    if scheme == "http":
        assert r.err.endswith("Cannot write to 'd/sub/f' (%s).\n" % why), r
    assert "saved" not in r.err


@pytest.mark.skipif(os.geteuid() != 0 or not mount_ns_ok(),
                    reason="needs root and a private mount namespace")
def test_document_left_unconverted_is_a_local_file_error(scripted_server,
                                                         workdir):
    # Each link grows when written as a complete URL: the converted copy of
    # big.html (23 KB, some 45 KB converted) finds no room beside it, the
    # small page does.
    big = b'<a href="q.html">q</a>\n' * 1000
    small = b'<a href="q.html">q</a>\n'
    html = ["Content-Type: text/html"]
    srv = scripted_server([response(headers=html, body=big),
                           response(headers=html, body=small)])
    r = run_on_tmpfs(workdir, "size=128k", [
        "-k", srv.url("/big.html"), srv.url("/small.html")], filler=80 * 1024)
    assert r.rc == 3, r
    assert "Cannot convert links in big.html: No space left on device\n" \
        in r.err
    assert "Converting small.html... 0-1\n" in r.err
    assert "Converted 1 files in " in r.err
    assert r.file("big.html") == big
    assert b"http://" in r.file("small.html")


@pytest.mark.parametrize("present, after", [
    # f itself missing: the backups still move up before f is written.
    ({"f.1": b"v1"}, {"f": b"new", "f.2": b"v1"}),
    ({"f.1": b"v2", "f.2": b"v1"}, {"f": b"new", "f.2": b"v2"}),
    ({"f": b"v3", "f.1": b"v2", "f.2": b"v1"},
     {"f": b"new", "f.1": b"v3", "f.2": b"v2"}),
], ids=["one-backup", "two-backups", "file-and-backups"])
@pytest.mark.parametrize("scheme", ["http", "ftp"])
def test_backups_move_up_when_the_file_is_missing(
        run_quon, scripted_server, ftp_scripted_server, workdir, present,
        after, scheme):
    for name, data in present.items():
        (workdir / name).write_bytes(data)
    if scheme == "http":
        srv = scripted_server([response(body=b"new")])
    else:
        srv = ftp_scripted_server(files={"/f": b"new"})
    r = run_quon("--backups=2", srv.url("/f"))
    assert r.rc == 0, r
    assert {p.name: p.read_bytes() for p in workdir.iterdir()} == after
