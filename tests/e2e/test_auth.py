"""HTTP authentication end to end: Basic against nginx and apache2, Digest
against apache2 and lighttpd, NTLM and the 401 rules against the scripted
server."""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from harness import peers
from harness.scripted import Reply, response

USER, PASSWORD = "alice", "wonderland"
CREDS = ["--user=" + USER, "--password=" + PASSWORD]
BASIC = "Basic " + base64.b64encode(b"alice:wonderland").decode()


def unauthorized(*challenges, body=b"denied"):
    return response(401, "Unauthorized",
                    ["WWW-Authenticate: " + c for c in challenges], body)


def ok(body=b"secret"):
    return response(200, "OK", ["Content-Type: text/plain"], body)


# ---------------------------------------------------------------------------
# Real servers

def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def htpasswd_line(user, password):
    out = subprocess.run(["openssl", "passwd", "-apr1", password],
                         check=True, capture_output=True, text=True).stdout
    return "%s:%s\n" % (user, out.strip())


def make_site(base, realm):
    """A document tree with /basic/ and /digest/ areas and the password
    files of both kinds."""
    www = os.path.join(base, "www")
    for area in ("basic", "digest", "both"):
        os.makedirs(os.path.join(www, area))
        with open(os.path.join(www, area, "secret.txt"), "w") as f:
            f.write(area + " ok\n")
    with open(os.path.join(base, "htpasswd"), "w") as f:
        f.write(htpasswd_line(USER, PASSWORD))
    with open(os.path.join(base, "htdigest"), "w") as f:
        f.write("%s:%s:%s\n" % (USER, realm,
                                md5("%s:%s:%s" % (USER, realm, PASSWORD))))
    for name in ("htpasswd", "htdigest"):
        os.chmod(os.path.join(base, name), 0o644)
    return www


