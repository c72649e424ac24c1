"""What archiving costs: a plain download against the same download with
--warc-file, compressed and not, from nginx."""

import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from download import measure, ratio  # noqa: E402
from harness import peers  # noqa: E402

MODES = (
    ("plain", []),
    ("warc.gz", ["--warc-file=arch"]),
    ("warc", ["--warc-file=arch", "--no-warc-compression"]),
)


def main():
    quon, size_mb, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    os.environ.clear()
    os.environ.update(env)
    with tempfile.TemporaryDirectory(dir="/var/tmp") as d:
        www = os.path.join(d, "www")
        os.makedirs(www)
        # Half random, half text: neither the best nor the worst case of
        # the compressor.
        with open(os.path.join(www, "big.bin"), "wb") as f:
            noise = os.urandom(1 << 20)
            text = b"".join(b"archived line of text %d\n" % n for n in range(50000))[: 1 << 20]
            for i in range(size_mb):
                f.write(noise if i % 2 else text)
        srv = peers.Nginx(d, www)
        url = srv.url("/big.bin")
        work = os.path.join(d, "w")
        os.makedirs(work)
        results = {name: [] for name, _ in MODES}
        try:
            for i in range(runs):
                for name, extra in MODES:
                    argv = [quon, "-q", "-O", "out", "--warc-tempdir=" + work] + extra + [url]
                    r = measure(argv, work)
                    assert os.path.getsize(os.path.join(work, "out")) == size_mb << 20
                    archive = os.path.join(work, "arch." + name)
                    size = os.path.getsize(archive) if extra else 0
                    for n in os.listdir(work):
                        os.unlink(os.path.join(work, n))
                    results[name].append(r + (size,))
                    print("%-7s run %d: wall %.2fs user %.2fs sys %.2fs maxrss %d KiB archive %d bytes"
                          % ((name, i + 1) + r + (size,)), flush=True)
        finally:
            srv.stop()
    print("\nnginx on 127.0.0.1, %d MiB, %d runs each" % (size_mb, runs))
    med = {}
    for name, rs in results.items():
        med[name] = [statistics.median(x[k] for x in rs) for k in range(5)]
        print("%-7s median: wall %.2fs user %.2fs sys %.2fs maxrss %d KiB archive %d bytes"
              % ((name,) + tuple(med[name])))
    p = med["plain"]
    for name in ("warc.gz", "warc"):
        m = med[name]
        print("%-7s / plain: wall %.2f cpu %.2f maxrss %.2f"
              % (name, ratio(m[0], p[0]), ratio(m[1] + m[2], p[1] + p[2]), ratio(m[3], p[3])))


if __name__ == "__main__":
    main()
