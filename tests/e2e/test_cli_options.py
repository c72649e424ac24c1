"""The command line: the option table, the special kinds, the two passes and
the errors of the parser.  The debug text of every applied setting ("Setting
NAME (COMMAND) to VALUE") shows what an option handed to its command; a
trailing --version ends the run right after the options without any
retrieval."""

import subprocess

import pytest

from conftest import QUON, clean_env

TRY_HELP = "Usage: quon [OPTION]... [URL]...\n\nTry `quon --help' for more options.\n"


def settings(err):
    return [line for line in err.splitlines() if line.startswith("Setting ")]


@pytest.mark.parametrize("args, expected", [
    # The -n letters, also after --no=.
    (["-nv"], ["Setting --no (verbose) to 0"]),
    (["-nvd"], ["Setting --no (verbose) to 0", "Setting --no (dirstruct) to 0"]),
    (["--no=H"], ["Setting --no (addhostdir) to 0"]),
    (["-nc", "-np"], ["Setting --no (noclobber) to 1", "Setting --no (noparent) to 1"]),
    # Booleans: bare, negated, with an attached value.
    (["--no-debug"], ["Setting --debug (debug) to 0"]),
    (["--debug=off"], ["Setting --debug (debug) to off"]),
    (["--backups=2"], ["Setting --backups (backups) to 2"]),
    (["--backups"], ["Setting --backups (backups) to 1"]),
    (["--no-backups"], ["Setting --backups (backups) to 0"]),
    (["--no-no-clobber"], ["Setting --no-clobber (noclobber) to 0"]),
    (["--no-parent"], ["Setting --no-parent (noparent) to 1"]),
    # One setting under several names; the letter goes to the later row.
    (["-E", "--adjust-extension", "--html-extension"],
     ["Setting --html-extension (adjustextension) to 1",
      "Setting --adjust-extension (adjustextension) to 1",
      "Setting --html-extension (adjustextension) to 1"]),
    (["-x", "--directories=no"],
     ["Setting --force-directories (dirstruct) to 1",
      "Setting --directories (dirstruct) to no"]),
    # Options whose command has another name.
    (["-Y", "off"], ["Setting --proxy__compat (useproxy) to off"]),
    (["--no-proxy"], ["Setting --proxy (useproxy) to 0"]),
    (["-l", "3", "--input-file=list"],
     ["Setting --level (reclevel) to 3", "Setting --input-file (input) to list"]),
    (["--warc-dedup=f.cdx", "--relative"],
     ["Setting --warc-dedup (warccdxdedup) to f.cdx", "Setting --relative (relativeonly) to 1"]),
    # The clobber and parent switches.
    (["--clobber"], ["Setting --clobber (noclobber) to 0"]),
    (["--clobber=0"], ["Setting --clobber (noclobber) to 1"]),
    (["--clobber=no"], ["Setting --clobber (noclobber) to 1"]),
    (["--clobber=yes", "--clobber=On", "--clobber=1"],
     ["Setting --clobber (noclobber) to 0"] * 3),
    (["--parent"], ["Setting --parent (noparent) to 0"]),
    (["--parent=off"], ["Setting --parent (noparent) to 1"]),
    (["--dont-remove-listing"], ["Setting --dont-remove-listing (removelisting) to 0"]),
    # A value attached to a letter or given as the next argument.
    (["-t3", "-t", "4", "--tries", "5"],
     ["Setting --tries (tries) to 3", "Setting --tries (tries) to 4",
      "Setting --tries (tries) to 5"]),
    # Abbreviations of long options.
    (["--trie=6"], ["Setting --tries (tries) to 6"]),
    # -e commands run in their command-line position.
    (["-t", "2", "-e", "tries=3", "--tries=4"],
     ["Setting --tries (tries) to 2", "Setting tries (tries) to 3",
      "Setting --tries (tries) to 4"]),
    (["-e", "robots = off"], ["Setting robots (robots) to off"]),
    # -a followed by -o: the log file is the second one.
    (["-a", "one.log", "-o", "two.log"],
     ["Setting --append-output (logfile) to one.log", "Setting --output-file (logfile) to two.log"]),
])
def test_options_hand_their_values_to_commands(run_quon, args, expected):
    r = run_quon("-d", *args, "--version")
    assert r.rc == 0, r
    # -d's own setting is applied before debugging is on.
    assert settings(r.err) == expected


