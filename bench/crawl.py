"""Crawl benchmark of quon beside httrack and website-scraper on generated
sites from nginx.  CONVERT=1 adds a crawl with -k (link conversion) and its
time beside the plain crawl; CALLS=1 counts quon's system calls per saved
file under strace -c -f."""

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
# A peer still running after this many seconds is stopped and measured on
# what it saved by then.
PEER_LIMIT = float(os.environ.get("PEER_LIMIT", "600"))
IMAGES = 50


def page_path(i):
    return "d%d/p%d.html" % (i // PER_DIR, i)


def make_site(top, n):
    """N pages under top/site: page i links to i+1, its two children in a
    binary tree and one earlier page; every page uses the style sheet, and
    one in four an image (the images in turn).  Returns the number of files
    a complete mirror holds."""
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
            body.append('<img src="../img/i%d.png">' % ((i // 4) % IMAGES))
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


def system_calls(argv, cwd):
    """The system calls of a run of argv under strace -c -f (its total)."""
    report = os.path.join(cwd, "..", "strace-%d.txt" % os.getpid())
    subprocess.run(["strace", "-c", "-f", "-o", report] + argv, cwd=cwd,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(report) as f:
        lines = f.read().splitlines()
    os.unlink(report)
    total = [l.split() for l in lines if l.split()[-1:] == ["total"]][0]
    return int(total[3])


def count_files(top):
    return sum(len(names) for _, _, names in os.walk(top))


def httrack_argv(url, out):
    # -%c0 lifts the limit of connections per second, which otherwise holds
    # httrack at about one request a second against a local server; -%!
    # lifts its other limits (bandwidth, simultaneous connections).
    return ["httrack", url, "-O", out, "-q", "-Q", "-%v0", "-C0", "-I0", "-s0",
            "-r99999", "-c8", "-%c0", "-%!", "-A1000000000", "-#L10000000"]


def httrack_files(out, port):
    site = os.path.join(out, "127.0.0.1_%d" % port)
    return count_files(site if os.path.isdir(site) else out)


def scraper_argv(module_dir, url, out):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ws-crawl.mjs")
    return ["node", script, module_dir, url, out]


def run_peer(argv, cwd, count):
    """A peer's wall time, peak KiB, exit code and files saved (COUNT)."""
    wall, rss, rc = measure(argv, cwd, PEER_LIMIT)
    return wall, rss, rc, count()


def main():
    quon, with_httrack = sys.argv[1], sys.argv[2] == "1"
    scraper = os.environ.get("WEBSITE_SCRAPER", "")
    sizes = [int(s) for s in sys.argv[3:]]
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    os.environ.clear()
    os.environ.update(env)
    convert = os.environ.get("CONVERT") == "1"
    calls = os.environ.get("CALLS") == "1"
    tools = ["quon"] + (["quon -k"] if convert else []) + \
        (["httrack"] if with_httrack else []) + \
        (["website-scraper"] if scraper else [])
    rows = []
    for n in sizes:
        with tempfile.TemporaryDirectory() as d:
            www = os.path.join(d, "www")
            files = make_site(www, n)
            srv = peers.Nginx(d, www, http_extra="access_log off;")
            url = srv.url("/site/index.html")
            row = {"n": n, "files": files}
            try:
                argv = [quon, "-q", "-r", "-l", "inf", "-np", "-nH"]
                for tool in tools:
                    out = os.path.join(d, tool.replace(" ", ""))
                    if tool.startswith("quon"):
                        os.makedirs(out)
                        run = argv + tool.split()[1:] + [url]
                        wall, rss, rc = measure(run, out)
                        result = (wall, rss, rc, count_files(out))
                        if calls:
                            shutil.rmtree(out)
                            os.makedirs(out)
                            row[tool + " calls"] = system_calls(run, out)
                    elif tool == "httrack":
                        os.makedirs(out)
                        result = run_peer(httrack_argv(url, out), out,
                                          lambda: httrack_files(out, srv.port))
                    else:
                        # It makes its output directory itself.
                        result = run_peer(scraper_argv(scraper, url, out), d,
                                          lambda: count_files(out) if os.path.isdir(out)
                                          else 0)
                    row[tool] = result
                    wall, rss, rc, got = result
                    print("%7d pages: %-15s %8.2fs %8.1f files/s peak %7d KiB "
                          "(%d of %d files, exit %s)"
                          % (n, tool, wall, got / wall, rss, got, files, rc), flush=True)
            finally:
                srv.stop()
            rows.append(row)
    print("\npages   tool             seconds   files/s  peak KiB  growth of time")
    for tool in tools:
        prev = None
        for row in rows:
            wall, rss, _, got = row[tool]
            growth = "" if prev is None else "x%.1f for x%d pages" % (
                wall / prev[0], row["n"] // prev[1])
            print("%-7d %-15s %8.2f %9.1f %9d  %s" % (row["n"], tool, wall,
                                                      got / wall, rss, growth))
            prev = (wall, row["n"])
    for row in rows:
        q = row["quon"]
        for tool in tools[1:]:
            h = row[tool]
            if tool == "quon -k":
                print("%d pages: quon -k/quon time x%.2f" % (row["n"], h[0] / q[0]))
            else:
                print("%d pages: quon/%s files per second x%.1f"
                      % (row["n"], tool, (q[3] / q[0]) / (h[3] / h[0])))
        for tool in tools:
            if tool + " calls" in row:
                print("%d pages: %s %.2f system calls per saved file (%d calls, "
                      "%d files)" % (row["n"], tool, row[tool + " calls"] / row[tool][3],
                                     row[tool + " calls"], row[tool][3]))


if __name__ == "__main__":
    main()
