"""Local files under a hostile server or a hostile local user: symbolic
links planted at the chosen name, resumes that must not join two versions or
stop short, and names that must not drive the terminal."""

import os

import pytest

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
