// TCP connections, readiness waits and descriptor transports, against
// loopback listeners only.

#include "connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net_test_support.h"
#include "options.h"

using nettest::Listener;
using nettest::LogCapture;
using nettest::fake_fail;
using nettest::fake_set;
using nettest::now_seconds;

namespace {

// The bind address worked out for one connection is kept for later ones, so it is reset on both
// sides of each test; otherwise one test's bind setting would carry over into the next.
class ConnectTest : public nettest::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    reset_bind_address();
  }
  void TearDown() override {
    // Undoes SetUp in reverse order, so the reset runs while the table resolver and the test's
    // settings are still in place.
    reset_bind_address();
    NetTest::TearDown();
  }
};

// Gives "?" when the address can't be read, so a comparison in a test fails with visible text
// instead of stopping here.
std::string local_address(int fd) {
  ip_address ip;
  if (!socket_ip_address(fd, &ip, SOCKET_SIDE_LOCAL))
    return "?";
  return print_address(&ip);
}

TEST_F(ConnectTest, ConnectToIpMessages) {
  Listener l("127.0.0.1");
  ASSERT_GE(l.fd, 0);
  ip_address ip = nettest::ip4("127.0.0.1");
  std::string port = std::to_string(l.port);
  // The three forms of the log line: a name equal to the address is shown once, a different name
  // is shown as name|address|, and a null name logs nothing at all.
  struct {
    const char *print;
    std::string line;
  } cases[] = {
      {"127.0.0.1", "Connecting to 127.0.0.1:" + port + "... connected.\n"},
      {"name.test", "Connecting to name.test|127.0.0.1|:" + port + "... connected.\n"},
      {nullptr, ""},
  };
  for (const auto &c : cases) {
    LogCapture log;
    int fd = connect_to_ip(&ip, l.port, c.print);
    EXPECT_EQ(log.stop(), c.line);
    ASSERT_GE(fd, 0);
    ip_address peer;
    ASSERT_TRUE(socket_ip_address(fd, &peer, SOCKET_SIDE_PEER));
    EXPECT_STREQ(print_address(&peer), "127.0.0.1");
    EXPECT_EQ(socket_family(fd, SOCKET_SIDE_PEER), AF_INET);
    fd_close(fd);
  }
}

TEST_F(ConnectTest, ShownHostName) {
  Listener l("127.0.0.1");
  ASSERT_GE(l.fd, 0);
  ip_address ip = nettest::ip4("127.0.0.1");
  std::string tail = "|127.0.0.1|:" + std::to_string(l.port) + "... connected.\n";
  // With iri on, the name is followed by a second form in parentheses, which is identical for a
  // plain ASCII name. With it off, the control byte 1 must reach the log as the three characters
  // %01.
  struct {
    bool iri;
    const char *print;
    std::string line;
  } cases[] = {
      {true, "name.test", "Connecting to name.test (name.test)" + tail},
      {false, "bad\x01name", "Connecting to bad%01name" + tail},
  };
  for (const auto &c : cases) {
    opt.iri = c.iri;
    LogCapture log;
    int fd = connect_to_ip(&ip, l.port, c.print);
    std::string out = log.stop();
    // Only the end of the output is compared, so anything logged ahead of the connect line doesn't
    // matter here.
    EXPECT_EQ(out.substr(out.size() - c.line.size()), c.line) << out;
    ASSERT_GE(fd, 0);
    fd_close(fd);
  }
}

TEST_F(ConnectTest, RefusedConnectionKeepsErrno) {
  int port = nettest::free_port("127.0.0.1");
  ip_address ip = nettest::ip4("127.0.0.1");
  LogCapture log;
  errno = 0;
  int fd = connect_to_ip(&ip, port, "127.0.0.1");
  // errno is copied at once, because log.stop() makes system calls of its own that may overwrite
  // it.
  int saved = errno;
  EXPECT_EQ(log.stop(), "Connecting to 127.0.0.1:" + std::to_string(port) +
                            "... failed: Connection refused.\n");
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(saved, ECONNREFUSED);
}

