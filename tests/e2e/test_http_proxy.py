"""HTTP and HTTPS through a proxy: the scripted server as a proxy for exact
request bytes, and tinyproxy as a real one (plain and CONNECT)."""

import os

import pytest

from harness.scripted import response

UA = "Quon/1.15 (linux-gnu)"


def test_request_through_proxy(run_quon, scripted_server):
    proxy = scripted_server([response(body=b"via proxy")])
    r = run_quon("-O", "out", "http://origin.invalid:8080/p/q?x=1",
                 env={"http_proxy": proxy.base})
    assert r.rc == 0, r
    assert r.file("out") == b"via proxy"
    assert proxy.requests[0].raw.decode("latin-1") == (
        "GET http://origin.invalid:8080/p/q?x=1 HTTP/1.1\r\n"
        "User-Agent: %s\r\nAccept: */*\r\nHost: origin.invalid:8080\r\n"
        "Connection: Close\r\nProxy-Connection: Keep-Alive\r\n\r\n" % UA)


def test_proxy_credentials_and_hidden_url_credentials(run_quon, scripted_server):
    proxy = scripted_server([response(body=b"ok")])
    r = run_quon("-O", "out", "--proxy-user=alice", "--proxy-password=wonderland",
                 "http://u:pw@origin.invalid/f",
                 env={"http_proxy": proxy.base})
    assert r.rc == 0, r
    req = proxy.requests[0]
    assert req.target == "http://origin.invalid/f"
    assert req.header("Proxy-Authorization") == "Basic YWxpY2U6d29uZGVybGFuZA=="


@pytest.mark.parametrize("opts, url, target", [
    # Without IRI the text goes out as written, less its credentials.
    (("--no-iri",), "HTTP://origin.invalid:80/a/c", "HTTP://origin.invalid:80/a/c"),
    (("--no-iri",), "http://origin.invalid:/a?q=1", "http://origin.invalid:/a?q=1"),
    (("--no-iri",), "Http://u:pw@origin.invalid:80/f", "Http://origin.invalid:80/f"),
    # A path that was simplified is written afresh.
    (("--no-iri",), "HTTP://origin.invalid:80/a/../c", "http://origin.invalid/c"),
    # With IRI the text is always written afresh.
    ((), "HTTP://u:pw@origin.invalid:80/a/c", "http://origin.invalid/a/c"),
], ids=["case and default port", "empty port", "credentials", "simplified",
        "iri"])
def test_proxy_target_is_the_canonical_text(run_quon, scripted_server, opts,
                                            url, target):
    proxy = scripted_server([response(body=b"ok")])
    r = run_quon("-O", "out", *opts, url, env={"http_proxy": proxy.base})
    assert r.rc == 0, r
    assert proxy.requests[0].target == target
    assert "pw" not in proxy.requests[0].raw.decode("latin-1")


def test_second_try_through_proxy_asks_for_no_cache(run_quon, scripted_server):
    from harness.scripted import CLOSE
    proxy = scripted_server([CLOSE, response(body=b"ok")])
    r = run_quon("-O", "out", "--waitretry=0", "http://origin.invalid/f",
                 env={"http_proxy": proxy.base})
    assert r.rc == 0, r
    assert proxy.requests[0].header("Pragma") is None
    assert proxy.requests[1].header("Pragma") == "no-cache"


def test_refused_tunnel(run_quon, scripted_server):
    proxy = scripted_server([response(403, "Forbidden")])
    r = run_quon("-O", "out", "https://origin.invalid/f",
                 env={"https_proxy": proxy.base})
    assert r.rc == 4, r
    assert proxy.requests[0].raw.decode("latin-1") == (
        "CONNECT origin.invalid:443 HTTP/1.1\r\nUser-Agent: %s\r\n"
        "Host: origin.invalid:443\r\n\r\n" % UA)
    assert "Proxy tunneling failed: Forbidden" in r.err
    assert "Unable to establish SSL connection." in r.err


def test_tinyproxy_plain_and_connect(run_quon, nginx_server, tinyproxy_server,
                                     tmp_path, pki):
    root = tmp_path / "www"
    root.mkdir()
    data = os.urandom(100_000)
    (root / "d.bin").write_bytes(data)
    os.chmod(root, 0o755)
    os.chmod(root / "d.bin", 0o644)
    srv = nginx_server(root, https=(pki + "/server.crt", pki + "/server.key"))
    tinyproxy = tinyproxy_server()
    env = {"http_proxy": tinyproxy.url, "https_proxy": tinyproxy.url}
    r = run_quon("-O", "plain.bin", srv.url("/d.bin"), env=env)
    assert r.rc == 0, r
    assert "Proxy request sent, awaiting response... 200" in r.err
    assert r.file("plain.bin") == data
    r = run_quon("--ca-certificate=" + pki + "/ca.crt", "-O", "tls.bin",
                 srv.tls_url("/d.bin", host="localhost"), env=env)
    assert r.rc == 0, r
    assert r.file("tls.bin") == data


def test_squid_with_proxy_credentials(run_quon, nginx_server, squid_server,
                                      tmp_path, pki):
    root = tmp_path / "www"
    root.mkdir()
    data = os.urandom(50_000)
    (root / "s.bin").write_bytes(data)
    os.chmod(root, 0o755)
    os.chmod(root / "s.bin", 0o644)
    srv = nginx_server(root, https=(pki + "/server.crt", pki + "/server.key"))
    squid = squid_server(users={"alice": "wonderland"})
    env = {"http_proxy": squid.url, "https_proxy": squid.url}

    r = run_quon("-O", "denied", "-t", "1", srv.url("/s.bin"), env=env)
    assert r.rc == 8, r
    assert "407" in r.err

    creds = ["--proxy-user=alice", "--proxy-password=wonderland"]
    r = run_quon(*creds, "-O", "plain.bin", srv.url("/s.bin"), env=env)
    assert r.rc == 0, r
    assert r.file("plain.bin") == data
    r = run_quon(*creds, "--ca-certificate=" + pki + "/ca.crt", "-O", "tls.bin",
                 srv.tls_url("/s.bin", host="localhost"), env=env)
    assert r.rc == 0, r
    assert r.file("tls.bin") == data
    log = squid.access_log()
    assert "TCP_TUNNEL/200" in log and "alice" in log
