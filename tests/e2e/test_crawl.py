"""Recursive crawls of a small site served by nginx: the order of
requests, depth, page requisites, no-parent, the accept and reject rules,
robots.txt and nofollow, delete-after, spider mode with the broken-link
report, and the closing report."""

import os
import re

import pytest

from harness.site import Site

PAGES = {
    "index.html": '<html><head><link rel="stylesheet" href="style.css"></head>'
                  '<body><a href="a.html">a</a> <a href="sub/b.html">b</a>'
                  ' <a href="private/p.html">p</a> <img src="img.png"></body></html>',
    "a.html": '<a href="index.html">home</a> <a href="c.html">c</a>'
              ' <a href="sub/b.html">b again</a>',
    "c.html": '<a href="d.html">d</a>',
    "d.html": "the end",
    "sub/b.html": '<a href="../a.html">a</a> <img src="../img.png">',
    "private/p.html": "private",
    "style.css": "body { background: url(bg.png) }",
    "img.png": "\x89PNG image",
    "bg.png": "\x89PNG background",
    "nf.html": '<meta name="robots" content="noindex,nofollow"><a href="d.html">d</a>',
    "broken.html": '<a href="gone.html">x</a> <a href="d.html">d</a> <a href="gone.html">again</a>',
    "robots.txt": "User-agent: *\nDisallow: /private/\n",
}

ALL = ["/index.html", "/robots.txt", "/style.css", "/a.html", "/sub/b.html",
       "/img.png", "/bg.png", "/c.html", "/d.html"]


@pytest.fixture
def site(tmp_path, nginx_server):
    root = tmp_path / "www"
    for name, body in PAGES.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(body.encode("latin-1"))
    return nginx_server(root)


def requests_of(srv):
    with open(os.path.join(srv.dir, "access.log")) as f:
        return [re.search(r'"[A-Z]+ (\S+) ', line).group(1) for line in f]


def files_under(top):
    out = set()
    for d, _, names in os.walk(top):
        for n in names:
            out.add(os.path.relpath(os.path.join(d, n), top))
    return out


def test_breadth_first_order_and_files(run_quon, site):
    r = run_quon("-r", "-nH", site.url("/index.html"))
    assert r.rc == 0, r
    assert requests_of(site) == ALL
    assert files_under(r.cwd) == {p.lstrip("/") for p in ALL}
    assert r.file("sub/b.html") == PAGES["sub/b.html"].encode()
    assert "FINISHED --" in r.err
    assert re.search(r"Downloaded: 9 files, \S+ in \S+ \(", r.err), r


@pytest.mark.parametrize("args,expected", [
    # The pages at depth 1 are fetched but not read.
    (["-l", "1"], ALL[:6]),
    # With requisites, the depth-1 pages are read for requisites only.
    (["-l", "1", "-p"], ALL[:7]),
    (["-l", "inf"], ALL),
    (["-X", "/sub"], ["/index.html", "/robots.txt", "/style.css", "/a.html",
                      "/img.png", "/bg.png", "/c.html", "/d.html"]),
    (["--reject-regex", r"c\.html$"], ALL[:7]),
    (["-e", "robots=off"], ["/index.html", "/style.css", "/a.html", "/sub/b.html",
                            "/private/p.html", "/img.png", "/bg.png", "/c.html",
                            "/d.html"]),
])
def test_depth_and_rules(run_quon, site, args, expected):
    r = run_quon("-r", "-nH", *args, site.url("/index.html"))
    assert r.rc == 0, r
    assert requests_of(site) == expected


def test_no_parent(run_quon, site):
    r = run_quon("-r", "-nH", "-np", site.url("/sub/b.html"))
    assert r.rc == 0, r
    # Both links lead up; nothing reaches the robots test.
    assert requests_of(site) == ["/sub/b.html"]


def test_no_parent_keeps_requisites(run_quon, site):
    r = run_quon("-r", "-nH", "-np", "-p", site.url("/sub/b.html"))
    assert r.rc == 0, r
    assert requests_of(site) == ["/sub/b.html", "/robots.txt", "/img.png"]


def test_rejected_html_is_read_then_removed(run_quon, site):
    r = run_quon("-r", "-nH", "-A", "png", site.url("/index.html"))
    assert r.rc == 0, r
    assert requests_of(site) == ["/index.html", "/robots.txt", "/a.html",
                                 "/sub/b.html", "/img.png", "/c.html", "/d.html"]
    assert files_under(r.cwd) == {"img.png", "robots.txt"}
    for page in ("index.html", "a.html", "sub/b.html", "c.html", "d.html"):
        assert "Removing %s since it should be rejected.\n" % page in r.err


