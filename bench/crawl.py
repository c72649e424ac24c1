"""Crawl benchmark of quon beside httrack on generated sites from nginx."""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import peers  # noqa: E402

PER_DIR = 1000
HTTRACK_WINDOW = float(os.environ.get("HTTRACK_WINDOW", "60"))
IMAGES = 50


def page_path(i):
    return "d%d/p%d.html" % (i // PER_DIR, i)


def make_site(top, n):
    """N pages under top/site: page i links to i+1, its two children in a
    binary tree and one earlier page; every page uses the style sheet, and
    one in four an image.  Returns the number of files."""
    rnd = random.Random(n)
    site = os.path.join(top, "site")
    os.makedirs(os.path.join(site, "img"))
    for d in range((n + PER_DIR - 1) // PER_DIR):
        os.makedirs(os.path.join(site, "d%d" % d))
    with open(os.path.join(site, "style.css"), "w") as f:
        f.write("body { background: url(img/bg.png) }\n")
    for k in range(IMAGES):
        with open(os.path.join(site, "img", "i%d.png" % k), "wb") as f:
            f.write(b"\x89PNG" + bytes(200))
    with open(os.path.join(site, "img", "bg.png"), "wb") as f:
        f.write(b"\x89PNG" + bytes(200))
    for i in range(n):
        links = [j for j in (i + 1, 2 * i + 1, 2 * i + 2) if j < n]
        if i:
            links.append(rnd.randrange(i))
        body = ['<html><head><title>Page %d</title>'
                '<link rel="stylesheet" href="../style.css"></head><body>' % i]
        body.append("<p>%s</p>" % ("Some text of the page. " * 20))
        for j in links:
            body.append('<a href="../%s">page %d</a><br>' % (page_path(j), j))
        if i % 4 == 0:
            body.append('<img src="../img/i%d.png">' % (i % IMAGES))
        body.append("</body></html>\n")
        with open(os.path.join(site, page_path(i)), "w") as f:
            f.write("".join(body))
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write('<a href="%s">start</a>\n' % page_path(0))
    used_images = min(IMAGES, (n + 3) // 4)
    return n + 1 + 1 + used_images + 1  # pages, index, css, images, bg


def measure(argv, cwd, limit=None):
    """Wall time, peak resident KiB and exit code of one run; a run still
    going after LIMIT seconds is stopped (exit code "cut")."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cut = False
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG if limit else 0)
        if pid:
            break
        if time.monotonic() - start > limit:
            proc.kill()
            cut = True
            limit = None
        else:
            time.sleep(0.02)
    proc.returncode = 0  # reaped here
    wall = time.monotonic() - start
    return wall, usage.ru_maxrss, "cut" if cut else os.waitstatus_to_exitcode(status)


def count_files(top):
    return sum(len(names) for _, _, names in os.walk(top))


def main():
    quon, with_httrack = sys.argv[1], sys.argv[2] == "1"
    sizes = [int(s) for s in sys.argv[3:]]
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    os.environ.clear()
    os.environ.update(env)
    rows = []
    for n in sizes:
        with tempfile.TemporaryDirectory() as d:
            www = os.path.join(d, "www")
            files = make_site(www, n)
            srv = peers.Nginx(d, www, http_extra="access_log off;")
            url = srv.url("/site/index.html")
            try:
                out = os.path.join(d, "quon")
                os.makedirs(out)
                wall, rss, rc = measure([quon, "-q", "-r", "-l", "inf", "-np", "-nH",
                                         url], out)
                got = count_files(out)
                row = {"n": n, "files": files, "quon": (wall, rss, rc, got)}
                print("%7d pages: quon    %8.2fs %8.0f files/s peak %7d KiB "
                      "(%d files, exit %d)" % (n, wall, got / wall, rss, got, rc),
                      flush=True)
                if with_httrack:
                    out = os.path.join(d, "httrack")
                    os.makedirs(out)
                    # httrack paces itself (about one request a second
                    # whatever its settings): it is measured over a window.
                    wall, rss, rc = measure(
                        ["httrack", url, "-O", out, "-q", "-Q", "-%v0", "-C0",
                         "-I0", "-s0", "-r99999", "-c8", "-%c100", "-%!",
                         "-A1000000000", "-#L10000000"], out, HTTRACK_WINDOW)
                    got = count_files(os.path.join(out, "127.0.0.1_%d" % srv.port)) \
                        if os.path.isdir(os.path.join(out, "127.0.0.1_%d" % srv.port)) \
                        else count_files(out)
                    row["httrack"] = (wall, rss, rc, got)
                    print("%7d pages: httrack %8.2fs %8.1f files/s peak %7d KiB "
                          "(%d files, exit %s)" % (n, wall, got / wall, rss, got, rc),
                          flush=True)
            finally:
                srv.stop()
            rows.append(row)
    print("\npages   tool     seconds  files/s  peak KiB  growth of time")
    for tool in ("quon", "httrack"):
        prev = None
        for row in rows:
            if tool not in row:
                continue
            wall, rss, _, got = row[tool]
            growth = "" if prev is None else "x%.1f for x%d pages" % (
                wall / prev[0], row["n"] // prev[1])
            print("%-7d %-8s %7.2f %8.1f %9d  %s" % (row["n"], tool, wall,
                                                     got / wall, rss, growth))
            prev = (wall, row["n"])
    for row in rows:
        if "httrack" in row:
            q, h = row["quon"], row["httrack"]
            print("%d pages: quon/httrack files per second x%.1f"
                  % (row["n"], (q[3] / q[0]) / (h[3] / h[0])))


if __name__ == "__main__":
    main()
