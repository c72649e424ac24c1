// TCP sockets: outgoing connections under the connect time-out, the
// listening socket and accept of active FTP, socket addresses, readiness
// waits, and the per-descriptor transports through which every byte sent or
// received over a socket passes.
#pragma once

#include "host.h"

// Ends of a socket for socket_ip_address and socket_family.
enum { SOCKET_SIDE_LOCAL = 0, SOCKET_SIDE_PEER = 1 };

// Wait bits of select_fd and the transports' poll.
enum { WAIT_READ = 1, WAIT_WRITE = 2 };

// connect_to_host's result when the host name does not resolve.
enum { CONNECT_HOST_ERROR = -100 };

// A connected descriptor, -1 with errno of the last failed attempt, or
// CONNECT_HOST_ERROR.
int connect_to_host(const char *host, int port);

// A connected descriptor or -1 with errno kept.  PRINT is the host name for
// the messages, or null for none.
int connect_to_ip(const ip_address *ip, int port, const char *print);

// A descriptor listening on IP and *PORT (0: the system's choice, written
// back), or -1.
int bind_local(const ip_address *ip, int *port);

// The accepted descriptor, or -1 (errno ETIMEDOUT when the connect time-out
// ran out first).
int accept_connection(int listening);

// Fills IP with the local or peer address of FD; false when the system call
// fails.
bool socket_ip_address(int fd, ip_address *ip, int side);

// Address family of that end of FD, or -1.
int socket_family(int fd, int side);

// Whether a connect failure with errno ERR is worth another try.
bool retryable_socket_connect_error(int err);

// Waits up to SECONDS (negative: no limit) until FD is ready for the
// WAIT_READ / WAIT_WRITE bits.  > 0 ready, 0 time-out, -1 error.
int select_fd(int fd, double seconds, int wait_bits);

// Forgets the resolved bind address, so that the next connection resolves
// the bindaddress setting again.
void reset_bind_address();

// Whether a kept-alive socket can still be used: no pending data, no end of
// stream, no error.
bool test_socket_open(int fd);

// ---------------------------------------------------------------------------
// Transports.  Any slot may be null, which falls back to the plain system
// call of that slot.

struct transport_ops {
  int (*reader)(int fd, char *buf, int bufsize, void *ctx);
  int (*writer)(int fd, const char *buf, int count, void *ctx);
  int (*poller)(int fd, double timeout, int wait_bits, void *ctx);
  int (*peeker)(int fd, char *buf, int bufsize, void *ctx);
  const char *(*errstr)(int fd, void *ctx);
  void (*closer)(int fd, void *ctx);
};

// Records OPS (static, not owned) and CTX (owned by the transport, released
// by its close) for FD, replacing an earlier entry.
void fd_register_transport(int fd, const transport_ops *ops, void *ctx);

// The context registered for FD, which must have an entry.
void *fd_transport_context(int fd);

// TIMEOUT of the next three: seconds; -1 means the readtimeout setting, 0
// means no wait at all.

// Bytes read, 0 at end of stream, -1 on error or time-out (errno ETIMEDOUT).
int fd_read(int fd, char *buf, int bufsize, double timeout);

// A descriptor has a read buffer of FD_READ_BUFFER_SIZE bytes once
// fd_fill has filled it, so that the head reader, the lines of a chunked
// body and the body reader all take from one stream: a line costs no
// system call of its own, and what one reader fetched past its end is the
// next one's.  fd_read and fd_peek hand out buffered bytes first; with
// none, fd_read reads straight into the caller's buffer, as much as it
// asks for.
constexpr int FD_READ_BUFFER_SIZE = 64 * 1024;

// Like fd_read, but the bytes stay queued for the next read.
int fd_peek(int fd, char *buf, int bufsize, double timeout);

// The bytes FD's buffer holds, refilling an empty buffer first with one
// read of up to FD_READ_BUFFER_SIZE bytes: 0 at end of stream, -1 on
// error or time-out, as fd_read.
int fd_fill(int fd, double timeout);

// The bytes FD's buffer holds (no system call), and in *DATA (when given)
// where they are; they stay until fd_read takes them.
int fd_buffered(int fd, const char **data);

// Drops FD's buffer with what it holds: for a descriptor number that is
// new.  fd_close drops it as well; a descriptor read through these
// functions is closed with fd_close, or its number would carry the bytes
// left in the buffer to the next descriptor that gets it.
void fd_forget_buffer(int fd);

// Writes all COUNT bytes: -1 when a wait fails, the failing write's result
// (0 or -1) when a write stops short, else the last write's byte count (0 for
// an empty buffer).  Negative means failure.
int fd_write(int fd, const char *buf, int count, double timeout);

// Text of the last failure on FD; not the caller's to free.
const char *fd_errstr(int fd);

// Closes FD through its transport (a negative FD is ignored) and forgets
// the entry.
void fd_close(int fd);
