"""Small web sites for crawl tests, served by the scripted server.

  Site(pages)      pages maps a URL ("http://a.test/x.html", as a proxy
                   sees it) or a path ("/x.html", as the server itself sees
                   it) to a body (str or bytes; served as text/html when it
                   ends in .html or /, else text/plain) or to a full
                   response (bytes from harness.scripted.response).  Missing
                   pages get a 404.
  site.script(n)   n copies of the handler, for scripted_server(...).
  site.served      the request targets in the order they came.
"""

from harness.scripted import response


def content_type(target):
    path = target.split("?", 1)[0]
    if path.endswith(".html") or path.endswith("/"):
        return "text/html"
    if path.endswith(".css"):
        return "text/css"
    return "text/plain"


class Site:
    def __init__(self, pages):
        self.pages = dict(pages)
        self.served = []

    def __call__(self, req):
        target = req.target
        self.served.append(target)
        page = self.pages.get(target)
        if page is None:
            return response(404, "Not Found", body=b"missing")
        if isinstance(page, bytes) and page.startswith(b"HTTP/"):
            return page
        return response(headers=["Content-Type: %s" % content_type(target)],
                        body=page)

    def script(self, n=200):
        return [self] * n
