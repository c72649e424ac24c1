"""The scripted server itself: what the other tests rely on."""

import socket

from harness.scripted import CLOSE, Reply, response


def exchange(port, data):
    with socket.create_connection(("127.0.0.1", port), 5) as s:
        s.sendall(data)
        out = b""
        s.settimeout(5)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def test_records_exact_request_and_sends_exact_reply(scripted_server):
    srv = scripted_server([Reply(response(200, body=b"hi"), close=True)])
    req = b"GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
    out = exchange(srv.port, req)
    assert out == b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"
    assert [r.raw for r in srv.requests] == [req]
    assert srv.requests[0].body == b"abc"
    assert srv.requests[0].header("host") == "a"


def test_keeps_connection_across_replies_and_counts_unexpected(scripted_server):
    srv = scripted_server([response(204, "No Content"), CLOSE])
    with socket.create_connection(("127.0.0.1", srv.port), 5) as s:
        s.sendall(b"GET /1 HTTP/1.1\r\n\r\n")
        first = s.recv(65536)
        s.sendall(b"GET /2 HTTP/1.1\r\n\r\n")
        s.settimeout(5)
        rest = s.recv(65536)
    assert first.startswith(b"HTTP/1.1 204 No Content\r\n")
    assert rest == b""
    assert [r.conn_no for r in srv.requests] == [0, 0]
    exchange(srv.port, b"GET /3 HTTP/1.1\r\n\r\n")
    assert srv.unexpected == 1
    assert srv.connections == 2


def test_pki_chain_verifies(pki):
    import subprocess
    ok = subprocess.run(["openssl", "verify", "-CAfile", pki + "/ca.crt",
                         pki + "/server.crt"], capture_output=True)
    assert ok.returncode == 0
    bad = subprocess.run(["openssl", "verify", "-CAfile", pki + "/ca.crt",
                          pki + "/expired.crt"], capture_output=True)
    assert bad.returncode != 0 and b"expired" in bad.stdout + bad.stderr


def test_nginx_fixture_serves_file(nginx_server, tmp_path):
    import urllib.request
    root = tmp_path / "www"
    root.mkdir()
    (root / "a.txt").write_bytes(b"hello a\n")
    srv = nginx_server(root)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(srv.url("/a.txt"), timeout=5) as r:
        assert r.read() == b"hello a\n"
