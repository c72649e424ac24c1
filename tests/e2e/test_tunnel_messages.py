"""A refused CONNECT tunnel or a failed handshake: the proxy's answer on a
line of its own, then the line that gives the URL up, each ending where it
should."""

import pytest

from harness.scripted import Reply, response


@pytest.mark.parametrize("answer, shown", [
    (response(503, "Service Unavailable"), "Service Unavailable"),
    # A status line without a reason phrase.
    (b"HTTP/1.1 502 \r\nContent-Length: 0\r\n\r\n", "?"),
    # An answer that is no HTTP head at all gives an empty head.
    (Reply(b"SSH-2.0-not-a-proxy\r\n", close=True), "?"),
], ids=["reason", "no reason", "not http"])
def test_refused_tunnel_ends_its_line(run_quon, scripted_server, answer, shown):
    proxy = scripted_server([answer])
    r = run_quon("-O", "out", "--tries=1", "https://origin.invalid/f",
                 env={"https_proxy": proxy.base})
    assert r.rc == 4, r
    assert proxy.requests[0].method == "CONNECT"
    lines = r.err.splitlines(keepends=True)
    at = [n for n, line in enumerate(lines)
          if line.startswith("Proxy tunneling failed:")]
    assert len(at) == 1, r.err
    assert lines[at[0]] == "Proxy tunneling failed: %s\n" % shown, r.err
    assert lines[at[0] + 1] == "Unable to establish SSL connection.\n", r.err
    assert "Unable to establish SSL connection." not in "".join(lines[:at[0] + 1])


def test_failed_handshake_line_stands_alone(run_quon, hostile_server):
    def plain_http(conn, srv):
        conn.recv(5)
        conn.sendall(response(400, "Bad Request", body=b"plain http here"))
    srv = hostile_server(plain_http, http=False)
    r = run_quon("--tries=1", "-T", "5", srv.url("/f", "https"), timeout=30)
    assert r.rc == 4, r
    lines = r.err.splitlines(keepends=True)
    assert "Unable to establish SSL connection.\n" in lines, r.err
