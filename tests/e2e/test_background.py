"""-b: the run detaches into the background and logs into "quon-log"."""

import os
import re
import signal
import time

import pytest

PID_LINE = re.compile(r"^Continuing in background, pid (\d+)\.\n")


def running(pid):
    """The process exists and is not a zombie waiting for its reaper."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state != "Z"


def wait_gone(pid, seconds=20.0):
    """Waits for the detached run to end; stops it by its pid if it will not."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not running(pid):
            return True
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    return False


@pytest.mark.parametrize(
    "args, existing, log_name, announced",
    [
        ([], [], "quon-log", True),
        # A log of an earlier run is kept; the next free name is taken.
        ([], ["quon-log"], "quon-log.1", True),
        ([], ["quon-log", "quon-log.1"], "quon-log.2", True),
        # Quiet runs make no log, unless server responses are to be shown.
        (["-q"], [], None, False),
        (["-q", "-S"], [], "quon-log", True),
        # A log file of the user's choice: no "quon-log", only the pid line.
        (["-o", "mine.log"], [], "mine.log", False),
    ],
)
def test_background_run(run_quon, workdir, closed_port, args, existing, log_name,
                        announced):
    for name in existing:
        (workdir / name).write_text("earlier run\n")
    url = "http://127.0.0.1:%d/file.txt" % closed_port

    r = run_quon("-b", *args, url)

    assert r.rc == 0, r
    m = PID_LINE.match(r.out)
    assert m, r
    rest = r.out[m.end():]
    if announced:
        assert rest == "Output will be written to '%s'.\n" % log_name
    else:
        assert rest == ""
    assert r.err == ""
    assert wait_gone(int(m.group(1))), "the background run did not end"

    for name in existing:
        assert (workdir / name).read_text() == "earlier run\n"
    if log_name:
        log = (workdir / log_name).read_text()
        if "-q" not in args:
            assert url in log, log
    created = sorted(p.name for p in workdir.iterdir() if p.name.startswith("quon-log"))
    expected = sorted(existing + ([log_name] if log_name and log_name.startswith("quon-log") else []))
    assert created == expected
