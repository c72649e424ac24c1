"""Side-by-side download benchmark of quon and curl against nginx."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import peers  # noqa: E402


def measure(argv, cwd):
    out = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M"] + argv, cwd=cwd,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, check=True)
    wall, user, system, rss = out.stderr.decode().strip().splitlines()[-1].split()
    return float(wall), float(user), float(system), int(rss)


def ratio(a, b):
    return (a / b) if b else float("nan")


def main():
    quon, size_mb, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    curl = shutil.which("curl")
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    os.environ.clear()
    os.environ.update(env)
    with tempfile.TemporaryDirectory() as d:
        www = os.path.join(d, "www")
        os.makedirs(www)
        with open(os.path.join(www, "big.bin"), "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(size_mb):
                f.write(block)
        srv = peers.Nginx(d, www)
        url = srv.url("/big.bin")
        results = {"quon": [], "curl": []}
        work = os.path.join(d, "w")
        os.makedirs(work)
        try:
            for i in range(runs):
                for name, argv in (("quon", [quon, "-q", "-O", "out", url]),
                                   ("curl", [curl, "-s", "-o", "out", url])):
                    r = measure(argv, work)
                    size = os.path.getsize(os.path.join(work, "out"))
                    assert size == size_mb << 20, (name, size)
                    os.unlink(os.path.join(work, "out"))
                    results[name].append(r)
                    print("%s run %d: wall %.2fs user %.2fs sys %.2fs maxrss %d KiB"
                          % ((name, i + 1) + r), flush=True)
        finally:
            srv.stop()
    print("\nnginx on 127.0.0.1, %d MiB, %d runs each" % (size_mb, runs))
    med = {}
    for name, rs in results.items():
        med[name] = [statistics.median(x[k] for x in rs) for k in range(4)]
        print("%-5s median: wall %.2fs user %.2fs sys %.2fs maxrss %d KiB"
              % ((name,) + tuple(med[name])))
    q, c = med["quon"], med["curl"]
    print("quon/curl: wall %.2f user %.2f sys %.2f cpu %.2f maxrss %.2f"
          % (ratio(q[0], c[0]), ratio(q[1], c[1]), ratio(q[2], c[2]),
             ratio(q[1] + q[2], c[1] + c[2]), ratio(q[3], c[3])))


if __name__ == "__main__":
    main()
