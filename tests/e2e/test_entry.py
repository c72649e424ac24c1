"""The order of work of a run: the checks of option combinations with their
messages and statuses, the URL operands, the log and the output document."""

import re

import pytest

USAGE = "Usage: quon [OPTION]... [URL]...\n"
TRY_HELP = USAGE + "\nTry `quon --help' for more options.\n"

# An operand that never parses, so a run that passes the checks ends
# without touching the network.
BAD = "http://:8/"
BAD_LINE = "http://:8/: Invalid host name.\n"


@pytest.mark.parametrize("args, message", [
    (["-v", "-q"], "Can't be verbose and quiet at the same time.\n" + USAGE),
    (["-N", "-nc"], "Can't timestamp and not clobber old files at the same time.\n" + USAGE),
    (["-N", "-nc", "-O", "out"],
     "Can't timestamp and not clobber old files at the same time.\n" + USAGE),
    (["-k", "-O", "out", BAD],
     "Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
     "with -p or -r. See the manual for details.\n\n" + USAGE),
    (["-k", "-O", "out", "-r"],
     "Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
     "with -p or -r. See the manual for details.\n\n" + USAGE),
    (["-k", "-O", "out", "-p"],
     "Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
     "with -p or -r. See the manual for details.\n\n" + USAGE),
    (["--warc-file=arc", "--spider"], "WARC output does not work with --spider.\n"),
    (["--ask-password", "--password=x"],
     "Cannot specify both --ask-password and --password.\n" + USAGE),
    (["--post-data=a", "--post-file=b"],
     "You cannot specify both --post-data and --post-file.\n"),
    (["--post-data=a", "--method=PUT"],
     "You cannot use --post-data or --post-file along with --method. --method "
     "expects data through --body-data and --body-file options"),
    (["--body-data=a"],
     "You must specify a method through --method=HTTPMethod to use with "
     "--body-data or --body-file.\n"),
    (["--method=PUT", "--body-data=a", "--body-file=b"],
     "You cannot specify both --body-data and --body-file.\n"),
    (["-O", "-", "-k"],
     "-k can be used together with -O only if outputting to a regular file.\n" + USAGE),
])
def test_refused_combinations(run_quon, args, message):
    r = run_quon(*args, BAD)
    assert r.rc == 1, r
    assert r.err.endswith(message), r
    assert BAD_LINE not in r.err


def test_background_with_standard_output_document_is_refused(run_quon):
    # The detached run's standard output is /dev/null: nothing would arrive.
    r = run_quon("-b", "-O", "-", BAD)
    assert r.rc == 1, r
    assert "-b" in r.err and "-O -" in r.err
    assert r.err.endswith(USAGE)
    assert "Continuing in background" not in r.out


@pytest.mark.parametrize("args, message", [
    (["-nc", "-k"],
     "Both --no-clobber and --convert-links were specified, only --convert-links "
     "will be used.\n"),
    (["-O", "out", "-r"],
     "WARNING: combining -O with -r or -p will mean that all downloaded content\n"
     "will be placed in the single file you specified.\n\n"),
    (["-O", "out", "-N"],
     "WARNING: timestamping does nothing in combination with -O. See the manual\n"
     "for details.\n\n"),
])
def test_warnings_let_the_run_go_on(run_quon, args, message):
    r = run_quon(*args, BAD)
    assert message in r.err, r
    assert r.err.index(message) < r.err.index(BAD_LINE)
    assert r.rc == 1


def test_quiet_silences_the_output_document_warnings(run_quon):
    r = run_quon("-q", "-O", "out", "-r", "-N", BAD)
    assert "WARNING" not in r.err
    assert r.err == ""
    assert r.rc == 1


def test_no_clobber_with_existing_output_document(run_quon, workdir):
    (workdir / "out").write_bytes(b"keep")
    r = run_quon("-nc", "-O", "out", BAD)
    assert r.rc == 1, r
    assert r.err.endswith("File `out' already there; not retrieving.\n"), r
    assert BAD_LINE not in r.err
    assert (workdir / "out").read_bytes() == b"keep"
    # The message is a verbose one.
    r = run_quon("-nc", "-nv", "-O", "out", BAD)
    assert r.rc == 1 and r.err == "", r


