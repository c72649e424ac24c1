"""WARC output from the command line: archives of real downloads read back
with the tests' own reader, the CDX index against the reader's offsets,
rotation, deduplication across two runs, and the option checks."""

import json
import os
import resource
import signal
import subprocess
import time

import pytest

from conftest import QUON, clean_env
from harness.scripted import Reply, response
from harness.warc import check_records, digest_text, read_archive, read_cdx

BIG = os.urandom(700_000)  # past the part of a record that is deflated at its end

REDIRECT = """
  location = /moved { return 301 /a.txt; }
"""


SITE = {"big.bin": BIG, "a.txt": b"alpha\n",
        "page.html": b"<html><body>hi</body></html>\n"}


@pytest.fixture
def www(tmp_path):
    root = tmp_path / "www"
    root.mkdir()
    for name, data in SITE.items():
        (root / name).write_bytes(data)
    return root


def pairs(records):
    """The (request, response-or-revisit) pairs of an archive, in order."""
    out = []
    pending = None
    for r in records:
        if r.type == "request":
            pending = r
        elif r.type in ("response", "revisit"):
            assert pending is not None, r
            out.append((pending, r))
            pending = None
    return out


def check_exchange(req, resp, url, payload):
    assert req.get("WARC-Target-URI") == url
    assert resp.get("WARC-Target-URI") == url
    assert req.get("WARC-Date") == resp.get("WARC-Date")
    assert resp.get("WARC-Concurrent-To") == req.get("WARC-Record-ID")
    assert req.get("WARC-IP-Address") == "127.0.0.1"
    assert resp.get("WARC-IP-Address") == "127.0.0.1"
    assert req.get("Content-Type") == "application/http;msgtype=request"
    assert resp.get("Content-Type") == "application/http;msgtype=response"
    assert req.block.startswith(b"GET ")
    assert req.get("WARC-Payload-Digest") is None
    head, body = resp.http_head_and_payload()
    assert head.startswith(b"HTTP/1.1 ")
    if payload is not None:
        assert body == payload
        assert resp.get("WARC-Payload-Digest") == digest_text(payload)


RESPONSE_ORDER = ["WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID",
                  "WARC-Concurrent-To", "WARC-Target-URI", "WARC-Date",
                  "WARC-IP-Address", "WARC-Block-Digest", "WARC-Payload-Digest",
                  "Content-Type", "Content-Length"]
REQUEST_ORDER = ["WARC-Type", "WARC-Target-URI", "Content-Type", "WARC-Date",
                 "WARC-Record-ID", "WARC-IP-Address", "WARC-Warcinfo-ID",
                 "WARC-Block-Digest", "Content-Length"]


