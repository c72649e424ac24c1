// TCP connections and the descriptor transports.

#include "connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "log.h"
#include "options.h"
#include "utils.h"

#include <libintl.h>
#ifndef _
#define _(s) gettext(s)
#endif

namespace {

#define CONNECT_ASSERT(cond) QUON_ASSERT("connect", cond)

// Counts seconds from an arbitrary start. The monotonic clock is unaffected when the system time
// is set, so a deadline computed from it in select_fd stays where it was.
double monotonic_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// PORT is in host order and swapped here; the address bytes are copied as they stand, so ipv4_addr
// must hold them in network order. Only IPv4 passes the assertion.
void sockaddr_set_data(sockaddr_in *sa, const ip_address *ip, int port) {
  CONNECT_ASSERT(ip->family == AF_INET);
  memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  memcpy(&sa->sin_addr, ip->ipv4_addr, 4);
}

// The reverse of sockaddr_set_data. Either output may be null: bind_local wants only the port,
// socket_ip_address only the address.
void sockaddr_get_data(const sockaddr_in *sa, ip_address *ip, int *port) {
  CONNECT_ASSERT(sa->sin_family == AF_INET);
  if (ip) {
    memset(ip, 0, sizeof *ip);
    ip->family = AF_INET;
    memcpy(ip->ipv4_addr, &sa->sin_addr, 4);
  }
  if (port)
    *port = ntohs(sa->sin_port);
}

// The bind address, resolved on the first connection that needs it.
struct {
  // A lookup has been tried, whether or not it succeeded. A failed one is therefore reported once
  // and not repeated for each connection, until reset_bind_address clears the state.
  bool resolved;
  // The lookup succeeded and ip holds its first address.
  bool on;
  ip_address ip;
} bind_state;

// Returns false when the address could not be resolved, and then leaves SA untouched. Port 0 in
// the result leaves the choice of the source port to the system.
bool resolve_bind_address(sockaddr_in *sa) {
  if (!bind_state.resolved) {
    bind_state.resolved = true;
    address_list *al = lookup_host(opt.bindaddress, LOOKUP_SILENT | LOOKUP_FOR_BIND);
    if (!al) {
      logprintf(LOG_NOT_QUIET,
                _("%s: unable to resolve bind address %s; disabling bind.\n"),
                exec_name, quote(opt.bindaddress));
      bind_state.on = false;
    } else {
      // The address is copied out because the list it sits in is released on the next line.
      bind_state.ip = *address_list_address_at(al, 0);
      address_list_release(al);
      bind_state.on = true;
    }
  }
  if (bind_state.on)
    sockaddr_set_data(sa, &bind_state.ip, 0);
  return bind_state.on;
}

// connect() without blocking, waited on for at most SECONDS (0: no limit).
// Signals do not cut the wait short.
int connect_with_timeout(int fd, const sockaddr *sa, socklen_t len, double seconds) {
  // The original flags are kept so that the caller gets the descriptor back in its former mode;
  // the plain reads and writes further down rely on it blocking.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0)
    return -1;
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return -1;
  int rc = connect(fd, sa, len);
  // An interrupted connect goes on in the background just as one in progress does, so both are
  // waited for. Calling connect again would only report that an attempt is already under way.
  if (rc < 0 && (errno == EINPROGRESS || errno == EINTR)) {
    // Zero means no limit here but an immediate return in select_fd, so it is turned into -1.
    int ready = select_fd(fd, seconds > 0 ? seconds : -1, WAIT_WRITE);
    if (ready == 0) {
      errno = ETIMEDOUT;
      rc = -1;
    } else if (ready < 0) {
      rc = -1;
    } else {
      // Being writable only says that the attempt has ended. SO_ERROR holds its outcome: for a
      // refused connection err is ECONNREFUSED, which becomes errno and a result of -1.
      int err = 0;
      socklen_t errlen = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) < 0) {
        rc = -1;
      } else if (err != 0) {
        errno = err;
        rc = -1;
      } else {
        rc = 0;
      }
    }
  }
  // Restoring the flags may overwrite errno, which callers read for the reason of the failure.
  int saved = errno;
  fcntl(fd, F_SETFL, flags);
  errno = saved;
  return rc;
}

}  // namespace

