"""FTP retrieval against the scripted FTP server: the exact command
sequences, the log, the local files and the exit statuses of one file,
resumption, data connections, listings and broken servers."""

import re
import socket
import threading

import pytest

from harness.ftp_scripted import CLOSE, DEFAULT, Reply

BODY = bytes(range(256)) * 4  # 1024 bytes
FILES = {"/pub/a.bin": BODY, "/pub/sub/b.txt": b"bee\n"}


@pytest.fixture
def run(run_quon):
    def go(*args, **kw):
        return run_quon("--waitretry=0", *args, **kw)
    return go


def login_lines(user="anonymous", password="-mavi@"):
    return ["USER " + user, "PASS " + password, "SYST", "PWD", "TYPE I"]


def short_retr(n):
    """A RETR reply that sends only the first N bytes of the file and then
    reports success."""
    def reply(srv, conn, line):
        path = srv._resolve(conn, line.decode()[5:])
        return srv._transfer(conn, srv.files[path][:n], len(srv.files[path]))
    return reply


def test_one_file_passive(run, ftp_scripted_server, workdir):
    srv = ftp_scripted_server(files=FILES)
    r = run(srv.url("/pub/a.bin"))
    assert r.rc == 0, r
    assert r.file("a.bin") == BODY
    assert srv.lines() == login_lines() + ["CWD /pub", "SIZE a.bin", "PASV",
                                           "RETR a.bin"]
    assert ("Logging in as anonymous ... Logged in!\n"
            "==> SYST ... done.    ==> PWD ... done.\n"
            "==> TYPE I ... done.  ==> CWD (1) /pub ... done.\n"
            "==> SIZE a.bin ... 1024\n"
            "==> PASV ... done.    ==> RETR a.bin ... done.\n"
            "Length: 1024 (1.0K) (unauthoritative)\n") in r.err
    assert re.search(r"\(.*/s\) - 'a\.bin' saved \[1024\]\n", r.err), r.err
    assert srv.data_connections == 1


def test_one_file_active_with_credentials_and_server_responses(
        run, ftp_scripted_server):
    srv = ftp_scripted_server(files=FILES)
    r = run("--no-passive-ftp", "-S", srv.url("/pub/sub/b.txt").replace(
        "ftp://", "ftp://joe:s3cret@"))
    assert r.rc == 0, r
    assert r.file("b.txt") == b"bee\n"
    lines = srv.lines()
    assert lines[:2] == ["USER joe", "PASS s3cret"]
    assert lines[-3].startswith("SIZE") and lines[-1] == "RETR b.txt"
    assert re.fullmatch(r"PORT 127,0,0,1,\d+,\d+", lines[-2])
    # The wire lines stand in for the step messages; the password never
    # reaches the log.
    assert "--> PASS Turtle Power!\n" in r.err
    assert "s3cret" not in r.err
    assert "==> " not in r.err and "done." not in r.err
    assert "--> CWD /pub/sub\r\n" in r.err


def test_resume_and_already_complete(run, ftp_scripted_server, workdir):
    srv = ftp_scripted_server(files=FILES)
    (workdir / "a.bin").write_bytes(BODY[:1000])
    r = run("-c", srv.url("/pub/a.bin"))
    assert r.rc == 0, r
    assert r.file("a.bin") == BODY
    assert srv.lines()[-3:] == ["PASV", "REST 1000", "RETR a.bin"]
    assert "==> REST 1000 ... done.    \n==> RETR a.bin ... done.\n" in r.err
    assert "Length: 1024 (1.0K), 24 remaining (unauthoritative)\n" in r.err

    srv.commands.clear()
    r = run("-c", srv.url("/pub/a.bin"))
    assert r.rc == 0, r
    assert "File has already been retrieved.\n" in r.err
    assert srv.lines()[-1] == "SIZE a.bin"
    assert r.file("a.bin") == BODY


def test_refused_rest_drops_the_bytes_already_present(run, ftp_scripted_server,
                                                      workdir):
    srv = ftp_scripted_server(files=FILES,
                              replies={"REST": b"502 No restarts.\r\n"})
    (workdir / "a.bin").write_bytes(BODY[:300])
    r = run("-c", srv.url("/pub/a.bin"))
    assert r.rc == 0, r
    assert "\nREST failed, starting from scratch.\n" in r.err
    assert r.file("a.bin") == BODY


def test_short_data_with_a_positive_reply_is_resumed(run, ftp_scripted_server):
    srv = ftp_scripted_server(files=FILES,
                              replies={"RETR": [short_retr(600), DEFAULT]})
    r = run(srv.url("/pub/a.bin"))
    assert r.rc == 0, r
    assert r.file("a.bin") == BODY
    assert "Data connection closed at byte 600. Expected 1024 bytes.\n" in r.err
    assert "REST 600" in srv.lines()
    assert r.err.count("saved [") == 1