@pytest.mark.parametrize("compressed", [True, False])
def test_downloads_are_archived_with_their_index(run_quon, nginx_server, www,
                                                 compressed):
    srv = nginx_server(www, extra=REDIRECT)
    urls = [srv.url("/big.bin"), srv.url("/a.txt"), srv.url("/moved")]
    extra = [] if compressed else ["--no-warc-compression"]
    r = run_quon("--warc-file=out", "--warc-cdx", *extra, *urls)
    assert r.rc == 0, r
    assert r.file("big.bin") == BIG
    name = "out.warc.gz" if compressed else "out.warc"
    assert sorted(os.listdir(r.cwd)) == sorted(["a.txt", "big.bin", "moved", name, "out.cdx"])
    records = read_archive(os.path.join(r.cwd, name))
    check_records(records)
    if compressed:
        assert all(rec.member_size for rec in records)

    info = records[0]
    assert info.get("WARC-Filename") == name
    fields = info.block.decode().split("\r\n")
    assert fields[0].startswith("software: Quon/")
    assert fields[1] == "format: WARC File Format 1.0"
    assert fields[3] == "robots: classic"
    assert fields[4].startswith('quon-arguments: "--warc-file=out" "--warc-cdx" ')

    ex = pairs(records)
    # The redirection is followed: /moved, then /a.txt again.
    assert [req.get("WARC-Target-URI") for req, _ in ex] == urls + [srv.url("/a.txt")]
    check_exchange(*ex[0], urls[0], BIG)
    check_exchange(*ex[1], urls[1], b"alpha\n")
    check_exchange(*ex[2], urls[2], None)
    assert ex[2][1].block.startswith(b"HTTP/1.1 301 ")
    for req, resp in ex:
        assert req.names() == REQUEST_ORDER
        assert resp.names() == RESPONSE_ORDER

    # The closing records: the manifest lists the one warcinfo id, the
    # arguments and the log copy point at it.
    manifest, args, log = records[-3:]
    assert manifest.type == "metadata"
    assert manifest.get("WARC-Target-URI").endswith("/software/quon/warc/MANIFEST.txt")
    assert manifest.block == (info.get("WARC-Record-ID") + "\n").encode()
    assert args.type == "resource" and log.type == "resource"
    assert args.get("WARC-Concurrent-To") == manifest.get("WARC-Record-ID")
    assert log.get("WARC-Concurrent-To") == manifest.get("WARC-Record-ID")
    assert args.block.startswith(b'"--warc-file=out" "--warc-cdx" ')
    assert b"Opening WARC file" in log.block
    assert b"saved [700000/700000]" in log.block

    header, lines = read_cdx(os.path.join(r.cwd, "out.cdx"))
    assert header == " CDX a b a m s k r M V g u"
    by_offset = {rec.offset: rec for rec in records}
    assert len(lines) == 4
    for line, (_, resp) in zip(lines, ex):
        assert len(line) == 11, line
        rec = by_offset[int(line[8])]
        assert rec is resp
        url = resp.get("WARC-Target-URI")
        date = resp.get("WARC-Date")
        assert line[0] == line[2] == url
        assert line[1] == "".join(c for c in date if c.isdigit())
        assert line[5] == resp.get("WARC-Payload-Digest")[5:]
        assert line[7] == "-"
        assert line[9] == name
        assert line[10] == resp.get("WARC-Record-ID")
    assert lines[0][3:5] == ["application/octet-stream", "200"]
    assert lines[1][3:5] == ["text/plain", "200"]
    assert lines[1][6] == "-"
    assert lines[2][3:5] == ["text/html", "301"]
    assert lines[2][6] == srv.url("/a.txt")


def test_post_credentials_and_arguments(run_quon, scripted_server):
    srv = scripted_server([response(200, headers=["Content-Type: text/plain; charset=utf-8"],
                                    body=b"posted\n")])
    url = "http://joe:sesame@127.0.0.1:%d/form" % srv.port
    r = run_quon("--warc-file=out", "--warc-cdx", "--post-data=a=1&b=2",
                 "--http-password=hunter2", "--header=Authorization: Basic eA==",
                 "--header=X-Plain: kept", "-O", "got", url)
    assert r.rc == 0, r
    records = read_archive(os.path.join(r.cwd, "out.warc.gz"))
    check_records(records)
    (req, resp), = pairs(records)
    hidden = "http://127.0.0.1:%d/form" % srv.port
    assert req.get("WARC-Target-URI") == hidden == resp.get("WARC-Target-URI")
    # The request block is the request as sent, body included; the payload
    # digest covers the body alone.
    assert req.block == srv.requests[0].raw
    assert req.get("WARC-Payload-Digest") == digest_text(b"a=1&b=2")
    _, body = resp.http_head_and_payload()
    assert body == b"posted\n"
    _, lines = read_cdx(os.path.join(r.cwd, "out.cdx"))
    assert lines[0][0] == hidden and lines[0][3] == "text/plain"

    # Credentials are masked in the archived argument string, the rest stays.
    info_args = [l for l in records[0].block.decode().split("\r\n")
                 if l.startswith("quon-arguments: ")][0]
    archived = records[-2].block.decode()
    for text in (info_args, archived):
        assert "hunter2" not in text and "sesame" not in text and "eA==" not in text
        assert '"--http-password=*password*"' in text
        assert '"--header=Authorization: *password*"' in text
        assert '"--header=X-Plain: kept"' in text
        assert '"--post-data=a=1&b=2"' in text


