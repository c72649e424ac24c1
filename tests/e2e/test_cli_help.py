"""Help and version texts: their layout, their content and the status when
standard output cannot take them."""

import os
import re
import subprocess

import pytest

from conftest import QUON, clean_env

SECTIONS = [
    ("Startup:", 27, "version help background execute"),
    ("Logging and input file:", 29,
     "output-file append-output debug quiet verbose no-verbose report-speed "
     "input-file force-html base config"),
    ("Download:", 33,
     "tries retry-connrefused output-document no-clobber continue progress "
     "timestamping no-use-server-timestamps server-response spider timeout "
     "dns-timeout connect-timeout read-timeout wait waitretry random-wait "
     "no-proxy quota bind-address limit-rate no-dns-cache restrict-file-names "
     "ignore-case user password ask-password no-iri local-encoding "
     "remote-encoding unlink"),
    ("Directories:", 34,
     "no-directories force-directories no-host-directories "
     "protocol-directories directory-prefix cut-dirs"),
    ("HTTP options:", 31,
     "http-user http-password no-cache default-page adjust-extension "
     "ignore-length header max-redirect proxy-user proxy-password referer "
     "save-headers user-agent no-http-keep-alive no-cookies load-cookies "
     "save-cookies keep-session-cookies post-data post-file method body-data "
     "body-file content-disposition content-on-error auth-no-challenge"),
    ("HTTPS (SSL/TLS) options:", 32,
     "secure-protocol https-only no-check-certificate certificate "
     "certificate-type private-key private-key-type ca-certificate "
     "ca-directory random-file egd-file"),
    ("FTP options:", 31,
     "ftp-user ftp-password no-remove-listing no-glob no-passive-ftp "
     "preserve-permissions retr-symlinks"),
    ("WARC options:", 33,
     "warc-file warc-header warc-max-size warc-cdx warc-dedup "
     "no-warc-compression no-warc-digests no-warc-keep-log warc-tempdir"),
    ("Recursive download:", 28,
     "recursive level delete-after convert-links backups backup-converted "
     "mirror page-requisites strict-comments"),
    ("Recursive accept/reject:", 35,
     "accept reject accept-regex reject-regex regex-type domains "
     "exclude-domains follow-ftp follow-tags ignore-tags span-hosts relative "
     "include-directories trust-server-names exclude-directories no-parent"),
]

# Options whose long form starts right after the two leading blanks.
AT_COLUMN_2 = {"no-use-server-timestamps", "backups", "trust-server-names"}

QUOTED_LINES = [
    "  -V,  --version           display the version of Quon and exit.\n",
    "  -h,  --help              print this help.\n",
    "  -b,  --background        go to background after startup.\n",
    "  -e,  --execute=COMMAND   execute a `.quonrc'-style command.\n",
    "  -nv, --no-verbose          turn off verboseness, without being quiet.\n",
    "  -t,  --tries=NUMBER            set number of retries to NUMBER (0 unlimits).\n",
    "  -U,  --user-agent=AGENT      identify as AGENT instead of Quon/VERSION.\n",
    "  -m,  --mirror             shortcut for -N -r -l inf --no-remove-listing.\n",
    "       --regex-type=TYPE           regex type (posix|pcre).\n",
    "  --backups=N   before writing file X, rotate up to N backup files.\n",
]

OPTION_LINE = re.compile(r"^  (?:(-\w+), +|     )?--([a-z-]+)")


def split_sections(text):
    """The section bodies by heading, in order; asserts the frame around them."""
    head = ("Zelk Quon 1.15, a non-interactive network retriever.\n"
            "Usage: quon [OPTION]... [URL]...\n"
            "\n"
            "Mandatory arguments to long options are mandatory for short options too.\n\n")
    assert text.startswith(head)
    blocks = text[len(head):].split("\n\n")
    assert blocks[-1] == "", "the help must end with a section's empty line"
    sections = []
    for block in blocks[:-1]:
        lines = block.split("\n")
        sections.append((lines[0], lines[1:]))
    return sections