def test_always_short_data_is_never_reported_saved(run, ftp_scripted_server):
    srv = ftp_scripted_server(files=FILES, replies={"RETR": short_retr(0)})
    r = run("-t", "2", srv.url("/pub/a.bin"))
    assert r.rc == 4, r  # a network failure, not success
    assert "saved [" not in r.err
    assert r.err.endswith("Giving up.\n\n")


def test_unparsable_pasv_falls_back_to_port(run, ftp_scripted_server):
    srv = ftp_scripted_server(files=FILES,
                              replies={"PASV": b"227 no numbers here\r\n"})
    r = run(srv.url("/pub/a.bin"))
    assert r.rc == 0, r
    assert "==> PASV ... \nCannot parse PASV response.\n==> PORT ... done." in r.err
    assert any(l.startswith("PORT ") for l in srv.lines())
    assert r.file("a.bin") == BODY


def test_pasv_naming_another_host_connects_to_the_server(run,
                                                         ftp_scripted_server):
    decoys = []
    hits = []

    def pasv(srv, conn, line):
        reply = srv._open_pasv(conn)
        port = conn.pasv.getsockname()[1]
        d = socket.socket()
        d.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        d.bind(("127.0.0.2", port))
        d.listen(1)
        d.settimeout(0.1)
        decoys.append(d)

        def watch():
            try:
                c, _ = d.accept()
                hits.append(c)
            except OSError:
                pass
        threading.Thread(target=watch, daemon=True).start()
        return reply.replace(b"127,0,0,1", b"127,0,0,2")

    srv = ftp_scripted_server(files=FILES, replies={"PASV": pasv})
    r = run(srv.url("/pub/a.bin"))
    for d in decoys:
        d.close()
    assert r.rc == 0, r
    assert r.file("a.bin") == BODY
    assert hits == []
    assert ("The passive reply names 127.0.0.2; connecting to the server's "
            "127.0.0.1 instead.\n") in r.err


def test_active_data_connection_from_another_address_is_refused(
        run, ftp_scripted_server):
    def retr(srv, conn, line):
        host, port = conn.port_addr
        conn.sock.sendall(b"150 Opening data connection.\r\n")
        # A stranger comes first, then the server itself.
        stranger = socket.socket()
        stranger.bind(("127.0.0.2", 0))
        stranger.settimeout(5)
        stranger.connect((host, port))
        try:
            stranger.sendall(b"FORGED" * 100)
        except OSError:
            pass
        real = socket.create_connection((host, port), 5)
        real.sendall(BODY)
        real.close()
        stranger.close()
        return b"226 Done.\r\n"

    srv = ftp_scripted_server(files=FILES, replies={"RETR": retr})
    r = run("--no-passive-ftp", srv.url("/pub/a.bin"))
    assert r.rc == 0, r
    assert r.file("a.bin") == BODY
    assert "Refused a data connection from 127.0.0.2.\n" in r.err


@pytest.mark.parametrize("present, rc, line", [
    (True, 0, "File 'a.bin' exists.\n"),
    (False, 8, "No such file 'a.bin'.\n"),
])
def test_spider_looks_the_file_up_in_the_listing(run, ftp_scripted_server,
                                                 present, rc, line):
    files = dict(FILES) if present else {"/pub/other": b"x"}
    srv = ftp_scripted_server(files=files)
    r = run("--spider", srv.url("/pub/a.bin"))
    assert r.rc == rc, r
    assert line in r.err
    assert not any(l.startswith("RETR") for l in srv.lines())
    assert not r.exists("a.bin") and not r.exists(".listing")


def test_directory_url_writes_the_index_page(run, ftp_scripted_server,
                                             workdir):
    srv = ftp_scripted_server(files=FILES)
    r = run(srv.url("/pub/"))
    assert r.rc == 0, r
    assert not r.exists(".listing")
    assert "Removed '.listing'.\n" in r.err
    page = r.file("index.html").decode()
    assert ('<a href="ftp://127.0.0.1:%d/pub/a.bin">a.bin</a>  (1024 bytes)\n'
            % srv.port) in page
    assert ('Directory   <a href="ftp://127.0.0.1:%d/pub/sub/">sub/</a> \n'
            % srv.port) in page
    assert re.search(r"Wrote HTML-ized index to 'index\.html' \[\d+\]\.\n",
                     r.err)

    r = run("--no-remove-listing", srv.url("/pub/"))
    assert r.rc == 0, r
    assert b"a.bin" in r.file(".listing")


