"""Huge-page benchmark: the memory and time a crawl of one very large HTML
page costs, by the kind of links on it.

Generates four pages of SIZE MB each, serves them chunked from a small
server on 127.0.0.1, runs `quon -nv -r -l 1` (and `-k` for the last case)
on each and prints wall time, peak resident memory and, for the converted
page, its SHA-256 (so that two builds can be checked to convert alike).

    /usr/bin/python3 bench/pages.py build/quon 50 200   (or sh bench/pages.sh)
"""

import hashlib
import http.server
import os
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

TARGETS = 8  # same-host URLs named by the repeated links


def write_page(path, size, piece):
    """Fills PATH with about SIZE bytes: the pieces PIECE(i) in order."""
    with open(path, "w") as f:
        f.write("<html><head><title>big</title></head><body>\n")
        written = 0
        i = 0
        buf = []
        while written < size:
            s = piece(i)
            buf.append(s)
            written += len(s)
            i += 1
            if len(buf) >= 65536:
                f.write("".join(buf))
                buf = []
        f.write("".join(buf))
        f.write("</body></html>\n")
    return i


def no_links(i):
    return "Plain words of a page without any link in it, line %08d.\n" % i


def foreign_links(i):
    return '<a href="http://h%d.invalid/">x</a>\n' % i


def same_host_links(i):
    return '<a href="t%d.html">x</a>\n' % (i % TARGETS)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = os.path.join(self.root, self.path.lstrip("/").split("?")[0])
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        with open(path, "rb") as f:
            while True:
                data = f.read(1 << 20)
                if not data:
                    break
                self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        self.wfile.write(b"0\r\n\r\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def measure(argv, cwd):
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    return time.monotonic() - start, usage.ru_maxrss, os.waitstatus_to_exitcode(status)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()[:16]


def main():
    quon = os.path.abspath(sys.argv[1])
    sizes = [int(s) for s in sys.argv[2:]] or [200]
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    os.environ.clear()
    os.environ.update(env)
    rows = []
    with tempfile.TemporaryDirectory() as d:
        www = os.path.join(d, "www")
        os.makedirs(www)
        for t in range(TARGETS):
            with open(os.path.join(www, "t%d.html" % t), "w") as f:
                f.write("<p>target %d</p>\n" % t)
        Handler.root = www
        srv = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        port = srv.server_address[1]
        try:
            for mb in sizes:
                size = mb * 1000 * 1000
                cases = [
                    ("no links", no_links, []),
                    ("links to other hosts (none followed)", foreign_links, []),
                    ("links naming only %d same-host URLs" % TARGETS,
                     same_host_links, []),
                    ("the same with -k", same_host_links, ["-k"]),
                ]
                made = {}
                for name, piece, extra in cases:
                    page = "%s-%d.html" % (piece.__name__, mb)
                    if page not in made:
                        made[page] = write_page(os.path.join(www, page), size, piece)
                    out = tempfile.mkdtemp(dir=d)
                    wall, rss, rc = measure(
                        [quon, "-nv", "-r", "-l", "1", "-nH", *extra,
                         "http://127.0.0.1:%d/%s" % (port, page)], out)
                    sha = digest(os.path.join(out, page)) if extra else ""
                    links = made[page] if piece is not no_links else 0
                    rows.append((mb, name, links, wall, rss, rc, sha))
                    print("%4d MB  %-40s %9d links %7.2f s %8.0f MB  exit %d %s"
                          % (mb, name, links, wall, rss / 1024, rc, sha), flush=True)
                    subprocess.run(["rm", "-rf", out])
                for page in made:
                    os.unlink(os.path.join(www, page))
        finally:
            srv.shutdown()
    print("\n| page | links | wall | max RSS |\n|---|---|---|---|")
    for mb, name, links, wall, rss, rc, sha in rows:
        print("| %d MB, %s | %s | %.2f s | %d MB |"
              % (mb, name, "{:,}".format(links), wall, rss / 1024))


if __name__ == "__main__":
    main()
