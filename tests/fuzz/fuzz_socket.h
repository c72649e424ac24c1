// A socket pair whose far end has sent BYTES and closed its writing side:
// every read on the near end (sv[0]) has data or sees the end at once.
#ifndef QUON_FUZZ_SOCKET_H
#define QUON_FUZZ_SOCKET_H

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

inline void fuzz_socket_with(const uint8_t *bytes, size_t size, int sv[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
  int bufsize = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(sv[1], bytes + off, size - off);
    if (n <= 0) abort();
    off += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);
}

#endif
