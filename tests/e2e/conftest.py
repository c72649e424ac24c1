"""Shared fixtures of the end-to-end tests.

  run_quon(*args, input=None, env=None, timeout=60, cwd=None)
        runs the program under test (path in $QUON, else build/quon) in the
        test's own directory with a clean environment: LC_ALL=C, a private
        HOME without start-up files, an empty system start-up file, no proxy
        variables.  Returns a Result with rc, out, err (text), out_b, err_b
        (bytes) and cwd.
  workdir
        the test's own directory (the default cwd of run_quon).
  scripted_server(script=())
        a ScriptedServer (harness/scripted.py) on 127.0.0.1, stopped at the
        end of the test.
  ftp_scripted_server(files=None, replies=None, ...)
        an FtpScripted (harness/ftp_scripted.py) on 127.0.0.1, stopped at
        the end of the test.
  hostile_server(handler, http=True)
        a HostileServer (harness/hostile.py) on 127.0.0.1, stopped at the
        end of the test.
  nginx_server(root, extra="", https=None, http_extra="")
  apache_server(root, extra="")
  lighttpd_server(root, extra="", modules=())
  openssl_server(root, cert, args=("-WWW",), address="127.0.0.1")
  pyftpd_server(root, args=()), vsftpd_server(root)
  tinyproxy_server(), squid_server(users=None)
        the real servers of harness/peers.py, each stopped at the end of
        the test; apache and squid work in public_dir.
  public_dir
        a directory of the test's own that any user may enter (for the
        workers of servers started by root), removed at the end of the test.
  pki   a directory with a throw-away PKI (harness/pki.py), made once per
        test run.
  closed_port
        a port on 127.0.0.1 that refuses connections: bound by the test and
        not listening, so that no other program can take it meanwhile.
"""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from harness.scripted import ScriptedServer  # noqa: E402
from harness.ftp_scripted import FtpScripted  # noqa: E402
from harness.hostile import HostileServer  # noqa: E402
from harness import peers  # noqa: E402
from harness.pki import make_pki  # noqa: E402

# The program keeps SIGHUP ignored when it was ignored at start; a suite run
# under nohup must still test the handler, so children start from the
# default disposition.
signal.signal(signal.SIGHUP, signal.SIG_DFL)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
QUON = os.environ.get("QUON") or os.path.join(ROOT, "build", "quon")


class Result:
    def __init__(self, proc, cwd):
        self.rc = proc.returncode
        self.out_b = proc.stdout
        self.err_b = proc.stderr
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")
        self.cwd = cwd

    def file(self, name, mode="rb"):
        with open(os.path.join(self.cwd, name), mode) as f:
            return f.read()

    def exists(self, name):
        return os.path.lexists(os.path.join(self.cwd, name))

    def __repr__(self):
        return "Result(rc=%r, out=%r, err=%r)" % (self.rc, self.out[-2000:], self.err[-4000:])


def clean_env(home, extra=None):
    env = {
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME": home,
        "LC_ALL": "C",
        "TERM": "dumb",
        "SYSTEM_QUONRC": os.path.join(home, ".system-quonrc"),
    }
    if "ASAN_OPTIONS" in os.environ:
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
    if "UBSAN_OPTIONS" in os.environ:
        env["UBSAN_OPTIONS"] = os.environ["UBSAN_OPTIONS"]
    if extra:
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
    return env


@pytest.fixture
def workdir(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".system-quonrc").write_text("")
    work = tmp_path / "work"
    work.mkdir()
    return work


@pytest.fixture
def run_quon(workdir):
    home = str(workdir.parent / "home")

    def run(*args, input=None, env=None, timeout=60, cwd=None):
        argv = [QUON] + [str(a) for a in args]
        cwd = str(cwd or workdir)
        if isinstance(input, str):
            input = input.encode()
        proc = subprocess.run(argv, cwd=cwd, env=clean_env(home, env),
                              input=input,
                              stdin=None if input is not None else subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout)
        return Result(proc, cwd)

    return run


@pytest.fixture
def scripted_server():
    servers = []

    def make(script=()):
        s = ScriptedServer(script)
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.stop()


def servers_of(start):
    """The body of a server fixture: the test calls make(...), which starts
    a server with start(...); each one is stopped at the end of the test."""
    servers = []

    def make(*args, **kwargs):
        s = start(*args, **kwargs)
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.stop()


@pytest.fixture
def ftp_scripted_server():
    yield from servers_of(FtpScripted)


@pytest.fixture
def pyftpd_server():
    yield from servers_of(lambda root, args=(): peers.PyFtpd(str(root), args))


@pytest.fixture
def vsftpd_server(tmp_path):
    yield from servers_of(lambda root: peers.Vsftpd(str(tmp_path), str(root)))


@pytest.fixture
def hostile_server():
    yield from servers_of(HostileServer)


@pytest.fixture
def public_dir():
    # Under /tmp itself: pytest's own directories are closed to other users.
    d = tempfile.mkdtemp(prefix="quon-public-")
    os.chmod(d, 0o755)
    try:
        yield pathlib.Path(d)
    finally:
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def nginx_server(tmp_path):
    yield from servers_of(
        lambda root, extra="", https=None, http_extra="": peers.Nginx(
            str(tmp_path), str(root), extra=extra, https=https,
            http_extra=http_extra))


@pytest.fixture
def apache_server(public_dir):
    yield from servers_of(lambda root, extra="": peers.Apache(
        str(public_dir), str(root), extra))


@pytest.fixture
def lighttpd_server(tmp_path):
    yield from servers_of(lambda root, extra="", modules=(): peers.Lighttpd(
        str(tmp_path), str(root), extra, modules))


@pytest.fixture
def openssl_server(pki):
    yield from servers_of(
        lambda root, cert, args=("-WWW",), address="127.0.0.1":
        peers.OpensslServer(pki, str(root), cert, args, address))


@pytest.fixture
def tinyproxy_server(tmp_path):
    yield from servers_of(lambda: peers.Tinyproxy(str(tmp_path)))


@pytest.fixture
def squid_server(public_dir):
    yield from servers_of(lambda users=None: peers.Squid(str(public_dir), users))


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return make_pki(str(tmp_path_factory.mktemp("pki")))


@pytest.fixture
def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    try:
        yield s.getsockname()[1]
    finally:
        s.close()