def test_rotation_before_every_record(run_quon, nginx_server, www):
    srv = nginx_server(www)
    r = run_quon("--warc-file=out", "--warc-max-size=1", srv.url("/a.txt"),
                 srv.url("/page.html"))
    assert r.rc == 0, r
    names = sorted(n for n in os.listdir(r.cwd) if ".warc" in n)
    # warcinfo alone; then request, response, request, response, each in
    # a file of its own; the -meta file (number 5) holds its warcinfo
    # record alone and the closing records go on into further numbered
    # files.
    assert names == ["out-%05d.warc.gz" % i for i in (0, 1, 2, 3, 4, 6, 7, 8)] + \
        ["out-meta.warc.gz"]
    kinds = []
    info_ids = {}
    for n in names:
        records = read_archive(os.path.join(r.cwd, n))
        check_records(records)
        assert records[0].get("WARC-Filename") == n
        info_ids[n] = records[0].get("WARC-Record-ID")
        kinds.append([rec.type for rec in records[1:]])
    assert kinds == [[], ["request"], ["response"], ["request"], ["response"],
                     ["metadata"], ["resource"], ["resource"], []]
    # The manifest lists every file opened up to the one that holds it.
    manifest = read_archive(os.path.join(r.cwd, "out-00006.warc.gz"))[1]
    listed = manifest.block.decode().split("\n")
    assert listed[-1] == ""
    assert listed[:-1] == [info_ids[n] for n in names[:5]] + \
        [info_ids["out-meta.warc.gz"], info_ids["out-00006.warc.gz"]]


@pytest.mark.parametrize("compressed", [True, False])
def test_second_run_writes_revisit_records(run_quon, nginx_server, www, compressed):
    srv = nginx_server(www)
    a, big = srv.url("/a.txt"), srv.url("/big.bin")
    extra = [] if compressed else ["--no-warc-compression"]
    suffix = ".warc.gz" if compressed else ".warc"
    first = run_quon("--warc-file=one", "--warc-cdx", *extra, a, big)
    assert first.rc == 0, first
    earlier = {resp.get("WARC-Target-URI"): resp
               for _, resp in pairs(read_archive(os.path.join(first.cwd, "one" + suffix)))}

    # The same payload under another URL is no duplicate.
    (www / "copy.txt").write_bytes(b"alpha\n")
    second = run_quon("-v", "--warc-file=two", "--warc-cdx", "--warc-dedup=one.cdx",
                      *extra, a, big, srv.url("/copy.txt"))
    assert second.rc == 0, second
    assert "Loaded 2 records from CDX." in second.err
    assert second.err.count("Found exact match in CDX file. Saving revisit record to WARC.") == 2
    records = read_archive(os.path.join(second.cwd, "two" + suffix))
    check_records(records)
    ex = pairs(records)
    assert [resp.type for _, resp in ex] == ["revisit", "revisit", "response"]
    for req, rev in ex[:2]:
        url = rev.get("WARC-Target-URI")
        old = earlier[url]
        assert rev.get("WARC-Refers-To") == old.get("WARC-Record-ID")
        assert rev.get("WARC-Payload-Digest") == old.get("WARC-Payload-Digest")
        assert rev.get("WARC-Truncated") == "length"
        assert rev.get("WARC-Profile").endswith("/warc/1.0/revisit/identical-payload-digest")
        assert rev.get("WARC-Concurrent-To") == req.get("WARC-Record-ID")
        # The block is the response head alone.
        head, _ = old.http_head_and_payload()
        assert rev.block.endswith(b"\r\n\r\n") and rev.block.count(b"\r\n\r\n") == 1
        assert rev.block.split(b"\r\n")[0] == head.split(b"\r\n")[0]
        assert int(rev.get("Content-Length")) == len(rev.block)
    assert second.file("big.bin") == BIG
    _, lines = read_cdx(os.path.join(second.cwd, "two.cdx"))
    assert [line[0] for line in lines] == [srv.url("/copy.txt")]


