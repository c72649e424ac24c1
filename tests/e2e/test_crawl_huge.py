"""Pages large enough that their links are judged while they are read
(several MB): the crawl and the conversion must come out exactly as for the
same page without its padding, which is read whole first."""

import os
import re

import pytest

# Above the size from which a page's links flow to the crawl as they are
# found, in several pieces so that links are handed on between them.
PAD = "<p>" + "padding " * (400 * 1024 // 8) + "</p>\n"
PIECES = 24

# Each page is a list of parts; the padding goes between them.
PAGES = {
    # A style element whose contents span tags: its links come when its end
    # tag is seen, but they stand before the links of the tags inside.
    "style.html": [
        "<html><head><style>body { background: url(bg1.png) }",
        '<a href="in-style.html">inside the style element</a>',
        "div { background: url(bg2.png) } @import 'sheet.css';</style></head><body>",
        '<a style="background: url(st.png)" href="a.html">style before href</a>',
        '<a href="b.html">b</a> <a href="a.html">a again</a> <img src="a.html">',
        '<a href="c.html">c</a> <a href="./c.html">c again</a>',
        '<base href="/sub/"><a href="a.html">a under sub</a>',
        '<meta http-equiv="refresh" content="0; url=r.html">',
        '<form action="f.html"></form><a href="http://other.invalid/x">far</a>',
        "</body></html>",
    ],
    # A robots nofollow at the very end drops every link before it.
    "nofollow.html": [
        '<a href="a.html">a</a>',
        '<img src="i.png">',
        '<meta name="robots" content="nofollow">',
    ],
    # A style element that is never closed holds no links of its own.
    "open-style.html": [
        '<a href="a.html">a</a><style>p { background: url(bg1.png) }',
        '<a href="b.html">b</a>',
        "<style> url(bg2.png) </style>",
        '<img src="i.png">',
    ],
}
TARGETS = ["a.html", "b.html", "c.html", "in-style.html", "r.html", "f.html",
           "bg1.png", "bg2.png", "st.png", "i.png", "sheet.css", "sub/a.html"]


def page(parts, padded):
    return (PAD * (PIECES // len(parts) + 1) if padded else "").join(parts)


@pytest.fixture
def site(tmp_path, nginx_server):
    root = tmp_path / "www"
    (root / "sub").mkdir(parents=True)
    for name in TARGETS:
        (root / name).write_text('<a href="deeper.html">%s</a>' % name)
    (root / "sheet.css").write_text("p { background: url(bg1.png) }")
    for name, parts in PAGES.items():
        (root / name).write_text(page(parts, False))
        (root / ("big-" + name)).write_text(page(parts, True))
    return nginx_server(root)


def requests_of(srv):
    with open(os.path.join(srv.dir, "access.log")) as f:
        return [re.search(r'"[A-Z]+ (\S+) ', line).group(1) for line in f]


def crawl(run_quon, srv, name, args, tmp_path, tag):
    open(os.path.join(srv.dir, "access.log"), "w").close()
    out = tmp_path / tag
    out.mkdir()
    r = run_quon("-nv", "-r", "-nH", *args, srv.url("/" + name), cwd=out)
    return r, requests_of(srv), out


@pytest.mark.parametrize("name", sorted(PAGES))
@pytest.mark.parametrize("args", [["-l", "1"], ["-l", "1", "-p"], ["-l", "2", "-k"]])
def test_huge_page_crawls_like_a_small_one(run_quon, site, tmp_path, name, args):
    small, small_reqs, small_dir = crawl(run_quon, site, name, args, tmp_path, "small")
    big, big_reqs, big_dir = crawl(run_quon, site, "big-" + name, args, tmp_path, "big")
    assert big.rc == small.rc, big
    assert os.path.getsize(big_dir / ("big-" + name)) > 4 << 20
    assert big_reqs[0] == "/big-" + name
    assert big_reqs[1:] == small_reqs[1:]
    assert len(big_reqs) == (1 if name == "nofollow.html" else len(small_reqs))
    if "-k" in args:
        converted = (big_dir / ("big-" + name)).read_text()
        pad = PAD * (PIECES // len(PAGES[name]) + 1)
        assert converted.replace(pad, "") == (small_dir / name).read_text()
    # The log tells the same story, sizes and times aside.
    def lines(r):
        return [re.sub(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d|\[\d+(/\d+)?\]|big-|"
                       r"[\d.]+ seconds|\([^)]*/s\)|Downloaded: .*|time: .*", "", line)
                for line in r.err.splitlines()]
    assert lines(big) == lines(small)
