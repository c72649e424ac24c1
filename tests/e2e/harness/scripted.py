"""A scripted HTTP server on 127.0.0.1 for exact-bytes tests.

The server answers each request with the next reply of its script and keeps
the exact bytes of every request it read, with the number of the connection
that carried it.  A reply is one of:

  bytes                      sent as they stand; the connection stays open
  Reply(data, close=..., delay=..., chunks=...)
                             data sent (optionally in pieces with a pause
                             between them), then the connection closed when
                             close is true
  callable(request) -> reply computed from the request (a Request record);
                             before_answer(action, reply) runs an action first
  CLOSE                      close the connection without answering
  SILENT                     read the request and never answer (until the
                             server stops)

When the script runs out, every further request gets a 500 reply and is
counted in `unexpected`.
"""

import socket
import threading
import time


class Request:
    def __init__(self, raw, conn_no):
        self.raw = raw                  # head and body, exactly as received
        self.conn_no = conn_no          # 0 for the first connection, ...
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        self.request_line = lines[0].decode("latin-1")
        parts = self.request_line.split(" ")
        self.method = parts[0]
        self.target = parts[1] if len(parts) > 1 else ""
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.decode("latin-1").partition(":")
            self.headers.append((name, value.strip()))

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def __repr__(self):
        return "Request(%r)" % self.raw


class Reply:
    def __init__(self, data=b"", close=False, delay=0.0, chunks=None,
                 chunk_delay=0.0):
        self.data = data
        self.close = close
        self.delay = delay
        self.chunks = chunks
        self.chunk_delay = chunk_delay


CLOSE = object()
SILENT = object()


def before_answer(action, reply):
    """A script entry that runs action(request) once the request is read and
    before the reply goes out, e.g. to change the client's files under it."""
    def entry(req):
        action(req)
        return reply(req) if callable(reply) and not isinstance(reply, Reply) \
            else reply
    return entry

MAX_HEAD = 1 << 20


def response(status=200, reason="OK", headers=(), body=b"", length=True,
             version="HTTP/1.1"):
    """Builds the bytes of a simple response."""
    if isinstance(body, str):
        body = body.encode()
    out = ["%s %d %s" % (version, status, reason)]
    names = set()
    for h in headers:
        out.append(h)
        names.add(h.split(":", 1)[0].strip().lower())
    if length and "content-length" not in names and \
            "transfer-encoding" not in names:
        out.append("Content-Length: %d" % len(body))
    return ("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + body


def send_reply(conn, reply, stop):
    """Sends one scripted reply on conn; False when the connection is to
    end (after CLOSE, SILENT or a Reply with close set)."""
    if reply is CLOSE:
        return False
    if reply is SILENT:
        while not stop.is_set():
            time.sleep(0.05)
        return False
    if isinstance(reply, (bytes, bytearray)):
        reply = Reply(bytes(reply))
    if reply.delay:
        time.sleep(reply.delay)
    pieces = reply.chunks or [reply.data]
    for i, piece in enumerate(pieces):
        if i and reply.chunk_delay:
            time.sleep(reply.chunk_delay)
        conn.sendall(piece)
    return not reply.close


def end_connection(conn):
    """Ends a served connection both ways and closes it."""
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.close()


class LoopbackServer:
    """A listening socket on 127.0.0.1 whose connections are each served by
    self._serve(conn, conn_no) on a thread of their own; stop() ends all,
    waiting up to JOIN seconds for each thread."""

    JOIN = 2.0

    def __init__(self, host="127.0.0.1"):
        self.connections = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, 0))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self.host = host
        self.port = self._sock.getsockname()[1]
        self._threads = []
        self._conns = []
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self._acceptor.start()

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                conn_no = self.connections
                self.connections += 1
                self._conns.append(conn)
            t = threading.Thread(target=self._serve, args=(conn, conn_no),
                                 daemon=True)
            self._threads.append(t)
            t.start()

    def stop(self):
        self._stop.set()
        try:
            self._sock.close()
        except OSError:
            pass
        self._acceptor.join(self.JOIN)
        for t in self._threads:
            t.join(self.JOIN)


class ScriptedServer(LoopbackServer):
    def __init__(self, script=(), host="127.0.0.1"):
        self.script = list(script)
        self.requests = []
        self.unexpected = 0
        super().__init__(host)

    def url(self, path="/"):
        return "http://%s:%d%s" % (self.host, self.port, path)

    @property
    def base(self):
        return "http://%s:%d" % (self.host, self.port)

    def add(self, *replies):
        with self._lock:
            self.script.extend(replies)

    def _next_reply(self, req):
        with self._lock:
            if self.script:
                reply = self.script.pop(0)
            else:
                self.unexpected += 1
                reply = Reply(response(500, "Script Exhausted"), close=True)
        if callable(reply) and not isinstance(reply, Reply):
            reply = reply(req)
        return reply

    def _read_request(self, conn, buf):
        """Reads one request (head and Content-Length body) from conn.
        Returns (raw, rest) or (None, buf) at end of stream."""
        while b"\r\n\r\n" not in buf:
            if len(buf) > MAX_HEAD:
                return None, b""
            data = self._recv(conn)
            if not data:
                return (buf if buf else None), b""
            buf += data
        head, _, rest = buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                try:
                    length = int(value.strip())
                except ValueError:
                    length = 0
        while len(rest) < length:
            data = self._recv(conn)
            if not data:
                break
            rest += data
        return head + b"\r\n\r\n" + rest[:length], rest[length:]

    def _recv(self, conn):
        while not self._stop.is_set():
            try:
                return conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return b""
        return b""

    def _serve(self, conn, conn_no):
        conn.settimeout(0.2)
        buf = b""
        try:
            while not self._stop.is_set():
                raw, buf = self._read_request(conn, buf)
                if raw is None:
                    return
                req = Request(raw, conn_no)
                with self._lock:
                    self.requests.append(req)
                reply = self._next_reply(req)
                if not send_reply(conn, reply, self._stop):
                    return
        except OSError:
            pass
        finally:
            end_connection(conn)