def test_full_disk_leaves_only_whole_records(nginx_server, www, workdir):
    # A file size limit stands in for a full disk: past 1000000 bytes every
    # write fails (EFBIG).  The first copy of big.bin fits in the archive,
    # the second one's response record does not.
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1_000_000, 1_000_000))

    srv = nginx_server(www)
    url = srv.url("/big.bin")
    proc = subprocess.run(
        [QUON, "--warc-file=out", "--no-warc-compression", "-O", "/dev/null", url, url],
        cwd=str(workdir), env=clean_env(str(workdir.parent / "home")),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        preexec_fn=limit, timeout=60)
    err = proc.stderr.decode()
    assert proc.returncode == 1, err
    assert err.count("Cannot write to WARC file.\n") == 1, err
    records = read_archive(os.path.join(str(workdir), "out.warc"))
    check_records(records)
    assert [rec.type for rec in records] == ["warcinfo", "request", "response", "request"]
    _, body = records[2].http_head_and_payload()
    assert body == BIG


def test_response_is_archived_whole_when_a_range_is_ignored(run_quon, scripted_server):
    # The first answer breaks off after 4 bytes; the retry asks for the
    # rest, and the server sends the whole document again.
    whole = b"0123456789"
    srv = scripted_server([
        Reply(response(200, body=whole)[:-6], close=True),
        response(200, body=whole),
    ])
    r = run_quon("--warc-file=out", "--waitretry=0", srv.url("/doc"))
    assert r.rc == 0, r
    assert srv.requests[1].header("Range") == "bytes=4-"
    assert r.file("doc") == whole
    records = read_archive(os.path.join(r.cwd, "out.warc.gz"))
    check_records(records)
    # Each answer is archived as it was received: the broken one with its
    # 4 bytes, the second with all ten, although the local file took only
    # the last six of them.
    bodies = [resp.http_head_and_payload()[1] for _, resp in pairs(records)]
    assert bodies == [whole[:4], whole]


def chunked_body(data, size=100_000):
    pieces = [b"%x\r\n%s\r\n" % (len(data[i:i + size]), data[i:i + size])
              for i in range(0, len(data), size)]
    return b"".join(pieces) + b"0\r\n\r\n"


REST = BIG[300_000:]
RANGE_ANSWER = response(206, headers=["Content-Range: bytes 300000-699999/700000"],
                        body=REST)
CHUNKED = response(200, headers=["Transfer-Encoding: chunked"], body=chunked_body(BIG))

# Long bodies in an uncompressed archive, which takes a body that reached
# the local file unchanged from that file.  Each case: the answers, the
# options and how many times the URL is named, the payloads the records
# must hold, and the local file (or standard output) afterwards.  A retry
# of an answer cut short appends the rest to the local file.
LONG_BODY_CASES = {
    "one download": ([response(body=BIG)], [], 1, [BIG], ("doc", BIG)),
    "two into one output document": (
        [response(body=BIG), response(body=BIG[::-1])], ["-O", "out.bin"], 2,
        [BIG, BIG[::-1]], ("out.bin", BIG + BIG[::-1])),
    "cut short, then resumed": (
        [Reply(response(body=BIG)[:-400_000], close=True), RANGE_ANSWER],
        ["--waitretry=0"], 1, [BIG[:300_000], REST], ("doc", BIG)),
    "headers saved before the body": ([response(body=BIG)], ["--save-headers"], 1,
                                      [BIG], None),
    "no digests": ([response(body=BIG)], ["--no-warc-digests"], 1, [BIG], ("doc", BIG)),
    "to standard output": ([response(body=BIG)], ["-O", "-"], 1, [BIG], ("-", BIG)),
    "chunked": ([CHUNKED], [], 1, [chunked_body(BIG)], ("doc", BIG)),
}


@pytest.mark.parametrize("case", LONG_BODY_CASES)
def test_long_bodies_in_an_uncompressed_archive(run_quon, scripted_server, case):
    answers, args, times, payloads, after = LONG_BODY_CASES[case]
    srv = scripted_server(answers)
    r = run_quon("--warc-file=out", "--no-warc-compression", *args,
                 *[srv.url("/doc")] * times)
    assert r.rc == 0, r
    records = read_archive(os.path.join(r.cwd, "out.warc"))
    check_records(records)
    got = [resp.http_head_and_payload() for _, resp in pairs(records)]
    assert [body for _, body in got] == payloads
    for (head, body), (_, resp) in zip(got, pairs(records)):
        assert int(resp.get("Content-Length")) == len(head) + len(body)
        if "--no-warc-digests" in args:
            assert resp.get("WARC-Payload-Digest") is None
        else:
            assert resp.get("WARC-Payload-Digest") == digest_text(body)
    if after is None:  # the local file starts with the head
        head, _ = got[0]
        assert r.file("doc") == head + BIG
    elif after[0] == "-":
        assert r.out_b == after[1]
    else:
        assert r.file(after[0]) == after[1]


