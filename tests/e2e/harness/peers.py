"""Real servers from Debian packages as test peers, started from private
configurations on 127.0.0.1 and stopped by their PID."""

import os
import shutil
import signal
import socket
import subprocess
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=10.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("server exited with status %d" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), 0.2):
                return
        except OSError:
            time.sleep(0.005)
    raise RuntimeError("port %d not ready" % port)


def stop(proc, sig=signal.SIGTERM, timeout=5.0):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Nginx:
    """nginx serving `root` on a plain HTTP port.  `extra` is added inside
    the server block (locations and such); `https` adds a TLS listener with
    the given (cert, key)."""

    def __init__(self, workdir, root, extra="", https=None, http_extra=""):
        if not shutil.which("nginx") and not os.path.exists("/usr/sbin/nginx"):
            raise RuntimeError("nginx is not installed")
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        self.root = root
        self.port = free_port()
        self.tls_port = free_port() if https else None
        user = "user root root;" if os.geteuid() == 0 else ""
        tls = ""
        if https:
            tls = ("listen 127.0.0.1:%d ssl;\n ssl_certificate %s;\n"
                   " ssl_certificate_key %s;\n ssl_protocols TLSv1.2 TLSv1.3;\n"
                   % (self.tls_port, https[0], https[1]))
        d = self.dir
        conf = f"""
worker_processes 1;
{user}
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log info;
events {{ worker_connections 256; }}
http {{
  access_log {d}/access.log;
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  sendfile on;
  keepalive_timeout 30s;
  keepalive_requests 1000;
  {http_extra}
  server {{
    listen 127.0.0.1:{self.port};
    {tls}
    server_name localhost;
    root {root};
    {extra}
  }}
}}
"""
        self.conf = os.path.join(d, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(
            ["nginx", "-p", d, "-c", self.conf, "-e", os.path.join(d, "error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        try:
            wait_port(self.port, proc=self.proc)
            if self.tls_port:
                wait_port(self.tls_port, proc=self.proc)
        except Exception:
            stop(self.proc)
            raise

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def tls_url(self, path="/", host="127.0.0.1"):
        return "https://%s:%d%s" % (host, self.tls_port, path)

    def stop(self):
        stop(self.proc)


HERE = os.path.dirname(os.path.abspath(__file__))


class PyFtpd:
    """The pyftpdlib server of harness/ftpserver.py over `root`, anonymous
    and with the user alice (password wonderland); `args` go to the script
    (--listing, --listing-file, --syst, ...)."""

    def __init__(self, root, args=()):
        self.root = root
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "ftpserver.py"),
             "--root", root, "--anon", "--user", "alice:wonderland"] + list(args),
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("READY "):
            stop(self.proc)
            raise RuntimeError("pyftpdlib did not start: %r" % line)
        self.port = int(line.split()[1])

    def url(self, path="/", user=""):
        return "ftp://%s127.0.0.1:%d%s" % (user, self.port, path)

    def stop(self):
        stop(self.proc)
        self.proc.stdout.close()


class Vsftpd:
    """vsftpd serving `root` to anonymous users, passive and active, with
    a log of every command (`log()`)."""

    def __init__(self, workdir, root):
        exe = shutil.which("vsftpd") or "/usr/sbin/vsftpd"
        if not os.path.exists(exe):
            raise RuntimeError("vsftpd is not installed")
        self.dir = os.path.join(workdir, "vsftpd")
        os.makedirs(os.path.join(self.dir, "empty"), exist_ok=True)
        self.root = root
        self.port = free_port()
        pasv = free_port()
        conf = os.path.join(self.dir, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write("""listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=%d
background=NO
run_as_launching_user=YES
secure_chroot_dir=%s
seccomp_sandbox=NO
anonymous_enable=YES
anon_root=%s
no_anon_password=YES
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=%d
pasv_max_port=%d
port_enable=YES
connect_from_port_20=NO
log_ftp_protocol=YES
vsftpd_log_file=%s
dual_log_enable=YES
xferlog_file=%s
""" % (self.port, os.path.join(self.dir, "empty"), root, pasv, pasv,
                os.path.join(self.dir, "vsftpd.log"),
                os.path.join(self.dir, "xferlog")))
        self.proc = subprocess.Popen([exe, conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port, proc=self.proc)

    def url(self, path="/"):
        return "ftp://127.0.0.1:%d%s" % (self.port, path)

    def log(self):
        try:
            with open(os.path.join(self.dir, "vsftpd.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        stop(self.proc)
