"""SIGHUP and SIGUSR1 while the log goes to a terminal: the log moves into a
"quon-log" file, except where the signal was ignored when the run started or
the log goes to a file."""

import os
import pty
import signal
import subprocess
import threading

import pytest

from conftest import QUON, clean_env
from harness.scripted import Reply, response


def drain(fd, into):
    while True:
        try:
            data = os.read(fd, 4096)
        except OSError:  # EIO once the last slave descriptor is closed
            return
        if not data:
            return
        into.append(data)


@pytest.mark.parametrize("sig, extra, ignore_hup, redirected_by", [
    (signal.SIGHUP, [], False, "SIGHUP"),
    (signal.SIGUSR1, [], False, "SIGUSR1"),
    (signal.SIGUSR1, [], True, "SIGUSR1"),
    # Ignored when the run started: it stays ignored.
    (signal.SIGHUP, [], True, None),
    # The log already goes to a file.
    (signal.SIGHUP, ["-o", "log"], False, None),
])
def test_signal_moves_terminal_log_into_file(scripted_server, tmp_path, sig, extra,
                                             ignore_hup, redirected_by):
    asked = threading.Event()
    go_on = threading.Event()

    def late_reply(req):
        asked.set()
        go_on.wait(30)
        return response(200, body=b"late")

    srv = scripted_server([late_reply])
    home = tmp_path / "home"
    home.mkdir()
    (home / ".system-quonrc").write_text("")
    work = tmp_path / "work"
    work.mkdir()

    def child_setup():
        if ignore_hup:
            signal.signal(signal.SIGHUP, signal.SIG_IGN)

    master, slave = pty.openpty()
    proc = subprocess.Popen([QUON, "--tries=1", "-O", "doc"] + extra + [srv.url("/a")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=slave, env=clean_env(str(home)), cwd=str(work),
                            preexec_fn=child_setup)
    os.close(slave)
    chunks = []
    reader = threading.Thread(target=drain, args=(master, chunks), daemon=True)
    reader.start()
    try:
        assert asked.wait(30)
        proc.send_signal(sig)
        go_on.set()
        rc = proc.wait(60)
    finally:
        go_on.set()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        reader.join(10)
        os.close(master)
    terminal = b"".join(chunks).decode("utf-8", "replace").replace("\r\n", "\n")

    assert rc == 0, terminal
    assert (work / "doc").read_bytes() == b"late"
    if redirected_by:
        notice = "\n%s received, redirecting output to 'quon-log'.\n" % redirected_by
        before, found, after = terminal.partition(notice)
        assert found, terminal
        # Nothing more reaches the terminal; the file replays what it showed.
        assert after == ""
        log = (work / "quon-log").read_text()
        assert before.startswith("--") and log.startswith(before), (before, log)
        assert "'doc' saved [4/4]" in log
        assert "saved" not in terminal
    else:
        assert "received" not in terminal
        assert not (work / "quon-log").exists()
        shown = (work / "log").read_text() if extra else terminal
        assert "'doc' saved [4/4]" in shown
