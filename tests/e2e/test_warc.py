"""WARC output from the command line: option checks."""

import pytest


@pytest.mark.parametrize("extra", [["--spider"], ["--method=HEAD"], ["--method=head"]])
def test_archive_refused_where_nothing_is_kept(run_quon, extra):
    r = run_quon("--warc-file=out", *extra, "http://127.0.0.1:9/")
    assert r.rc == 1, r
    assert r.err == "WARC output does not work with --spider.\n"
    assert not r.exists("out.warc.gz")