def test_list_command_is_chosen_by_the_bytes_it_gives(run, ftp_scripted_server):
    long_listing = (b"-rw-r--r-- 1 u g 1024 Jan 05  2020 a.bin\r\n"
                    b"-rw-r--r-- 1 u g    1 Jan 05  2020 .hidden\r\n")
    plain = b"-rw-r--r-- 1 u g 1024 Jan 05  2020 a.bin\r\n"

    def listing(data):
        return lambda srv, conn, line: srv._transfer(conn, data, None)

    srv = ftp_scripted_server(
        files=FILES, replies={"SYST": b"215 UNIX emulated\r\n",
                              "LIST -a": listing(long_listing),
                              "LIST": listing(plain)})
    r = run("--no-remove-listing", srv.url("/pub/"))
    assert r.rc == 0, r
    lists = [l for l in srv.lines() if l.startswith("LIST")]
    assert lists == ["LIST -a", "LIST", "LIST -a"]
    assert r.file(".listing") == long_listing


@pytest.mark.parametrize("title, replies, rc, message, sent", [
    ("bad password", {"PASS": b"530 Login incorrect.\r\n"}, 6,
     "Login incorrect.\n", ["USER anonymous", "PASS -mavi@"]),
    # A refused login may be a busy server: it is tried again.
    ("refused user", {"USER": b"530 Not here.\r\n"}, 4,
     "The server refuses login.\n", ["USER anonymous"]),
    ("missing file", {"RETR": b"550 Nope.\r\n"}, 8,
     "No such file 'a.bin'.\n", None),
    ("missing directory", {"CWD": b"550 Nope.\r\n"}, 8,
     "No such directory 'pub'.\n", None),
    ("refused type", {"TYPE": b"504 No.\r\n"}, 4,
     "Unknown type `I', closing control connection.\n", None),
])
def test_refusals(run, ftp_scripted_server, title, replies, rc, message, sent):
    srv = ftp_scripted_server(files=FILES, replies=replies)
    r = run("-t", "2", srv.url("/pub/a.bin"))
    assert r.rc == rc, r
    assert message in r.err
    assert not r.exists("a.bin")
    if sent:
        assert srv.lines()[:len(sent)] == sent


def test_user_accepted_without_password(run, ftp_scripted_server):
    srv = ftp_scripted_server(files=FILES,
                              replies={"USER": b"230 Come in.\r\n"})
    r = run(srv.url("/pub/a.bin"))
    assert r.rc == 0, r
    assert "Logging in as anonymous ... Logged in!\n" in r.err
    assert not any(l.startswith("PASS") for l in srv.lines())


def test_failed_greeting_is_retried_then_given_up(run, ftp_scripted_server):
    srv = ftp_scripted_server(files=FILES, greeting=CLOSE)
    r = run("-t", "3", srv.url("/pub/a.bin"))
    assert r.rc == 4, r
    assert r.err.count("Error in server response, closing control connection.\n") == 3
    assert r.err.count("Retrying.\n\n") == 2 and r.err.endswith("Giving up.\n\n")
    assert srv.connections == 3


def test_lost_final_reply_after_full_data_is_resumed_as_complete(
        run, ftp_scripted_server):
    def retr_then_hang_up(srv, conn, line):
        srv._transfer(conn, BODY, len(BODY))
        return CLOSE

    srv = ftp_scripted_server(files=FILES,
                              replies={"RETR": [retr_then_hang_up, DEFAULT]})
    r = run(srv.url("/pub/a.bin"))
    assert r.rc == 0, r
    assert "Control connection closed.\n" in r.err
    assert "File has already been retrieved.\n" in r.err
    assert r.file("a.bin") == BODY


def test_output_document_to_stdout(run, ftp_scripted_server):
    srv = ftp_scripted_server(files=FILES)
    r = run("-O", "-", srv.url("/pub/a.bin"))
    assert r.rc == 0, r
    assert r.out_b == BODY
    assert "written to stdout [1024]\n" in r.err


def test_no_clobber_keeps_the_file(run, ftp_scripted_server, workdir):
    srv = ftp_scripted_server(files=FILES)
    (workdir / "a.bin").write_bytes(b"mine")
    r = run("-nc", srv.url("/pub/a.bin"))
    assert r.rc == 0, r
    assert "File 'a.bin' already there; not retrieving.\n" in r.err
    assert r.file("a.bin") == b"mine"
    assert srv.connections == 0


