"""Credentials from ~/.netrc as the HTTP client sends them."""

import base64

import pytest

from harness.scripted import Reply, response


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


NETRC = (
    "machine other.example login x password y\n"
    "machine 127.0.0.1\n"
    "  login \"u ser\"\n"
    "  password p\\ w\n"
    "default login anon password z\n"
)


@pytest.mark.parametrize("extra,url_user,want", [
    ([], "", basic("u ser", "p w")),
    (["-e", "netrc=off"], "", None),
    # A user in the URL whose name differs from the entry's login gets no
    # password, so no credentials at all; the same name gets the entry's.
    ([], "v@", None),
    ([], "u%20ser@", basic("u ser", "p w")),
])
def test_netrc_credentials(run_quon, workdir, scripted_server, extra, url_user,
                           want):
    (workdir.parent / "home" / ".netrc").write_text(NETRC)
    srv = scripted_server([Reply(response(200, body=b"ok"), close=True)])
    r = run_quon("--auth-no-challenge", "--tries=1", *extra,
                 "http://%s127.0.0.1:%d/f" % (url_user, srv.port))
    assert r.rc == 0, r
    assert len(srv.requests) == 1
    assert srv.requests[0].header("Authorization") == want
