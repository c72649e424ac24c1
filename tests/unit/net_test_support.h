// Helpers shared by the resolver, connection and TLS tests: a capture of
// the log, a saved copy of the settings, a resolver that answers from a
// table (no lookup ever leaves the machine) and loopback listeners.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "options.h"

namespace nettest {

// Everything the log writes to standard error between start() and stop().
class LogCapture {
 public:
  LogCapture() { start(); }
  ~LogCapture() {
    if (saved_ >= 0)
      stop();
  }
  void start() {
    fflush(stderr);
    char name[] = "/tmp/quon-log-XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    saved_ = dup(2);
    dup2(file_, 2);
  }
  std::string stop() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    std::string out;
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
    close(file_);
    return out;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

// Restores every setting when it goes out of scope.
class OptSaver {
 public:
  OptSaver() : saved_(opt) {}
  ~OptSaver() { opt = saved_; }

 private:
  options saved_;
};

inline ip_address ip4(const char *text) {
  ip_address ip;
  ip.family = AF_INET;
  in_addr a;
  inet_pton(AF_INET, text, &a);
  memcpy(ip.ipv4_addr, &a, 4);
  return ip;
}

// The names the table resolver knows: addresses or a resolver error code.
struct FakeEntry {
  std::vector<std::string> addresses;
  int error = 0;
};

inline std::mutex &fake_mutex() {
  static std::mutex m;
  return m;
}
inline std::map<std::string, FakeEntry> &fake_names() {
  static std::map<std::string, FakeEntry> names;
  return names;
}
inline int &fake_calls() {
  static int calls;
  return calls;
}

inline int fake_resolver(const char *host, std::vector<ip_address> *addrs) {
  std::lock_guard<std::mutex> lock(fake_mutex());
  ++fake_calls();
  auto it = fake_names().find(host);
  if (it == fake_names().end())
    return HOST_NOT_FOUND;
  if (it->second.error)
    return it->second.error;
  for (const std::string &a : it->second.addresses)
    addrs->push_back(ip4(a.c_str()));
  return 0;
}

inline void fake_set(const std::string &host, std::vector<std::string> addresses) {
  std::lock_guard<std::mutex> lock(fake_mutex());
  fake_names()[host] = FakeEntry{std::move(addresses), 0};
}
inline void fake_fail(const std::string &host, int error) {
  std::lock_guard<std::mutex> lock(fake_mutex());
  fake_names()[host] = FakeEntry{{}, error};
}

// Settings of a quiet, verbose, cache-on test run with the table resolver;
// both are restored, and the cache emptied, at the end.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opt.verbose = 1;
    opt.quiet = false;
    opt.debug = false;
    opt.iri = false;
    opt.dnscache = true;
    opt.dnstimeout = 0;
    opt.connecttimeout = 0;
    opt.readtimeout = 900;
    opt.showalldnsentries = false;
    opt.bindaddress = nullptr;
    opt.limitrate = 0;
    opt.retryconnrefused = false;
    host_cleanup();
    old_resolver_ = set_host_resolver(fake_resolver);
    std::lock_guard<std::mutex> lock(fake_mutex());
    fake_names().clear();
    fake_calls() = 0;
  }
  void TearDown() override {
    host_cleanup();
    set_host_resolver(old_resolver_);
  }
  int calls() {
    std::lock_guard<std::mutex> lock(fake_mutex());
    return fake_calls();
  }

 private:
  OptSaver saver_;
  host_resolver_fn old_resolver_ = nullptr;
};

// A TCP socket bound to ADDRESS and PORT (0: any), listening with BACKLOG.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener(const char *address, int want_port = 0, int backlog = 8) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(want_port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, backlog) < 0) {
      close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() {
    if (fd >= 0)
      close(fd);
  }
  int accept_one() { return accept(fd, nullptr, nullptr); }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
};

// A port on ADDRESS where nothing listens (bound, then released).
inline int free_port(const char *address) {
  Listener l(address);
  return l.port;
}

// Whether FD has become readable (data or the end of the stream) within
// MS milliseconds.
inline bool wait_readable(int fd, int ms = 5000) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

inline double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace nettest