@pytest.mark.parametrize("args, warnings, started", [
    (["-nc"], ["WARC output does not work with --no-clobber, --no-clobber will be disabled.\n"],
     True),
    (["-N"], ["WARC output does not work with timestamping, timestamping will be disabled.\n"],
     True),
    (["-c"], ["WARC output does not work with --continue, --continue will be disabled.\n"],
     True),
    # The run goes on after the warning, and then stops at the missing
    # deduplication file, before any URL.
    (["--warc-dedup=x.cdx", "--no-warc-digests"],
     ["Digests are disabled; WARC deduplication will not find duplicate records.\n",
      "Could not read CDX file 'x.cdx' for deduplication.\n"], False),
])
def test_warc_warnings(run_quon, args, warnings, started):
    r = run_quon("--warc-file=arc", *args, BAD)
    for w in warnings:
        assert w in r.err, r
    assert r.rc == 1
    assert (BAD_LINE in r.err) == started, r
    assert r.exists("arc.warc.gz") == started


def test_missing_url(run_quon):
    r = run_quon()
    assert r.rc == 1, r
    assert r.err == "quon: missing URL\n" + TRY_HELP
    assert r.out == ""


def test_input_file_alone_is_enough(run_quon, workdir):
    (workdir / "list").write_text("")
    r = run_quon("-i", "list")
    assert "missing URL" not in r.err, r


def test_unparsable_operands_are_each_reported(run_quon):
    r = run_quon(BAD, "ftp://[::1/", "x://y")
    assert r.rc == 1, r
    assert r.err == (BAD_LINE + "ftp://[::1/: Unterminated IPv6 numeric address.\n"
                     "x://y: Unsupported scheme 'x'.\n"), r


def test_unparsable_operand_keeps_its_password_out_of_the_log(run_quon):
    r = run_quon("http://joe:s3cret@:8/x")
    assert r.rc == 1, r
    assert r.err == "http://joe:*password*@:8/x: Invalid host name.\n"


def test_bad_regex_ends_the_run(run_quon):
    r = run_quon("--accept-regex=(", BAD)
    assert r.rc == 1, r
    assert BAD_LINE not in r.err
    r = run_quon("--regex-type=pcre", "--reject-regex=a(", BAD)
    assert r.rc == 1, r
    assert BAD_LINE not in r.err
    r = run_quon("--regex-type=pcre", "--reject-regex=a(b)", BAD)
    assert r.rc == 1 and BAD_LINE in r.err


def test_append_flag_stays_set(run_quon, workdir):
    (workdir / "two.log").write_text("old\n")
    r = run_quon("-a", "one.log", "-o", "two.log", BAD)
    assert r.rc == 1, r
    assert (workdir / "two.log").read_text() == "old\n" + BAD_LINE
    assert not (workdir / "one.log").exists()
    # Without -a the log file starts anew.
    r = run_quon("-o", "two.log", BAD)
    assert (workdir / "two.log").read_text() == BAD_LINE


@pytest.mark.parametrize("args, expected", [
    (["--method=head"], ["Setting --spider (spider) to 1"]),
    (["--post-file=F"], ["Setting --method (method) to POST", "Setting --body-file (bodyfile) to F"]),
    (["--post-data=a b"], ["Setting --method (method) to POST", "Setting --body-data (bodydata) to "]),
])
def test_derived_settings(run_quon, args, expected):
    r = run_quon("-d", *args, BAD)
    lines = [l for l in r.err.splitlines() if l.startswith("Setting ")]
    got = lines[-len(expected):]
    assert len(got) == len(expected), r
    for line, start in zip(got, expected):
        assert line.startswith(start), r
    assert "DEBUG output created by Quon 1.15 on linux-gnu.\n\n" in r.err


def test_output_document_that_cannot_be_opened(run_quon):
    r = run_quon("-O", "no/such/dir/out", BAD)
    assert r.rc == 1, r
    assert r.err.startswith("no/such/dir/out: No such file or directory\n"), r
    assert BAD_LINE not in r.err


def test_output_document_created_before_urls(run_quon, workdir):
    (workdir / "out").write_bytes(b"old")
    r = run_quon("-O", "out", BAD)
    assert r.rc == 1
    assert (workdir / "out").read_bytes() == b""
    (workdir / "out").write_bytes(b"old")
    r = run_quon("-c", "-O", "out", BAD)
    assert (workdir / "out").read_bytes() == b"old"