void reset_bind_address() { bind_state = {}; }

int connect_to_ip(const ip_address *ip, int port, const char *print) {
  if (print) {
    if (strcmp(print, print_address(ip)) != 0) {
      std::string shown = host_display_name(print, escnonprint_uri(print));
      logprintf(LOG_VERBOSE, _("Connecting to %s|%s|:%d... "), shown.c_str(),
                print_address(ip), port);
    } else {
      logprintf(LOG_VERBOSE, _("Connecting to %s:%d... "), print_address(ip), port);
    }
  }

  sockaddr_in sa;
  sockaddr_set_data(&sa, ip, port);

  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock >= 0) {
    fd_forget_buffer(sock);
    if (opt.limitrate > 0 && opt.limitrate < 8192) {
      int bufsize = opt.limitrate < 512 ? 512 : static_cast<int>(opt.limitrate);
      setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    }
    bool ok = true;
    if (opt.bindaddress) {
      sockaddr_in bsa;
      if (resolve_bind_address(&bsa) &&
          bind(sock, reinterpret_cast<sockaddr *>(&bsa), sizeof bsa) < 0)
        ok = false;
    }
    if (ok && connect_with_timeout(sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa,
                                   opt.connecttimeout) == 0) {
      if (print)
        logputs(LOG_VERBOSE, _("connected.\n"));
      debug_logprintf("Created socket %d.\n", sock);
      return sock;
    }
  }

  int saved = errno;
  if (sock >= 0)
    fd_close(sock);
  if (print)
    logprintf(LOG_VERBOSE, _("failed: %s.\n"), strerror(saved));
  errno = saved;
  return -1;
}

int connect_to_host(const char *host, int port) {
  address_list *al = lookup_host(host, 0);
  for (;;) {
    if (!al) {
      logprintf(LOG_NOT_QUIET, _("%s: unable to resolve host address %s\n"), exec_name,
                quote(host));
      return CONNECT_HOST_ERROR;
    }
    int start, end;
    address_list_get_bounds(al, &start, &end);
    for (int i = start; i < end; i++) {
      int sock = connect_to_ip(address_list_address_at(al, i), port, host);
      if (sock >= 0) {
        // Marks the list as one that has worked. A later call that gets the same list and fails on
        // all its addresses sees this mark and looks the host up again.
        address_list_set_connected(al);
        address_list_release(al);
        return sock;
      }
      address_list_set_faulty(al, i);
    }
    // Every address failed.  A list that once served a connection came from
    // the cache and may be stale: resolve afresh, once.
    int saved = errno;
    // Both errno and the mark are read before the release, after which the list must not be
    // touched.
    bool stale = address_list_connected_p(al);
    address_list_release(al);
    if (!stale) {
      errno = saved;
      return -1;
    }
    // A failed lookup needs no check here, as the top of the loop turns a null list into
    // CONNECT_HOST_ERROR.
    al = lookup_host(host, LOOKUP_REFRESH);
  }
}

int bind_local(const ip_address *ip, int *port) {
  sockaddr_in sa;
  sockaddr_set_data(&sa, ip, *port);
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0)
    return -1;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    fd_close(sock);
    return -1;
  }
  debug_logprintf("Local socket fd %d bound.\n", sock);
  // With port 0 the system has picked a port during bind, and getsockname is the way to learn it.
  // *PORT is written before listen, so it has changed even if listen then fails.
  if (*port == 0) {
    socklen_t len = sizeof sa;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&sa), &len) < 0) {
      fd_close(sock);
      return -1;
    }
    sockaddr_get_data(&sa, nullptr, port);
    debug_logprintf("binding to address %s using port %i.\n", print_address(ip), *port);
  }
  if (listen(sock, 1) < 0) {
    fd_close(sock);
    return -1;
  }
  return sock;
}

