"""A server on 127.0.0.1 for replies no well-behaved script can give
(endless streams, stalls, raw bytes on the HTTPS port).

  HostileServer(handler, http=True)
        With http on, every request read is kept in `requests` and handed
        to handler(conn, req, server), which returns true to keep the
        connection for another request; with it off, handler(conn, server)
        gets each connection as it is accepted.  `connections` counts
        them.  Waits end when the server stops, so no thread outlives its
        test.
"""

import socket
import ssl

from harness.scripted import LoopbackServer, Request, end_connection


class HostileServer(LoopbackServer):
    JOIN = 5.0  # a handler blocked in a send gives up after its 5 s

    def __init__(self, handler, http=True, host="127.0.0.1"):
        self.handler = handler
        self.http = http
        self.requests = []
        super().__init__(host)

    @property
    def stopping(self):
        return self._stop

    def url(self, path="/", scheme="http"):
        return "%s://%s:%d%s" % (scheme, self.host, self.port, path)

    def _serve(self, conn, conn_no):
        try:
            if self.http:
                self._serve_requests(conn, conn_no)
            else:
                conn.settimeout(5)
                self.handler(conn, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            end_connection(conn)

    def _serve_requests(self, conn, conn_no):
        buf = b""
        while not self.stopping.is_set():
            conn.settimeout(0.1)
            while b"\r\n\r\n" not in buf and not self.stopping.is_set():
                try:
                    data = conn.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    return
                buf += data
            raw, _, buf = buf.partition(b"\r\n\r\n")
            req = Request(raw + b"\r\n\r\n", conn_no)
            self.requests.append(req)
            conn.settimeout(5)
            if not self.handler(conn, req, self):
                return

    def stall(self):
        """Waits until the server stops."""
        self.stopping.wait()

    def stream(self, conn, block, total):
        """Sends block over and over, up to total bytes or until the client
        goes away."""
        sent = 0
        while sent < total and not self.stopping.is_set():
            conn.sendall(block)
            sent += len(block)

    def drip(self, conn, data, interval):
        for i in range(len(data)):
            if self.stopping.wait(interval):
                return
            conn.sendall(data[i:i + 1])
