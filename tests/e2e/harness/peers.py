"""Real servers from Debian packages as test peers, started from private
configurations on 127.0.0.1 and stopped by their PID.

  Nginx(workdir, root, extra, https, http_extra)   HTTP and HTTPS
  Apache(workdir, root, extra)                      HTTP, with the modules
                                                    of Basic and Digest
  Lighttpd(workdir, root, extra, modules)           HTTP
  OpensslServer(pki, root, cert, args, address)     openssl s_server (TLS)
  PyFtpd(root, args), Vsftpd(workdir, root)         FTP
  Tinyproxy(workdir), Squid(workdir, users)         HTTP proxies

A server that drops its privileges when started by root (apache, squid)
needs a `workdir` its workers can enter: see conftest's public_dir.
"""

import hashlib
import os
import select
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


def find(name):
    """The path of the server program NAME, else RuntimeError."""
    for path in (shutil.which(name), "/usr/sbin/" + name, "/usr/bin/" + name):
        if path and os.path.exists(path):
            return path
    raise RuntimeError("%s is not installed" % name)


def spawn(argv, *ports):
    """Starts a server in the foreground and waits until each of PORTS
    accepts; a server that does not come up is stopped."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        for port in ports:
            wait_port(port, proc=proc)
    except Exception:
        stop(proc)
        raise
    return proc


def write_file(path, text, mode=None):
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)
    return path


def htpasswd_line(user, password):
    """A line of a Basic password file (Apache MD5 hash)."""
    out = subprocess.run(["openssl", "passwd", "-apr1", password],
                         check=True, capture_output=True, text=True).stdout
    return "%s:%s\n" % (user, out.strip())


def htdigest_line(user, realm, password):
    """A line of a Digest password file."""
    ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode())
    return "%s:%s:%s\n" % (user, realm, ha1.hexdigest())


def open_tree(path):
    """Makes PATH and everything under it readable by any user: the
    workers of a server started by root run as another one."""
    os.chmod(path, 0o755)
    for root, dirs, files in os.walk(path):
        for n in dirs:
            os.chmod(os.path.join(root, n), 0o755)
        for n in files:
            os.chmod(os.path.join(root, n), 0o644)


def give_to(user, path):
    """Hands PATH and everything under it to USER (when run as root)."""
    if os.geteuid() != 0:
        return
    for root, dirs, files in os.walk(path):
        for n in dirs + files:
            shutil.chown(os.path.join(root, n), user, user)
    shutil.chown(path, user, user)


class Nginx:
    """nginx serving `root` on a plain HTTP port.  `extra` is added inside
    the server block (locations and such); `https` adds a TLS listener with
    the given (cert, key)."""

    def __init__(self, workdir, root, extra="", https=None, http_extra=""):
        exe = find("nginx")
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
        self.conf = write_file(os.path.join(d, "nginx.conf"), conf)
        self.proc = spawn([exe, "-p", d, "-c", self.conf,
                           "-e", os.path.join(d, "error.log")],
                          *[p for p in (self.port, self.tls_port) if p])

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
        exe = find("vsftpd")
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
        self.proc = spawn([exe, conf], self.port)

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


class Apache:
    """apache2 serving `root` on a plain HTTP port, with the modules of
    Basic and Digest authentication loaded; `extra` is added at the end of
    the configuration (locations and such).  Started by root, its workers
    run as nobody: `workdir` and `root` must be open to them."""

    MODULES = ("mpm_event", "authz_core", "authn_core", "authn_file",
               "authz_user", "auth_digest", "auth_basic", "mime")

    def __init__(self, workdir, root, extra=""):
        exe = find("apache2")
        d = self.dir = os.path.join(workdir, "apache")
        os.makedirs(os.path.join(d, "logs"))
        os.chmod(d, 0o755)
        self.port = free_port()
        m = "/usr/lib/apache2/modules"
        modules = "".join("LoadModule %s_module %s/mod_%s.so\n" % (n, m, n)
                          for n in self.MODULES)
        user = "User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""
        conf = f"""ServerRoot "{d}"
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
PidFile {d}/httpd.pid
DefaultRuntimeDir {d}
Mutex file:{d} default
ErrorLog {d}/logs/error.log
LogLevel warn
{modules}
{user}
StartServers 1
ServerLimit 1
ThreadsPerChild 16
MaxRequestWorkers 16
TypesConfig /etc/mime.types
DocumentRoot "{root}"
<Directory "{root}">
  Require all granted
</Directory>
{extra}
"""
        conf = write_file(os.path.join(d, "httpd.conf"), conf)
        self.proc = spawn([exe, "-f", conf, "-DFOREGROUND"], self.port)

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        stop(self.proc)


class Lighttpd:
    """lighttpd serving `root` on a plain HTTP port; `modules` are loaded
    and `extra` is added at the end of the configuration."""

    def __init__(self, workdir, root, extra="", modules=()):
        exe = find("lighttpd")
        d = self.dir = os.path.join(workdir, "lighttpd")
        os.makedirs(d)
        self.port = free_port()
        names = ", ".join('"%s"' % n for n in modules)
        conf = f"""server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.pid-file = "{d}/lighttpd.pid"