TEST_F(ConnectTest, FailedAddressIsSkippedNextTime) {
  Listener good("127.0.0.3");
  ASSERT_GE(good.fd, 0);
  std::string port = std::to_string(good.port);
  fake_set("two.test", {"127.0.0.2", "127.0.0.3"});

  LogCapture log;
  int fd = connect_to_host("two.test", good.port);
  EXPECT_EQ(log.stop(), "Resolving two.test... 127.0.0.2, 127.0.0.3\n"
                        "Connecting to two.test|127.0.0.2|:" + port +
                            "... failed: Connection refused.\n"
                            "Connecting to two.test|127.0.0.3|:" + port +
                            "... connected.\n");
  ASSERT_GE(fd, 0);
  fd_close(fd);

  // The cached list starts with the address that worked.
  log.start();
  fd = connect_to_host("two.test", good.port);
  EXPECT_EQ(log.stop(), "Connecting to two.test|127.0.0.3|:" + port + "... connected.\n");
  ASSERT_GE(fd, 0);
  fd_close(fd);
  // The second connection was served from the cache: no "Resolving" line in its log and still one
  // resolver call.
  EXPECT_EQ(calls(), 1);
}

TEST_F(ConnectTest, StaleCachedListIsResolvedAgainOnce) {
  // Declared outside the block because the port number is used again after the listener on it has
  // closed.
  int port;
  {
    Listener once("127.0.0.4");
    ASSERT_GE(once.fd, 0);
    port = once.port;
    fake_set("stale.test", {"127.0.0.4"});
    LogCapture log;
    int fd = connect_to_host("stale.test", port);
    log.stop();
    ASSERT_GE(fd, 0);
    fd_close(fd);
  }
  // The server is gone and the name now points elsewhere, where nothing
  // listens either.
  fake_set("stale.test", {"127.0.0.5"});
  std::string p = std::to_string(port);
  LogCapture log;
  errno = 0;
  int fd = connect_to_host("stale.test", port);
  int saved = errno;
  EXPECT_EQ(log.stop(), "Connecting to stale.test|127.0.0.4|:" + p +
                            "... failed: Connection refused.\n"
                            "Resolving stale.test... 127.0.0.5\n"
                            "Connecting to stale.test|127.0.0.5|:" + p +
                            "... failed: Connection refused.\n");
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(saved, ECONNREFUSED);
  // One lookup for the first connection and one after the cached address failed. The fresh list
  // fails too, but that must not start a third.
  EXPECT_EQ(calls(), 2);
}

TEST_F(ConnectTest, UnresolvableHost) {
  fake_fail("nohost.test", HOST_NOT_FOUND);
  LogCapture log;
  EXPECT_EQ(connect_to_host("nohost.test", 80), CONNECT_HOST_ERROR);
  EXPECT_EQ(log.stop(), "Resolving nohost.test... failed: Unknown host.\n"
                        "quon: unable to resolve host address 'nohost.test'\n");
}

TEST_F(ConnectTest, NumericHostConnectsWithoutResolving) {
  int port = nettest::free_port("127.0.0.1");
  LogCapture log;
  EXPECT_EQ(connect_to_host("127.0.0.1", port), -1);
  EXPECT_EQ(log.stop(), "Connecting to 127.0.0.1:" + std::to_string(port) +
                            "... failed: Connection refused.\n");
  EXPECT_EQ(calls(), 0);
}

// Whether the accept queue of the listening socket FD holds more than its
// backlog, so that the system drops further connection requests.
bool accept_queue_full(int fd) {
  tcp_info info;
  socklen_t len = sizeof info;
  // A failed query counts as "not full", so FullListener keeps polling until its own deadline and
  // then reports the failure.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
    return false;
  // For a listening socket: the connections queued, and the backlog.
  return info.tcpi_unacked > info.tcpi_sacked;
}