@pytest.mark.parametrize("args", [
    ["--bogus", "http://:8/"],
    ["-j", "http://:8/"],
    # A missing value at the end: the operand before it stays an operand.
    ["http://:8/", "-O"],
    ["http://:8/", "-Y"],
    ["http://:8/", "--tries"],
    ["--no-debug=1", "http://:8/"],  # the negated form takes no value
    ["--no-c", "http://:8/"],        # an ambiguous abbreviation
    ["--help=x"],
])
def test_parser_errors_end_with_usage_and_status_2(run_quon, args):
    r = run_quon(*args)
    assert r.rc == 2, r
    assert r.err.endswith(TRY_HELP), r
    # The parser's own message comes once, from the first pass.
    assert r.err.count(TRY_HELP) == 1
    assert r.err.index("quon:") < r.err.index("Usage:")
    assert r.out == ""


@pytest.mark.parametrize("args, message", [
    (["-nx"], "quon: illegal option -- `-nx'\n"),
    (["--no=vz"], "quon: illegal option -- `-nz'\n"),
])
def test_bad_no_letter_ends_with_status_1(run_quon, args, message):
    r = run_quon("-d", *args, "http://:8/")
    assert r.rc == 1, r
    assert r.err.endswith(message + TRY_HELP), r
    if args == ["--no=vz"]:
        # Letters before the bad one have been applied.
        assert "Setting --no (verbose) to 0" in r.err


@pytest.mark.parametrize("args, needle", [
    (["--report-speed"], "--report-speed"),
    (["--tries=x"], "--tries"),
    (["-e", "#x"], "Invalid --execute command"),
    (["-e", "tries"], "Invalid --execute command"),
    (["-e", "nosuchcommand=1"], "Invalid --execute command"),
    (["-e", "tries=x"], "tries"),
])
def test_rejected_values_end_with_status_2(run_quon, args, needle):
    r = run_quon(*args, "--version")
    assert r.rc == 2, r
    assert needle in r.err
    assert r.out == ""


def test_posixly_correct_keeps_operands_in_place(run_quon):
    # Without strict order the option after the URL is still an option.
    r = run_quon("http://:8/", "--x://")
    assert r.rc == 2, r
    # In strict order it is a second URL operand (one that does not parse).
    r = run_quon("http://:8/", "--x://", env={"POSIXLY_CORRECT": "1"})
    assert r.rc == 1, r
    assert "\n--x://: " in r.err and "http://:8/: Invalid host name.\n" in r.err


def test_program_name_is_the_last_path_component(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".system-quonrc").write_text("")
    proc = subprocess.run(["/some/where/fetcher"], executable=QUON, env=clean_env(str(home)),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    assert proc.returncode == 1
    assert proc.stderr.decode() == (
        "fetcher: missing URL\nUsage: fetcher [OPTION]... [URL]...\n\n"
        "Try `fetcher --help' for more options.\n")


class TestStartupFiles:
    """The start-up files against --config, -e and the help text."""

    def test_error_in_user_file_ends_run_before_help(self, run_quon, workdir):
        (workdir.parent / "home" / ".quonrc").write_text("tries = 3\nnosuch = 1\n")
        r = run_quon("--help")
        assert r.rc == 2, r
        assert r.out == ""
        assert "line 2" in r.err

    def test_config_file_replaces_start_up_files(self, run_quon, workdir):
        (workdir.parent / "home" / ".quonrc").write_text("nosuch = 1\n")
        (workdir / "good.rc").write_text("tries = 7\n")
        r = run_quon("-d", "--config=good.rc", "--version")
        assert r.rc == 0, r
        # Read in the first pass with debugging still off; applied again as
        # the stored name in the second.
        assert settings(r.err) == ["Setting --config (chooseconfig) to good.rc"]

    def test_unreadable_config_file_still_skips_start_up_files(self, run_quon, workdir):
        (workdir.parent / "home" / ".quonrc").write_text("nosuch = 1\n")
        r = run_quon("--config", "missing.rc", "--help")
        assert r.rc == 0, r
        assert "Cannot read" in r.err and "missing.rc" in r.err

    def test_error_in_config_file(self, run_quon, workdir):
        (workdir / "bad.rc").write_text("tries = x\n")
        r = run_quon("--config=bad.rc", "--help")
        assert r.rc == 2, r
        assert r.err.endswith("Exiting due to error in bad.rc\n"), r
        assert r.out == ""

    def test_second_config_is_only_stored(self, run_quon, workdir):
        (workdir / "a.rc").write_text("tries = 7\n")
        (workdir / "b.rc").write_text("tries = x\n")
        r = run_quon("--config=a.rc", "--config=b.rc", "--version")
        assert r.rc == 0, r
