"""The scripted FTP server itself: what the FTP tests rely on."""

import ftplib
import socket

from harness.ftp_scripted import CLOSE, DEFAULT, Reply


def raw_dialogue(port, lines):
    """Sends the lines at once and collects everything the server wrote
    until it closed.  The server may close (on a reply that closes) with
    lines still unread, and then resets the connection: what it wrote
    before that has arrived all the same."""
    with socket.create_connection(("127.0.0.1", port), 5) as s:
        s.settimeout(5)
        s.sendall(b"".join(lines))
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return out
            if not chunk:
                return out
            out += chunk


def test_builtin_dialogue_serves_files_passive_and_active(ftp_scripted_server):
    srv = ftp_scripted_server(files={"/pub/a.txt": b"0123456789",
                                     "/pub/sub/b": b"x", "/empty": None})
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", srv.port, timeout=5)
    ftp.login()
    assert ftp.sendcmd("SYST") == "215 UNIX Type: L8"
    ftp.cwd("pub")
    assert ftp.pwd() == "/pub"
    assert ftp.size("a.txt") == 10
    got = []
    ftp.retrbinary("RETR a.txt", got.append, rest=4)
    assert b"".join(got) == b"456789"
    listing = []
    ftp.retrlines("LIST", listing.append)
    assert [l.split()[-1] for l in listing] == ["a.txt", "sub"]
    assert listing[0].startswith("-rw-r--r--") and listing[1].startswith("d")
    ftp.set_pasv(False)
    got = []
    ftp.retrbinary("RETR /pub/sub/b", got.append)
    assert got == [b"x"]
    try:
        ftp.retrbinary("RETR missing", got.append)
        assert False, "RETR of a missing file succeeded"
    except ftplib.error_perm as e:
        assert str(e).startswith("550")
    ftp.close()
    assert srv.lines()[:2] == ["USER anonymous", "PASS anonymous@"]
    assert "REST 4" in srv.lines() and "PASV" in srv.lines()
    assert any(l.startswith("PORT 127,0,0,1,") for l in srv.lines())
    assert srv.data_connections == 3
    assert srv.unexpected == 0


def test_replies_by_line_by_word_and_in_turn(ftp_scripted_server):
    srv = ftp_scripted_server(
        greeting=b"220-first\r\n220 second\r\n",
        replies={"LIST -a": b"500 no options\r\n",
                 "SYST": [b"215 Windows_NT\r\n", DEFAULT],
                 "NOOP": lambda s, c, line: b"200 %s\r\n" % line,
                 "QUIT": Reply(b"221 bye\r\n", close=True)})
    out = raw_dialogue(srv.port, [b"LIST -a\r\n", b"SYST\r\n", b"SYST\r\n",
                                  b"NOOP x\r\n", b"HELP\r\n", b"QUIT\r\n",
                                  b"NOOP after close\r\n"])
    assert out == (b"220-first\r\n220 second\r\n500 no options\r\n"
                   b"215 Windows_NT\r\n215 UNIX Type: L8\r\n200 NOOP x\r\n"
                   b"500 Unknown command.\r\n221 bye\r\n")
    assert srv.unexpected == 1
    assert srv.commands[0] == (0, b"LIST -a\r\n")


def test_close_and_exact_listing_bytes(ftp_scripted_server):
    listing = b"02-13-12  10:30PM       <DIR>          Some Dir\r\n"
    srv = ftp_scripted_server(listings={"/": listing}, replies={"PWD": CLOSE})
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", srv.port, timeout=5)
    ftp.login("u", "p")
    got = []
    ftp.retrbinary("LIST", got.append)
    assert b"".join(got) == listing
    try:
        ftp.pwd()
        assert False, "PWD was answered"
    except (EOFError, OSError, ftplib.Error):
        pass
    ftp.close()
    assert srv.lines() == ["USER u", "PASS p", "TYPE I", "PASV", "LIST", "PWD"]