def test_ftp_files_are_resource_records(run_quon, pyftpd_server, tmp_path):
    root = tmp_path / "ftproot"
    (root / "pub").mkdir(parents=True)
    blob = os.urandom(70_000)
    (root / "pub" / "blob.bin").write_bytes(blob)
    (root / "pub" / "note.txt").write_bytes(b"note\n")
    srv = pyftpd_server(root)
    r = run_quon("--warc-file=out", "--warc-cdx",
                 srv.url("/pub/blob.bin", user="alice:wonderland@"),
                 srv.url("/pub/note.txt"), srv.url("/pub/"))
    assert r.rc == 0, r
    assert r.file("blob.bin") == blob
    records = read_archive(os.path.join(r.cwd, "out.warc.gz"))
    check_records(records)
    # One resource record per file; the listing and the control exchange
    # are not archived, and neither is the password.
    files = [rec for rec in records if rec.type == "resource"][:-2]
    assert [rec.get("WARC-Target-URI") for rec in files] == \
        [srv.url("/pub/blob.bin"), srv.url("/pub/note.txt")]
    assert [rec.block for rec in files] == [blob, b"note\n"]
    for rec in files:
        assert rec.get("Content-Type") == "application/octet-stream"
        assert rec.get("WARC-Payload-Digest") is None
        assert rec.get("WARC-Block-Digest") == digest_text(rec.block)
        assert rec.get("WARC-IP-Address") in (None, "127.0.0.1")
    assert not [rec for rec in records if rec.type in ("request", "response")]
    assert all(b"wonderland" not in rec.block for rec in records)
    # Only responses are indexed.
    _, lines = read_cdx(os.path.join(r.cwd, "out.cdx"))
    assert lines == []


# warcio, an independent reader of archives (the npm package): .ci/run
# installs it into a directory of the test run and names its command here.
WARCIO = os.environ.get("QUON_WARCIO")


def warcio(*args, cwd):
    out = subprocess.run(["node", WARCIO, *args], cwd=cwd, check=True,
                         stdout=subprocess.PIPE, timeout=60).stdout.decode()
    return [line for line in out.split("\n") if line]


@pytest.mark.skipif(not WARCIO, reason="warcio is not installed (QUON_WARCIO)")
@pytest.mark.parametrize("compressed", [True, False])
def test_an_independent_reader_agrees(run_quon, nginx_server, www, compressed):
    srv = nginx_server(www, extra=REDIRECT)
    extra = [] if compressed else ["--no-warc-compression"]
    r = run_quon("--warc-file=out", "--warc-cdx", *extra, srv.url("/big.bin"),
                 srv.url("/moved"), srv.url("/page.html"))
    assert r.rc == 0, r
    name = "out.warc.gz" if compressed else "out.warc"
    records = read_archive(os.path.join(r.cwd, name))

    # It reads every record, at the offsets and with the ids ours finds.
    fields = ["offset", "warc-type", "warc-record-id", "warc-target-uri",
              "warc-block-digest"]
    seen = [json.loads(line) for line in
            warcio("index", name, "-f", *fields, cwd=r.cwd)]
    assert [(e["offset"], e["warc-type"], e["warc-record-id"],
             e.get("warc-block-digest")) for e in seen] == \
        [(rec.offset, rec.type, rec.get("WARC-Record-ID"),
          rec.get("WARC-Block-Digest")) for rec in records]

    # Its index of the responses agrees with the CDX file.
    _, lines = read_cdx(os.path.join(r.cwd, "out.cdx"))
    theirs = []
    for line in warcio("cdx-index", "--format", "cdxj", "--noSurt", name, cwd=r.cwd):
        _, stamp, data = line.split(" ", 2)
        e = json.loads(data)
        if e["url"].startswith("metadata://"):
            continue  # the closing records are not responses
        theirs.append([e["url"], stamp, e["url"], e.get("mime", "-"), e["status"],
                       e["digest"], e["offset"], e["filename"]])
    # (It gives no redirect location: the r and M columns are left out.)
    ours = [line[:6] + line[8:10] for line in lines]
    assert theirs == ours