int accept_connection(int listening) {
  // With a connect time-out of 0 there is no wait here, and accept4 itself blocks until a client
  // comes.
  if (opt.connecttimeout != 0) {
    int ready = select_fd(listening, opt.connecttimeout, WAIT_READ);
    // select_fd returns 0 without setting errno, so the time-out is named here for the caller.
    if (ready == 0)
      errno = ETIMEDOUT;
    if (ready < 1)
      return -1;
  }
  int fd;
  do
    fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    fd_forget_buffer(fd);
    debug_logprintf("Accepted client at socket %d.\n", fd);
  }
  return fd;
}

// The local or the peer address of a socket: getsockname's or
// getpeername's result.
static int socket_address(int fd, int side, sockaddr_storage *ss) {
  // sockaddr_storage has room for an address of any family, so the result is not cut short even
  // for a socket that is not IPv4.
  socklen_t len = sizeof *ss;
  if (side == SOCKET_SIDE_LOCAL)
    return getsockname(fd, reinterpret_cast<sockaddr *>(ss), &len);
  if (side == SOCKET_SIDE_PEER)
    return getpeername(fd, reinterpret_cast<sockaddr *>(ss), &len);
  assertion_failed("connect",
                   "side == SOCKET_SIDE_LOCAL || side == SOCKET_SIDE_PEER");
}

bool socket_ip_address(int fd, ip_address *ip, int side) {
  sockaddr_storage ss;
  if (socket_address(fd, side, &ss) < 0)
    return false;
  CONNECT_ASSERT(ss.ss_family == AF_INET);
  sockaddr_get_data(reinterpret_cast<sockaddr_in *>(&ss), ip, nullptr);
  debug_logprintf("conaddr is: %s\n", print_address(ip));
  return true;
}

// Unlike socket_ip_address, this accepts any family, so a caller can use it to check a socket
// before asking for its IPv4 address.
int socket_family(int fd, int side) {
  sockaddr_storage ss;
  if (socket_address(fd, side, &ss) < 0)
    return -1;
  return ss.ss_family;
}

bool retryable_socket_connect_error(int err) {
  // These errors come from the protocol or the arguments and would recur on every try, so they are
  // ruled out before the retryconnrefused setting is looked at.
  switch (err) {
    case EAFNOSUPPORT:
    case EPFNOSUPPORT:
    case ESOCKTNOSUPPORT:
    case EPROTONOSUPPORT:
    case ENOPROTOOPT:
    case EINVAL:
      return false;
    default:
      break;
  }
  // With the setting on, ECONNREFUSED is worth a retry; without it, it is final like the two
  // unreachable errors. Others, such as ETIMEDOUT, are retried either way.
  if (opt.retryconnrefused)
    return true;
  if (err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH)
    return false;
  return true;
}

