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
  nginx_server(root, extra="", https=None)
        an nginx serving `root`, stopped at the end of the test.
  pyftpd_server(root, args=()), vsftpd_server(root)
        pyftpdlib (harness/ftpserver.py) or vsftpd serving `root`, stopped
        at the end of the test.
  pki   a directory with a throw-away PKI (harness/pki.py), made once per
        test run.
  closed_port
        a port on 127.0.0.1 that refuses connections: bound by the test and
        not listening, so that no other program can take it meanwhile.
"""

import os
import signal
import socket
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from harness.scripted import ScriptedServer  # noqa: E402
from harness.ftp_scripted import FtpScripted  # noqa: E402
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
def nginx_server(tmp_path):
    servers = []

    def make(root, extra="", https=None, http_extra=""):
        s = peers.Nginx(str(tmp_path), str(root), extra=extra, https=https,
                        http_extra=http_extra)
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.stop()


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
