"""Cookie jar under floods: a 100,000-cookie file loaded for one request, and
100 redirections each setting 500 cookies.  Prints the exit status, wall and
CPU seconds of each run and the size of the last Cookie header sent.

    /usr/bin/python3 bench/cookies.py [build/quon]
"""

import os
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness.scripted import ScriptedServer, response  # noqa: E402


def run(quon, args):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    wall = time.time()
    rc = subprocess.run([quon, "-q", "-O", "/dev/null"] + args,
                        stdin=subprocess.DEVNULL).returncode
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return rc, time.time() - wall, cpu


def main():
    quon = sys.argv[1] if len(sys.argv) > 1 else "build/quon"
    with tempfile.TemporaryDirectory() as tmp:
        jar = os.path.join(tmp, "jar.txt")
        with open(jar, "w") as f:
            for i in range(100000):
                f.write("127.0.0.1\tFALSE\t/\tFALSE\t2000000000\tc%d\tv%d\n" % (i, i))
        srv = ScriptedServer([response(body="x")])
        rc, wall, cpu = run(quon, ["--load-cookies", jar, srv.url("/")])
        sent = srv.requests[-1].header("Cookie") if srv.requests else None
        print("load 100000 cookies: status %d, %.2f s wall, %.2f s CPU, "
              "Cookie %d bytes" % (rc, wall, cpu, len(sent or "")))
        srv.stop()

    srv = ScriptedServer()
    for i in range(100):
        srv.add(response(302, "Found", headers=["Location: /r%d" % (i + 1)] + [
            "Set-Cookie: k%d_%d=%s; path=/" % (i, j, "v" * 10) for j in range(500)]))
    srv.add(response(body="x"))
    rc, wall, cpu = run(quon, ["--max-redirect=200", srv.url("/r0")])
    sent = srv.requests[-1].header("Cookie")
    print("100 redirections x 500 cookies: status %d, %.2f s wall, %.2f s CPU, "
          "Cookie %d bytes" % (rc, wall, cpu, len(sent or "")))
    srv.stop()


if __name__ == "__main__":
    main()