def test_background_run_logs_into_quon_log(run_quon, workdir):
    # The detach comes before the log is opened, so the child's messages go
    # to the file the parent names.
    import time
    r = run_quon("-b", BAD)
    assert r.rc == 0, r
    assert re.fullmatch(r"Continuing in background, pid \d+\.\n"
                        r"Output will be written to 'quon-log'\.\n", r.out), r
    log = workdir / "quon-log"
    for _ in range(100):
        if log.exists() and log.read_text() == BAD_LINE:
            break
        time.sleep(0.05)
    assert log.read_text() == BAD_LINE


@pytest.mark.parametrize("args, typed, prompt, goes_on", [
    (["--ask-password"], b"", "Password: ", False),
    (["--ask-password", "--user=joe"], b"", "Password for user 'joe': ", False),
    (["--ask-password", "--user=joe"], b"\n", "Password for user 'joe': ", False),
    (["--ask-password"], b"pw\n", "Password: ", True),
])
def test_password_prompt(tmp_path, args, typed, prompt, goes_on):
    import subprocess
    from conftest import QUON, clean_env
    home = tmp_path / "home"
    home.mkdir()
    (home / ".system-quonrc").write_text("")
    # No controlling terminal: the password is read from standard input.
    proc = subprocess.run([QUON] + args + [BAD], input=typed, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=clean_env(str(home)),
                          cwd=str(tmp_path), timeout=30, start_new_session=True)
    err = proc.stderr.decode()
    assert proc.returncode == 1, proc
    assert err.startswith(prompt), err
    # An empty or missing password ends the run silently.
    assert (BAD_LINE in err) == goes_on, err


@pytest.mark.parametrize("args, status", [
    (["-v", "-q", BAD], 1),      # a refused combination
    (["--no-such-option"], 2),   # the option parser's own message
    ([BAD], 1),                  # a message after the handlers are set
])
def test_closed_standard_error_gives_the_status_not_a_signal(workdir, args, status):
    import os
    import subprocess
    from conftest import QUON, clean_env
    r, w = os.pipe()
    os.close(r)
    try:
        proc = subprocess.run([QUON] + args, cwd=str(workdir),
                              env=clean_env(str(workdir.parent / "home")),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=w, timeout=30)
    finally:
        os.close(w)
    assert proc.returncode == status


def test_passwords_leave_the_process_list(workdir, scripted_server):
    """Passwords given as options, in "-e" commands and in URLs are blanked
    in the process's arguments once read, and still used."""
    import base64
    import os
    import subprocess
    import time
    from conftest import QUON, clean_env
    from harness.scripted import Reply, response
    def answer(req):
        if req.header("Authorization") is None:
            return response(401, "Unauthorized",
                            headers=['WWW-Authenticate: Basic realm="r"'])
        return Reply(response(body="ok"), delay=0.3)
    srv = scripted_server([answer] * 4)
    secrets = ["Pw1secret", "Pw2secret", "Pw3secret", "Pw4secret", "Pw5secret",
               "Pw6secret"]
    args = [QUON, "-O", "/dev/null", "--user=joe",
            "--http-password", secrets[0], "--ftp-password=" + secrets[1],
            "--proxy-passwd=" + secrets[2], "--password=" + secrets[3],
            "-e", "ftp_passwd = " + secrets[4],
            srv.url("/a"),
            srv.url("/b").replace("//", "//ann:%s@" % secrets[5], 1)]
    proc = subprocess.Popen(args, cwd=str(workdir),
                            env=clean_env(str(workdir.parent / "home")),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        deadline = time.time() + 20
        while len(srv.requests) < 2 and time.time() < deadline:
            time.sleep(0.02)
        with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
            cmdline = f.read()
    finally:
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    for s in secrets:
        assert s.encode() not in cmdline, cmdline
    # The rest of the command line stays as typed.
    assert b"--user=joe\0" in cmdline and b"-e\0ftp_passwd = " in cmdline
    assert b"\0" + srv.url("/a").encode() + b"\0" in cmdline
    # The blanked values were read first.
    auth = [(q.target, q.header("Authorization")) for q in srv.requests
            if q.header("Authorization")]
    assert auth == [
        ("/a", "Basic " + base64.b64encode(("joe:" + secrets[0]).encode()).decode()),
        ("/b", "Basic " + base64.b64encode(("ann:" + secrets[5]).encode()).decode())]