// A listener whose accept queue is full: further connection attempts get no
// answer at all, which is what a silent host looks like.
struct FullListener {
  // A backlog of 0 leaves room for a single queued connection, and accept is never called to free
  // it.
  Listener l{"127.0.0.1", 0, 0};
  int fillers[4] = {-1, -1, -1, -1};
  FullListener() {
    for (int &fd : fillers) {
      // Non-blocking, so connect returns at once. Its result is ignored because the attempts
      // beyond the queue's capacity are expected to stay unfinished.
      fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in sa;
      memset(&sa, 0, sizeof sa);
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(l.port));
      inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
      connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    // The fillers connect in the background, so the queue is polled every millisecond, for at most
    // five seconds, until the kernel reports it full.
    double give_up = now_seconds() + 5;
    while (!accept_queue_full(l.fd) && now_seconds() < give_up)
      usleep(1000);
    // The fatal ASSERT macros can't be used in a constructor, so a queue that never filled is
    // recorded here and the test carries on.
    EXPECT_TRUE(accept_queue_full(l.fd));
  }
  ~FullListener() {
    for (int fd : fillers)
      close(fd);
  }
};

TEST_F(ConnectTest, ConnectTimeout) {
  FullListener full;
  opt.connecttimeout = 0.3;
  ip_address ip = nettest::ip4("127.0.0.1");
  LogCapture log;
  double start = now_seconds();
  int fd = connect_to_ip(&ip, full.l.port, "127.0.0.1");
  int saved = errno;
  double took = now_seconds() - start;
  EXPECT_EQ(log.stop(), "Connecting to 127.0.0.1:" + std::to_string(full.l.port) +
                            "... failed: Connection timed out.\n");
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(saved, ETIMEDOUT);
  // The lower bound leaves 10 ms for timer rounding. The upper one allows for a busy machine, yet
  // stays far below the time the kernel itself would keep trying.
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 3.0);
  EXPECT_TRUE(retryable_socket_connect_error(saved));
}

TEST_F(ConnectTest, ReceiveBufferFollowsASmallRateLimit) {
  Listener l("127.0.0.1");
  ASSERT_GE(l.fd, 0);
  ip_address ip = nettest::ip4("127.0.0.1");
  // Connects under the given rate limit and returns the receive buffer size that the kernel then
  // reports for the socket.
  auto rcvbuf_after = [&](int64_t limit) {
    opt.limitrate = limit;
    int fd = connect_to_ip(&ip, l.port, nullptr);
    int size = 0;
    socklen_t len = sizeof size;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
    fd_close(fd);
    return size;
  };
  // The kernel adjusts a requested buffer size, Linux by doubling it and applying a minimum, so
  // the expected value is found by making the same request on a plain socket instead of comparing
  // with the number itself.
  auto rcvbuf_set = [](int want) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    int size = 0;
    socklen_t len = sizeof size;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
    close(fd);
    return size;
  };
  int system_default = rcvbuf_after(0);
  EXPECT_EQ(rcvbuf_after(5000), rcvbuf_set(5000));
  // A limit of 100 is compared with a request for 512, the smallest size asked for, while the
  // limit of 8192 below must leave the system default alone.
  EXPECT_EQ(rcvbuf_after(100), rcvbuf_set(512));
  EXPECT_EQ(rcvbuf_after(8192), system_default);
  // Guards the checks above: if a 5000-byte request gave the default size, they would pass even
  // with the limit ignored.
  EXPECT_NE(rcvbuf_set(5000), system_default);
}

