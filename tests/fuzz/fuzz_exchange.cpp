// Whole HTTP retrievals against a server that answers with the fuzz input.
//
// The input is one or more replies separated by the bytes 0x00 0x01; the
// server on a loopback port answers its Nth connection with reply N (the
// last one again after that) and closes it.  The first byte chooses
// settings.  Every name resolves to 127.0.0.1 and connections to any other
// port than the server's are refused here, so redirections never leave the
// fuzzer.  Files land in a scratch directory emptied after each input.
#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <dlfcn.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cookies.h"
#include "host.h"
#include "http.h"
#include "init.h"
#include "iri.h"
#include "options.h"
#include "retr.h"
#include "url.h"
#include "utils.h"

namespace {

std::mutex replies_lock;
std::vector<std::string> replies;
size_t next_reply;
int server_port;
std::string scratch;
int listener_fd;
std::atomic<int> serving{0};  // connection threads still running

// A descriptor the client left open: a socket connected to the server or a
// file in the scratch directory.  Null when there is none.
std::string client_descriptor_left_open() {
  std::string found;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return found;
  while (dirent *e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == dirfd(d)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == server_port) {
      found = "a socket to the server";
      break;
    }
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      if (strncmp(target, scratch.c_str(), scratch.size()) == 0) {
        found = target;
        break;
      }
    }
  }
  closedir(d);
  return found;
}

// One connection: read the request head (or what comes before the client
// stops), send the reply, and close once the client has closed.
void serve_one(int fd, std::string reply) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, n);
  }
  size_t off = 0;
  while (off < reply.size()) {
    ssize_t n = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += n;
  }
  shutdown(fd, SHUT_WR);
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
  --serving;
}

// Connections are served side by side: the client may keep one open (its
// persistent connection) while it opens another.
void serve(int listener) {
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    ++serving;
    std::string reply;
    {
      std::lock_guard<std::mutex> g(replies_lock);
      if (!replies.empty())
        reply = replies[std::min(next_reply++, replies.size() - 1)];
    }
    std::thread(serve_one, fd, std::move(reply)).detach();
  }
}

int loopback_resolver(const char *, std::vector<ip_address> *addrs) {
  ip_address a{};
  a.family = AF_INET;
  a.ipv4_addr[0] = 127;
  a.ipv4_addr[3] = 1;
  addrs->push_back(a);
  return 0;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *ftw) {
  if (ftw->level > 0) remove(path);
  return 0;
}

void no_sleep(double) {}

}  // namespace

// Connections go to the fuzzer's own server only.
extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  using connect_fn = int (*)(int, const struct sockaddr *, socklen_t);
  static connect_fn real = reinterpret_cast<connect_fn>(dlsym(RTLD_NEXT, "connect"));
  if (addr->sa_family != AF_INET ||
      reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
      ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port) != server_port) {
    errno = ECONNREFUSED;
    return -1;
  }
  return real(fd, addr, len);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // As the program does: a peer that closes early is a write error.
  signal(SIGPIPE, SIG_IGN);
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("no_proxy");
  char tmpl[] = "/tmp/fuzz_exchange.XXXXXX";
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) abort();
  scratch = tmpl;
  atexit([] { rmdir(scratch.c_str()); });
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
      listen(listener, 16) != 0)
    abort();
  socklen_t len = sizeof sa;
  getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);
  server_port = ntohs(sa.sin_port);
  listener_fd = listener;
  std::thread(serve, listener).detach();
  set_host_resolver(loopback_resolver);
  retr_sleep = no_sleep;
  defaults();
  opt.quiet = true;
  opt.verbose = 0;
  opt.tries = 2;
  opt.maxredirect = 3;
  opt.readtimeout = 2;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  uint8_t control = data[0];
  std::string all(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::vector<std::string> parts;
  for (size_t pos = 0;;) {
    size_t sep = all.find(std::string("\0\1", 2), pos);
    parts.push_back(all.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
    if (sep == std::string::npos || parts.size() == 8) break;
    pos = sep + 2;
  }
  {
    std::lock_guard<std::mutex> g(replies_lock);
    replies = parts;
    next_reply = 0;
  }

  opt.contentdisposition = control & 1;
  opt.timestamping = control & 2;
  opt.alwaysrest = control & 4;
  opt.cookies = control & 8;
  xfree(opt.httpuser);
  xfree(opt.httppassword);
  opt.httpuser = (control & 16) ? xstrdup("user") : nullptr;
  opt.httppassword = (control & 16) ? xstrdup("pass") : nullptr;
  opt.dirstruct = control & 32;
  opt.spider = control & 64;

  std::string url = "http://127.0.0.1:" + std::to_string(server_port) + "/dir/file.html";
  int err = 0;
  iri *i = iri_new();
  parsed_url *u = url_parse(url.c_str(), &err, i, true);
  if (!u) abort();
  char *file = nullptr, *newloc = nullptr;
  int dt = 0;
  retrieve_url(u, url.c_str(), &file, &newloc, nullptr, &dt, false, i, false);
  xfree(file);
  xfree(newloc);
  url_free(u);
  iri_free(i);
  invalidate_persistent();
  host_cleanup();
  if (quon_cookie_jar) {
    cookie_jar_delete(quon_cookie_jar);
    quon_cookie_jar = nullptr;
  }
  nftw(scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);

  // The retrieval is over: the client holds no connection and no file open.
  std::string left = client_descriptor_left_open();
  if (!left.empty()) {
    fprintf(stderr, "left open after the retrieval: %s\n", left.c_str());
    abort();
  }
  // Let the server finish every connection of this input, so that the leak
  // check sees none of its buffers.
  for (int waited = 0; waited < 500; ++waited) {
    pollfd p = {listener_fd, POLLIN, 0};
    if (serving == 0 && poll(&p, 1, 0) == 0) break;
    usleep(2000);
  }
  return 0;
}