def max_rss_kib(argv, cwd, env):
    """Runs argv and returns (status, peak resident size of the child in KiB)."""
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_maxrss


def test_memory_stays_flat_for_a_large_archived_body(nginx_server, www, workdir):
    # A sparse file: large on the wire, nothing on disk.
    with open(www / "large.bin", "wb") as f:
        f.truncate(128 << 20)
    with open(www / "middle.bin", "wb") as f:
        f.truncate(32 << 20)
    srv = nginx_server(www)
    env = clean_env(str(workdir.parent / "home"))
    tmp = workdir.parent / "warctmp"
    tmp.mkdir()
    base = [QUON, "-q", "--warc-tempdir=%s" % tmp, "-O", "/dev/null"]
    rc, small = max_rss_kib(base + ["--warc-file=small", srv.url("/a.txt")],
                            str(workdir), env)
    assert rc == 0
    rc, middle = max_rss_kib(base + ["--warc-file=middle", srv.url("/middle.bin")],
                             str(workdir), env)
    assert rc == 0
    rc, large = max_rss_kib(base + ["--warc-file=large", srv.url("/large.bin")],
                            str(workdir), env)
    assert rc == 0
    # Four times the body, the same memory; and the worker threads that a
    # long record starts hold little (the sanitizers' own memory per
    # thread aside).
    assert large - middle < 4 * 1024, (middle, large)
    if "ASAN_OPTIONS" not in os.environ:
        assert large - small < 16 * 1024, (small, large)
    records = read_archive(os.path.join(str(workdir), "large.warc.gz"))
    resp = [rec for rec in records if rec.type == "response"][0]
    _, body = resp.http_head_and_payload()
    assert len(body) == 128 << 20 and body.count(b"\0") == len(body)
    assert os.listdir(tmp) == []


@pytest.mark.parametrize("extra", [["--spider"], ["--method=HEAD"], ["--method=head"]])
def test_archive_refused_where_nothing_is_kept(run_quon, extra, closed_port):
    r = run_quon("--warc-file=out", *extra, "http://127.0.0.1:%d/" % closed_port)
    assert r.rc == 1, r
    assert r.err == "WARC output does not work with --spider.\n"
    assert not r.exists("out.warc.gz")