server.errorlog = "{d}/error.log"
server.modules = ({names})
mimetype.assign = (".txt" => "text/plain", "" => "application/octet-stream")
{extra}
"""
        conf = write_file(os.path.join(d, "lighttpd.conf"), conf)
        self.proc = spawn([exe, "-D", "-f", conf], self.port)

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        stop(self.proc)


class OpensslServer:
    """openssl s_server on ADDRESS with an ephemeral port and the
    certificate CERT of the PKI (harness/pki.py), serving the files of
    `root` (-WWW) unless `args` say otherwise."""

    def __init__(self, pki, root, cert, args=("-WWW",), address="127.0.0.1"):
        cmd = ["openssl", "s_server", "-accept", address + ":0",
               "-cert", os.path.join(pki, cert + ".crt"),
               "-key", os.path.join(pki, cert + ".key")] + list(args)
        self.proc = subprocess.Popen(cmd, cwd=root, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.port = self._accepting(address.encode())
        if self.port is None:
            self.stop()
            raise RuntimeError("s_server did not start on %s" % address)

    def _accepting(self, address, timeout=10.0):
        """The port of the "ACCEPT address:port" line, once it is out."""
        seen = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if not ready:
                continue
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return None
            seen += chunk
            for line in seen.split(b"\n")[:-1]:
                if line.startswith(b"ACCEPT " + address + b":"):
                    return int(line.split(b":")[1])
        return None

    def stop(self):
        stop(self.proc)
        for f in (self.proc.stdin, self.proc.stdout):
            if f:
                f.close()


class Tinyproxy:
    """tinyproxy on 127.0.0.1, for plain requests and CONNECT."""

    def __init__(self, workdir):
        exe = find("tinyproxy")
        self.dir = os.path.join(workdir, "tinyproxy")
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        root = os.geteuid() == 0
        conf = write_file(
            os.path.join(self.dir, "tinyproxy.conf"),
            "Port %d\nListen 127.0.0.1\nTimeout 60\n"
            'PidFile "%s/tinyproxy.pid"\nLogFile "%s/tinyproxy.log"\n'
            "LogLevel Info\nMaxClients 50\nAllow 127.0.0.1\n"
            "DisableViaHeader No\n%s"
            % (self.port, self.dir, self.dir,
               "User nobody\nGroup nogroup\n" if root else ""))
        if root:
            shutil.chown(self.dir, "nobody", "nogroup")
        self.proc = spawn([exe, "-d", "-c", conf], self.port)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def stop(self):
        stop(self.proc)


class Squid:
    """squid on 127.0.0.1 that keeps nothing in its cache.  With `users`
    (name: password) only they are served (Basic proxy authentication),
    else every client.  It reads its own hosts file, where localhost is
    127.0.0.1 alone, whatever /etc/hosts says: the test servers listen on
    IPv4 loopback only.  Started by root, squid works as the "proxy" user:
    `workdir` must be open to it."""

    def __init__(self, workdir, users=None):
        exe = find("squid")
        d = self.dir = os.path.join(workdir, "squid")
        os.makedirs(d)
        os.chmod(d, 0o755)
        self.port = free_port()
        write_file(os.path.join(d, "hosts"), "127.0.0.1 localhost\n")
        if users:
            write_file(os.path.join(d, "passwd"),
                       "".join(htpasswd_line(u, p) for u, p in users.items()))
            access = f"""auth_param basic program /usr/lib/squid/basic_ncsa_auth {d}/passwd
auth_param basic realm Test Proxy
auth_param basic children 2 startup=1 idle=1
acl authed proxy_auth REQUIRED
http_access allow authed
http_access deny all
"""
        else:
            access = "http_access allow all\n"
        conf = write_file(os.path.join(d, "squid.conf"), f"""http_port 127.0.0.1:{self.port}
visible_hostname localhost
hosts_file {d}/hosts
pid_filename {d}/squid.pid
cache_log {d}/cache.log
access_log stdio:{d}/access.log squid
cache_store_log none
logfile_rotate 0
coredump_dir {d}
cache deny all
cache_mem 8 MB
pinger_enable off
icp_port 0
htcp_port 0
shutdown_lifetime 0 seconds
{access}""")
        give_to("proxy", d)
        self.proc = spawn([exe, "-n", "sq%d" % self.port, "-N", "-f", conf],
                          self.port)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def access_log(self):
        with open(os.path.join(self.dir, "access.log")) as f:
            return f.read()

    def stop(self):
        stop(self.proc, timeout=10)
