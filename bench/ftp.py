"""Side-by-side FTP benchmark of quon against curl and lftp, served by
vsftpd on 127.0.0.1."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import peers  # noqa: E402
from download import measure, ratio  # noqa: E402


def fill(root, size_mb, files):
    os.makedirs(os.path.join(root, "files"))
    with open(os.path.join(root, "big.bin"), "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(size_mb):
            f.write(block)
    for i in range(files):
        with open(os.path.join(root, "files", "f%04d.bin" % i), "wb") as f:
            f.write(os.urandom(4096))
    for d, _, names in os.walk(root):
        os.chmod(d, 0o755)
        for n in names:
            os.chmod(os.path.join(d, n), 0o644)
    os.chmod(root, 0o555)


def tree_bytes(top):
    total = 0
    for d, _, names in os.walk(top):
        total += sum(os.path.getsize(os.path.join(d, n)) for n in names)
    return total


def scenarios(quon, srv, size_mb, files):
    base = srv.url("/")
    many = [srv.url("/files/f%04d.bin" % i) for i in range(files)]
    lftp = shutil.which("lftp")
    yield ("1 file of %d MiB" % size_mb, size_mb << 20,
           [quon, "-q", "-O", "out", base + "big.bin"],
           ["curl", "-s", "-o", "out", base + "big.bin"])
    yield ("%d files of 4 KiB, one connection" % files, files * 4096,
           [quon, "-q", base + "files/*.bin"],
           ["curl", "-s", "--remote-name-all"] + many)
    if lftp:
        yield ("a tree of %d files" % files, files * 4096,
               [quon, "-q", "-r", "-nH", base + "files/"],
               [lftp, "-e", "set ftp:passive-mode on; mirror files files; quit",
                "ftp://anonymous:x@127.0.0.1:%d" % srv.port])


def main():
    quon, size_mb, files, runs = (sys.argv[1], int(sys.argv[2]),
                                  int(sys.argv[3]), int(sys.argv[4]))
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    os.environ.clear()
    os.environ.update(env)
    with tempfile.TemporaryDirectory() as d:
        root = os.path.join(d, "root")
        fill(root, size_mb, files)
        srv = peers.Vsftpd(d, root)
        try:
            for title, size, mine, theirs in scenarios(quon, srv, size_mb, files):
                results = {"quon": [], "peer": []}
                clients = [("quon", mine), ("peer", theirs)]
                # Round 0 warms the caches and is not counted; the order
                # alternates from round to round.
                for i in range(runs + 1):
                    for name, argv in clients if i % 2 else clients[::-1]:
                        work = tempfile.mkdtemp(dir=d)
                        r = measure(argv, work)
                        got = tree_bytes(work)
                        assert got == size, (title, name, got)
                        shutil.rmtree(work)
                        if i == 0:
                            continue
                        results[name].append(r)
                        print("%s: %s run %d: wall %.2fs user %.2fs sys %.2fs "
                              "maxrss %d KiB" % ((title, name, i) + r),
                              flush=True)
                med = {n: [statistics.median(x[k] for x in rs) for k in range(4)]
                       for n, rs in results.items()}
                q, p = med["quon"], med["peer"]
                print("%s, %s: quon/%s wall %.2f cpu %.2f maxrss %.2f\n"
                      % (title, "median of %d" % runs, os.path.basename(theirs[0]),
                         ratio(q[0], p[0]), ratio(q[1] + q[2], p[1] + p[2]),
                         ratio(q[3], p[3])), flush=True)
        finally:
            srv.stop()


if __name__ == "__main__":
    main()
