"""Link conversion (-k, -K, -E) of saved documents, checked as exact text,
and a converted mirror browsed offline in headless Chromium."""

import json
import os
import shutil
import subprocess

import pytest

from conftest import ROOT

PAGE = (b'<html><head><base href="BASE"><link rel="stylesheet" href="s.css">'
        b'</head><body>'
        b'<a href="page.html#top">me</a> <a href=other.html#s>o</a> '
        b'<img src="/img/a.png"> <a href="http://u:secret@example.invalid/x">x</a> '
        b'<a href="q.html?a=1&amp;b=2">q</a>'
        b'</body></html>\n')


@pytest.fixture
def www(tmp_path):
    root = tmp_path / "www"
    (root / "d").mkdir(parents=True)
    return root


def test_single_page_links_become_complete_or_local(run_quon, nginx_server, www):
    srv = nginx_server(www)
    base = srv.url("/d/").encode()
    (www / "d" / "page.html").write_bytes(PAGE.replace(b"BASE", base))
    r = run_quon("-k", srv.url("/d/page.html"))
    assert r.rc == 0, r
    d = srv.url("/d/")
    assert r.file("page.html").decode() == (
        '<html><head><base href=""><link rel="stylesheet" href="%ss.css">'
        '</head><body>'
        '<a href="page.html#top">me</a> <a href="%sother.html#s">o</a> '
        '<img src="%s"> <a href="http://u:secret@example.invalid/x">x</a> '
        '<a href="%sq.html?a=1&amp;b=2">q</a>'
        '</body></html>\n' % (d, d, srv.url("/img/a.png"), d))
    assert "Converting page.html... 1-4\n" in r.err
    assert "Converted 1 files in " in r.err


def test_backup_and_adjusted_extensions(run_quon, nginx_server, www):
    srv = nginx_server(www, extra="""
      location = /d/page.php { default_type text/html; }
      location = /d/style.php { default_type text/css; }
    """)
    (www / "d" / "page.php").write_bytes(b'<a href="x.html">x</a>\n')
    (www / "d" / "style.php").write_bytes(b'a { background: url(i.png) }\n')
    r = run_quon("-k", "-K", "-E", srv.url("/d/page.php"), srv.url("/d/style.php"))
    assert r.rc == 0, r
    assert r.file("page.php.html") == b'<a href="%s">x</a>\n' % srv.url("/d/x.html").encode()
    assert r.file("page.php.orig") == b'<a href="x.html">x</a>\n'
    assert r.file("style.php.css") == b'a { background: url(%s) }\n' % srv.url("/d/i.png").encode()
    assert r.file("style.php.orig") == b'a { background: url(i.png) }\n'
    assert "Converted 2 files in " in r.err


def test_document_without_links_to_convert_is_untouched(run_quon, nginx_server, www):
    srv = nginx_server(www)
    body = b'<a href="http://example.invalid/">x</a>\n'
    (www / "d" / "abs.html").write_bytes(body)
    r = run_quon("-k", "-K", srv.url("/d/abs.html"))
    assert r.rc == 0, r
    assert "Converting abs.html... nothing to do.\n" in r.err
    assert r.file("abs.html") == body
    assert not r.exists("abs.html.orig")


SITE = {
    "index.html": (
        '<html><head><link rel="stylesheet" href="css/main.css">'
        '<script src="js/app.js"></script></head><body>'
        '<img src="img/a.png" alt="a"> <a href="sub/page.html">sub</a> '
        '<a href="refresh.html">refresh</a>'
        '<div class="bg">bg</div></body></html>\n'),
    "css/main.css": (
        '@import "more.css";\n'
        '.bg { background: url(../img/bg.png); width: 50px; height: 50px }\n'),
    "css/more.css": 'body { background-image: url("../img/b2.png") }\n',
    "js/app.js": 'document.title = "mirror";\n',
    "sub/page.html": (
        '<html><head><base href="BASEsub/"></head><body>'
        '<img src="../img/a.png"> <a href="../index.html">home</a>'
        '</body></html>\n'),
    "refresh.html": (
        '<html><head><meta http-equiv="refresh" content="0; URL=\'index.html\'">'
        '</head><body>moving</body></html>\n'),
}

PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360f8cfc0f01f0005000201e5a1e9"
    "e20000000049454e44ae426082")


def browser_tools():
    chromium = shutil.which("chromium")
    node = shutil.which("node")
    modules = os.path.join(ROOT, "build", "npm", "node_modules")
    if not (chromium and node and os.path.isdir(os.path.join(modules, "puppeteer-core"))):
        pytest.skip("chromium, node or puppeteer-core (make test-deps) missing")
    return chromium, node, modules


def test_converted_mirror_browses_offline(run_quon, nginx_server, tmp_path, workdir):
    chromium, node, modules = browser_tools()
    root = tmp_path / "site"
    for name in ("css", "js", "img", "sub"):
        (root / name).mkdir(parents=True)
    srv = nginx_server(root)
    for name, text in SITE.items():
        (root / name).write_text(text.replace("BASE", srv.url("/")))
    for name in ("a.png", "bg.png", "b2.png"):
        (root / "img" / name).write_bytes(PNG)

    r = run_quon("-r", "-l", "inf", "-k", "-nH", srv.url("/index.html"))
    assert r.rc == 0, r
    srv.stop()  # the mirror must stand on its own

    pages = ["file://%s/%s" % (workdir, p) for p in ("index.html", "sub/page.html", "refresh.html")]
    shot = str(workdir.parent / "index.png")
    proc = subprocess.run(
        [node, os.path.join(os.path.dirname(__file__), "browser", "offline_check.js"),
         chromium, shot] + pages,
        env=dict(os.environ, NODE_PATH=modules), capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode()
    requests = json.loads(proc.stdout)
    tree = "file://%s/" % workdir
    seen = {q["url"] for q in requests}
    for q in requests:
        assert q["url"].startswith(tree), q
        assert q["outcome"] == "ok", q
    for need in ("css/main.css", "css/more.css", "img/a.png", "img/bg.png",
                 "img/b2.png", "js/app.js", "sub/page.html", "index.html"):
        assert tree + need in seen, (need, sorted(seen))
    assert os.path.getsize(shot) > 0
