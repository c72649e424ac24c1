"""Progress displays as a user sees them: dot rows in a log, the bar on a
terminal (a pseudo-terminal of a chosen width), and the choice between
them."""

import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import time
import tty

import pytest

from conftest import QUON, clean_env
from harness.scripted import Reply, response


def body_of(size):
    return bytes((i * 7) % 251 for i in range(size))


def slow_reply(body, pieces=8, delay=0.05):
    """The body in pieces, so that the display is updated several times."""
    data = response(200, body=body)
    step = max(1, len(data) // pieces)
    chunks = [data[i:i + step] for i in range(0, len(data), step)]
    return Reply(data, chunks=chunks, chunk_delay=delay)


def run_on_terminal(args, cwd, home, cols, env=None, timeout=60,
                    resize=None, hangup=False):
    """Runs the program with standard error on a pseudo-terminal COLS wide;
    returns (exit status, bytes shown on the terminal).  With RESIZE, the
    terminal becomes that wide once the first image is shown, and the
    program is told so by SIGWINCH.  With HANGUP, the program gets SIGHUP
    once the first image is shown."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))
    tty.setraw(slave)  # no "\n" -> "\r\n" translation
    extra = {"TERM": "xterm"}
    extra.update(env or {})
    proc = subprocess.Popen([QUON] + [str(a) for a in args], cwd=str(cwd),
                            env=clean_env(home, extra),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=slave)
    slave_copy = os.dup(slave)
    os.close(slave)
    shown = b""
    deadline = time.time() + timeout
    while time.time() < deadline:
        ready, _, _ = select.select([master], [], [], 1.0)
        if not ready:
            if proc.poll() is not None:
                break
            continue
        try:
            data = os.read(master, 65536)
        except OSError:  # the other side is closed
            break
        if not data:
            break
        shown += data
        if resize and b"\r" in shown:
            fcntl.ioctl(slave_copy, termios.TIOCSWINSZ,
                        struct.pack("HHHH", 24, resize, 0, 0))
            proc.send_signal(signal.SIGWINCH)
            resize = None
        if hangup and b"\r" in shown:
            proc.send_signal(signal.SIGHUP)
            hangup = False
    rc = proc.wait(timeout=10)
    proc.stdout.close()
    os.close(slave_copy)
    os.close(master)
    return rc, shown.decode("utf-8", "replace")


def home_of(workdir):
    return str(workdir.parent / "home")


def images(shown):
    """The bar images: the texts that follow each carriage return."""
    return [re.split(r"[\r\n]", part, 1)[0] for part in shown.split("\r")[1:]]


@pytest.mark.parametrize("cols,bar", [(80, 39), (200, 159)])
def test_bar_on_a_terminal(scripted_server, workdir, cols, bar):
    body = body_of(200000)
    srv = scripted_server([slow_reply(body)])
    rc, shown = run_on_terminal([srv.url("/big.bin")], workdir,
                                home_of(workdir), cols)
    assert rc == 0, shown
    assert (workdir / "big.bin").read_bytes() == body
    imgs = images(shown)
    assert len(imgs) >= 2, shown
    for img in imgs:
        # The last column is never used.
        assert len(img) == cols - 1, repr(img)
        m = re.match(r"^( ?\d{1,2}% |100%)\[([+=> ]*)\] ", img)
        assert m, repr(img)
        assert len(m.group(2)) == bar
    final = imgs[-1]
    assert final.startswith("100%[" + "=" * (bar - 1) + ">] 200,000")
    assert "   in " in final


def test_bar_follows_a_new_terminal_width(scripted_server, workdir):
    body = body_of(200000)
    srv = scripted_server([slow_reply(body, pieces=10, delay=0.3)])
    rc, shown = run_on_terminal([srv.url("/w.bin")], workdir,
                                home_of(workdir), 80, resize=120)
    assert rc == 0, shown
    widths = [len(img) for img in images(shown)]
    assert widths[0] == 79
    assert widths[-1] == 119, widths
    assert set(widths) == {79, 119}


def test_dots_after_the_log_moved_to_a_file(scripted_server, workdir):
    # SIGHUP moves the log into quon-log; the next transfer shows dots there.
    srv = scripted_server([slow_reply(body_of(100000), pieces=10, delay=0.2),
                           response(200, body=body_of(60000))])
    rc, shown = run_on_terminal([srv.url("/1.bin"), srv.url("/2.bin")],
                                workdir, home_of(workdir), 80, hangup=True)
    assert rc == 0, shown
    assert "SIGHUP received, redirecting output to 'quon-log'" in shown
    log = (workdir / "quon-log").read_text()
    second = log[log.index("2.bin"):]
    assert re.search(r"\n {5}0K( \.{10}){5} ", second), log
    assert "\r" not in second


def test_bar_of_unknown_size_bounces(scripted_server, workdir):
    body = body_of(100000)
    data = response(200, body=body, length=False)
    step = len(data) // 6
    srv = scripted_server([Reply(data, close=True, chunk_delay=0.25,
                                 chunks=[data[i:i + step]
                                         for i in range(0, len(data), step)])])
    rc, shown = run_on_terminal([srv.url("/u.bin")], workdir, home_of(workdir),
                                80)
    assert rc == 0, shown
    imgs = images(shown)
    assert imgs
    for img in imgs:
        assert len(img) == 79
        assert img.startswith("    [")  # no percentage
        assert "%" not in img
    assert any("<=>" in img for img in imgs)


def test_terminal_named_vokel_gets_dots(scripted_server, workdir):
    srv = scripted_server([slow_reply(body_of(60000))])
    rc, shown = run_on_terminal([srv.url("/v.bin")], workdir, home_of(workdir),
                                80, env={"TERM": "vokel"})
    assert rc == 0, shown
    assert "\r" not in shown
    assert re.search(r"\n {5}0K( \.{10}){5} ", shown), shown


def test_forced_bar_into_a_log_file(run_quon, scripted_server):
    srv = scripted_server([slow_reply(body_of(60000))])
    r = run_quon("--progress=bar:force", srv.url("/f.bin"))
    assert r.rc == 0, r
    assert "\r" in r.err
    assert "100%[" in r.err


def test_dots_when_not_on_a_terminal(run_quon, scripted_server):
    srv = scripted_server([slow_reply(body_of(120000))])
    r = run_quon(srv.url("/d.bin"))
    assert r.rc == 0, r
    assert "\r" not in r.err
    # Rows of 50K: two full rows and the last one of 17 dots; percentages
    # of the known total at the end of each row.
    assert re.search(r"\n {5}0K( \.{10}){5} +42% +\d+(\.\d+)?[ KMG] \S+\n",
                     r.err), r.err
    assert re.search(r"\n {4}50K( \.{10}){5} +85% ", r.err), r.err
    assert re.search(r"\n   100K( \.{10}) \.{7} {36}100% +\d+(\.\d+)?[ KMG]=",
                     r.err), r.err


def test_dot_styles(run_quon, scripted_server):
    srv = scripted_server([slow_reply(body_of(200000))])
    r = run_quon("--progress=dot:binary", srv.url("/b.bin"))
    assert r.rc == 0, r
    # 8K a dot, 16 dots a cluster, 48 a row (384K): 24 dots in one row.
    assert re.search(r"\n {5}0K \.{16} \.{8} ", r.err), r.err


def test_invalid_dot_style(run_quon, scripted_server):
    srv = scripted_server([slow_reply(body_of(3000))])
    r = run_quon("--progress=dot:foo", srv.url("/x.bin"))
    assert "Invalid dot style specification 'foo'; leaving unchanged.\n" in r.err
    assert r.rc == 0, r
    assert re.search(r"\n {5}0K \.\. ", r.err), r.err


def test_resumed_download_skips_whole_rows(run_quon, nginx_server, tmp_path,
                                           workdir):
    root = tmp_path / "www"
    root.mkdir()
    body = body_of(300000)
    (root / "r.bin").write_bytes(body)
    (workdir / "r.bin").write_bytes(body[:120000])
    srv = nginx_server(root)
    r = run_quon("-c", srv.url("/r.bin"))
    assert r.rc == 0, r
    assert (workdir / "r.bin").read_bytes() == body
    # 120,000 bytes present: two rows skipped, then 17 commas.
    assert re.search(r"\n {8}\[ skipping 100K \]\n   100K ,{10} ,{7}\.{3} \.{10}",
                     r.err), r.err


# A dot row: its percentage (or ""), rate, unit, and " " before the
# estimate or "=" before the time of the last row, and that text.
ROW = re.compile(r"^ *\d+K(?: [.,]*)+ *(?:(\d+)% +)?(\d+(?:\.\d+)?)([ KMG])"
                 r"(?:([ =])(\S+))?$", re.M)
UNIT = {" ": 1, "K": 1024, "M": 1024 ** 2, "G": 1024 ** 3}


def test_dot_rows_under_a_rate_limit(run_quon, nginx_server, tmp_path):
    # Reads of many rows each, the limiter's sleeps between them: every row
    # shows the rate the data really came at, and the first estimate the
    # time the whole download takes (2 seconds).
    root = tmp_path / "www"
    root.mkdir()
    body = os.urandom(4 << 20)
    (root / "l.bin").write_bytes(body)
    srv = nginx_server(root)
    limit = 2 << 20
    r = run_quon("--limit-rate=%d" % limit, srv.url("/l.bin"))
    assert r.rc == 0, r
    rows = ROW.findall(r.err)
    assert len(rows) == 82, r.err
    for row in rows:
        value = float(row[1]) * UNIT[row[2]]
        assert limit / 2 <= value <= limit * 2, row
    assert rows[0][0] == "1" and rows[0][3:] in ((" ", "2s"), (" ", "3s")), \
        rows[0]


def test_dots_past_the_announced_ftp_size(run_quon, ftp_scripted_server):
    # SIZE says 5 bytes, the data connection brings 200,000.
    body = os.urandom(200000)
    srv = ftp_scripted_server(files={"/f": body},
                              replies={"SIZE": b"213 5\r\n"})
    r = run_quon(srv.url("/f"))
    assert r.rc == 0, r
    rows = ROW.findall(r.err)
    assert len(rows) == 4, r
    for pct, rate, unit, sep, eta in rows:
        assert pct == "" and sep != " ", rows
    assert rows[-1][3] == "="
    assert "%" not in r.err[r.err.index("SIZE"):], r.err
