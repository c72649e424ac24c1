"""Page requisites of a small site served by nginx: the links found in HTML
and CSS decide exactly which files a -p run fetches."""

import os

SITE = {
    "index.html": b"""<html><head>
<link rel="stylesheet" href="css/s.css">
<link rel="alternate" type="application/rss+xml" href="feed.xml">
<link rel="SHORTCUT ICON" href="fav.ico">
<script src="j.js"></script>
<style>@import "imp.css"; h1 { background: url('h1.png') }</style>
<meta http-equiv="refresh" content="30; URL='later.html'">
</head><body background="bg.png">
<img src="i.png" lowsrc="low.png"><img src>
<p style="background: url(p.png)">x</p>
<iframe src="frame.html"></iframe>
<a href="other.html">o</a>
<form action="f.cgi"></form>
<!-- <img src="hidden.png"> -->
<object data="o.swf"></object>
</body></html>
""",
    "css/s.css": b"@import url(more.css);\nbody { background: url(../tile.png) }\n",
    "css/more.css": b"p { background: url(never.png) }\n",
    "imp.css": b"a { background: url( \"deep.png\" ) }\n",
    "frame.html": b'<img src="fi.png"><a href="fa.html">a</a>\n',
}
for name in ["feed.xml", "fav.ico", "j.js", "h1.png", "later.html", "bg.png", "i.png",
             "low.png", "p.png", "other.html", "f.cgi", "hidden.png", "o.swf", "tile.png",
             "css/never.png", "deep.png", "fi.png", "fa.html", "src"]:
    SITE[name] = b"x\n"

# The start page and its requisites (depth 1), then the requisites of the
# style sheets and the frame among them (depth 2), whose own documents are
# not read any further.
REQUISITES = {
    "/index.html",
    "/css/s.css", "/fav.ico", "/j.js", "/imp.css", "/h1.png", "/bg.png", "/i.png",
    "/low.png", "/p.png", "/frame.html", "/o.swf",
    "/css/more.css", "/tile.png", "/deep.png", "/fi.png",
}


def requested_paths(srv):
    paths = set()
    with open(os.path.join(srv.dir, "access.log")) as f:
        for line in f:
            request = line.split('"')[1].split()
            paths.add(request[1])
    paths.discard("/robots.txt")
    return paths


def test_page_requisites_fetched_exactly(run_quon, nginx_server, tmp_path):
    root = tmp_path / "www"
    for name, body in SITE.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(body)
    srv = nginx_server(root)
    r = run_quon("-p", "-nH", srv.url("/index.html"))
    assert r.rc == 0, r
    assert requested_paths(srv) == REQUISITES
    for path in REQUISITES:
        assert r.exists(path[1:]), path
    assert r.file("css/s.css") == SITE["css/s.css"]
