"""A scripted FTP server on 127.0.0.1 for exact-bytes tests of the FTP client.

Every control connection gets the greeting and then one reply per command
line.  The reply to a line is found, in this order, in `replies` under the
whole line ("LIST -a"), then under its command word ("LIST"), else by the
built-in dialogue below.  A reply is one of:

  bytes                   sent as they stand (a whole reply, multi-line or
                          not, or any broken bytes)
  [r1, r2, ...]           r1 for the first such line, r2 for the second, ...;
                          the last one again after that
  callable(srv, conn, line) -> reply
                          computed; `conn` is the Conn record below, `line`
                          the command line without its CR LF (bytes)
  Reply(data, close=..., delay=..., chunks=..., chunk_delay=...)
                          data sent (optionally in pieces with a pause
                          between them), then the control connection closed
                          when close is true
  CLOSE                   close the control connection without answering
  SILENT                  never answer (until the server stops)
  DEFAULT                 the built-in reply, as if none were given

The built-in dialogue is a small anonymous server over `files`, a dict of
absolute paths ("/pub/a.txt") to bytes; a path mapped to None is a
directory, and the directories of every file exist too.  USER 331, PASS
230, SYST "215 UNIX Type: L8", PWD 257 with the current directory, TYPE
200, CWD 250 or 550, SIZE 213 or 550, REST 350 (the next RETR starts
there), PASV 227 with a fresh passive data socket, PORT 200 (the server
connects back when the transfer starts), RETR and LIST 150, the data over
the data connection, then 226; RETR of a missing file and a transfer
without a data connection get 550 and 425.  `listings` maps a directory
to the exact bytes of its LIST data (else a Unix-style listing of `files`
is made); `data_delay` pauses before the data, `data_chunks` sends it in
pieces.  Anything else gets "500 Unknown command." and is counted in
`unexpected`.

`commands` records every command line as received (bytes, CR LF included)
with the number of the connection that carried it: a list of
(conn_no, line) pairs.  `data_connections` counts data connections made.
"""

import socket
import time

from harness.scripted import (  # noqa: F401  (CLOSE and Reply re-exported)
    CLOSE, SILENT, LoopbackServer, Reply, send_reply)

DEFAULT = object()

MAX_LINE = 1 << 16


class Conn:
    """State of one control connection."""

    def __init__(self, sock, conn_no):
        self.sock = sock
        self.conn_no = conn_no
        self.cwd = "/"
        self.rest = 0
        self.pasv = None         # listening passive data socket
        self.port_addr = None    # (host, port) of PORT
        self.uses = {}           # replies used per key, for lists


def unix_listing(names):
    """A Unix long listing of NAMES: (name, size or None for a directory)."""
    out = []
    for name, size in names:
        if size is None:
            out.append("drwxr-xr-x    2 0        0            4096 Jan 05  2020 %s\r\n"
                       % name)
        else:
            out.append("-rw-r--r--    1 0        0    %12d Jan 05  2020 %s\r\n"
                       % (size, name))
    return "".join(out).encode("latin-1")


