"""A run that retrieves: the URL loop with the retrieval driver, the output
document, delete-after and the closing report."""

import re
import subprocess

from conftest import QUON, clean_env
from harness.scripted import response


def body_server(scripted_server, *bodies):
    return scripted_server([response(200, body=b) for b in bodies])


def test_unparsable_operand_among_good_ones(run_quon, scripted_server, workdir):
    srv = body_server(scripted_server, b"one", b"two")
    r = run_quon("--tries=1", srv.url("/a"), "http://:8/", srv.url("/b"))
    assert r.rc == 1, r
    assert "http://:8/: Invalid host name.\n" in r.err
    assert (workdir / "a").read_bytes() == b"one"
    assert (workdir / "b").read_bytes() == b"two"


def test_shorthand_operand_is_rewritten(run_quon, scripted_server, workdir):
    srv = body_server(scripted_server, b"short")
    r = run_quon("--tries=1", "127.0.0.1:%d/s" % srv.port)
    assert r.rc == 0, r
    assert (workdir / "s").read_bytes() == b"short"
    assert srv.requests[0].target == "/s"


def test_delete_after_removes_downloads(run_quon, scripted_server, workdir):
    srv = body_server(scripted_server, b"gone")
    r = run_quon("--tries=1", "--delete-after", srv.url("/d"))
    assert r.rc == 0, r
    assert "Removing d.\n" in r.err
    assert not (workdir / "d").exists()


def test_delete_after_keeps_the_output_document(run_quon, scripted_server, workdir):
    # Later URLs are written into the same document: unlinking it after the
    # first would lose them.
    srv = body_server(scripted_server, b"one", b"two")
    r = run_quon("--tries=1", "--delete-after", "-O", "doc", srv.url("/a"), srv.url("/b"))
    assert r.rc == 0, r
    assert (workdir / "doc").read_bytes() == b"onetwo"
    assert "Removing" not in r.err


def test_delete_after_with_standard_output_spares_local_files(run_quon, scripted_server,
                                                              workdir):
    # Nothing was saved under the URL's own name (nor as "-"): files of
    # those names are not this run's to remove.
    (workdir / "-").write_bytes(b"mine")
    (workdir / "a").write_bytes(b"mine too")
    srv = body_server(scripted_server, b"out")
    r = run_quon("--tries=1", "--delete-after", "-O", "-", srv.url("/a"))
    assert r.rc == 0, r
    assert r.out_b == b"out"
    assert (workdir / "-").read_bytes() == b"mine"
    assert (workdir / "a").read_bytes() == b"mine too"


def test_closing_report_with_several_urls(run_quon, scripted_server):
    srv = body_server(scripted_server, b"x" * 1000, b"y" * 24)
    r = run_quon("--tries=1", srv.url("/a"), srv.url("/b"))
    assert r.rc == 0, r
    m = re.search(r"FINISHED --\d{4}-\d\d-\d\d \d\d:\d\d:\d\d--\n"
                  r"Total wall clock time: \S+\n"
                  r"Downloaded: 2 files, 1\.0K in \S+ \([^)]+\)\n", r.err)
    assert m, r
    assert "EXCEEDED" not in r.err


def test_no_closing_report_for_one_url(run_quon, scripted_server):
    srv = body_server(scripted_server, b"x")
    r = run_quon("--tries=1", srv.url("/a"))
    assert r.rc == 0, r
    assert "FINISHED" not in r.err


def test_quota_line_follows_the_report(run_quon, scripted_server):
    srv = body_server(scripted_server, b"x" * 600, b"y" * 600)
    r = run_quon("--tries=1", "--quota=1000", srv.url("/a"), srv.url("/b"))
    assert "Downloaded: 2 files" in r.err, r
    assert r.err.index("Downloaded:") < r.err.index("Download quota of 1000 EXCEEDED!\n")


def test_output_document_close_failure_gives_status_3(scripted_server, tmp_path):
    srv = body_server(scripted_server, b"data")
    home = tmp_path / "home"
    home.mkdir()
    (home / ".system-quonrc").write_text("")
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([QUON, "--tries=1", "-O", "-", srv.url("/a")], stdout=full,
                              stderr=subprocess.PIPE, env=clean_env(str(home)), timeout=60,
                              cwd=str(tmp_path))
    assert proc.returncode == 3, proc


def test_hangup_and_usr1_do_not_end_a_run(scripted_server, tmp_path):
    import signal
    import threading
    # The signals arrive while the program waits for the answer: the server
    # holds it back until they have been sent.  The request has gone out,
    # so the handlers, installed at start, are in place.
    asked, signalled = threading.Event(), threading.Event()

    def answer(req):
        asked.set()
        signalled.wait(30)
        return response(200, body=b"late")

    srv = scripted_server([answer])
    home = tmp_path / "home"
    home.mkdir()
    (home / ".system-quonrc").write_text("")
    proc = subprocess.Popen([QUON, "--tries=1", "-O", "doc", srv.url("/a")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=clean_env(str(home)), cwd=str(tmp_path))
    try:
        assert asked.wait(30), "no request came"
        proc.send_signal(signal.SIGHUP)
        proc.send_signal(signal.SIGUSR1)
        signalled.set()
        out, err = proc.communicate(timeout=30)
    finally:
        signalled.set()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert (tmp_path / "doc").read_bytes() == b"late"
    # The log is not on a terminal: nothing is redirected.
    assert not (tmp_path / "quon-log").exists()


def test_reader_of_standard_output_gone_is_a_write_error(scripted_server, tmp_path):
    import os
    srv = body_server(scripted_server, b"x" * 100000)
    home = tmp_path / "home"
    home.mkdir()
    (home / ".system-quonrc").write_text("")
    r, w = os.pipe()
    os.close(r)
    try:
        proc = subprocess.run([QUON, "--tries=1", "-O", "-", srv.url("/a")], stdout=w,
                              stderr=subprocess.PIPE, env=clean_env(str(home)),
                              cwd=str(tmp_path), timeout=60)
    finally:
        os.close(w)
    assert proc.returncode == 3, proc
