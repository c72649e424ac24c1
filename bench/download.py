"""Paired download benchmark: quon against curl (and aria2c where it does
the same job), all in one run against servers on 127.0.0.1.

Every case runs each client RUNS times, alternating the order from run to
run (a b c, c b a, ...) after one untimed warm-up round; outputs are
checked byte for byte and deleted outside the timing.  Wall time comes
from a monotonic clock around the child, CPU time and peak resident memory
from its resource usage.  The table gives medians and the ratios of quon
to each peer.

Sizes and counts come from the environment (see bench/download.sh).
"""

import hashlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import peers, pki  # noqa: E402


def env_int(name, default):
    return int(os.environ.get(name, default))


QUICK = os.environ.get("QUICK") == "1"
CFG = {
    "runs": env_int("RUNS", 3 if QUICK else 7),
    "size_mb": env_int("SIZE_MB", 64 if QUICK else 1024),
    "small_files": env_int("SMALL_FILES", 200 if QUICK else 2000),
    "small_kb": env_int("SMALL_KB", 4),
    "medium_files": env_int("MEDIUM_FILES", 20 if QUICK else 200),
    "medium_mb": env_int("MEDIUM_MB", 1),
    "chunks": env_int("CHUNKS", 100000 if QUICK else 1000000),
    "rss_small_mb": env_int("RSS_SMALL_MB", 10),
    "rss_large_mb": env_int("RSS_LARGE_MB", 256 if QUICK else 4096),
    # A run of a few milliseconds: many runs for a steady median.
    "one_runs": env_int("ONE_RUNS", 21 if QUICK else 41),
}
ONLY = [c for c in os.environ.get("CASES", "").split(",") if c]


def run_timed(argv, cwd):
    """Wall seconds, CPU seconds (user + system) and max RSS in KiB.

    The client runs under /usr/bin/time, a small process: a child's peak
    memory counts what its parent had mapped before the exec, which for a
    child of this interpreter would be the interpreter's size.  The time
    command's line gives the memory; CPU time (with its microseconds) comes
    from the resource usage of the time process, which includes its child's.
    """
    start = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "maxrss %M"] + argv, cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    err = proc.stderr.read().decode(errors="replace")
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("%s exited with %d: %s" % (argv[0], proc.returncode, err[-2000:]))
    rss = int(err.strip().splitlines()[-1].split()[1])
    return wall, usage.ru_utime + usage.ru_stime, rss


def measure(argv, cwd):
    """Wall, user and system seconds and max RSS (KiB) of one run, as
    /usr/bin/time reports them (for the benchmarks that time single runs)."""
    out = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M"] + argv, cwd=cwd,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, check=True)
    wall, user, system, rss = out.stderr.decode().strip().splitlines()[-1].split()
    return float(wall), float(user), float(system), int(rss)


def ratio(a, b):
    return (a / b) if b else float("nan")


def digest_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write_random(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


class ChunkServer:
    """Answers every request with one prebuilt response, a body in
    one-byte chunks, and closes the connection."""

    def __init__(self, count):
        body = b"".join([b"1\r\n" + bytes([65 + i % 26]) + b"\r\n" for i in range(count)])
        self.payload = bytes(65 + i % 26 for i in range(count))
        self.response = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                         + body + b"0\r\n\r\n")
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    data = b""
                    while b"\r\n\r\n" not in data:
                        more = conn.recv(4096)
                        if not more:
                            break
                        data += more
                    conn.sendall(self.response)
                    conn.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

    def url(self):
        return "http://127.0.0.1:%d/chunks" % self.port

    def stop(self):
        self.stopping = True
        self.sock.close()


class Case:
    """One comparison: CLIENTS maps a name to the argument vector, CHECK
    verifies and removes the outputs in WORK, UNITS names what one run
    moves (for the files-per-second column)."""

    def __init__(self, name, what, clients, check, files=0, rss_only=False, runs=None):
        self.name, self.what, self.clients = name, what, clients
        self.check, self.files, self.rss_only = check, files, rss_only
        self.runs = runs


def run_case(case, work, runs):
    names = list(case.clients)
    results = {n: [] for n in names}
    for r in range(runs + 1):
        order = names if r % 2 == 0 else names[::-1]
        for n in order:
            m = run_timed(case.clients[n], work)
            case.check(n)
            if r > 0:  # round 0 warms the caches
                results[n].append(m)
    med = {n: tuple(statistics.median(x[k] for x in rs) for k in range(3))
           for n, rs in results.items()}
    return med