TEST_F(ConnectTest, BindAddress) {
  Listener l("127.0.0.1");
  ASSERT_GE(l.fd, 0);
  char bind_to[] = "127.0.0.9";
  opt.bindaddress = bind_to;
  ip_address ip = nettest::ip4("127.0.0.1");
  int fd = connect_to_ip(&ip, l.port, nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(local_address(fd), "127.0.0.9");
  fd_close(fd);
}

TEST_F(ConnectTest, UnresolvableBindAddressIsReportedOnce) {
  Listener l("127.0.0.1");
  ASSERT_GE(l.fd, 0);
  char bind_to[] = "nobind.test";
  opt.bindaddress = bind_to;
  fake_fail("nobind.test", HOST_NOT_FOUND);
  ip_address ip = nettest::ip4("127.0.0.1");
  LogCapture log;
  // Both connections must succeed in spite of the bad bind address. The first one logs the message
  // and drops the bind, and the second does neither a lookup nor any logging.
  int a = connect_to_ip(&ip, l.port, nullptr);
  int b = connect_to_ip(&ip, l.port, nullptr);
  EXPECT_EQ(log.stop(),
            "quon: unable to resolve bind address 'nobind.test'; disabling bind.\n");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(local_address(b), "127.0.0.1");
  EXPECT_EQ(calls(), 1);
  fd_close(a);
  fd_close(b);
}

TEST_F(ConnectTest, BindLocalAndAccept) {
  ip_address ip = nettest::ip4("127.0.0.1");
  int port = 0;
  // Port 0 asks for any free port, and the one chosen is written back through the pointer.
  int listening = bind_local(&ip, &port);
  ASSERT_GE(listening, 0);
  EXPECT_GT(port, 0);
  ip_address bound;
  ASSERT_TRUE(socket_ip_address(listening, &bound, SOCKET_SIDE_LOCAL));
  EXPECT_STREQ(print_address(&bound), "127.0.0.1");

  // Connecting before accepting works on a single thread, because the kernel completes the
  // handshake and queues the connection for the listening socket.
  int client = connect_to_ip(&ip, port, nullptr);
  ASSERT_GE(client, 0);
  // accept_connection takes its time limit from the connect time-out, as the 0.2 second case
  // further down shows.
  opt.connecttimeout = 2;
  int served = accept_connection(listening);
  ASSERT_GE(served, 0);
  EXPECT_EQ(fd_write(client, "ping", 4, -1), 4);
  char buf[8];
  EXPECT_EQ(fd_read(served, buf, sizeof buf, 2), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  fd_close(served);
  fd_close(client);

  // Nobody comes: the wait runs out.
  opt.connecttimeout = 0.2;
  double start = now_seconds();
  errno = 0;
  EXPECT_EQ(accept_connection(listening), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(now_seconds() - start, 0.19);
  fd_close(listening);

  // A port in use cannot be bound again.
  Listener busy("127.0.0.1");
  port = busy.port;
  // A port other than 0 is a request for exactly that port, which the listener above still holds.
  EXPECT_EQ(bind_local(&ip, &port), -1);
}

TEST(RetryableConnectError, Rules) {
  // This is a plain TEST without the fixture, so the changed setting has to be restored here.
  nettest::OptSaver saver;
  // ECONNREFUSED and EHOSTUNREACH follow the retryconnrefused setting. ETIMEDOUT and ECONNRESET
  // are retryable even with it off, while EINVAL, EAFNOSUPPORT and ENOPROTOOPT are not even with
  // it on.
  struct {
    int err;
    bool refused_retry;
    bool retryable;
  } cases[] = {
      {ECONNREFUSED, false, false}, {ECONNREFUSED, true, true},  {ENETUNREACH, false, false},
      {EHOSTUNREACH, false, false}, {EHOSTUNREACH, true, true},  {ETIMEDOUT, false, true},
      {EINVAL, true, false},        {EAFNOSUPPORT, true, false}, {EPROTONOSUPPORT, false, false},
      {ENOPROTOOPT, true, false},   {ECONNRESET, false, true},
  };
  for (const auto &c : cases) {
    opt.retryconnrefused = c.refused_retry;
    EXPECT_EQ(retryable_socket_connect_error(c.err), c.retryable)
        << strerror(c.err) << " retryconnrefused=" << c.refused_retry;
  }
}

// A connected pair of loopback sockets.
struct Pair {
  int client = -1, server = -1;
  // The listener lives only as long as the constructor; closing it leaves the accepted connection
  // open. The client end is queued by the kernel before accept_one is called, so neither call
  // waits for the other.
  Pair() {
    Listener l("127.0.0.1");
    ip_address ip = nettest::ip4("127.0.0.1");
    client = connect_to_ip(&ip, l.port, nullptr);
    server = l.accept_one();
  }
  ~Pair() {
    // The client may be -1 after a failed connection, which fd_close accepts. A test that closes
    // the server end itself must set it to -1, or the same number would be closed twice.
    fd_close(client);
    if (server >= 0)
      close(server);
  }
};

TEST_F(ConnectTest, ReadTimeoutAgainstASilentPeer) {
  Pair p;
  ASSERT_GE(p.client, 0);
  char buf[16];
  for (double timeout : {0.3, -1.0}) {
    opt.readtimeout = 0.3;  // what -1 stands for
    double start = now_seconds();
    errno = 0;
    EXPECT_EQ(fd_read(p.client, buf, sizeof buf, timeout), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    double took = now_seconds() - start;
    EXPECT_GE(took, 0.29);
    EXPECT_LT(took, 3.0);
    // With no transport registered the text comes from errno, which must still hold the value left
    // by fd_read.
    EXPECT_STREQ(fd_errstr(p.client), strerror(ETIMEDOUT));
  }
  // Data that arrives is read; an end of stream reads as 0.
  ASSERT_EQ(write(p.server, "abc", 3), 3);
  // Peeking leaves the three bytes queued, so the read after it returns the same three.
  EXPECT_EQ(fd_peek(p.client, buf, sizeof buf, 2), 3);
  EXPECT_EQ(fd_read(p.client, buf, sizeof buf, 2), 3);
  close(p.server);
  p.server = -1;
  EXPECT_EQ(fd_read(p.client, buf, sizeof buf, 2), 0);
}

TEST_F(ConnectTest, WaitsWorkOnDescriptorsPastTheSelectLimit) {
  Pair p;
  ASSERT_GE(p.client, 0);
  struct rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  // A number beyond what an fd_set can represent, so a wait built on select could not handle it.
  int high = FD_SETSIZE + 100;
  // dup2 fails for a number at or above the soft limit, so the test is skipped when the limit is
  // too low.
  if (lim.rlim_cur <= static_cast<rlim_t>(high))
    GTEST_SKIP() << "descriptor limit too low";
  ASSERT_EQ(dup2(p.client, high), high);
  // Nothing has been sent, so the wait for reading runs out with 0, while the empty send buffer
  // makes the socket writable at once.
  EXPECT_EQ(select_fd(high, 0.1, WAIT_READ), 0);
  EXPECT_EQ(select_fd(high, 0.1, WAIT_WRITE), 1);
  ASSERT_EQ(write(p.server, "hi", 2), 2);
  char buf[4];
  EXPECT_EQ(fd_read(high, buf, sizeof buf, 1), 2);
  close(high);
  errno = 0;
  EXPECT_EQ(select_fd(high, 0.1, WAIT_READ), -1);  // no longer open
  EXPECT_EQ(errno, EBADF);
}

TEST_F(ConnectTest, TestSocketOpen) {
  Pair p;
  ASSERT_GE(p.client, 0);
  EXPECT_TRUE(test_socket_open(p.client));
  ASSERT_EQ(write(p.server, "x", 1), 1);
  // Makes sure the byte has arrived; otherwise the next check could still see an idle connection.
  ASSERT_TRUE(nettest::wait_readable(p.client));
  EXPECT_FALSE(test_socket_open(p.client));  // pending data: not reusable
  char c;
  ASSERT_EQ(read(p.client, &c, 1), 1);
  EXPECT_TRUE(test_socket_open(p.client));
  close(p.server);
  p.server = -1;
  ASSERT_TRUE(nettest::wait_readable(p.client));
  EXPECT_FALSE(test_socket_open(p.client));  // end of stream
}

// Signals that arrive during a wait must not end it.
std::atomic<int> usr1_handled{0};
// The handler runs on the test's thread while the sender thread reads the counter, so it has to be
// atomic.
void on_usr1(int) { ++usr1_handled; }

TEST_F(ConnectTest, SignalsDoNotCutWaitsShort) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_usr1;  // no SA_RESTART: calls see EINTR
  sigaction(SIGUSR1, &sa, &old);
  // Signals are sent to this very thread, since one handled by another thread would not interrupt
  // the waits under test.
  pthread_t self = pthread_self();
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    // One signal every 30 ms means about ten during a 0.3 second wait.
    while (!stop) {
      usleep(30 * 1000);
      pthread_kill(self, SIGUSR1);
    }
  });

  Pair p;
  double start = now_seconds();
  // A wait that gave up on EINTR would end after about 30 ms, and one that started its full 0.3
  // seconds afresh each time would never end. Only counting down the remaining time passes.
  EXPECT_EQ(select_fd(p.client, 0.3, WAIT_READ), 0);
  EXPECT_GE(now_seconds() - start, 0.29);

  char buf[4];
  start = now_seconds();
  errno = 0;
  EXPECT_EQ(fd_read(p.client, buf, sizeof buf, 0.3), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(now_seconds() - start, 0.29);

  // A blocking read with data arriving later is not broken by the signals:
  // the data comes once three more have been handled (on this thread, in
  // the read).
  int handled = usr1_handled;
  std::thread sender([&] {
    // The deadline bounds the test: if the signals never get counted, the data is sent anyway and
    // the read below can return.
    double give_up = now_seconds() + 10;
    while (usr1_handled < handled + 3 && now_seconds() < give_up)
      usleep(1000);
    (void)!write(p.server, "ok", 2);
  });
  EXPECT_EQ(fd_read(p.client, buf, sizeof buf, 0), 2);
  sender.join();

  {
    // Connecting is checked the same way. The signals also shorten the sleeps in FullListener's
    // constructor, which does no harm because its loop goes by the clock.
    FullListener full;
    opt.connecttimeout = 0.3;
    ip_address ip = nettest::ip4("127.0.0.1");
    start = now_seconds();
    EXPECT_EQ(connect_to_ip(&ip, full.l.port, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(now_seconds() - start, 0.29);
  }

  stop = true;
  // The thread may send one more signal after the flag is set, so it is joined before the old
  // handler returns: the default action of SIGUSR1 would end the process.
  pinger.join();
  sigaction(SIGUSR1, &old, nullptr);
}

// A transport that records its calls.
struct Recorder {
  int reads = 0, writes = 0, polls = 0, peeks = 0, closes = 0;
  // The most that one write accepts; 0 makes a write that takes nothing.
  int write_chunk = 4096;
  // What each wait reports: 1 for ready, 0 for a wait that ran out.
  int poll_result = 1;
  const char *error = nullptr;
};

int rec_read(int, char *buf, int, void *ctx) {
  ++static_cast<Recorder *>(ctx)->reads;
  // Reads deliver 'T' and peeks 'P', so a test can tell from the buffer which operation filled it.
  buf[0] = 'T';
  return 1;
}
int rec_write(int, const char *, int count, void *ctx) {
  Recorder *r = static_cast<Recorder *>(ctx);
  ++r->writes;
  return count < r->write_chunk ? count : r->write_chunk;
}
int rec_poll(int, double, int, void *ctx) {
  Recorder *r = static_cast<Recorder *>(ctx);
  ++r->polls;
  return r->poll_result;
}
int rec_peek(int, char *buf, int, void *ctx) {
  ++static_cast<Recorder *>(ctx)->peeks;
  buf[0] = 'P';
  return 1;
}
const char *rec_errstr(int, void *ctx) { return static_cast<Recorder *>(ctx)->error; }
void rec_close(int fd, void *ctx) {
  ++static_cast<Recorder *>(ctx)->closes;
  // The close slot takes over the whole job, so the descriptor must really be closed here; the
  // test below relies on its number becoming free.
  close(fd);
}

const transport_ops recorder_ops = {rec_read, rec_write, rec_poll, rec_peek, rec_errstr,
                                    rec_close};
const transport_ops reader_only_ops = {rec_read, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST_F(ConnectTest, RegisteredTransportCarriesTheTraffic) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Recorder r;
  fd_register_transport(sv[0], &recorder_ops, &r);
  EXPECT_EQ(fd_transport_context(sv[0]), &r);

  char buf[4] = {0};
  EXPECT_EQ(fd_read(sv[0], buf, sizeof buf, 5), 1);
  EXPECT_EQ(buf[0], 'T');
  EXPECT_EQ(fd_peek(sv[0], buf, sizeof buf, 5), 1);
  EXPECT_EQ(buf[0], 'P');
  // One wait for the read and one for the peek.
  EXPECT_EQ(r.polls, 2);

  // A time-out of 0 calls the operation without any wait.
  EXPECT_EQ(fd_read(sv[0], buf, sizeof buf, 0), 1);
  EXPECT_EQ(r.polls, 2);
  EXPECT_EQ(r.reads, 2);

  // 10,000 bytes taken 4,096 at a time: three waits, three writes.
  static char big[10000];
  r.polls = 0;
  // The result is that of the last write, not the total: 10000 - 8192 = 1808 bytes.
  EXPECT_EQ(fd_write(sv[0], big, sizeof big, 5), 10000 - 2 * 4096);
  EXPECT_EQ(r.polls, 3);
  EXPECT_EQ(r.writes, 3);
  // An empty write returns 0 without calling the transport, so the count stays at three.
  EXPECT_EQ(fd_write(sv[0], big, 0, 5), 0);
  EXPECT_EQ(r.writes, 3);

  // A write that stops short returns that write's result.
  r.write_chunk = 0;
  EXPECT_EQ(fd_write(sv[0], big, 100, 5), 0);

  // A wait that runs out: -1 with ETIMEDOUT, no operation called.
  r.poll_result = 0;
  errno = 0;
  // Kept for two checks: that the timed-out read never reached the transport, and later that the
  // new socket didn't either.
  int reads = r.reads;
  EXPECT_EQ(fd_read(sv[0], buf, sizeof buf, 5), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(r.reads, reads);
  EXPECT_EQ(fd_write(sv[0], big, 10, 5), -1);

  // The transport's error text, else the system's.
  r.error = "tls went wrong";
  EXPECT_STREQ(fd_errstr(sv[0]), "tls went wrong");
  r.error = nullptr;
  errno = EPIPE;
  EXPECT_STREQ(fd_errstr(sv[0]), strerror(EPIPE));

  // Closing goes through the transport and forgets the entry; a new socket
  // with the same number reads through read(), not the stale entry.
  int number = sv[0];
  fd_close(sv[0]);
  EXPECT_EQ(r.closes, 1);
  close(sv[1]);
  // The kernel hands out the lowest free numbers, so the new pair gets those just released. The
  // assertion on the number makes sure the stale entry really is put to the test.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(sv[0], number);
  ASSERT_EQ(write(sv[1], "plain", 5), 5);
  char text[8];
  EXPECT_EQ(fd_read(sv[0], text, sizeof text, 5), 5);
  EXPECT_EQ(std::string(text, 5), "plain");
  EXPECT_EQ(r.reads, reads);
  fd_close(sv[0]);
  EXPECT_EQ(r.closes, 1);
  close(sv[1]);
  fd_close(-1);
}

TEST_F(ConnectTest, ReRegistrationAndEmptySlots) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Recorder first, second;
  fd_register_transport(sv[0], &recorder_ops, &first);
  char buf[8];
  EXPECT_EQ(fd_read(sv[0], buf, sizeof buf, 5), 1);  // remembered: first
  // Registering again must also replace the entry remembered by the read above, or the next read
  // would still be counted in the first recorder.
  fd_register_transport(sv[0], &reader_only_ops, &second);
  // The second transport can't answer the wait itself, so without a byte in the real socket the
  // read would time out before reaching rec_read.
  ASSERT_EQ(write(sv[1], "z", 1), 1);  // readable for the plain wait
  EXPECT_EQ(fd_read(sv[0], buf, sizeof buf, 5), 1);
  // rec_read never touches the socket, so the byte is still there and is removed before the real
  // reads and peeks that follow.
  EXPECT_EQ(read(sv[0], buf, 1), 1);
  EXPECT_EQ(first.reads, 1);
  EXPECT_EQ(second.reads, 1);
  EXPECT_EQ(second.polls, 0);  // no poll slot: the plain wait was used

  // Empty write, peek and close slots fall back to the system calls.
  EXPECT_EQ(fd_write(sv[0], "hello", 5, 5), 5);
  EXPECT_EQ(read(sv[1], buf, sizeof buf), 5);
  ASSERT_EQ(write(sv[1], "xy", 2), 2);
  EXPECT_EQ(fd_peek(sv[0], buf, sizeof buf, 5), 2);
  // Gets both bytes without blocking, which shows that the peek did not consume them.
  EXPECT_EQ(recv(sv[0], buf, sizeof buf, MSG_DONTWAIT), 2);  // still queued
  fd_close(sv[0]);
  EXPECT_EQ(first.closes + second.closes, 0);
  EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);  // closed by the plain close
  close(sv[1]);
}

}  // namespace