int select_fd(int fd, double seconds, int wait_bits) {
  pollfd p;
  p.fd = fd;
  p.events = 0;
  p.revents = 0;
  if (wait_bits & WAIT_READ)
    p.events |= POLLIN;
  if (wait_bits & WAIT_WRITE)
    p.events |= POLLOUT;

  bool forever = seconds < 0;
  // The deadline is fixed once, so a poll restarted after a signal waits only for what is left and
  // not for the full time again.
  double deadline = forever ? 0 : monotonic_now() + seconds;
  for (;;) {
    int ms = -1;
    if (!forever) {
      double left = deadline - monotonic_now();
      if (left < 0)
        left = 0;
      // Rounded up: with 0.4 ms left, rounding down would give a poll of 0 ms and the loop would
      // spin until the deadline.
      double want = std::ceil(left * 1000);
      // INT_MAX milliseconds is about 24.8 days. A longer wait is made of several polls, each
      // ending in the deadline check below.
      ms = want > INT_MAX ? INT_MAX : static_cast<int>(want);
    }
    int rc = poll(&p, 1, ms);
    if (rc < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (rc == 0) {
      if (!forever && monotonic_now() < deadline)
        continue;  // a wait longer than one poll can take
      return 0;
    }
    // poll reports a descriptor that is not open as an event, not as a failure, so it is turned
    // into an error here. Hang-ups and socket errors count as ready, and the caller's next read or
    // write reports them.
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    return rc;
  }
}

bool test_socket_open(int fd) {
  // Bytes already taken into the read buffer are pending data too.
  if (fd_buffered(fd, nullptr) > 0)
    return false;
  pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  // On an idle connection nothing is readable, so only a poll that finds no event counts as open.
  // A failed poll gives -1 and so counts as not open.
  return poll(&p, 1, 0) == 0;
}

// ---------------------------------------------------------------------------
// Transports.

namespace {

struct fd_transport {
  const transport_ops *ops;
  void *ctx;
};

// Descriptor to its transport; made on the first registration.
std::unordered_map<int, fd_transport> *transport_map;

// Changes with every registration and removal, so that the remembered
// lookups below notice a reused descriptor number.
unsigned transport_map_modified_tick;

// The last lookup of one of fd_read, fd_peek and fd_write.
struct transport_memo {
  int fd = -1;
  // Null is remembered too, meaning that the descriptor has no transport.
  fd_transport *entry = nullptr;
  unsigned tick = 0;
};

// The pointer stays valid while other descriptors are added, since unordered_map does not move its
// elements; erasing this entry ends it.
fd_transport *find_transport(int fd) {
  if (!transport_map)
    return nullptr;
  auto it = transport_map->find(fd);
  return it == transport_map->end() ? nullptr : &it->second;
}

fd_transport *find_transport_memo(transport_memo *memo, int fd) {
  if (!transport_map)
    return nullptr;
  // The tick must match as well as the number. After a removal the remembered entry would point at
  // freed memory.
  if (memo->fd == fd && memo->tick == transport_map_modified_tick)
    return memo->entry;
  memo->fd = fd;
  memo->entry = find_transport(fd);
  memo->tick = transport_map_modified_tick;
  return memo->entry;
}

int sock_read(int fd, char *buf, int bufsize) {
  ssize_t n;
  do
    n = read(fd, buf, static_cast<size_t>(bufsize));
  while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int sock_write(int fd, const char *buf, int count) {
  ssize_t n;
  do
    n = write(fd, buf, static_cast<size_t>(count));
  while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// Works on sockets only, because MSG_PEEK is a flag of recv.
int sock_peek(int fd, char *buf, int bufsize) {
  ssize_t n;
  do
    n = recv(fd, buf, static_cast<size_t>(bufsize), MSG_PEEK);
  while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

void sock_close(int fd) {
  close(fd);
  debug_logprintf("Closed fd %d\n", fd);
}

// True when the caller may go on to its read or write; false with errno set on an error or
// time-out. A time-out of 0, whether passed in or taken from readtimeout, skips the wait, and the
// call that follows may then block.
bool poll_internal(int fd, const fd_transport *entry, int wait_bits, double timeout) {
  if (timeout == -1)
    timeout = opt.readtimeout;
  if (timeout == 0)
    return true;
  int rc;
  // A transport may hold bytes it has already taken from the socket, which a poll of the
  // descriptor would not show, so its own poller goes first.
  if (entry && entry->ops->poller)
    rc = entry->ops->poller(fd, timeout, wait_bits, entry->ctx);
  else
    rc = select_fd(fd, timeout, wait_bits);
  if (rc == 0)
    errno = ETIMEDOUT;
  return rc > 0;
}

// One for each direction, so that reading from one descriptor while writing to another does not
// make them displace each other.
transport_memo read_memo, peek_memo, write_memo;

// The read buffer of a connection: bytes read from the descriptor and not
// yet taken, DATA[START..END).  Made by the first peek, dropped when the
// descriptor is closed.
struct read_buffer {
  char *data = nullptr;
  int start = 0;
  int end = 0;
};

// Indexed by descriptor number.
std::vector<read_buffer> read_buffers;

// Null when no storage has been allocated, even if the slot exists. The pointer is good only until
// fill_buffer enlarges read_buffers.
read_buffer *buffer_of(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= read_buffers.size())
    return nullptr;
  read_buffer *b = &read_buffers[fd];
  return b->data ? b : nullptr;
}

// Forgets what FD's buffer holds and frees it.
void drop_buffer(int fd) {
  read_buffer *b = buffer_of(fd);
  if (!b)
    return;
  xfree(b->data);
  *b = read_buffer{};
}

// Waits until FD is readable, then one read or peek: OP of its transport's
// operations when it has that one, else the plain call PLAIN.
int transport_input(int fd, const fd_transport *entry, double timeout,
                    int (*const transport_ops::*op)(int, char *, int, void *),
                    int (*plain)(int, char *, int), char *buf, int bufsize) {
  if (!poll_internal(fd, entry, WAIT_READ, timeout))
    return -1;
  if (entry && entry->ops->*op)
    return (entry->ops->*op)(fd, buf, bufsize, entry->ctx);
  return plain(fd, buf, bufsize);
}

// Up to BUFSIZE of the bytes that B holds, copied to BUF: their count, -1
// when B is null or empty.  B keeps them.
int copy_buffered(const read_buffer *b, char *buf, int bufsize) {
  if (!b || b->end <= b->start)
    return -1;
  int n = std::min(bufsize, b->end - b->start);
  memcpy(buf, b->data + b->start, static_cast<size_t>(n));
  return n;
}

// The plain socket a request or command was last written to and not read
// from since: its answer is still on the way.
int answer_awaited_fd = -1;

// One read from the descriptor itself, through its transport.
int read_unbuffered(int fd, char *buf, int bufsize, double timeout) {
  fd_transport *entry = find_transport_memo(&read_memo, fd);
  bool awaited = fd == answer_awaited_fd;
  if (awaited)
    answer_awaited_fd = -1;
  if (!entry && timeout != 0 && !awaited) {
    // While a body streams in, data is nearly always waiting: take it
    // without a poll first, and wait only when there is none yet.  Right
    // after a request the peer has not answered yet: the wait comes first.
    ssize_t n;
    do
      n = recv(fd, buf, static_cast<size_t>(bufsize), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n >= 0)
      return static_cast<int>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK)
      return -1;
  }
  return transport_input(fd, entry, timeout, &transport_ops::reader, sock_read,
                         buf, bufsize);
}

// Refills FD's empty buffer with one read of up to FD_READ_BUFFER_SIZE
// bytes: their count, 0 at end of stream, -1 on error or time-out.
int fill_buffer(int fd, double timeout) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  // Growing moves the slots but not the data blocks they point to, so a pointer obtained from
  // fd_buffered for another descriptor stays good.
  if (static_cast<size_t>(fd) >= read_buffers.size())
    read_buffers.resize(static_cast<size_t>(fd) + 1);
  read_buffer *b = &read_buffers[fd];
  if (!b->data)
    b->data = static_cast<char *>(xmalloc(FD_READ_BUFFER_SIZE));
  // Sets aside whatever was held, so this is called only on an empty buffer, as fd_fill makes
  // sure. After a read of 1000 bytes the range is 0..1000; once fd_read takes 300 it is 300..1000,
  // and fd_buffered gives 700.
  b->start = b->end = 0;
  int n = read_unbuffered(fd, b->data, FD_READ_BUFFER_SIZE, timeout);
  if (n > 0)
    b->end = n;
  return n;
}

}  // namespace

int fd_buffered(int fd, const char **data) {
  read_buffer *b = buffer_of(fd);
  int n = b ? b->end - b->start : 0;
  if (data)
    *data = n > 0 ? b->data + b->start : nullptr;
  return n;
}

void fd_forget_buffer(int fd) {
  if (fd_buffered(fd, nullptr) > 0)
    debug_logprintf("Dropping %d buffered bytes of fd %d.\n",
                    fd_buffered(fd, nullptr), fd);
  drop_buffer(fd);
}

void fd_register_transport(int fd, const transport_ops *ops, void *ctx) {
  CONNECT_ASSERT(fd >= 0);
  if (!transport_map)
    transport_map = new std::unordered_map<int, fd_transport>;
  (*transport_map)[fd] = fd_transport{ops, ctx};
  // Needed for a first registration too: a descriptor already read without a transport is
  // remembered as having none, and would go on bypassing the new one.
  ++transport_map_modified_tick;
}

void *fd_transport_context(int fd) {
  fd_transport *entry = find_transport(fd);
  CONNECT_ASSERT(entry != nullptr);
  return entry->ctx;
}

int fd_read(int fd, char *buf, int bufsize, double timeout) {
  read_buffer *b = buffer_of(fd);
  if (int n = copy_buffered(b, buf, bufsize); n >= 0) {
    b->start += n;
    return n;
  }
  // Nothing buffered: the read goes straight into BUF, as large as the
  // caller asks.
  return read_unbuffered(fd, buf, bufsize, timeout);
}

int fd_peek(int fd, char *buf, int bufsize, double timeout) {
  if (int n = copy_buffered(buffer_of(fd), buf, bufsize); n >= 0)
    return n;
  fd_transport *entry = find_transport_memo(&peek_memo, fd);
  // The wait of the peek is the one the answer needed.
  if (fd == answer_awaited_fd)
    answer_awaited_fd = -1;
  return transport_input(fd, entry, timeout, &transport_ops::peeker, sock_peek,
                         buf, bufsize);
}

int fd_fill(int fd, double timeout) {
  // Held bytes are returned without reading more, so a caller that needs further data must first
  // take these with fd_read.
  int held = fd_buffered(fd, nullptr);
  return held > 0 ? held : fill_buffer(fd, timeout);
}

namespace {

// One write to a plain socket without a wait: its count, or -1 with errno
// EAGAIN when the socket takes nothing now (or is no socket at all).
int write_now(int fd, const char *buf, int count) {
  ssize_t n;
  do
    n = send(fd, buf, static_cast<size_t>(count), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == ENOTSOCK)
    errno = EAGAIN;
  return static_cast<int>(n);
}

}  // namespace

int fd_write(int fd, const char *buf, int count, double timeout) {
  fd_transport *entry = find_transport_memo(&write_memo, fd);
  int res = 0;
  while (count > 0) {
    // A request nearly always fits the socket's buffer: it goes out without
    // a poll first, which waits only when the socket takes nothing now.
    bool wait = true;
    if (!entry && timeout != 0) {
      res = write_now(fd, buf, count);
      wait = res < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    if (wait) {
      if (!poll_internal(fd, entry, WAIT_WRITE, timeout))
        return -1;
      if (entry && entry->ops->writer)
        res = entry->ops->writer(fd, buf, count, entry->ctx);
      else
        res = sock_write(fd, buf, count);
    }
    if (res <= 0)
      break;
    buf += res;
    count -= res;
  }
  if (!entry && res > 0)
    answer_awaited_fd = fd;
  return res;
}

const char *fd_errstr(int fd) {
  fd_transport *entry = find_transport(fd);
  if (entry && entry->ops->errstr) {
    const char *s = entry->ops->errstr(fd, entry->ctx);
    if (s)
      return s;
  }
  // Relies on errno, so it has to be called before anything else can change it.
  return strerror(errno);
}

void fd_close(int fd) {
  if (fd < 0)
    return;
  fd_transport *entry = find_transport(fd);
  if (entry && entry->ops->closer)
    entry->ops->closer(fd, entry->ctx);
  else
    sock_close(fd);
  if (entry) {
    transport_map->erase(fd);
    ++transport_map_modified_tick;
  }
  drop_buffer(fd);
  if (fd == answer_awaited_fd)
    answer_awaited_fd = -1;
}