def fmt_ratio(a, b):
    return "%.2f" % ratio(a, b) if b else "-"


def main():
    quon = sys.argv[1]
    curl = shutil.which("curl")
    aria2c = shutil.which("aria2c")
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    os.environ.clear()
    os.environ.update(env)
    runs = CFG["runs"]
    print("configuration: " + ", ".join("%s=%s" % kv for kv in CFG.items()), flush=True)
    table = []
    with tempfile.TemporaryDirectory(prefix="quon-bench-") as d:
        certs = pki.make_pki(os.path.join(d, "pki"))
        ca = os.path.join(certs, "ca.crt")
        www = os.path.join(d, "www")
        work = os.path.join(d, "work")
        os.makedirs(www)
        os.makedirs(work)
        big = CFG["size_mb"] << 20
        write_random(os.path.join(www, "big.bin"), big)
        big_digest = digest_file(os.path.join(www, "big.bin"))
        small_dir = os.path.join(www, "s")
        medium_dir = os.path.join(www, "m")
        os.makedirs(small_dir)
        os.makedirs(medium_dir)
        small_names = ["f%05d.bin" % i for i in range(CFG["small_files"])]
        small_data = {}
        for n in small_names:
            data = os.urandom(CFG["small_kb"] << 10)
            small_data[n] = data
            with open(os.path.join(small_dir, n), "wb") as f:
                f.write(data)
        medium_names = ["g%04d.bin" % i for i in range(CFG["medium_files"])]
        medium_digest = {}
        for n in medium_names:
            write_random(os.path.join(medium_dir, n), CFG["medium_mb"] << 20)
            medium_digest[n] = digest_file(os.path.join(medium_dir, n))
        # Sparse: only the memory of the client is measured here.
        with open(os.path.join(www, "huge.bin"), "wb") as f:
            f.truncate(CFG["rss_large_mb"] << 20)
        write_random(os.path.join(www, "ten.bin"), CFG["rss_small_mb"] << 20)

        srv = peers.Nginx(d, www, https=(os.path.join(certs, "server.crt"),
                                         os.path.join(certs, "server.key")),
                          extra="keepalive_requests 100000;")
        chunks = ChunkServer(CFG["chunks"])
        out = os.path.join(work, "out")

        def check_big(_):
            assert os.path.getsize(out) == big and digest_file(out) == big_digest
            os.unlink(out)

        def check_nothing(_):
            pass

        def check_set(names, expect):
            def check(_):
                for n in names:
                    p = os.path.join(work, n)
                    with open(p, "rb") as f:
                        data = f.read()
                    want = expect(n)
                    assert (data == want if isinstance(want, bytes)
                            else hashlib.sha256(data).hexdigest() == want), n
                    os.unlink(p)
                left = os.listdir(work)
                assert not left, left[:5]
            return check

        def check_chunks(_):
            with open(out, "rb") as f:
                assert f.read() == chunks.payload
            os.unlink(out)

        def trio(url, tls, to_null, with_aria=True):
            target = "/dev/null" if to_null else "out"
            ca_q = ["--ca-certificate=" + ca] if tls else []
            ca_c = ["--cacert", ca] if tls else []
            c = {"quon": [quon, "-q", "-O", target] + ca_q + [url],
                 "curl": [curl, "-s", "-o", target] + ca_c + [url]}
            if aria2c and with_aria and not to_null:
                c["aria2c"] = [aria2c, "-q", "--allow-overwrite=true", "--file-allocation=none",
                               "--auto-file-renaming=false", "-x1", "-s1", "-d", work, "-o", "out"]
                if tls:
                    c["aria2c"].append("--ca-certificate=" + ca)
                c["aria2c"].append(url)
            return c

        def many(names, base):
            urls = [srv.url(base + n) for n in names]
            listfile = os.path.join(d, "list-" + base.strip("/"))
            with open(listfile, "w") as f:
                f.write("\n".join(urls) + "\n")
            c = {"quon": [quon, "-q"] + urls,
                 "curl": [curl, "-s", "--remote-name-all"] + urls}
            if aria2c:
                c["aria2c"] = [aria2c, "-q", "--allow-overwrite=true", "--file-allocation=none",
                               "--auto-file-renaming=false", "-j1", "-x1", "-s1", "-d", work,
                               "-i", listfile]
            return c

        mb = CFG["size_mb"]
        cases = [
            Case("http-disk", "%d MiB HTTP to disk" % mb,
                 trio(srv.url("/big.bin"), False, False), check_big),
            Case("http-null", "%d MiB HTTP to /dev/null" % mb,
                 trio(srv.url("/big.bin"), False, True), check_nothing),
            Case("https-disk", "%d MiB HTTPS to disk" % mb,
                 trio(srv.tls_url("/big.bin"), True, False), check_big),
            Case("https-null", "%d MiB HTTPS to /dev/null" % mb,
                 trio(srv.tls_url("/big.bin"), True, True), check_nothing),
            Case("https-one", "one file of %d KiB over HTTPS" % CFG["small_kb"],
                 trio(srv.tls_url("/s/" + small_names[0]), True, False),
                 check_set(["out"], lambda _: small_data[small_names[0]]),
                 runs=CFG["one_runs"]),
            Case("small", "%d files of %d KiB, one connection"
                 % (CFG["small_files"], CFG["small_kb"]),
                 many(small_names, "/s/"), check_set(small_names, small_data.get),
                 files=CFG["small_files"]),
            Case("medium", "%d files of %d MiB, one connection"
                 % (CFG["medium_files"], CFG["medium_mb"]),
                 many(medium_names, "/m/"), check_set(medium_names, medium_digest.get),
                 files=CFG["medium_files"]),
            Case("chunks", "%d one-byte chunks" % CFG["chunks"],
                 {"quon": [quon, "-q", "-O", "out", chunks.url()],
                  "curl": [curl, "-s", "-o", "out", chunks.url()]}, check_chunks),
            Case("rss-small", "max RSS, %d MiB HTTP to /dev/null" % CFG["rss_small_mb"],
                 trio(srv.url("/ten.bin"), False, True), check_nothing, rss_only=True),
            Case("rss-large", "max RSS, %d MiB HTTP to /dev/null" % CFG["rss_large_mb"],
                 trio(srv.url("/huge.bin"), False, True), check_nothing, rss_only=True),
        ]
        try:
            for case in cases:
                if ONLY and case.name not in ONLY:
                    continue
                case_runs = case.runs or (1 if case.rss_only and case.name == "rss-large"
                                          else runs)
                med = run_case(case, work, case_runs)
                for n, (wall, cpu, rss) in med.items():
                    extra = (", %.0f files/s" % (case.files / wall)) if case.files else ""
                    print("%-10s %-7s wall %8.3fs  cpu %8.3fs  maxrss %7d KiB%s"
                          % (case.name, n, wall, cpu, rss, extra), flush=True)
                table.append((case, med))
        finally:
            chunks.stop()
            srv.stop()

    peers_seen = [p for p in ("curl", "aria2c") if any(p in m for _, m in table)]
    print("\nMedians of %d runs (https-one: %d, rss-large: 1), nginx on 127.0.0.1; "
          "ratios are quon / peer (below 1: quon is faster or smaller)\n"
          % (runs, CFG["one_runs"]))
    head = "| case | quon wall | quon cpu | quon maxrss |"
    for p in peers_seen:
        head += " wall / %s | cpu / %s | rss / %s |" % (p, p, p)
    print(head)
    print("|" + "---|" * (4 + 3 * len(peers_seen)))
    for case, med in table:
        q = med["quon"]
        row = "| %s | %.3f s | %.3f s | %.1f MiB |" % (case.what, q[0], q[1], q[2] / 1024)
        for p in peers_seen:
            if p in med and case.rss_only:
                # Memory cases: the times of so few runs mean little.
                row += " - | - | %s |" % fmt_ratio(q[2], med[p][2])
            elif p in med:
                o = med[p]
                row += " %s | %s | %s |" % (fmt_ratio(q[0], o[0]), fmt_ratio(q[1], o[1]),
                                            fmt_ratio(q[2], o[2]))
            else:
                row += " - | - | - |"
        print(row)
    for case, med in table:
        if case.files:
            print("%s: quon %.0f files/s, %s" % (
                case.name, case.files / med["quon"][0],
                ", ".join("%s %.0f files/s (quon x%.2f)"
                          % (p, case.files / med[p][0], med[p][0] / med["quon"][0])
                          for p in peers_seen if p in med)))


if __name__ == "__main__":
    main()