class FtpScripted(LoopbackServer):
    def __init__(self, files=None, replies=None, listings=None,
                 greeting=b"220 Scripted FTP server ready.\r\n",
                 data_delay=0.0, data_chunks=None, host="127.0.0.1"):
        self.files = dict(files or {})
        self.replies = dict(replies or {})
        self.listings = dict(listings or {})
        self.greeting = greeting
        self.data_delay = data_delay
        self.data_chunks = data_chunks
        self.commands = []
        self.unexpected = 0
        self.data_connections = 0
        super().__init__(host)

    def url(self, path="/"):
        return "ftp://%s:%d%s" % (self.host, self.port, path)

    def lines(self, conn_no=None):
        """The command lines received, without CR LF, as text."""
        with self._lock:
            return [l.rstrip(b"\r\n").decode("latin-1") for n, l in self.commands
                    if conn_no is None or n == conn_no]

    # -- the file tree -------------------------------------------------

    def _is_dir(self, path):
        path = path.rstrip("/") or "/"
        if path == "/" or self.files.get(path, 0) is None:
            return True
        prefix = path + "/"
        return any(p.startswith(prefix) for p in self.files)

    def _children(self, path):
        prefix = path.rstrip("/") + "/"
        seen = {}
        for p, body in self.files.items():
            if not p.startswith(prefix) or p == prefix:
                continue
            rest = p[len(prefix):]
            name, sep, _ = rest.partition("/")
            if sep or body is None:
                seen[name] = None
            else:
                seen.setdefault(name, len(body))
        return sorted(seen.items())

    @staticmethod
    def _resolve(conn, arg):
        if arg.startswith("/"):
            path = arg
        else:
            path = conn.cwd.rstrip("/") + "/" + arg
        parts = []
        for p in path.split("/"):
            if p in ("", "."):
                continue
            if p == "..":
                if parts:
                    parts.pop()
            else:
                parts.append(p)
        return "/" + "/".join(parts)

    # -- replies -------------------------------------------------------

    def _lookup(self, conn, line):
        text = line.decode("latin-1")
        word = text.split(" ", 1)[0].upper()
        for key in (text, word):
            if key in self.replies:
                reply = self.replies[key]
                if isinstance(reply, list):
                    n = conn.uses.get(key, 0)
                    conn.uses[key] = n + 1
                    reply = reply[min(n, len(reply) - 1)]
                if callable(reply) and not isinstance(reply, Reply):
                    reply = reply(self, conn, line)
                if reply is not DEFAULT:
                    return reply
                break
        return self._builtin(conn, word, text[len(word) + 1:])

    def _builtin(self, conn, word, arg):
        if word == "USER":
            return b"331 Please specify the password.\r\n"
        if word == "PASS":
            return b"230 Login successful.\r\n"
        if word == "SYST":
            return b"215 UNIX Type: L8\r\n"
        if word == "PWD":
            return ('257 "%s" is the current directory\r\n' % conn.cwd).encode("latin-1")
        if word == "TYPE":
            return b"200 Switching mode.\r\n"
        if word == "CWD":
            path = self._resolve(conn, arg)
            if not self._is_dir(path):
                return b"550 Failed to change directory.\r\n"
            conn.cwd = path
            return b"250 Directory successfully changed.\r\n"
        if word == "SIZE":
            body = self.files.get(self._resolve(conn, arg))
            if body is None:
                return b"550 Could not get file size.\r\n"
            return b"213 %d\r\n" % len(body)
        if word == "REST":
            try:
                conn.rest = int(arg)
            except ValueError:
                return b"501 REST requires a value.\r\n"
            return b"350 Restart position accepted.\r\n"
        if word == "PASV":
            return self._open_pasv(conn)
        if word == "PORT":
            try:
                n = [int(x) for x in arg.split(",")]
                conn.port_addr = ("%d.%d.%d.%d" % tuple(n[:4]), n[4] * 256 + n[5])
            except (ValueError, IndexError, TypeError):
                return b"501 Illegal PORT command.\r\n"
            return b"200 PORT command successful.\r\n"
        if word == "RETR":
            body = self.files.get(self._resolve(conn, arg))
            if body is None:
                return b"550 Failed to open file.\r\n"
            data, conn.rest = body[conn.rest:], 0
            return self._transfer(conn, data, len(data))
        if word == "LIST":
            target = arg
            while target.startswith("-"):
                target = target.partition(" ")[2]
            path = self._resolve(conn, target) if target else conn.cwd
            if path in self.listings:
                return self._transfer(conn, self.listings[path], None)
            if not self._is_dir(path):
                return b"550 No such directory.\r\n"
            return self._transfer(conn, unix_listing(self._children(path)), None)
        with self._lock:
            self.unexpected += 1
        return b"500 Unknown command.\r\n"

    def _open_pasv(self, conn):
        if conn.pasv:
            conn.pasv.close()
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((self.host, 0))
        s.listen(1)
        s.settimeout(5)
        conn.pasv = s
        port = s.getsockname()[1]
        h = self.host.split(".")
        return ("227 Entering Passive Mode (%s,%s,%s,%s,%d,%d).\r\n"
                % (h[0], h[1], h[2], h[3], port >> 8, port & 255)).encode()

    def _data_socket(self, conn):
        try:
            if conn.pasv:
                s, _ = conn.pasv.accept()
                conn.pasv.close()
                conn.pasv = None
                return s
            if conn.port_addr:
                addr, conn.port_addr = conn.port_addr, None
                return socket.create_connection(addr, 5)
        except OSError:
            return None
        return None

    def _transfer(self, conn, data, size):
        """150, the data over the data connection, then 226."""
        if not conn.pasv and not conn.port_addr:
            return b"425 Use PORT or PASV first.\r\n"
        if size is None:
            opening = b"150 Here comes the directory listing.\r\n"
        else:
            opening = b"150 Opening BINARY mode data connection (%d bytes).\r\n" % size
        conn.sock.sendall(opening)
        s = self._data_socket(conn)
        if s is None:
            return b"425 Failed to establish connection.\r\n"
        with self._lock:
            self.data_connections += 1
        try:
            if self.data_delay:
                time.sleep(self.data_delay)
            pieces = self.data_chunks(data) if self.data_chunks else [data]
            for piece in pieces:
                s.sendall(piece)
        except OSError:
            pass
        finally:
            s.close()
        return b"226 Transfer complete.\r\n"

    # -- connections ---------------------------------------------------

    def _read_line(self, sock, buf):
        while b"\n" not in buf:
            if len(buf) > MAX_LINE:
                return None, b""
            try:
                data = sock.recv(65536)
            except socket.timeout:
                if self._stop.is_set():
                    return None, b""
                continue
            except OSError:
                return None, b""
            if not data:
                return None, b""
            buf += data
        line, _, rest = buf.partition(b"\n")
        return line + b"\n", rest

    def _serve(self, sock, conn_no):
        sock.settimeout(0.2)
        conn = Conn(sock, conn_no)
        buf = b""
        try:
            if not send_reply(sock, self.greeting, self._stop):
                return
            while not self._stop.is_set():
                line, buf = self._read_line(sock, buf)
                if line is None:
                    return
                with self._lock:
                    self.commands.append((conn_no, line))
                reply = self._lookup(conn, line.rstrip(b"\r\n"))
                if not send_reply(sock, reply, self._stop):
                    return
        except OSError:
            pass
        finally:
            if conn.pasv:
                conn.pasv.close()
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
