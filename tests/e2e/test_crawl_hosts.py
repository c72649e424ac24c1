"""Crawls over several host names, all answered by the scripted server
acting as the HTTP proxy, so that no name is ever looked up: spanning
hosts, domain lists, robots.txt per host, redirections, credentials and
referrers."""

import base64

import pytest

from harness.scripted import response
from harness.site import Site

A = "http://a.test"
B = "http://b.test"
C = "http://c.other"


def pages(ftp="ftp://127.0.0.1:1/file"):
    # The FTP link stays on loopback: only --follow-ftp follows it.
    return {
        A + "/": '<a href="/x.html">x</a> <a href="%s/">b</a> <a href="%s/">c</a>'
                 ' <a href="/moved">moved</a> <a href="%s">f</a>' % (B, C, ftp),
        A + "/x.html": "x",
        A + "/robots.txt": "",
        A + "/moved": response(301, "Moved", headers=["Location: %s/landing.html" % B]),
        B + "/": '<a href="/y.html">y</a> <a href="/secret/s.html">s</a>',
        B + "/y.html": "y",
        B + "/landing.html": '<a href="/from-landing.html">l</a>',
        B + "/from-landing.html": "l",
        B + "/secret/s.html": "s",
        B + "/robots.txt": "User-agent: *\nDisallow: /secret\n",
        C + "/": '<a href="/z.html">z</a>',
        C + "/z.html": "z",
        C + "/robots.txt": "",
    }


@pytest.fixture
def proxy(scripted_server):
    site = Site(pages())
    srv = scripted_server(site.script())
    srv.site = site
    return srv


def run_crawl(run_quon, proxy, *args):
    return run_quon("-r", *args, A + "/", env={"http_proxy": proxy.base})


def test_other_hosts_are_not_followed_by_default(run_quon, proxy):
    r = run_crawl(run_quon, proxy)
    assert r.rc == 0, r
    # The redirection to another host is saved (under the name of the URL
    # that was asked for) but not read.
    assert proxy.site.served == [A + "/", A + "/robots.txt", A + "/x.html",
                                 A + "/moved", B + "/landing.html"]
    assert r.file("a.test/moved") == pages()[B + "/landing.html"].encode()


def test_spanning_hosts_with_robots_per_host(run_quon, proxy):
    r = run_crawl(run_quon, proxy, "-H")
    assert r.rc == 0, r
    # Each host's robots.txt is fetched when its first link is judged.
    assert proxy.site.served == [
        A + "/", A + "/robots.txt", B + "/robots.txt", C + "/robots.txt",
        A + "/x.html", B + "/", C + "/", A + "/moved", B + "/landing.html",
        B + "/y.html", C + "/z.html", B + "/from-landing.html"]
    assert not r.exists("b.test/secret/s.html")


def test_domain_list(run_quon, proxy):
    r = run_crawl(run_quon, proxy, "-H", "-D", "test")
    assert r.rc == 0, r
    assert not any(u.startswith(C) for u in proxy.site.served)
    assert B + "/y.html" in proxy.site.served


def test_ftp_links_go_to_the_ftp_client(run_quon, scripted_server, pyftpd_server,
                                        tmp_path):
    root = tmp_path / "ftproot"
    root.mkdir()
    (root / "file").write_bytes(b"over ftp\n")
    ftp = pyftpd_server(root)
    site = Site(pages(ftp=ftp.url("/file")))
    srv = scripted_server(site.script())
    r = run_quon("-r", "-nH", "--follow-ftp", A + "/", env={"http_proxy": srv.base})
    assert r.rc == 0, r
    # The FTP link is fetched directly, after the HTTP links found with it;
    # the host test does not hold it back, as the schemes differ.
    assert site.served == [A + "/", A + "/robots.txt", A + "/x.html",
                           A + "/moved", B + "/landing.html"]
    assert r.file("file") == b"over ftp\n"
    assert r.err.index("moved' saved") < r.err.index(ftp.url("/file"))
    assert "Downloaded: 5 files" in r.err


def test_ftp_directory_link_of_a_crawl_becomes_its_index_page(
        run_quon, scripted_server, pyftpd_server, tmp_path):
    # The crawl hands FTP links over without recursion: a directory link
    # gives the index page of its listing, not the tree below it.
    root = tmp_path / "ftproot"
    (root / "pub" / "sub").mkdir(parents=True)
    (root / "pub" / "a.txt").write_bytes(b"a\n")
    (root / "pub" / "sub" / "b.txt").write_bytes(b"b\n")
    ftp = pyftpd_server(root)
    site = Site({A + "/": '<a href="%s">pub</a>' % ftp.url("/pub/"),
                 A + "/robots.txt": ""})
    srv = scripted_server(site.script())
    r = run_quon("-r", "-nH", "--follow-ftp", A + "/", env={"http_proxy": srv.base})
    assert r.rc == 0, r
    index = r.file("pub/index.html").decode()
    assert ftp.url("/pub/a.txt") in index and ftp.url("/pub/sub/") in index, index
    assert "Wrote HTML-ized index to 'pub/index.html' [" in r.err
    assert not r.exists("pub/.listing")
    assert not r.exists("pub/a.txt") and not r.exists("pub/sub")


def test_credentials_stay_with_the_start_host(run_quon, proxy):
    r = run_crawl(run_quon, proxy, "-H", "--auth-no-challenge",
                  "--http-user=alice", "--http-password=secret",
                  "--header=Cookie: private=1")
    assert r.rc == 0, r
    creds = "Basic " + base64.b64encode(b"alice:secret").decode()
    for req in proxy.requests:
        if req.target.startswith(A):
            assert req.header("Authorization") == creds, req
            assert req.header("Cookie") == "private=1", req
        else:
            assert req.header("Authorization") is None, req
            assert req.header("Cookie") is None, req
    assert any(req.target.startswith(B) for req in proxy.requests)


def test_referrer_is_the_page_without_credentials(run_quon, scripted_server):
    site = Site({A + "/": '<a href="/x.html">x</a>', A + "/x.html": "x",
                 A + "/robots.txt": ""})
    srv = scripted_server(site.script())
    r = run_quon("-r", "http://u:pw@a.test/", env={"http_proxy": srv.base})
    assert r.rc == 0, r
    x = [req for req in srv.requests if req.target.endswith("/x.html")][0]
    assert x.header("Referer") == A + "/"
    assert srv.requests[0].header("Referer") is None
