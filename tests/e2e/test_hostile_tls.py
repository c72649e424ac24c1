"""Hostile servers on the HTTPS port: handshakes cut, garbage instead of
TLS, and TLS connections that end without their closing alert.

A failed handshake ends the URL at once with "Unable to establish SSL
connection." and status 4; a body cut by an unannounced end of the TLS
stream is a read error, never a file reported as saved.
"""

import os
import ssl

import pytest

from harness.scripted import response

HELLO = 5  # bytes of a TLS record header


def after_hello(reply):
    """Reads the start of the client's hello, answers reply, closes."""
    def handler(conn, srv):
        conn.recv(HELLO)
        if reply:
            conn.sendall(reply)
    return handler


def flood(conn, srv):
    conn.recv(HELLO)
    block = os.urandom(65536)
    sent = 0
    while sent < (64 << 20) and not srv.stopping.is_set():
        conn.sendall(block)
        sent += len(block)


@pytest.mark.parametrize("handler", [
    after_hello(b""),
    after_hello(response(400, "Bad Request", body=b"plain http here")),
    # A handshake record header announcing 64 bytes, then 10 and the end.
    after_hello(b"\x16\x03\x03\x00\x40" + b"\x02" * 10),
    # An alert record that says nothing sensible.
    after_hello(b"\x15\x03\x03\x00\x02\x02\x28"),
    flood,
], ids=["closed", "plain-http", "cut-record", "alert", "flood"])
def test_handshake_that_fails(run_quon, hostile_server, handler):
    srv = hostile_server(handler, http=False)
    r = run_quon("--tries=3", "-T", "5", srv.url("/f", "https"), timeout=30)
    assert r.rc == 4, r
    assert "Unable to establish SSL connection.\n" in r.err
    # A failed handshake is not tried again.
    assert srv.connections == 1
    assert not r.exists("f")


def tls_reply(pki, head, body, close_notify):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(pki, "server.crt"),
                        os.path.join(pki, "server.key"))

    def handler(conn, srv):
        tls = ctx.wrap_socket(conn, server_side=True)
        data = b""
        while b"\r\n\r\n" not in data:
            piece = tls.recv(4096)
            if not piece:
                return
            data += piece
        tls.sendall(head + body)
        if close_notify:
            tls.unwrap()
        # Without it the TCP connection simply ends: a truncation.
    return handler


@pytest.mark.parametrize("head,close_notify,rc,text", [
    # With a length the cut shows whatever the TLS layer says.
    (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", False, 4,
     " at byte 10"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", True, 4,
     "Connection closed at byte 10. "),
    # A body that runs to the end of the stream: only a proper close
    # tells its end from a cut.
    (b"HTTP/1.1 200 OK\r\n\r\n", False, 4, "Read error at byte 10 ("),
    (b"HTTP/1.1 200 OK\r\n\r\n", True, 0, "saved [10]"),
], ids=["length-cut", "length-closed", "to-end-cut", "to-end-closed"])
def test_tls_stream_ends(run_quon, hostile_server, pki, head, close_notify, rc,
                         text):
    srv = hostile_server(tls_reply(pki, head, b"0123456789", close_notify),
                         http=False)
    r = run_quon("--ca-certificate=" + os.path.join(pki, "ca.crt"),
                 "--tries=2", "--waitretry=0", srv.url("/f", "https"),
                 timeout=30)
    assert r.rc == rc, r
    assert text in r.err
    if rc:
        assert "saved" not in r.err
        assert srv.connections == 2
    else:
        assert r.file("f") == b"0123456789"