def test_retrieved_file_is_archived_whole(run, ftp_scripted_server, workdir):
    from harness.warc import check_records, read_archive

    srv = ftp_scripted_server(files=FILES)
    r = run("--warc-file=arch", "--no-warc-compression",
            srv.url("/pub/a.bin").replace("ftp://", "ftp://joe:pw@"))
    assert r.rc == 0, r
    records = read_archive(str(workdir / "arch.warc"))
    check_records(records)
    res = [x for x in records if x.type == "resource"
           and x.get("WARC-Target-URI").startswith("ftp:")]
    assert len(res) == 1
    assert res[0].get("WARC-Target-URI") == srv.url("/pub/a.bin")
    assert res[0].get("Content-Type") == "application/octet-stream"
    assert res[0].block == BODY

    # A try that resumed after a short one fetched only part of the file:
    # it is not archived as if it were the file.
    srv = ftp_scripted_server(files=FILES,
                              replies={"RETR": [short_retr(600), DEFAULT]})
    r = run("-O", "again.bin", "--warc-file=again", "--no-warc-compression",
            srv.url("/pub/a.bin"))
    assert r.rc == 0, r
    assert "REST 600" in srv.lines()
    assert r.file("again.bin") == BODY
    records = read_archive(str(workdir / "again.warc"))
    assert [x for x in records if x.type == "resource"
            and x.get("WARC-Target-URI").startswith("ftp:")] == []


# ---------------------------------------------------------------------------
# Hostile servers


def test_endless_reply_is_an_error_not_memory(run, ftp_scripted_server):
    line = b"220-" + b"z" * 200 + b"\r\n"
    endless = Reply(chunks=[line * 1000] * 20)  # 4 MiB of continuation
    srv = ftp_scripted_server(files=FILES, greeting=endless)
    r = run("-t", "1", srv.url("/pub/a.bin"), timeout=30)
    assert r.rc == 4, r
    assert "Error in server response, closing control connection.\n" in r.err
    assert not r.exists("a.bin")


def test_replies_dripped_a_byte_at_a_time(run, ftp_scripted_server):
    def drip(data):
        return Reply(chunks=[data[i:i + 1] for i in range(len(data))],
                     chunk_delay=0.001)

    srv = ftp_scripted_server(
        files=FILES, greeting=drip(b"220-hello\r\n220 there\r\n"),
        replies={"USER": drip(b"331 pw\r\n"), "SIZE": drip(b"213 1024\r\n")},
        data_chunks=lambda d: [d[i:i + 7] for i in range(0, len(d), 7)])
    r = run(srv.url("/pub/a.bin"))
    assert r.rc == 0, r
    assert r.file("a.bin") == BODY


def test_stalled_data_connection_times_out_and_retries(run,
                                                       ftp_scripted_server):
    srv = ftp_scripted_server(files=FILES, data_delay=4)
    r = run("-t", "2", "--read-timeout=1", srv.url("/pub/a.bin"), timeout=30)
    assert r.rc == 4, r
    assert r.err.count("- Data connection: ") == 2
    assert "saved [" not in r.err


@pytest.mark.parametrize("syst", [b"215 UNIX Type: L8\r\n",
                                  b"215 Windows_NT\r\n", b"215 VMS\r\n"])
def test_garbage_listing_gives_a_page(run, ftp_scripted_server, syst):
    import random
    rnd = random.Random(7)
    junk = bytes(rnd.randrange(256) for _ in range(20000))
    junk += b"\r\n-rw-r--r-- 1 u g 5 Jan 05  2020 <b>&x\r\n" + junk[:500]
    srv = ftp_scripted_server(files=FILES, replies={"SYST": syst},
                              listings={"/pub": junk})
    r = run(srv.url("/pub/"))
    assert r.rc == 0, r
    page = r.file("index.html")
    assert page.startswith(b"<!DOCTYPE HTML") and page.endswith(b"</html>\n")
    assert b"<b>" not in page


def test_server_announcing_the_remainder_is_taken_for_the_whole(
        run, ftp_scripted_server, workdir):
    listing = b"-rw-r--r-- 1 u g 1024 Jan 05  2020 a.bin\r\n"

    def retr(srv, conn, line):
        data = BODY[conn.rest:]
        conn.rest = 0
        conn.sock.sendall(b"150 Opening (%d bytes).\r\n" % len(data))
        s = srv._data_socket(conn)
        s.sendall(data)
        s.close()
        return b"226 Done.\r\n"

    srv = ftp_scripted_server(files=FILES, listings={"/pub": listing},
                              replies={"RETR": retr})
    (workdir / "a.bin").write_bytes(BODY[:1000])
    r = run("-c", "-d", "--preserve-permissions", srv.url("/pub/a.bin"))
    assert r.rc == 0, r
    assert "Lying FTP server found, adjusting.\n" in r.err
    assert "Length: 1024 (1.0K), 24 remaining\n" in r.err
    assert r.file("a.bin") == BODY
