"""HTTPS downloads against `openssl s_server` with the suite's throw-away PKI:
certificate errors with their exact texts and exit status 5, the warnings of
--no-check-certificate, --ca-certificate, client certificates and the read
time-out inside TLS."""

import os
import socket
import subprocess
import time

import pytest

BODY = b"hello over tls\n"


@pytest.fixture
def tls_server(tmp_path, openssl_server):
    """openssl s_server (harness/peers.py) over a root holding f.txt."""
    root = tmp_path / "www"
    root.mkdir()
    (root / "f.txt").write_bytes(BODY)
    return lambda cert, args=("-WWW",), address="127.0.0.1": openssl_server(
        root, cert, args, address)


def hint(host):
    return "To connect to %s insecurely, use `--no-check-certificate'.\n" % host


def unverified(severity, host, issuer, line):
    return ("%s: cannot verify %s's certificate, issued by '%s':\n%s"
            % (severity, host, issuer, line))


CA = "/CN=Test Throwaway CA"


@pytest.mark.parametrize("cert, with_ca, host, message", [
    ("self", False, "localhost",
     unverified("ERROR", "localhost", "/CN=localhost",
                "  Self-signed certificate encountered.\n") + hint("localhost")),
    ("server", False, "localhost",
     unverified("ERROR", "localhost", CA,
                "  Unable to locally verify the issuer's authority.\n")
     + hint("localhost")),
    ("expired", True, "localhost",
     unverified("ERROR", "localhost", CA, "  Issued certificate has expired.\n")
     + hint("localhost")),
    ("wrong", True, "localhost",
     "ERROR: no certificate subject alternative name matches\n"
     "\trequested host name 'localhost'.\n" + hint("localhost")),
    ("server", True, "127.0.0.2",
     "ERROR: no certificate subject alternative name matches\n"
     "\trequested host name '127.0.0.2'.\n" + hint("127.0.0.2")),
])
def test_rejected_certificate(run_quon, tls_server, pki, cert, with_ca, host,
                              message):
    s = tls_server(cert, address="127.0.0.2" if host == "127.0.0.2" else "127.0.0.1")
    args = ["--tries=1"]
    if with_ca:
        args.append("--ca-certificate=" + os.path.join(pki, "ca.crt"))
    r = run_quon(*args, "https://%s:%d/f.txt" % (host, s.port))
    assert r.rc == 5, r
    assert message in r.err, r
    assert not r.exists("f.txt")


def test_no_check_certificate_warns_and_downloads(run_quon, tls_server):
    s = tls_server("self")
    r = run_quon("--no-check-certificate", "https://localhost:%d/f.txt" % s.port)
    assert r.rc == 0, r
    assert unverified("WARNING", "localhost", "/CN=localhost",
                      "  Self-signed certificate encountered.\n") in r.err, r
    assert "insecurely" not in r.err
    assert r.file("f.txt") == BODY


def test_ca_certificate_makes_the_server_trusted(run_quon, tls_server, pki):
    s = tls_server("server")
    for host in ("localhost", "127.0.0.1"):
        r = run_quon("--ca-certificate=" + os.path.join(pki, "ca.crt"),
                     "-O", host + ".txt", "https://%s:%d/f.txt" % (host, s.port))
        assert r.rc == 0, r
        assert "ERROR" not in r.err and "WARNING" not in r.err, r
        assert r.file(host + ".txt") == BODY


def test_client_certificate(run_quon, tls_server, pki):
    s = tls_server("server", ("-WWW", "-Verify", "1", "-CAfile",
                              os.path.join(pki, "ca.crt")))
    ca = "--ca-certificate=" + os.path.join(pki, "ca.crt")
    url = "https://localhost:%d/f.txt" % s.port
    r = run_quon(ca, "--tries=1", url)
    assert r.rc == 4, r
    assert "Read error (" in r.err and "certificate required" in r.err, r
    assert not r.exists("f.txt")
    r = run_quon(ca, "--certificate=" + os.path.join(pki, "client.crt"),
                 "--private-key=" + os.path.join(pki, "client.key"), url)
    assert r.rc == 0, r
    assert r.file("f.txt") == BODY


def test_read_timeout_inside_tls(run_quon, tls_server, pki):
    # Without -WWW the server completes the handshake and then says nothing.
    s = tls_server("server", ())
    start = time.monotonic()
    r = run_quon("--ca-certificate=" + os.path.join(pki, "ca.crt"),
                 "--read-timeout=1", "--tries=1",
                 "https://localhost:%d/f.txt" % s.port, timeout=30)
    took = time.monotonic() - start
    assert r.rc == 4, r
    assert "Connection timed out" in r.err, r
    assert took < 15


