"""A mirror crawled with link conversion, browsed offline in headless
Chromium: every request the pages make stays inside the saved tree."""

import json
import os
import shutil
import subprocess

import pytest

from conftest import ROOT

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
