"""A kept-alive HTTPS connection is reused only when nothing is pending on
it: bytes a server sent beyond what it announced may sit inside the TLS
library (decrypted, or read ahead from the socket) where a look at the
socket alone does not see them."""

import os
import ssl

import pytest


# Longer than one read buffer: its end is read straight into the body
# reader's buffer, so bytes after it stay inside the TLS library.
BODY = bytes(range(256)) * 800


def serve_over_tls(pki, extra):
    """Answers every request on the connection with BODY, its length
    announced and the connection kept alive, followed at once by EXTRA."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(pki, "server.crt"),
                        os.path.join(pki, "server.key"))

    def handler(conn, srv):
        tls = ctx.wrap_socket(conn, server_side=True)
        lines = tls.makefile("rb")
        while True:
            # One request head, up to its blank line.
            for line in iter(lines.readline, b""):
                if line == b"\r\n":
                    break
            else:
                return  # the client closed the connection
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n"
                        b"Connection: keep-alive\r\n\r\n" % len(BODY) + BODY + extra)
    return handler


@pytest.mark.parametrize("extra,reused", [
    (b"", True),
    (b"unannounced bytes", False),
], ids=["nothing-pending", "bytes-pending"])
def test_tls_connection_with_pending_bytes_is_not_reused(run_quon, hostile_server,
                                                         pki, extra, reused):
    srv = hostile_server(serve_over_tls(pki, extra), http=False)
    r = run_quon("--ca-certificate=" + os.path.join(pki, "ca.crt"), "--tries=1",
                 srv.url("/a", "https").replace("127.0.0.1", "localhost"),
                 srv.url("/b", "https").replace("127.0.0.1", "localhost"),
                 timeout=30)
    assert r.rc == 0, r
    assert r.file("a") == BODY and r.file("b") == BODY
    assert ("Reusing existing connection" in r.err) == reused, r
    assert "trying a new one" not in r.err, r
    assert srv.connections == (1 if reused else 2), r