class Apache:
    REALM = "Digest Realm"

    def __init__(self, base):
        if not shutil.which("apache2") and not os.path.exists("/usr/sbin/apache2"):
            pytest.skip("apache2 is not installed")
        d = self.dir = os.path.join(base, "apache")
        os.makedirs(os.path.join(d, "logs"))
        # Workers run as nobody when started by root.
        for p in (base, d):
            os.chmod(p, 0o755)
        www = make_site(d, self.REALM)
        for root, dirs, files in os.walk(d):
            for n in dirs:
                os.chmod(os.path.join(root, n), 0o755)
        self.port = peers.free_port()
        m = "/usr/lib/apache2/modules"
        user = "User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""
        conf = f"""ServerRoot "{d}"
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
PidFile {d}/httpd.pid
DefaultRuntimeDir {d}
Mutex file:{d} default
ErrorLog {d}/logs/error.log
LogLevel warn
LoadModule mpm_event_module {m}/mod_mpm_event.so
LoadModule authz_core_module {m}/mod_authz_core.so
LoadModule authn_core_module {m}/mod_authn_core.so
LoadModule authn_file_module {m}/mod_authn_file.so
LoadModule authz_user_module {m}/mod_authz_user.so
LoadModule auth_digest_module {m}/mod_auth_digest.so
LoadModule auth_basic_module {m}/mod_auth_basic.so
LoadModule mime_module {m}/mod_mime.so
{user}
StartServers 1
ServerLimit 1
ThreadsPerChild 16
MaxRequestWorkers 16
TypesConfig /etc/mime.types
DocumentRoot "{www}"
<Directory "{www}">
  Require all granted
</Directory>
<Location "/digest/">
  AuthType Digest
  AuthName "{self.REALM}"
  AuthDigestDomain /digest/
  AuthDigestProvider file
  AuthUserFile "{d}/htdigest"
  Require valid-user
</Location>
<Location "/basic/">
  AuthType Basic
  AuthName "Basic Realm"
  AuthBasicProvider file
  AuthUserFile "{d}/htpasswd"
  Require valid-user
</Location>
"""
        with open(os.path.join(d, "httpd.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(
            ["apache2", "-f", os.path.join(d, "httpd.conf"), "-DFOREGROUND"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        try:
            peers.wait_port(self.port, proc=self.proc)
        except Exception:
            peers.stop(self.proc)
            raise

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        peers.stop(self.proc)


class Lighttpd:
    REALM = "Test Realm"

    def __init__(self, base):
        if not shutil.which("lighttpd") and not os.path.exists("/usr/sbin/lighttpd"):
            pytest.skip("lighttpd is not installed")
        d = self.dir = os.path.join(base, "lighttpd")
        os.makedirs(d)
        www = make_site(d, self.REALM)
        self.port = peers.free_port()
        conf = f"""server.document-root = "{www}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.pid-file = "{d}/lighttpd.pid"
server.errorlog = "{d}/error.log"
server.modules = ("mod_auth", "mod_authn_file")
mimetype.assign = (".txt" => "text/plain", "" => "application/octet-stream")
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "{d}/htdigest"
auth.require = (
  "/digest/" => ("method" => "digest", "realm" => "{self.REALM}",
                 "require" => "valid-user", "algorithm" => "MD5"),
  # Two challenges: SHA-256 first, then MD5.
  "/both/" => ("method" => "digest", "realm" => "{self.REALM}",
               "require" => "valid-user", "algorithm" => "SHA-256|MD5"),
)
"""
        with open(os.path.join(d, "lighttpd.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(
            ["lighttpd", "-D", "-f", os.path.join(d, "lighttpd.conf")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        try:
            peers.wait_port(self.port, proc=self.proc)
        except Exception:
            peers.stop(self.proc)
            raise

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        peers.stop(self.proc)


@pytest.fixture
def apache():
    # Its workers run as nobody when started by root, and must reach the
    # tree: it goes under /tmp itself, not under pytest's private directory.
    base = tempfile.mkdtemp(prefix="quon-apache-")
    try:
        s = Apache(base)
        yield s
        s.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def lighttpd(tmp_path):
    s = Lighttpd(str(tmp_path))
    yield s
    s.stop()


@pytest.fixture
def nginx_basic(tmp_path, nginx_server):
    base = tmp_path / "nginx-site"
    base.mkdir()
    base.chmod(0o755)
    www = make_site(str(base), "unused")
    os.chmod(www, 0o755)
    for area in ("basic", "digest"):
        os.chmod(os.path.join(www, area), 0o755)
    return nginx_server(www, extra="""
    location /basic/ {
      auth_basic "Basic Realm";
      auth_basic_user_file %s/htpasswd;
    }""" % base)


def test_basic_nginx(run_quon, nginx_basic):
    r = run_quon(*CREDS, "-O", "out", nginx_basic.url("/basic/secret.txt"))
    assert r.rc == 0, r
    assert r.file("out") == b"basic ok\n"


@pytest.mark.parametrize("server,path", [
    ("apache", "/basic/secret.txt"),
    ("apache", "/digest/secret.txt"),
    ("lighttpd", "/digest/secret.txt"),
])
def test_real_servers(run_quon, request, server, path):
    srv = request.getfixturevalue(server)
    r = run_quon(*CREDS, "-O", "out", srv.url(path))
    assert r.rc == 0, r
    assert r.file("out") == (path.split("/")[1] + " ok\n").encode()
    # A wrong password is refused with the authentication status.
    r = run_quon("--user=" + USER, "--password=wrong", "-O", "bad",
                 srv.url(path))
    assert r.rc == 6, r
    assert "Username/Password Authentication Failed." in r.err


def test_digest_credentials_in_url(run_quon, apache):
    url = apache.url("/digest/secret.txt").replace(
        "http://", "http://%s:%s@" % (USER, PASSWORD))
    r = run_quon("-O", "out", url)
    assert r.rc == 0, r
    assert r.file("out") == b"digest ok\n"


# ---------------------------------------------------------------------------
# The 401 rules, against the scripted server

def test_no_credentials_before_a_challenge(run_quon, scripted_server):
    srv = scripted_server([unauthorized('Basic realm="r"'), ok()])
    r = run_quon(*CREDS, "-O", "out", srv.url("/f"))
    assert r.rc == 0, r
    assert [q.header("Authorization") for q in srv.requests] == [None, BASIC]
    assert r.file("out") == b"secret"


def test_auth_no_challenge_sends_at_once(run_quon, scripted_server):
    srv = scripted_server([ok()])
    r = run_quon("--auth-no-challenge", *CREDS, "-O", "out", srv.url("/f"))
    assert r.rc == 0, r
    assert srv.requests[0].header("Authorization") == BASIC


def test_refused_twice(run_quon, scripted_server):
    srv = scripted_server([unauthorized('Basic realm="r"'),
                           unauthorized('Basic realm="r"')])
    r = run_quon(*CREDS, srv.url("/f"))
    assert r.rc == 6, r
    assert "Username/Password Authentication Failed.\n" in r.err
    assert len(srv.requests) == 2
    assert srv.unexpected == 0
    assert not r.exists("f")


def test_refused_after_auth_no_challenge(run_quon, scripted_server):
    # Credentials sent before a challenge and refused are not sent again.
    srv = scripted_server([unauthorized('Basic realm="r"')])
    r = run_quon("--auth-no-challenge", *CREDS, "-O", "out", srv.url("/f"))
    assert r.rc == 6, r
    assert len(srv.requests) == 1


def test_unknown_scheme(run_quon, scripted_server):
    srv = scripted_server([unauthorized("Negotiate abc", "Bearer x")])
    r = run_quon(*CREDS, "-O", "out", srv.url("/f"))
    assert r.rc == 6, r
    assert "Unknown authentication scheme.\n" in r.err
    assert len(srv.requests) == 1


def test_first_known_challenge_taken(run_quon, scripted_server):
    srv = scripted_server([
        unauthorized("Negotiate abc", 'Digest realm="r", nonce="n"',
                     'Basic realm="r"'),
        ok()])
    r = run_quon(*CREDS, "-O", "out", srv.url("/dir/f?q=1"))
    assert r.rc == 0, r
    auth = srv.requests[1].header("Authorization")
    ha1 = md5("alice:r:wonderland")
    ha2 = md5("GET:/dir/f?q=1")
    # No qop offered: the plain form, without qop, nc and cnonce.
    assert auth == ('Digest username="alice", realm="r", nonce="n", '
                    'uri="/dir/f?q=1", response="%s"'
                    % md5("%s:n:%s" % (ha1, ha2)))


def test_digest_qop_list(run_quon, scripted_server):
    srv = scripted_server([
        unauthorized('Digest realm="r", nonce="abc", qop="auth,auth-int", '
                     'opaque="op"'),
        ok()])
    r = run_quon(*CREDS, "-O", "out", srv.url("/f"))
    assert r.rc == 0, r
    auth = srv.requests[1].header("Authorization")
    fields = dict(re.findall(r'(\w+)="?([^",]*)"?', auth[len("Digest "):]))
    assert fields["qop"] == "auth" and fields["nc"] == "00000001"
    assert fields["opaque"] == "op"
    ha1, ha2 = md5("alice:r:wonderland"), md5("GET:/f")
    assert fields["response"] == md5("%s:abc:00000001:%s:auth:%s"
                                     % (ha1, fields["cnonce"], ha2))


@pytest.mark.parametrize("challenge,message,rc", [
    ('Digest realm="r", nonce="n", qop="auth-int"',
     "Unsupported quality of protection 'auth-int'.", 1),
    ('Digest realm="r", nonce="n", qop="auth", algorithm=SHA-256',
     "Unsupported algorithm 'SHA-256'.", 1),
    ('Digest realm="r", qop="auth"',
     "Required attribute missing from Header received.", 7),
])
def test_digest_refused(run_quon, scripted_server, challenge, message, rc):
    srv = scripted_server([unauthorized(challenge)])
    r = run_quon(*CREDS, "-O", "out", srv.url("/f"))
    assert r.rc == rc, r
    assert message in r.err
    assert len(srv.requests) == 1


def test_no_credentials_no_retry(run_quon, scripted_server):
    srv = scripted_server([unauthorized('Basic realm="r"')])
    r = run_quon("-O", "out", srv.url("/f"))
    assert r.rc == 6, r
    assert "Username/Password Authentication Failed." in r.err
    assert len(srv.requests) == 1


def test_basic_challenge_makes_later_requests_preemptive(run_quon,
                                                         scripted_server):
    srv = scripted_server([unauthorized('Basic realm="r"'), ok(b"1"), ok(b"2")])
    other = scripted_server([ok(b"3")])
    r = run_quon(*CREDS, "-nd", srv.url("/a"), srv.url("/b"), other.url("/c"))
    assert r.rc == 0, r
    assert [q.header("Authorization") for q in srv.requests] == \
        [None, BASIC, BASIC]
    # Another port of the same host never asked: nothing goes there.
    assert other.requests[0].header("Authorization") is None


def test_basic_challenge_over_https_stays_off_plain_http(run_quon, tmp_path,
                                                         nginx_server, pki):
    base = tmp_path / "tls-site"
    base.mkdir()
    www = make_site(str(base), "unused")
    srv = nginx_server(www, https=(pki + "/server.crt", pki + "/server.key"),
                       extra="""
    location /basic/ {
      auth_basic "Basic Realm";
      auth_basic_user_file %s/htpasswd;
    }""" % base)
    secure = srv.tls_url("/basic/secret.txt")
    plain = srv.url("/basic/secret.txt")
    r = run_quon("-d", "--ca-certificate", pki + "/ca.crt", *CREDS, "-nd",
                 secure, secure, plain)
    assert r.rc == 0, r
    requests = r.err.split("---request begin---")[1:]
    sent = [("Authorization:" in q.split("---request end---")[0])
            for q in requests]
    # https: challenged, answered, then pre-emptive; plain http: challenged
    # afresh, the password never goes out before that.
    assert sent == [False, True, True, False, True], r.err


def test_no_credentials_after_redirect_to_other_host(run_quon,
                                                     scripted_server):
    other = scripted_server([unauthorized('Basic realm="r"')])
    srv = scripted_server([
        response(302, "Found", ["Location: " + other.url("/x")], b""),
    ])
    r = run_quon("--auth-no-challenge", *CREDS, "-O", "out", srv.url("/f"))
    assert srv.requests[0].header("Authorization") == BASIC
    assert [q.header("Authorization") for q in other.requests] == [None]
    assert r.rc == 6, r


def test_netrc_credentials(run_quon, scripted_server, workdir):
    home = workdir.parent / "home"
    (home / ".netrc").write_text(
        "machine 127.0.0.1 login alice password wonderland\n")
    os.chmod(home / ".netrc", 0o600)
    srv = scripted_server([unauthorized('Basic realm="r"'), ok()])
    r = run_quon("-O", "out", srv.url("/f"))
    assert r.rc == 0, r
    assert srv.requests[1].header("Authorization") == BASIC


def test_credentials_stay_out_of_the_log(run_quon, scripted_server):
    srv = scripted_server([unauthorized('Basic realm="r"'), ok()])
    r = run_quon("-d", *CREDS, "-O", "out", srv.url("/f"))
    assert r.rc == 0, r
    assert BASIC.split()[1] not in r.err
    assert PASSWORD not in r.err


# ---------------------------------------------------------------------------
# NTLM over one connection

def ntlm_type2(challenge):
    msg = bytearray(48)
    msg[0:8] = b"NTLMSSP\0"
    msg[8] = 2
    msg[20:24] = (0x00000202).to_bytes(4, "little")
    msg[24:32] = challenge
    return base64.b64encode(bytes(msg)).decode()


TYPE1 = "NTLM TlRMTVNTUAABAAAAAgIAAAAAAAAgAAAAAAAAACAAAAA="


def test_ntlm_one_connection(run_quon, scripted_server):
    srv = scripted_server([
        unauthorized("NTLM"),
        unauthorized("NTLM " + ntlm_type2(bytes.fromhex("0123456789abcdef"))),
        ok(b"ntlm ok"),
    ])
    r = run_quon("--user=Domain\\User", "--password=Password", "-O", "out",
                 srv.url("/f"))
    assert r.rc == 0, r
    assert r.file("out") == b"ntlm ok"
    auths = [q.header("Authorization") for q in srv.requests]
    assert auths[0] is None
    assert auths[1] == TYPE1
    msg = base64.b64decode(auths[2][len("NTLM "):])
    assert msg[0:12] == b"NTLMSSP\0\x03\0\0\0"
    assert msg[64:74] == b"DomainUser"
    # MS-NLMP's LM and NT responses for password "Password".
    assert msg[74:98].hex() == "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"
    assert msg[98:122].hex() == "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"
    assert {q.conn_no for q in srv.requests} == {0}


def test_ntlm_refused(run_quon, scripted_server):
    type2 = "NTLM " + ntlm_type2(b"\1" * 8)
    srv = scripted_server([unauthorized("NTLM"), unauthorized(type2),
                           unauthorized("NTLM")])
    r = run_quon("--user=u", "--password=p", "-O", "out", srv.url("/f"))
    assert r.rc == 6, r
    assert "Username/Password Authentication Failed." in r.err
    assert len(srv.requests) == 3
    assert srv.unexpected == 0


@pytest.mark.parametrize("challenge,user,message", [
    ("NTLM " + base64.b64encode(b"NTLMSSP\0\2\0\0\0").decode(), "u",
     "too short"),
    (None, "d\\" + "u" * 150, "too long"),
])
def test_ntlm_unanswerable(run_quon, scripted_server, challenge, user,
                           message):
    type2 = challenge or "NTLM " + ntlm_type2(b"\1" * 8)
    srv = scripted_server([unauthorized("NTLM"), unauthorized(type2)])
    r = run_quon("--user=" + user, "--password=p", "-O", "out", srv.url("/f"))
    assert r.rc == 6, r
    assert message in r.err
    # No type-1 message goes out again.
    assert len(srv.requests) == 2
    assert srv.unexpected == 0


def test_digest_first_answerable_challenge(run_quon, lighttpd):
    # The server offers SHA-256 first and MD5 second: MD5 is answered.
    r = run_quon(*CREDS, "-O", "out", lighttpd.url("/both/secret.txt"))
    assert r.rc == 0, r
    assert r.file("out") == b"both ok\n"


def test_unanswerable_challenges_refused_by_the_first(run_quon, scripted_server):
    srv = scripted_server([unauthorized(
        'Digest realm="r", nonce="n", qop="auth", algorithm=SHA-256',
        'Digest realm="r", nonce="n", qop="auth-int"')])
    r = run_quon(*CREDS, "-O", "out", srv.url("/f"))
    assert r.rc == 1, r
    assert "Unsupported algorithm 'SHA-256'." in r.err and "auth-int" not in r.err
    assert len(srv.requests) == 1
