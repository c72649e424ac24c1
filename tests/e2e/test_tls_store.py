"""Which issuers an HTTPS download trusts, against nginx with the suite's
throw-away PKI: the system's default locations (the bundle file and the
hashed directory, which SSL_CERT_FILE and SSL_CERT_DIR may name) always
count, and --ca-certificate adds to them.  The system bundle is read only
when nothing else names the issuer, so each way of trusting the server is
checked on its own, and a server that nothing trusts is still refused with
the same message and exit status."""

import os
import shutil
import subprocess

import pytest

BODY = b"trusted or not\n"
REFUSED = ("ERROR: cannot verify localhost's certificate, issued by "
           "'/CN=Test Throwaway CA':\n"
           "  Unable to locally verify the issuer's authority.\n"
           "To connect to localhost insecurely, use `--no-check-certificate'.\n")


@pytest.fixture
def stores(tmp_path, pki):
    """Trust locations to name: 'bundle' (the system bundle with the test
    CA added), 'hashed' (a hashed directory holding the test CA), 'empty'
    (a directory and a bundle that hold nothing), 'other' (a CA file of an
    unrelated issuer) and 'system' (the system's own bundle, as a file)."""
    d = tmp_path / "stores"
    d.mkdir()
    ca = open(os.path.join(pki, "ca.crt")).read()
    system = subprocess.run(["openssl", "version", "-d"], capture_output=True,
                            text=True, check=True).stdout.split('"')[1]
    system_bundle = os.path.join(system, "cert.pem")
    system_text = open(system_bundle).read() if os.path.exists(system_bundle) else ""
    (d / "bundle.pem").write_text(system_text + "\n" + ca)
    (d / "empty.pem").write_text("")
    (d / "empty").mkdir()
    (d / "hashed").mkdir()
    shutil.copy(os.path.join(pki, "ca.crt"), d / "hashed" / "test-ca.pem")
    subprocess.run(["openssl", "rehash", str(d / "hashed")], check=True,
                   capture_output=True)
    # self.crt is its own issuer: a CA file that names someone else.
    shutil.copy(os.path.join(pki, "self.crt"), d / "other.pem")
    return {"bundle": str(d / "bundle.pem"), "empty_file": str(d / "empty.pem"),
            "empty_dir": str(d / "empty"), "hashed": str(d / "hashed"),
            "other": str(d / "other.pem"), "ca": os.path.join(pki, "ca.crt"),
            "missing": str(d / "no-such-file.pem")}


@pytest.fixture
def server(nginx_server, pki, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "f.txt").write_bytes(BODY)
    (root / "g.txt").write_bytes(BODY * 2)
    return nginx_server(root, https=(os.path.join(pki, "server.crt"),
                                     os.path.join(pki, "server.key")))


# (SSL_CERT_FILE, SSL_CERT_DIR, --ca-certificate, trusted): None leaves the
# variable unset (the system's own location) or the option out.
CASES = {
    "ca-option-only": (None, None, "ca", True),
    "nothing-names-the-ca": (None, None, None, False),
    "unrelated-ca-option": (None, None, "other", False),
    "default-bundle-names-it": ("bundle", "empty_dir", None, True),
    "default-directory-names-it": ("missing", "hashed", None, True),
    "bundle-beside-an-unrelated-ca-option": ("bundle", "empty_dir", "other", True),
    "directory-beside-an-unrelated-ca-option": ("empty_file", "hashed", "other", True),
    "empty-defaults-and-the-ca-option": ("empty_file", "empty_dir", "ca", True),
    "empty-defaults": ("empty_file", "empty_dir", None, False),
}


@pytest.mark.parametrize("case", list(CASES))
def test_trusted_issuers(run_quon, server, stores, case):
    cert_file, cert_dir, ca_option, trusted = CASES[case]
    env = {"SSL_CERT_FILE": stores[cert_file] if cert_file else None,
           "SSL_CERT_DIR": stores[cert_dir] if cert_dir else None}
    args = ["--tries=1"]
    if ca_option:
        args.append("--ca-certificate=" + stores[ca_option])
    r = run_quon(*args, "https://localhost:%d/f.txt" % server.tls_port, env=env)
    if trusted:
        assert r.rc == 0, r
        assert "ERROR" not in r.err and "WARNING" not in r.err, r
        assert r.file("f.txt") == BODY
    else:
        assert r.rc == 5, r
        assert REFUSED in r.err, r
        assert not r.exists("f.txt")


def test_bundle_read_late_serves_the_rest_of_the_run(run_quon, server, stores):
    # The first look-up that reaches the bundle reads it; the second
    # download over a new connection finds the issuer among what was read.
    env = {"SSL_CERT_FILE": stores["bundle"], "SSL_CERT_DIR": stores["empty_dir"]}
    base = "https://localhost:%d/" % server.tls_port
    r = run_quon("--no-http-keep-alive", base + "f.txt", base + "g.txt", env=env)
    assert r.rc == 0, r
    assert r.err.count("Connecting to") == 2, r
    assert "ERROR" not in r.err, r
    assert r.file("f.txt") == BODY and r.file("g.txt") == BODY * 2