def test_download_from_nginx_over_tls(run_quon, nginx_server, pki, tmp_path):
    root = tmp_path / "nginx-root"
    root.mkdir()
    (root / "a.txt").write_bytes(BODY)
    (root / "b.bin").write_bytes(bytes(range(256)) * 4096)  # 1 MiB
    s = nginx_server(root, https=(os.path.join(pki, "server.crt"),
                                  os.path.join(pki, "server.key")))
    base = "https://localhost:%d/" % s.tls_port
    r = run_quon("--ca-certificate=" + os.path.join(pki, "ca.crt"),
                 base + "a.txt", base + "b.bin")
    assert r.rc == 0, r
    assert r.file("a.txt") == BODY
    assert r.file("b.bin") == bytes(range(256)) * 4096
    # Both files over one kept-alive TLS connection: one handshake.
    assert r.err.count("Connecting to") == 1, r


def test_handshake_timeout_against_a_silent_peer(run_quon):
    # The peer accepts the TCP connection and never answers the handshake.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    try:
        start = time.monotonic()
        r = run_quon("--read-timeout=1", "--tries=1",
                     "https://127.0.0.1:%d/f.txt" % silent.getsockname()[1],
                     timeout=30)
        took = time.monotonic() - start
    finally:
        silent.close()
    assert r.rc == 4, r
    assert "Unable to establish SSL connection.\n" in r.err, r
    assert 0.9 <= took < 10, took


# --- CA, certificate and key files that cannot be used -------------------------

@pytest.mark.parametrize("option, name, warning", [
    ("--ca-certificate", "missing.pem",
     "WARNING: cannot read CA certificate file 'missing.pem' "
     "(No such file or directory).\n"),
    ("--ca-certificate", "adir",
     "WARNING: cannot read CA certificate file 'adir' (Is a directory).\n"),
    ("--ca-certificate", "junk.pem",
     "WARNING: cannot load CA certificate file 'junk.pem' "
     "(no certificate or crl found).\n"),
    ("--ca-directory", "missing",
     "WARNING: cannot read CA certificate directory 'missing' "
     "(No such file or directory).\n"),
    ("--ca-directory", "junk.pem",
     "WARNING: cannot read CA certificate directory 'junk.pem' "
     "(Not a directory).\n"),
])
def test_unusable_ca_location_is_named(run_quon, tls_server, workdir, option,
                                       name, warning):
    # One warning naming the location at the start of TLS; the run goes on
    # and the check then fails for want of the issuer.
    (workdir / "adir").mkdir()
    (workdir / "junk.pem").write_bytes(b"not a certificate\n")
    s = tls_server("server")
    url = "https://localhost:%d/f.txt" % s.port
    r = run_quon("--tries=1", "%s=%s" % (option, name), url, url)
    assert r.rc == 5, r
    assert r.err.count(warning) == 1, r
    assert r.err.index(warning) < r.err.index(
        unverified("ERROR", "localhost", CA,
                   "  Unable to locally verify the issuer's authority.\n")), r
    assert "OpenSSL:" not in r.err, r


def test_ca_directory_counts_when_the_ca_file_does_not(run_quon, tls_server,
                                                       pki, workdir):
    cadir = workdir / "cadir"
    cadir.mkdir()
    with open(os.path.join(pki, "ca.crt"), "rb") as f:
        (cadir / "ca.pem").write_bytes(f.read())
    subprocess.run(["openssl", "rehash", str(cadir)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    s = tls_server("server")
    r = run_quon("--ca-certificate=missing.pem", "--ca-directory=cadir",
                 "https://localhost:%d/f.txt" % s.port)
    assert r.rc == 0, r
    assert "WARNING: cannot read CA certificate file 'missing.pem'" in r.err, r
    assert "ERROR" not in r.err, r
    assert r.file("f.txt") == BODY


@pytest.mark.parametrize("args, first", [
    (("--certificate=missing.crt",),
     "Cannot read certificate file 'missing.crt' (No such file or directory).\n"),
    (("--certificate={pki}/client.crt", "--private-key=missing.key"),
     "Cannot read private key file 'missing.key' (No such file or directory).\n"),
    (("--certificate=junk.pem",), "Cannot load certificate file 'junk.pem'.\nOpenSSL: "),
    # Without --private-key the certificate's file is the key too.
    (("--certificate={pki}/client.crt",),
     "Cannot load private key file '{pki}/client.crt'.\nOpenSSL: "),
])
def test_unusable_client_certificate_is_named(run_quon, tls_server, pki,
                                              workdir, args, first):
    (workdir / "junk.pem").write_bytes(b"not a certificate\n")
    s = tls_server("server")
    r = run_quon("--tries=1", *[a.format(pki=pki) for a in args],
                 "https://localhost:%d/f.txt" % s.port)
    assert r.rc == 1, r
    first = first.format(pki=pki)
    disabling = "Disabling SSL due to encountered errors.\n"
    assert r.err.count(first) == 1 and disabling in r.err, r
    assert r.err.index(first) < r.err.index(disabling), r
    if "OpenSSL: " not in first:
        assert "OpenSSL:" not in r.err, r
    assert not r.exists("f.txt")