def start_slow_run(scripted_server, workdir, argv):
    """Starts quon (ARGV and the URL /slow) against a server that holds the
    response body back for 2 seconds; returns (server, process) once the
    request has arrived, its archive files open."""
    body = b"slow body\n" * 100
    head = response(headers=["Content-Length: %d" % len(body)])
    srv = scripted_server([Reply(head + body[:10], chunks=[head + body[:10], body[10:]],
                                 chunk_delay=2.0)])
    first = subprocess.Popen(argv + [srv.url("/slow")], cwd=str(workdir),
                             env=clean_env(str(workdir.parent / "home")),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    for _ in range(100):
        if srv.requests:
            break
        time.sleep(0.05)
    assert srv.requests, "the first run sent no request"
    return srv, first


def run_second(workdir, argv):
    return subprocess.run(argv, cwd=str(workdir), env=clean_env(str(workdir.parent / "home")),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=30)


@pytest.mark.parametrize("extra", [[], ["--warc-max-size=1"]])
def test_second_run_on_the_same_archive_is_refused(scripted_server, workdir, extra):
    # The first run holds its response body back for a while; a second run
    # given the same archive meanwhile stops at start-up, leaving the first
    # run's files alone (with rotation, also the numbered file that the
    # first run has closed already).
    argv = [QUON, "--warc-file=out", "--warc-cdx", "-O", "/dev/null"] + extra
    srv, first = start_slow_run(scripted_server, workdir, argv)
    try:
        name = "out-00000.warc.gz" if extra else "out.warc.gz"
        before = open(os.path.join(str(workdir), name), "rb").read()
        second = run_second(workdir, argv + [srv.url("/other")])
        err = second.stderr.decode()
        assert second.returncode == 1, err
        assert "WARC file '%s' is being written by another process.\n" % name in err
        assert err.endswith("Could not open WARC file.\n"), err
        assert open(os.path.join(str(workdir), name), "rb").read() == before
    finally:
        out, err = first.communicate(timeout=30)
    assert first.returncode == 0, err
    assert len(srv.requests) == 1
    names = sorted(n for n in os.listdir(str(workdir)) if ".warc" in n)
    types = []
    for n in names:
        records = read_archive(os.path.join(str(workdir), n))
        check_records(records)
        types += [rec.type for rec in records if rec.type != "warcinfo"]
    assert types == ["request", "response", "metadata", "resource", "resource"]
    _, lines = read_cdx(os.path.join(str(workdir), "out.cdx"))
    assert [line[0] for line in lines] == [srv.url("/slow")]


def test_second_run_on_the_same_cdx_file_is_refused(scripted_server, workdir):
    # Two base names that differ only by rotation share one CDX file.
    argv = [QUON, "--warc-file=out", "--warc-cdx", "-O", "/dev/null"]
    srv, first = start_slow_run(scripted_server, workdir, argv)
    try:
        second = run_second(workdir, argv + ["--warc-max-size=1", srv.url("/other")])
        err = second.stderr.decode()
        assert second.returncode == 1, err
        assert "CDX file 'out.cdx' is being written by another process.\n" in err
        assert err.endswith("Could not open CDX file for output.\n"), err
    finally:
        first.communicate(timeout=30)
    assert first.returncode == 0
    _, lines = read_cdx(os.path.join(str(workdir), "out.cdx"))
    assert [line[0] for line in lines] == [srv.url("/slow")]


def test_unusable_temporary_directory_is_named(run_quon, workdir):
    # A directory too deep for a temporary file's name.
    deep = workdir.parent / ("d" * 60) / ("e" * 60)
    deep.mkdir(parents=True)
    r = run_quon("--warc-file=out", "--warc-tempdir=%s" % deep, "http://127.0.0.1:9/")
    assert r.rc == 1, r
    assert r.err == ("Cannot use the WARC temporary directory '%s': "
                     "File name too long\n"
                     "Could not open temporary WARC manifest file.\n" % deep)
    assert not [n for n in os.listdir(r.cwd) if ".warc" in n]


def test_temporary_files_that_cannot_be_written_leave_no_archive(workdir):
    # A file size limit stands in for a full temporary directory: the
    # manifest and the log copy are made, the warcinfo block cannot be
    # written.
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))

    tmp = workdir.parent / "warctmp"
    tmp.mkdir()
    proc = subprocess.run(
        [QUON, "--warc-file=out", "--warc-tempdir=%s" % tmp, "http://127.0.0.1:9/"],
        cwd=str(workdir), env=clean_env(str(workdir.parent / "home")),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        preexec_fn=limit, timeout=60)
    err = proc.stderr.decode()
    assert proc.returncode == 1, err
    assert err == ("Cannot use the WARC temporary directory '%s': "
                   "File too large\nCould not open WARC file.\n" % tmp)
    assert os.listdir(str(workdir)) == []
    assert os.listdir(str(tmp)) == []


def test_archived_log_holds_every_line_of_the_closing_files(run_quon, nginx_server, www):
    srv = nginx_server(www)
    r = run_quon("--warc-file=out", "--warc-max-size=1", srv.url("/a.txt"))
    assert r.rc == 0, r
    logs = []
    for n in os.listdir(r.cwd):
        if ".warc" in n:
            logs += [rec for rec in read_archive(os.path.join(r.cwd, n))
                     if (rec.get("WARC-Target-URI") or "").endswith("/quon.log")]
    assert len(logs) == 1
    # Everything the run logged up to the log's own record, the opening of
    # the file that holds that record included.
    assert r.err.encode().endswith(logs[0].block)
    assert logs[0].block.endswith(
        "Opening WARC file 'out-00006.warc.gz'.\n\n".encode())
