"""What archiving costs, beside its peers, in one run.

Part 1, one large file from nginx: quon plainly, with a compressed archive
and with an uncompressed one, beside curl saving the file, curl piped
through gzip -9 into a file (what one core of deflate costs) and curl piped
through tee and sha1sum (what one pass of SHA-1 costs).  The body is
random or text (the BODY setting: "random", "text" or "mixed", half and
half by mebibyte).

Part 2, a crawl of a generated site (bench/crawl.py's pages), with and
without --warc-file.

Each archive is checked: it is indexed by warcio when that is installed
(QUON_WARCIO, or build/npm after make test-deps), and quon's CDX index
agrees with warcio's."""

import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from crawl import count_files, make_site  # noqa: E402
from download import measure, ratio  # noqa: E402
from harness import peers  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
WARCIO = os.environ.get("QUON_WARCIO") or os.path.join(
    ROOT, "build", "npm", "node_modules", ".bin", "warcio")


def make_body(path, size_mb, kind):
    noise = os.urandom(1 << 20)
    text = b"".join(b"archived line of text %d\n" % n for n in range(50000))[: 1 << 20]
    with open(path, "wb") as f:
        for i in range(size_mb):
            if kind == "random" or (kind == "mixed" and i % 2):
                f.write(noise)
            else:
                f.write(text)


def check_index(work, name):
    """warcio's index of the archive against quon's CDX file: the number of
    lines checked, or None without warcio."""
    if not os.path.exists(WARCIO):
        return None
    out = subprocess.run(["node", WARCIO, "cdx-index", "--format", "cdxj", "--noSurt", name],
                         cwd=work, check=True, stdout=subprocess.PIPE).stdout.decode()
    theirs = []
    for line in out.splitlines():
        _, stamp, data = line.split(" ", 2)
        e = json.loads(data)
        if not e["url"].startswith("metadata://"):
            theirs.append([e["url"], stamp, e["status"], e["digest"], e["offset"], e["filename"]])
    cdx = [n for n in os.listdir(work) if n.endswith(".cdx")]
    with open(os.path.join(work, cdx[0])) as f:
        lines = [line.split(" ") for line in f.read().splitlines()[1:]]
    ours = [[l[0], l[1], l[4], l[5], l[8], os.path.basename(l[9])] for l in lines]
    assert theirs == ours, (theirs[:3], ours[:3])
    return len(ours)


def clean(work):
    for n in os.listdir(work):
        os.unlink(os.path.join(work, n))


def download_part(quon, size_mb, runs, kind, d):
    www = os.path.join(d, "www")
    os.makedirs(www)
    make_body(os.path.join(www, "big.bin"), size_mb, kind)
    srv = peers.Nginx(d, www)
    url = srv.url("/big.bin")
    work = os.path.join(d, "w")
    os.makedirs(work)
    quon_base = [quon, "-q", "-O", "out", "--warc-tempdir=" + work]
    modes = (
        ("quon", quon_base + [url], None),
        ("quon warc.gz", quon_base + ["--warc-file=arch", "--warc-cdx", url], "arch.warc.gz"),
        ("quon warc", quon_base + ["--warc-file=arch", "--warc-cdx",
                                   "--no-warc-compression", url], "arch.warc"),
        ("curl", ["curl", "-s", "-o", "out", url], None),
        ("curl|gzip -9", ["sh", "-c", "curl -s '%s' | gzip -9 > out" % url], None),
        ("curl|tee|sha1", ["sh", "-c", "curl -s '%s' | tee out | sha1sum > sum" % url], None),
    )
    results = {name: [] for name, _, _ in modes}
    try:
        for i in range(runs):
            for name, argv, archive in modes:
                r = measure(argv, work)
                size = 0
                if archive:
                    assert os.path.getsize(os.path.join(work, "out")) == size_mb << 20
                    size = os.path.getsize(os.path.join(work, archive))
                    if i == 0:
                        check_index(work, archive)
                clean(work)
                results[name].append(r + (size,))
                print("%-14s run %d: wall %.2fs user %.2fs sys %.2fs maxrss %d KiB archive %d"
                      % ((name, i + 1) + r + (size,)), flush=True)
    finally:
        srv.stop()
    print("\nnginx on 127.0.0.1, %d MiB of %s data, %d runs each (medians)" % (size_mb, kind, runs))
    med = {}
    for name, rs in results.items():
        med[name] = [statistics.median(x[k] for x in rs) for k in range(5)]
    p = med["quon"]
    print("%-14s %7s %7s %7s %9s %12s %8s" % ("", "wall", "user", "sys", "maxrss", "archive",
                                             "x quon"))
    for name, m in med.items():
        print("%-14s %6.2fs %6.2fs %6.2fs %6d KiB %12d %7.2fx"
              % (name, m[0], m[1], m[2], m[3], m[4], ratio(m[0], p[0])))


def crawl_part(quon, pages, runs, d):
    www = os.path.join(d, "site-www")
    files = make_site(www, pages)
    srv = peers.Nginx(d, www, http_extra="access_log off;")
    url = srv.url("/site/index.html")
    walls = {"crawl": [], "crawl warc.gz": [], "crawl warc": []}
    try:
        for i in range(runs):
            for name, extra in (("crawl", []),
                                ("crawl warc.gz", ["--warc-file=../arch", "--warc-cdx"]),
                                ("crawl warc", ["--warc-file=../arch", "--warc-cdx",
                                                "--no-warc-compression"])):
                top = os.path.join(d, "crawl")
                out = os.path.join(top, "tree")
                os.makedirs(out)
                r = measure([quon, "-q", "-r", "-l", "inf", "-np", "-nH"] + extra + [url], out)
                got = count_files(out)
                checked = ""
                if extra and i == 0:
                    name_ = "arch.warc.gz" if "--no-warc-compression" not in extra else "arch.warc"
                    n = check_index(top, name_)
                    checked = "" if n is None else ", %d CDX lines agree with warcio" % n
                subprocess.run(["rm", "-rf", top], check=True)
                walls[name].append(r[0])
                print("%-14s run %d: wall %.2fs user %.2fs sys %.2fs maxrss %d KiB (%d of %d files%s)"
                      % ((name, i + 1) + r + (got, files, checked)), flush=True)
    finally:
        srv.stop()
    base = statistics.median(walls["crawl"])
    print("\ncrawl of %d pages (%d files), %d runs each (medians)" % (pages, files, runs))
    for name, w in walls.items():
        print("%-14s %6.2fs %7.2fx" % (name, statistics.median(w), ratio(statistics.median(w), base)))


def main():
    quon, size_mb, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    pages = int(sys.argv[4]) if len(sys.argv) > 4 else 10000
    kind = os.environ.get("BODY", "random")
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    os.environ.clear()
    os.environ.update(env)
    with tempfile.TemporaryDirectory(dir="/var/tmp") as d:
        download_part(quon, size_mb, runs, kind, d)
    if pages:
        print()
        with tempfile.TemporaryDirectory(dir="/var/tmp") as d:
            crawl_part(quon, pages, runs, d)


if __name__ == "__main__":
    main()
