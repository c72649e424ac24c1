"""HTTP authentication end to end: Basic against nginx and apache2, Digest
against apache2 and lighttpd, NTLM and the 401 rules against the scripted
server."""

import base64
import hashlib
import os
import re

import pytest

from harness import peers
from harness.scripted import response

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


def make_site(base, realm):
    """A document tree with /basic/, /digest/ and /both/ areas, open to
    any user, and the password files of both kinds."""
    www = os.path.join(base, "www")
    for area in ("basic", "digest", "both"):
        os.makedirs(os.path.join(www, area))
        with open(os.path.join(www, area, "secret.txt"), "w") as f:
            f.write(area + " ok\n")
    peers.write_file(os.path.join(base, "htpasswd"),
                     peers.htpasswd_line(USER, PASSWORD), 0o644)
    peers.write_file(os.path.join(base, "htdigest"),
                     peers.htdigest_line(USER, realm, PASSWORD), 0o644)
    peers.open_tree(www)
    return www


APACHE_REALM = "Digest Realm"
LIGHTTPD_REALM = "Test Realm"


@pytest.fixture
def apache(public_dir, apache_server):
    base = str(public_dir / "site")
    www = make_site(base, APACHE_REALM)
    os.chmod(base, 0o755)
    return apache_server(www, extra=f"""
<Location "/digest/">
  AuthType Digest
  AuthName "{APACHE_REALM}"
  AuthDigestDomain /digest/
  AuthDigestProvider file
  AuthUserFile "{base}/htdigest"
  Require valid-user
</Location>
<Location "/basic/">
  AuthType Basic
  AuthName "Basic Realm"
  AuthBasicProvider file
  AuthUserFile "{base}/htpasswd"
  Require valid-user
</Location>
""")


@pytest.fixture
def lighttpd(tmp_path, lighttpd_server):
    base = str(tmp_path / "site")
    www = make_site(base, LIGHTTPD_REALM)
    return lighttpd_server(www, modules=("mod_auth", "mod_authn_file"), extra=f"""
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "{base}/htdigest"
auth.require = (
  "/digest/" => ("method" => "digest", "realm" => "{LIGHTTPD_REALM}",
                 "require" => "valid-user", "algorithm" => "MD5"),
  # Two challenges: SHA-256 first, then MD5.
  "/both/" => ("method" => "digest", "realm" => "{LIGHTTPD_REALM}",
               "require" => "valid-user", "algorithm" => "SHA-256|MD5"),
)
""")


def nginx_basic_site(tmp_path, nginx_server, https=None):
    base = tmp_path / "nginx-site"
    www = make_site(str(base), "unused")
    os.chmod(base, 0o755)
    return nginx_server(www, https=https, extra="""
    location /basic/ {
      auth_basic "Basic Realm";
      auth_basic_user_file %s/htpasswd;
    }""" % base)


@pytest.fixture
def nginx_basic(tmp_path, nginx_server):
    return nginx_basic_site(tmp_path, nginx_server)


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
    srv = nginx_basic_site(tmp_path, nginx_server,
                           https=(pki + "/server.crt", pki + "/server.key"))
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
