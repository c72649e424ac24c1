"""FTP servers that lie about what they send: a resumed transfer that
starts from byte 0, a local part longer than the remote file, data past the
announced size, empty or fully rejected directories, and the download
quota.  A wrong file is never reported saved."""

import pytest

from harness.ftp_scripted import DEFAULT
from harness.scripted import response

BIG = bytes((i * 7 + i // 256) & 255 for i in range(102400))


@pytest.fixture
def run(run_quon):
    def go(*args, **kw):
        return run_quon("--waitretry=0", *args, **kw)
    return go


def whole_file_ignoring_rest(srv, conn, line):
    """A RETR that accepted REST but sends the file from byte 0."""
    body = srv.files[srv._resolve(conn, line.decode()[5:])]
    conn.rest = 0
    return srv._transfer(conn, body, len(body))


def sending(data):
    """A RETR that sends DATA, whatever the file holds."""
    def reply(srv, conn, line):
        conn.rest = 0
        return srv._transfer(conn, data, len(data))
    return reply


def short_of_big(srv, conn, line):
    """A RETR that sends the first 600 bytes of BIG and reports success."""
    conn.rest = 0
    return srv._transfer(conn, BIG[:600], len(BIG))


def listing_of(name, size):
    return b"-rw-r--r-- 1 u g %d Jan 05  2020 %s\r\n" % (size, name)


def test_resume_from_byte_zero_starts_over(run, ftp_scripted_server, workdir):
    srv = ftp_scripted_server(files={"/a.txt": BIG},
                              replies={"RETR": whole_file_ignoring_rest})
    (workdir / "a.txt").write_bytes(BIG[:30000])
    r = run("-c", srv.url("/a.txt"))
    assert r.rc == 0, r
    assert r.file("a.txt") == BIG
    assert "saved [132400]" not in r.err
    assert "saved [102400]\n" in r.err
    assert "The server did not resume at byte 30000; starting over.\n" in r.err
    retrs = [l for l in srv.lines() if l.startswith(("REST", "RETR"))]
    # The second try asks for the whole file.
    assert retrs == ["REST 30000", "RETR a.txt", "RETR a.txt"]


def test_resume_ignored_on_the_last_try_is_never_saved(run, ftp_scripted_server,
                                                       workdir):
    # The size comes from the listing this time, and no try is left to
    # start over: the wrong concatenation is neither kept nor reported.
    srv = ftp_scripted_server(files={"/a.txt": BIG},
                              listings={"/": listing_of(b"a.txt", 102400)},
                              replies={"RETR": whole_file_ignoring_rest})
    (workdir / "a.txt").write_bytes(BIG[:30000])
    r = run("-c", "-t", "1", "--preserve-permissions", srv.url("/a.txt"))
    assert r.rc == 4, r
    assert "'a.txt' saved [" not in r.err
    assert "The server did not resume at byte 30000; starting over.\n" in r.err
    assert r.file("a.txt") == b""


@pytest.mark.parametrize("via_listing", [False, True])
def test_local_part_longer_than_the_remote_file(run, ftp_scripted_server,
                                                workdir, via_listing):
    srv = ftp_scripted_server(files={"/a.txt": b"hello"},
                              listings={"/": listing_of(b"a.txt", 5)})
    (workdir / "a.txt").write_bytes(b"x" * 30000)
    args = ["--preserve-permissions"] if via_listing else []
    r = run("-c", *args, srv.url("/a.txt"))
    assert r.rc == 0, r
    assert r.file("a.txt") == b"hello"
    assert "-29995" not in r.err and "remaining" not in r.err
    assert ("The local file is longer than the remote one; retrieving it "
            "anew.\n") in r.err
    assert "saved [5]\n" in r.err
    assert not any(l.startswith("REST") for l in srv.lines())


@pytest.mark.parametrize("via_listing", [False, True])
def test_data_past_the_announced_size_is_kept(run, ftp_scripted_server,
                                              via_listing):
    data = bytes(range(256)) * 4096  # 1 MiB
    srv = ftp_scripted_server(files={"/a.bin": b"12345"},
                              listings={"/": listing_of(b"a.bin", 5)},
                              replies={"RETR": sending(data)})
    args = ["--preserve-permissions"] if via_listing else []
    r = run(*args, srv.url("/a.bin"))
    assert r.rc == 0, r
    assert r.file("a.bin") == data
    assert "saved [1048576]\n" in r.err
    line = "The server sent 1048576 bytes; it announced 5.\n"
    assert r.err.count(line) == 1

    r = run("-nv", *args, srv.url("/a.bin"))
    assert r.rc == 0, r
    assert line not in r.err


@pytest.mark.parametrize("files, args", [
    ({"/pub": None}, []),                                  # empty directory
    ({"/pub/a.txt": b"a", "/pub/b.txt": b"b"}, ["-A", "*.zzz"]),  # all rejected
])
def test_empty_or_rejected_directory_retrieves_nothing(run, ftp_scripted_server,
                                                       files, args):
    srv = ftp_scripted_server(files=files)
    r = run("-r", "-nH", *args, srv.url("/pub/"))
    assert r.rc == 0, r
    sent = srv.lines()
    assert not any(l in ("SIZE", "RETR", "SIZE ", "RETR ") for l in sent), sent
    assert not any(l.startswith("RETR") for l in sent), sent
    assert "No such file" not in r.err
    assert srv.unexpected == 0


def test_quota_stop_has_the_same_status_for_both_protocols(
        run, ftp_scripted_server, scripted_server):
    srv = ftp_scripted_server(files={"/a.bin": b"a" * 2000, "/b.bin": b"b" * 2000})
    r = run("-r", "-nH", "-Q", "1000", srv.url("/"))
    assert "Download quota of 1000 EXCEEDED!\n" in r.err, r
    assert sum(l.startswith("RETR") for l in srv.lines()) == 1
    ftp_rc = r.rc

    page = b'<a href="/b">b</a> <a href="/c">c</a>'
    http = scripted_server([
        response(200, headers=["Content-Type: text/html"], body=page),
        response(200, body=b"b" * 2000),
        response(200, body=b"c" * 2000)])
    r = run("-r", "-nH", "-e", "robots=off", "-Q", "1000", http.url("/"))
    assert "Download quota of 1000 EXCEEDED!\n" in r.err, r
    assert len(http.requests) == 2
    # The quota result has no exit class of its own.
    assert (ftp_rc, r.rc) == (1, 1)


def test_archive_holds_only_the_try_that_started_over(run, ftp_scripted_server,
                                                      workdir):
    from harness.warc import check_records, read_archive

    srv = ftp_scripted_server(
        files={"/a.txt": BIG},
        replies={"RETR": [short_of_big, whole_file_ignoring_rest, DEFAULT]})
    r = run("--warc-file=arch", "--no-warc-compression", srv.url("/a.txt"))
    assert r.rc == 0, r
    assert r.file("a.txt") == BIG
    assert "The server did not resume at byte 600; starting over.\n" in r.err
    records = read_archive(str(workdir / "arch.warc"))
    check_records(records)
    res = [x for x in records if x.type == "resource"
           and x.get("WARC-Target-URI").startswith("ftp:")]
    assert [x.block for x in res] == [BIG]


def test_output_document_that_cannot_start_over_is_not_saved(
        run, ftp_scripted_server):
    srv = ftp_scripted_server(
        files={"/a.txt": BIG},
        replies={"RETR": [short_of_big, whole_file_ignoring_rest, DEFAULT]})
    r = run("-O", "out.txt", srv.url("/a.txt"))
    assert r.rc == 8, r
    assert "saved [" not in r.err
    assert ("The server did not resume at byte 600; the output document "
            "cannot start over.\n") in r.err
    assert sum(l.startswith("RETR") for l in srv.lines()) == 2