def test_help_text_layout_and_options(run_quon):
    r = run_quon("--help")
    assert r.rc == 0, r
    assert r.err == ""
    for line in QUOTED_LINES:
        assert line in r.out
    sections = split_sections(r.out)
    assert [s[0] for s in sections] == [s[0] for s in SECTIONS]
    for (title, column, names), (_, lines) in zip(SECTIONS, sections):
        listed = []
        for line in lines:
            assert len(line) <= 79, line
            m = OPTION_LINE.match(line)
            if not m:
                # A continuation of the description above.
                assert line[:column].strip() == "" and line[column] != " ", (title, line)
                continue
            letter, name = m.group(1), m.group(2)
            listed.append(name)
            start = line.index("--")
            if name in AT_COLUMN_2:
                assert start == 2, line
                assert letter is None
            else:
                assert start == 7, line
            if name != "backups":
                assert line[column - 1] == " " and line[column] != " ", (title, line)
                assert "   " not in line[column:], line
        assert listed == names.split(), title


def test_help_stops_option_processing(run_quon):
    # Options after --help are not applied, and no URL is retrieved.
    r = run_quon("--help", "--tries=bogus", "http://:8/")
    assert r.rc == 0, r
    assert r.err == ""
    # An invalid value before it ends the run first.
    r = run_quon("--tries=bogus", "--help")
    assert r.rc == 2, r
    assert "--tries" in r.err and r.out == ""


def version_lines(run_quon, env=None):
    r = run_quon("--version", env=env)
    assert r.rc == 0, r
    return r.out


def test_version_text(run_quon, workdir):
    out = version_lines(run_quon)
    home = str(workdir.parent / "home")
    features = "+digest +https -ipv6 +iri +large-file +nls +ntlm +opie +ssl/openssl \n"
    expected_head = ("Zelk Quon 1.15 built on linux-gnu.\n\n" + features + "\n"
                     "Quonrc: \n"
                     "    /usr/local/etc/quonrc (system)\n"
                     "Locale: \n    ")
    assert out.startswith(expected_head), out
    rest = out[len(expected_head):]
    assert re.match(r"\S+ \nCompile: \n    \S.*\nLink: \n    \S.*\n\n\Z", rest, re.S), rest
    # Every wrapped line keeps the width and ends each word with a blank.
    for line in out.splitlines()[6:]:
        assert len(line) <= 72 + 4, line
    assert home not in out


def test_version_names_the_user_and_env_start_up_files(run_quon, workdir):
    home = workdir.parent / "home"
    (home / ".quonrc").write_text("tries = 3\n")
    env_file = workdir / "env-rc"
    env_file.write_text("")
    out = version_lines(run_quon, env={"QUONRC": str(env_file)})
    assert ("Quonrc: \n    %s (env)\n    %s/.quonrc (user)\n"
            "    /usr/local/etc/quonrc (system)\n" % (env_file, home)) in out


def test_version_with_quonrc_naming_a_missing_file(run_quon, workdir):
    r = run_quon("--version", env={"QUONRC": str(workdir / "nothing")})
    assert r.rc == 1, r
    assert "QUONRC points to %s, which doesn't exist.\n" % (workdir / "nothing") in r.err


def run_with_stdout(args, stdout, tmp_path):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    (home / ".system-quonrc").write_text("")
    return subprocess.run([QUON] + args, stdout=stdout, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, env=clean_env(str(home)),
                          timeout=30)


@pytest.mark.parametrize("option", ["--help", "-h", "--version", "-V"])
def test_unwritable_standard_output_gives_status_3(option, tmp_path):
    with open("/dev/full", "wb") as full:
        proc = run_with_stdout([option], full, tmp_path)
    assert proc.returncode == 3, proc


@pytest.mark.parametrize("option", ["--help", "--version"])
def test_reader_gone_gives_status_3_not_a_signal(option, tmp_path):
    r, w = os.pipe()
    os.close(r)
    try:
        proc = run_with_stdout([option], w, tmp_path)
    finally:
        os.close(w)
    assert proc.returncode == 3, proc

