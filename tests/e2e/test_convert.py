"""Link conversion (-k, -K, -E) of saved documents, checked as exact text."""

import pytest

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
