"""Start-up files, "-e" commands and option values as the user sees them:
messages on standard error and exit statuses."""

import os

import pytest


def home(workdir):
    return workdir.parent / "home"


def write_rc(workdir, text, name=".quonrc"):
    path = home(workdir) / name
    path.write_text(text)
    return str(path)


BAD_USER_RC = (
    "tries = 3\n"
    "\n"
    "nosuch = 1\n"
    "# comment\n"
    "robots = off\n"
    "timeout = 10\n"
    "wait = 3x\n"
    "quota = 1m\n"
)


def test_errors_in_user_file_are_all_reported_then_exit_2(run_quon, workdir):
    rc = write_rc(workdir, BAD_USER_RC)
    r = run_quon("--version")
    assert r.rc == 2, r
    assert r.err == (
        "quon: Unknown command 'nosuch' in %s at line 3.\n"
        "quon: wait: Invalid time period '3x'\n"
        "quon: Error in %s at line 7.\n" % (rc, rc))
    assert r.out == ""


def test_syntax_error_line(run_quon, workdir):
    rc = write_rc(workdir, "tries 3\n")
    r = run_quon("--version")
    assert r.rc == 2, r
    assert r.err == "quon: Syntax error in %s at line 1.\n" % rc


def test_errors_in_system_file(run_quon, workdir):
    sysrc = write_rc(workdir, "tries = -1\n", ".system-quonrc")
    write_rc(workdir, "nosuch = 1\n")  # not read after the system file failed
    r = run_quon("--version")
    assert r.rc == 2, r
    assert r.err == (
        "quon: tries: Invalid number '-1'.\n"
        "quon: Error in %s at line 1.\n"
        "Parsing system quonrc file (env SYSTEM_QUONRC) failed.  Please check\n"
        "'%s',\n"
        "or specify a different file using --config.\n" % (sysrc, sysrc))


def test_quonrc_naming_a_missing_file(run_quon, workdir):
    write_rc(workdir, "tries = 3\n")
    missing = str(home(workdir) / "missing")
    r = run_quon("--version", env={"QUONRC": missing})
    assert r.rc == 1, r
    assert r.err == "quon: QUONRC points to %s, which doesn't exist.\n" % missing


def test_config_replaces_both_startup_files(run_quon, workdir):
    write_rc(workdir, "nosuch = 1\n")
    write_rc(workdir, "nosuch = 2\n", ".system-quonrc")
    good = workdir / "good.rc"
    good.write_text("tries = 2\n")
    r = run_quon("--config=%s" % good, "--version")
    assert r.rc == 0, r
    assert "Unknown command" not in r.err


@pytest.mark.parametrize("args,message", [
    (["-e", "#x"], "quon: Invalid --execute command '#x'\n"),
    (["-e", "robots"], "quon: Invalid --execute command 'robots'\n"),
    (["-e", "nosuch=1"], "quon: Invalid --execute command 'nosuch=1'\n"),
    (["-e", "tries=many"], "quon: tries: Invalid number 'many'.\n"),
    (["--tries=x"], "quon: --tries: Invalid number 'x'.\n"),
    (["--tries=5 "], "quon: --tries: Invalid number '5 '.\n"),
    (["--quota=INF"], "quon: --quota: Invalid byte value 'INF'\n"),
    (["--quota=99999999999t"],
     "quon: --quota: Invalid byte value '99999999999t'\n"),
    (["--timeout=-1"], "quon: --timeout: Invalid time period '-1'\n"),
    (["--read-timeout=-2"], "quon: --read-timeout: Invalid time period '-2'\n"),
    (["--user-agent=a\rb"], "quon: --user-agent: Invalid value 'a\rb'.\n"),
    (["--header=X-A: b\r\nX-B: c"],
     "quon: --header: Invalid header 'X-A: b\r\nX-B: c'.\n"),
    (["--progress=meter"], "quon: --progress: Invalid progress type 'meter'.\n"),
    (["--report-speed"], "quon: --report-speed: Invalid value '1'.\n"),
    (["--restrict-file-names=unix,Lower"],
     "quon: --restrict-file-names: Invalid restriction 'Lower',\n"
     "    use [unix|windows],[lowercase|uppercase],[nocontrol],[ascii].\n"),
])
def test_rejected_values_exit_2(run_quon, args, message):
    r = run_quon(*args, "--version")
    assert r.rc == 2, r
    assert r.err == message
    assert r.out == ""


def test_accepted_values_reach_the_version_text(run_quon, workdir):
    write_rc(workdir, "  T-R_I-E-S  =  inf  \nwait = 2m\nheader = X-A: b\n")
    r = run_quon("-e", "robots=off", "--quota=1.5m", "--timeout=10",
                 "--restrict-file-names=windows,lowercase,", "--version")
    assert r.rc == 0, r
    assert r.err == ""
    assert r.out.startswith("Zelk Quon ")


def test_debug_text_masks_credentials(run_quon):
    r = run_quon("-d", "--password=hunter2", "--http-password=hunter2",
                 "--body-data=secret=hunter2", "-e", "proxypasswd=hunter2",
                 "-e", "httpproxy=http://bob:hunter2@127.0.0.1:9/",
                 "--header=Authorization: Basic aHVudGVyMg==",
                 "--user=bob", "--version")
    assert r.rc == 0, r
    assert "hunter2" not in r.err
    assert "aHVudGVyMg" not in r.err
    for line in ("Setting --password (password) to *****\n",
                 "Setting --http-password (httppassword) to *****\n",
                 "Setting --body-data (bodydata) to *****\n",
                 "Setting proxypasswd (proxypasswd) to *****\n",
                 "Setting httpproxy (httpproxy) to http://bob:*****@127.0.0.1:9/\n",
                 "Setting --header (header) to Authorization: *****\n",
                 "Setting --user (user) to bob\n"):
        assert line in r.err


def test_tilde_is_expanded_in_startup_files_only(run_quon, workdir, closed_port):
    # The log file is opened before any URL is tried; the closed port
    # refuses at once, and one try is enough.
    url = "http://127.0.0.1:%d/x" % closed_port
    write_rc(workdir, "logfile = ~/from-rc.log\n")
    run_quon("--tries=1", url)
    assert (home(workdir) / "from-rc.log").exists()

    (workdir / "~").mkdir()
    run_quon("-e", "logfile=~/from-e.log", "--tries=1", url)
    assert (workdir / "~" / "from-e.log").exists()
    assert not (home(workdir) / "from-e.log").exists()
