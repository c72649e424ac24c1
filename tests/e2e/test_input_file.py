"""Input files of URLs: local lists, standard input, HTML input with a
base, an input named by a URL, and the files that cannot be read."""

import pytest

from harness.scripted import response
from harness.site import Site


@pytest.fixture
def site(scripted_server):
    pages = Site({
        "/a.txt": "alpha\n",
        "/b.txt": "bravo\n",
        "/d/c.txt": "charlie\n",
        "/big.bin": b"x" * 3000,
        "/list.html": '<html><a href="d/c.txt">c</a> <a href="/a.txt">a</a></html>',
    })
    srv = scripted_server(pages.script())
    srv.pages = pages
    return srv


def served(srv):
    return [r.target for r in srv.requests]


def test_plain_list_with_blank_and_invalid_lines(run_quon, site, workdir):
    (workdir / "urls").write_text(
        "\n   %s  \n\n\t\nhttp://[::1/\n%s\n" % (site.url("/a.txt"), site.url("/b.txt")))
    r = run_quon("-i", "urls")
    assert served(site) == ["/a.txt", "/b.txt"]
    assert r.file("a.txt") == b"alpha\n"
    assert r.file("b.txt") == b"bravo\n"
    # The invalid line is reported and counts for the exit status.
    assert "urls: Invalid URL http://[::1/:" in r.err
    assert r.rc == 1, r
    assert "FINISHED --" in r.err
    assert "Downloaded: 2 files, 12 in" in r.err


def test_list_from_standard_input(run_quon, site):
    r = run_quon("-i", "-", input=site.url("/b.txt") + "\n" + site.url("/a.txt") + "\n")
    assert r.rc == 0, r
    assert served(site) == ["/b.txt", "/a.txt"]
    assert r.file("a.txt") == b"alpha\n"


def test_html_input_with_base(run_quon, site, workdir):
    (workdir / "in.html").write_text(
        '<a href="a.txt">1</a><base href="%s"><img src="c.txt">' % site.url("/d/"))
    r = run_quon("-F", "-B", site.url("/"), "-i", "in.html")
    assert r.rc == 0, r
    # The first link resolves against --base, the second against the base
    # element; the base element itself is never fetched.
    assert served(site) == ["/a.txt", "/d/c.txt"]


def test_remote_html_input_resolves_against_its_url(run_quon, site):
    r = run_quon("-i", site.url("/list.html"))
    assert r.rc == 0, r
    assert served(site) == ["/list.html", "/d/c.txt", "/a.txt"]
    assert r.file("c.txt") == b"charlie\n"
    # The fetched input file stays on disk.
    assert r.exists("list.html")


def test_remote_input_that_fails(run_quon, site):
    r = run_quon("-i", site.url("/missing.txt"))
    assert r.rc == 8, r
    assert "No URLs found in %s." % site.url("/missing.txt") in r.err


@pytest.mark.parametrize("name,rc", [("empty", 0), ("absent", 3), ("adir", 3)])
def test_empty_or_unreadable_input(run_quon, workdir, name, rc):
    (workdir / "empty").write_text("")
    (workdir / "adir").mkdir()
    r = run_quon("-i", name)
    assert r.rc == rc, r
    assert r.err.endswith("No URLs found in %s.\n" % name), r
    if name == "absent":
        assert "absent: No such file or directory\n" in r.err
    if name == "adir":
        assert "adir: Is a directory\n" in r.err


def test_input_and_operand_together(run_quon, site, workdir):
    (workdir / "urls").write_text(site.url("/b.txt") + "\n")
    r = run_quon(site.url("/a.txt"), "-i", "urls")
    assert r.rc == 0, r
    assert served(site) == ["/a.txt", "/b.txt"]


def test_quota_stops_the_list(run_quon, site, workdir):
    (workdir / "urls").write_text("\n".join(
        site.url(p) for p in ("/big.bin", "/a.txt", "/b.txt")) + "\n")
    r = run_quon("-Q", "1k", "-i", "urls")
    assert served(site) == ["/big.bin"]
    assert "Download quota of 1.0K EXCEEDED!\n" in r.err
    # The quota result has no exit class of its own.
    assert r.rc == 1, r


def test_delete_after_each_url(run_quon, site, workdir):
    (workdir / "urls").write_text(site.url("/a.txt") + "\n" + site.url("/b.txt") + "\n")
    r = run_quon("--delete-after", "-i", "urls")
    assert r.rc == 0, r
    assert "Removing a.txt.\n" in r.err and "Removing b.txt.\n" in r.err
    assert not r.exists("a.txt") and not r.exists("b.txt")


def test_recursive_list_crawls_each_url(run_quon, scripted_server, workdir):
    pages = Site({
        "/one.html": '<a href="two.html">2</a>',
        "/two.html": "two",
        "/three.html": "three",
    })
    srv = scripted_server(pages.script())
    (workdir / "urls").write_text(srv.url("/one.html") + "\n" + srv.url("/three.html") + "\n")
    r = run_quon("-r", "-nd", "-i", "urls")
    assert r.rc == 0, r
    assert pages.served == ["/one.html", "/robots.txt", "/two.html", "/three.html"]
    assert "Downloaded: 3 files" in r.err
