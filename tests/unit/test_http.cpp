// Sending requests and bodies, reading heads, the persistent connection,
// skipping short bodies and adding extensions, over socket pairs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "connect.h"
#include "http.h"
#include "options.h"
#include "retr.h"
#include "test_retr_support.h"
#include "utils.h"

namespace {

// A connected pair: `mine` is what the code under test uses, `peer` plays
// the server.
struct SocketPair {
  // -1 means no descriptor. It remains if socketpair() fails, and tests set it once the code under
  // test has closed the socket, so that the destructor does not close a number twice.
  int mine = -1, peer = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      mine = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    // A socket registered as the persistent connection is left open here. The pair goes out of
    // scope before TearDown() runs, and invalidate_persistent() closes the socket there.
    if (mine >= 0 && !(pconn_active && pconn.socket == mine)) fd_close(mine);
    if (peer >= 0) close(peer);
  }
  void send(const std::string &s) const {
    // No one reads at the other end during this write, so the data has to fit in the socket
    // buffer. A failed assertion leaves only this function; the test itself goes on.
    ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void close_peer() {
    close(peer);
    peer = -1;
  }
  // Everything the code under test wrote, without waiting.
  std::string received() const {
    std::string out;
    char buf[4096];
    for (;;) {
      // The loop ends at zero for a closed stream and at -1 when nothing is waiting. What is read
      // is gone, so a second call returns only newer bytes.
      ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }
  // Bytes still unread on our side: in the connection's read buffer, then
  // in the socket.
  std::string pending() const {
    // The buffer comes first because its bytes were received before those still in the socket.
    // Both are emptied by this, which changes what test_socket_open() finds afterwards.
    std::string out = retr_test::take_buffered(mine);
    char buf[4096];
    for (;;) {
      ssize_t n = recv(mine, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }
};

class HttpSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    // A read that waits for data which never comes then ends by timeout instead of hanging the
    // test run.
    opt.readtimeout = 5;
    opt.debug = false;
    // The program ignores SIGPIPE; a write to a closed peer must fail here
    // the same way.
    signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    // The connection is closed before the saved options return, so closing still happens under the
    // options of the test.
    if (pconn_active) invalidate_persistent();
    opt = saved_;
  }
  options saved_;
};

TEST_F(HttpSocket, RequestSendWritesOnePiece) {
  SocketPair sp;
  http_request *req = request_new("GET", xstrdup("/a?b=c"));
  // The header's name and value are literals, so the request must not free them. The Authorization
  // value further down is allocated, and OWNS_VALUE makes the request responsible for it.
  request_set_header(req, const_cast<char *>("Host"), const_cast<char *>("h"),
                     OWNS_NOTHING);
  request_set_header(req, const_cast<char *>("Authorization"),
                     xstrdup("Basic c2VjcmV0"), OWNS_VALUE);
  opt.debug = true;  // the redacted copy goes to the debug log only
  std::string log = retr_test::captured_stderr(
      [&] { EXPECT_GT(request_send(req, sp.mine, nullptr), 0); });
  EXPECT_EQ(sp.received(),
            "GET /a?b=c HTTP/1.1\r\nHost: h\r\nAuthorization: Basic "
            "c2VjcmV0\r\n\r\n");
  // The debug copy keeps the name of the Authorization header but drops its value. The search for
  // the value covers the whole log, so it may not turn up in another message either.
  EXPECT_NE(log.find("---request begin---\nGET /a?b=c HTTP/1.1\r\nHost: h\r\n"
                     "Authorization: \r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos) << log;
  request_free(req);
}

TEST_F(HttpSocket, RequestSendCopiesToArchive) {
  SocketPair sp;
  http_request *req = request_new("HEAD", xstrdup("/"));
  FILE *copy = tmpfile();
  ASSERT_NE(copy, nullptr);
  EXPECT_GT(request_send(req, sp.mine, copy), 0);
  // The stream was just written to; it has to be repositioned before it can be read.
  rewind(copy);
  char buf[64] = {0};
  // The request is 19 bytes long, so the 63 bytes read at most are enough to show anything extra
  // in the copy.
  size_t n = fread(buf, 1, sizeof buf - 1, copy);
  EXPECT_EQ(std::string(buf, n), "HEAD / HTTP/1.1\r\n\r\n");
  fclose(copy);
  request_free(req);
}

// With the peer closed and SIGPIPE ignored, the write fails with EPIPE. request_send() passes this
// on as a negative result and logs the system's text for it.
TEST_F(HttpSocket, RequestSendFailure) {
  SocketPair sp;
  sp.close_peer();
  http_request *req = request_new("GET", xstrdup("/"));
  opt.verbose = 1;
  std::string log = retr_test::captured_stderr(
      [&] { EXPECT_LT(request_send(req, sp.mine, nullptr), 0); });
  EXPECT_EQ(log, "Failed writing HTTP request: Broken pipe.\n");
  request_free(req);
}

TEST_F(HttpSocket, BodyFileSend) {
  char path[] = "/tmp/quon-body-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content(20000, 'x');
  // The repeating alphabet makes a lost, repeated or displaced piece visible unless it is off by a
  // multiple of 26 bytes.
  for (size_t i = 0; i < content.size(); ++i) content[i] = 'a' + i % 26;
  ASSERT_EQ(write(fd, content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  close(fd);

  {
    // Longer than promised: exactly the promised bytes go out.
    SocketPair sp;
    FILE *copy = tmpfile();
    // body_file_send() returns before the peer reads anything, so the body must fit in the socket
    // buffer. The copy gets the same 10000 bytes as the socket, which the file offset confirms.
    EXPECT_EQ(body_file_send(sp.mine, path, 10000, copy), 0);
    EXPECT_EQ(sp.received(), content.substr(0, 10000));
    EXPECT_EQ(ftell(copy), 10000);
    fclose(copy);
  }
  {
    // Shorter than promised: what there is, then EINVAL.
    SocketPair sp;
    // errno is cleared first so that EINVAL can only come from the call. The 20000 bytes of the
    // file have been sent by then; the shortfall is noticed only at the end of the file.
    errno = 0;
    EXPECT_EQ(body_file_send(sp.mine, path, 30000, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sp.received(), content);
  }
  {
    SocketPair sp;
    // A file that cannot be opened gives the same -1 as a short one, so only errno can tell the
    // caller what went wrong.
    EXPECT_EQ(body_file_send(sp.mine, "/nonexistent/quon/body", 5, nullptr),
              -1);
  }
  unlink(path);
}

TEST_F(HttpSocket, ReadHeadLeavesTheBody) {
  SocketPair sp;
  sp.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
  char *head = read_http_response_head(sp.mine);
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
  // The head ends with the empty line and includes it, which is what response_head_complete_p()
  // looks for. What follows is left for the body reader.
  EXPECT_TRUE(response_head_complete_p(head));
  EXPECT_EQ(sp.pending(), "body");
  xfree(head);
}

// The head reader, the body reader and the check of a kept-alive
// connection share one read buffer: the body comes after the head from
// the buffer, and bytes the server sent past the body (kept in the buffer,
// no longer in the socket) still make the connection unfit for reuse.
TEST_F(HttpSocket, HeadBodyAndLeftoverShareTheReadBuffer) {
  SocketPair sp;
  sp.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbodyEXTRA");
  char *head = read_http_response_head(sp.mine);
  ASSERT_NE(head, nullptr);
  xfree(head);
  // Reading the head took in the rest of the data too: 4 bytes of body and 5 beyond it, 9 in all.
  EXPECT_EQ(fd_buffered(sp.mine, nullptr), 9);
  FILE *out = tmpfile();
  int64_t rd = 0;
  EXPECT_EQ(fd_read_body(sp.mine, out, 4, 0, &rd, nullptr, nullptr,
                         READ_BODY_EXACT, nullptr),
            4);
  EXPECT_EQ(retr_test::stream_contents(out), "body");
  fclose(out);
  // The order of these three checks matters. With 5 bytes buffered the connection counts as unfit;
  // pending() then takes them out, and the same socket passes.
  EXPECT_FALSE(test_socket_open(sp.mine));
  EXPECT_EQ(sp.pending(), "EXTRA");
  EXPECT_TRUE(test_socket_open(sp.mine));
}

// A reply that does not begin with an HTTP version has no head, so its first bytes are already
// content. The reader returns a non-null result and leaves the whole input for the body.
TEST_F(HttpSocket, ReadHeadZeroNineConsumesNothing) {
  SocketPair sp;
  sp.send("ICY 200 OK\r\n\r\nstream");
  char *head = read_http_response_head(sp.mine);
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head, "");
  EXPECT_EQ(sp.pending(), "ICY 200 OK\r\n\r\nstream");
  xfree(head);
}

// If some of the head arrived before the end, it is returned and response_head_complete_p() tells
// that it is cut off. If nothing arrived, the result is null with errno 0, which sets a plain
// close apart from a read error. errno starts at 1 to show that it is written.
TEST_F(HttpSocket, ReadHeadCutShortAndClosed) {
  {
    SocketPair sp;
    sp.send("HTTP/1.1 200 OK\r\nContent-Le");
    sp.close_peer();
    char *head = read_http_response_head(sp.mine);
    ASSERT_NE(head, nullptr);
    EXPECT_FALSE(response_head_complete_p(head));
    xfree(head);
  }
  {
    SocketPair sp;
    sp.close_peer();
    errno = 1;
    EXPECT_EQ(read_http_response_head(sp.mine), nullptr);
    EXPECT_EQ(errno, 0);
  }
}

TEST_F(HttpSocket, EndlessHeadIsAnError) {
  SocketPair sp;
  // Fill more than the head limit without an end, from a writer thread's
  // worth of data: the socket buffer takes it in pieces.
  std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  // Each filler line has 1012 bytes. After 70 of them, plus the 17 of the status line, the loop
  // stops at 70857.
  std::string data = "HTTP/1.1 200 OK\r\n";
  while (data.size() < 70000) data += line;
  int flags = fcntl(sp.peer, F_GETFL);
  // The test writes and reads in one thread. A blocking write that did not fit would wait forever;
  // this way it returns short and the check of sent fails.
  fcntl(sp.peer, F_SETFL, flags | O_NONBLOCK);
  int size = 1 << 20;
  // Both buffers are enlarged before the write so that the whole head can be queued while nobody
  // reads.
  setsockopt(sp.peer, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(sp.mine, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ssize_t sent = write(sp.peer, data.data(), data.size());
  ASSERT_EQ(sent, static_cast<ssize_t>(data.size()));
  errno = 0;
  // The reader gives up with ENOMEM instead of growing its buffer for as long as the server sends.
  EXPECT_EQ(read_http_response_head(sp.mine), nullptr);
  EXPECT_EQ(errno, ENOMEM);
}

// ---------------------------------------------------------------------------
// The persistent connection

TEST_F(HttpSocket, RegisterAndReuse) {
  SocketPair sp;
  // Registering the socket that is already held changes nothing, so the later call with "other"
  // and port 81 must not rename the connection or lose its authorization.
  register_persistent("host1", 80, sp.mine, false);
  ASSERT_TRUE(pconn_active);
  pconn.authorized = true;
  pconn.ntlm.state = NTLM_CHALLENGED;
  // The same socket again keeps the connection's state.
  register_persistent("other", 81, sp.mine, false);
  EXPECT_STREQ(pconn.host, "host1");
  EXPECT_TRUE(pconn.authorized);
  EXPECT_EQ(pconn.ntlm.state, NTLM_CHALLENGED);

  bool failed = false;
  EXPECT_TRUE(persistent_available_p("Host1", 80, false, &failed));
  // The host matches in any case, but port and TLS use must be equal. A mismatch is only a "no"
  // for this request: the connection stays registered for a later one that fits.
  EXPECT_FALSE(persistent_available_p("host1", 81, false, &failed));
  EXPECT_FALSE(persistent_available_p("host1", 80, true, &failed));
  EXPECT_FALSE(failed);
  EXPECT_TRUE(pconn_active);
}

TEST_F(HttpSocket, RegisteringAnotherSocketClosesTheOld) {
  SocketPair a, b;
  register_persistent("h", 80, a.mine, false);
  pconn.authorized = true;
  // Only one connection is kept. The new one starts unauthorized, since a login made on the old
  // socket does not hold for another.
  register_persistent("h", 80, b.mine, false);
  EXPECT_EQ(pconn.socket, b.mine);
  EXPECT_FALSE(pconn.authorized);
  // The old descriptor was closed: its peer sees the end of the stream.
  char c;
  EXPECT_EQ(read(a.peer, &c, 1), 0);
  // The code under test has closed this descriptor. The destructor would no longer recognize it as
  // the registered one and would close it again.
  a.mine = -1;
}

// A closed peer and unread bytes both rule out reuse: the first leaves nobody to answer, and with
// the second old data would be taken for the next response. Unlike a mismatch of host or port,
// this closes and forgets the connection.
TEST_F(HttpSocket, DeadOrBusyConnectionIsDropped) {
  {
    SocketPair sp;
    register_persistent("h", 80, sp.mine, false);
    sp.close_peer();
    bool failed = false;
    EXPECT_FALSE(persistent_available_p("h", 80, false, &failed));
    EXPECT_FALSE(pconn_active);
    sp.mine = -1;
  }
  {
    SocketPair sp;
    register_persistent("h", 80, sp.mine, false);
    sp.send("left over");
    bool failed = false;
    EXPECT_FALSE(persistent_available_p("h", 80, false, &failed));
    EXPECT_FALSE(pconn_active);
    sp.mine = -1;
  }
}

// Port and TLS use agree here, so the host name alone decides. The refusal reports no failure and
// keeps the connection for a.example.
TEST_F(HttpSocket, OtherHostOverTlsNeverReuses) {
  SocketPair sp;
  register_persistent("a.example", 443, sp.mine, true);
  bool failed = false;
  EXPECT_FALSE(persistent_available_p("b.example", 443, true, &failed));
  EXPECT_FALSE(failed);
  EXPECT_TRUE(pconn_active);
}

TEST_F(HttpSocket, InvalidateClearsEverything) {
  SocketPair sp;
  register_persistent("h", 80, sp.mine, false);
  pconn.authorized = true;
  pconn.ntlm.state = NTLM_ANSWERED;
  invalidate_persistent();
  EXPECT_FALSE(pconn_active);
  EXPECT_EQ(pconn.host, nullptr);
  EXPECT_FALSE(pconn.authorized);
  EXPECT_EQ(pconn.ntlm.state, NTLM_NONE);
  char c;
  // The socket is closed along with the record, so the peer reads the end of the stream instead of
  // waiting.
  EXPECT_EQ(read(sp.peer, &c, 1), 0);
  sp.mine = -1;
}

// ---------------------------------------------------------------------------
// Skipping short bodies

struct SkipCase {
  const char *title;
  std::string data;  // what the server sends
  bool close_after;  // the server closes after sending
  // The length is -1 if unknown, as it is in the chunked cases.
  int64_t length;
  bool chunked;
  bool result;
  // This is compared only if the server stays connected; otherwise it is not looked at.
  std::string left;  // what stays unread
};

class SkipShortBody : public HttpSocket,
                      public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkipShortBody, Reads) {
  const SkipCase &c = GetParam();
  SocketPair sp;
  sp.send(c.data);
  if (c.close_after) sp.close_peer();
  EXPECT_EQ(skip_short_body(sp.mine, c.length, c.chunked), c.result) << c.title;
  if (!c.close_after) {
    EXPECT_EQ(sp.pending(), c.left) << c.title;
  }
}

// The limit is 4096 bytes: a body of that length is read, while one of 4097 is refused before
// anything is read. For chunks the sizes add up, and 800 is hexadecimal for 2048, so two such
// chunks reach 4096 and one more byte passes it. A refused size line has already been consumed, as
// has the XY line after an overlong chunk, so the remainder starts behind it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkipShortBody,
    ::testing::Values(
        SkipCase{"over the limit reads nothing", "abc", false, 4097, false,
                 false, "abc"},
        SkipCase{"zero length", "next", false, 0, false, true, "next"},
        SkipCase{"unknown length, not chunked", "next", false, -1, false, true,
                 "next"},
        SkipCase{"exact length", "0123456789NEXT", false, 10, false, true,
                 "NEXT"},
        SkipCase{"longer than one buffer", std::string(4096, 'z') + "N", false,
                 4096, false, true, "N"},
        SkipCase{"cut short", "01234", true, 10, false, false, ""},
        SkipCase{"one chunk", "5\r\nhello\r\n0\r\n\r\nNEXT", false, -1, true,
                 true, "NEXT"},
        SkipCase{"chunk extensions and several chunks",
                 "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\nN", false, -1, true, true,
                 "N"},
        SkipCase{"trailer fields", "1\r\na\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\nN",
                 false, -1, true, true, "N"},
        SkipCase{"ends inside a chunk", "5\r\nhel", true, -1, true, false, ""},
        // The body reader's strict reading of the coding: sizes and lines
        // that a lenient number parser would take are refused.
        SkipCase{"a size with a 0x prefix", "0x5\r\nhello\r\n0\r\n\r\nN",
                 false, -1, true, false, "hello\r\n0\r\n\r\nN"},
        SkipCase{"a size with text after it", "5zz\r\nhello\r\n0\r\n\r\nN",
                 false, -1, true, false, "hello\r\n0\r\n\r\nN"},
        SkipCase{"a chunk not ended by an empty line",
                 "5\r\nhelloXY\r\n0\r\n\r\nN", false, -1, true, false,
                 "0\r\n\r\nN"},
        SkipCase{"the end of the stream before the last chunk", "5\r\nhello\r\n",
                 true, -1, true, false, ""},
        SkipCase{"chunks past the limit",
                 "800\r\n" + std::string(2048, 'a') + "\r\n800\r\n" +
                     std::string(2048, 'b') + "\r\n1\r\nc\r\n0\r\n\r\n",
                 true, -1, true, false, ""}));

// ---------------------------------------------------------------------------
// Extensions

class Extension : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    // mkdtemp() writes the real name into this array, so it cannot be a literal, and dir_ takes
    // its copy only afterwards.
    char tmpl[] = "/tmp/quon-ext-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    opt = saved_;
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string run(const std::string &name, const char *ext, int *dt) {
    hstat hs;
    // Zeroed fields let free_hstat() run on a record of which only the file name was filled in.
    memset(&hs, 0, sizeof hs);
    // The name is allocated because ensure_extension() may put another in its place and
    // free_hstat() releases what is there at the end.
    hs.local_file = xstrdup((dir_ + "/" + name).c_str());
    ensure_extension(&hs, ext, dt);
    // The directory and its slash are cut off, and the rest is copied before the record is freed.
    std::string out = hs.local_file + dir_.size() + 1;
    free_hstat(&hs);
    return out;
  }
  void make(const std::string &name) {
    FILE *f = fopen((dir_ + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  options saved_;
  std::string dir_;
};

// For .html an existing .htm or .HTML is enough, while .css is added even after .htm. The dot in
// dir.d belongs to the directory, so page still gets its extension.
TEST_F(Extension, Cases) {
  int dt = 0;
  EXPECT_EQ(run("index.htm", ".html", &dt), "index.htm");
  EXPECT_EQ(run("INDEX.HTML", ".html", &dt), "INDEX.HTML");
  // dt is shared by the calls and keeps the bit once it is set, so this check has to come before
  // the first name that is extended.
  EXPECT_EQ(dt & DOC_EXT_ADDED, 0);
  EXPECT_EQ(run("index", ".html", &dt), "index.html");
  EXPECT_NE(dt & DOC_EXT_ADDED, 0);
  EXPECT_EQ(run("style", ".css", &dt), "style.css");
  EXPECT_EQ(run("style.htm", ".css", &dt), "style.htm.css");
  ASSERT_EQ(mkdir((dir_ + "/dir.d").c_str(), 0755), 0);
  EXPECT_EQ(run("dir.d/page", ".html", &dt), "dir.d/page.html");
}

TEST_F(Extension, TakenNamesGetNumbers) {
  make("page.html");
  make("page.1.html");
  int dt = 0;
  // These options are switched off so that a taken name is avoided by numbering. With page.html
  // and page.1.html present, 2 is the first free number.
  opt.noclobber = opt.alwaysrest = opt.timestamping = opt.dirstruct = false;
  opt.outputdocument = nullptr;
  opt.backups = 0;
  EXPECT_EQ(run("page", ".html", &dt), "page.2.html");
  // Timestamping alone turns numbering off: the plain name is used although the file exists.
  opt.timestamping = true;
  EXPECT_EQ(run("page", ".html", &dt), "page.html");
}

}  // namespace