def test_nofollow(run_quon, site):
    r = run_quon("-r", "-nH", site.url("/nf.html"))
    assert r.rc == 0, r
    assert requests_of(site) == ["/nf.html"]


def test_nofollow_ignored_without_robots(run_quon, site):
    r = run_quon("-r", "-nH", "-e", "robots=off", site.url("/nf.html"))
    assert r.rc == 0, r
    assert requests_of(site) == ["/nf.html", "/d.html"]


def test_delete_after_removes_everything(run_quon, site):
    r = run_quon("-r", "-nH", "--delete-after", site.url("/index.html"))
    assert r.rc == 0, r
    assert requests_of(site) == ALL
    assert files_under(r.cwd) == set()
    assert "Removing robots.txt.\n" in r.err
    assert "Removing index.html.\n" in r.err


def test_spider_reports_broken_links(run_quon, site):
    r = run_quon("--spider", "-r", site.url("/broken.html"))
    assert r.rc == 8, r
    assert files_under(r.cwd) == set()
    gone = site.url("/gone.html")
    assert r.err.endswith("Found 1 broken link.\n\n%s\n\n" % gone) or \
        ("Found 1 broken link.\n\n%s\n\n" % gone) in r.err, r
    assert "/robots.txt" in requests_of(site)


def test_spider_without_broken_links(run_quon, site):
    r = run_quon("--spider", "-r", site.url("/c.html"))
    assert r.rc == 0, r
    assert "Found no broken links.\n\n" in r.err


def test_spider_report_counts_each_url_once_without_robots(run_quon, scripted_server):
    # No robots.txt on this server: its 404, and a link to it, stay out of
    # the report; a missing page linked twice is reported once.
    pages = Site({"/": '<a href="/g1.html">1</a> <a href="/g2.html">2</a>'
                       ' <a href="/robots.txt">r</a> <a href="/g1.html">1</a>'})
    srv = scripted_server(pages.script())
    r = run_quon("--spider", "-r", srv.url("/"))
    assert r.rc == 8, r
    # Pages are asked for with HEAD and, when HTML, fetched for their links;
    # robots.txt is fetched for real, and the link to it only looked at.
    assert [(q.method, q.target) for q in srv.requests] == [
        ("HEAD", "/"), ("GET", "/"), ("GET", "/robots.txt"), ("HEAD", "/g1.html"),
        ("HEAD", "/g2.html"), ("HEAD", "/robots.txt")]
    head = "Found 2 broken links.\n\n"
    assert head in r.err, r
    report = r.err.split(head, 1)[1].split("\n")
    assert sorted(report[:2]) == [srv.url("/g1.html"), srv.url("/g2.html")]
    assert report[2] == ""


def test_later_crawl_reuses_saved_files(run_quon, site):
    r = run_quon("-r", "-nH", "-l", "1", site.url("/index.html"), site.url("/a.html"))
    assert r.rc == 0, r
    # The second crawl reads the saved a.html again and fetches only what
    # is new.
    assert requests_of(site) == ALL[:6] + ["/c.html"]


def test_page_requisites_without_recursion(run_quon, site):
    r = run_quon("-p", site.url("/index.html"))
    assert r.rc == 0, r
    assert requests_of(site) == ["/index.html", "/robots.txt", "/style.css",
                                 "/img.png", "/bg.png"]
    host = "127.0.0.1:%d" % site.port
    assert r.exists(host + "/bg.png")


def test_output_document_is_never_removed(run_quon, site):
    r = run_quon("-r", "--delete-after", "-O", "all", site.url("/c.html"))
    assert r.rc == 0, r
    assert requests_of(site) == ["/c.html", "/robots.txt", "/d.html"]
    # Everything went into the one output document, which stays.
    assert r.file("all") == (PAGES["c.html"] + PAGES["robots.txt"] + PAGES["d.html"]).encode()
    assert "Removing" not in r.err


def test_crawl_to_standard_output(run_quon, site):
    r = run_quon("-r", "-O", "-", site.url("/c.html"))
    assert r.rc == 0, r
    # Without a local file nothing is read back.
    assert r.out == PAGES["c.html"]
    assert requests_of(site) == ["/c.html"]
