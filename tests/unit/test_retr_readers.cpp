// The body, hunk and line readers over socket pairs, the rate limiter under
// a simulated clock, and the rate texts.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "connect.h"
#include "options.h"
#include "progress.h"
#include "ptimer.h"
#include "retr.h"
#include "test_retr_support.h"
#include "utils.h"

namespace {

// A connected pair: the test writes the server's bytes into `peer`, the
// readers read from `fd`.
struct SocketPair {
  // -1 marks a descriptor that was never opened, and the destructor closes just those that are not
  // negative.
  int fd = -1;
  int peer = -1;
  SocketPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd = sv[0];
    peer = sv[1];
  }
  // The two ends are closed differently. The readers keep a read buffer for fd, so it goes back
  // through fd_close, while peer is a plain descriptor that only the test uses.
  ~SocketPair() {
    if (fd >= 0)
      fd_close(fd);
    if (peer >= 0)
      close(peer);
  }
  // One write may take only part of the data, so the loop goes on from off. It blocks once the
  // socket's buffer is full and nobody reads, which is why tests with large bodies call it from a
  // thread of their own. A failed ASSERT leaves only this function, not the test that called it.
  void send(const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = write(peer, data.data() + off, data.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  // No more bytes from the server.
  void eof() { shutdown(peer, SHUT_WR); }
  // What the readers left: in the connection's read buffer, then in the
  // socket.
  std::string rest() {
    // The buffered bytes were received first, so they must come out before what is still in the
    // socket, or the text would be out of order.
    std::string out = retr_test::take_buffered(fd);
    char buf[4096];
    for (;;) {
      fd_set s;
      FD_ZERO(&s);
      FD_SET(fd, &s);
      // A zero time-out makes select a poll. Some tests leave peer open, and a plain read would
      // then block for good once the socket is empty. At the end of the stream select reports fd
      // as readable and read gives 0, which also ends the loop.
      timeval tv{0, 0};
      if (select(fd + 1, &s, nullptr, nullptr, &tv) <= 0)
        break;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0)
        break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

using retr_test::stream_contents;

class RetrReadersTest : public ::testing::Test {
 protected:
  // Copied when the fixture object is built, before SetUp changes the global opt. gtest builds a
  // new fixture for each test, so a test may set options freely and TearDown puts the old values
  // back.
  options saved = opt;
  void SetUp() override {
    opt.verbose = 0;
    opt.readtimeout = 5;
    opt.limitrate = 0;
    opt.reportspeed = false;
  }
  void TearDown() override { opt = saved; }
};

struct BodyResult {
  int ret;
  int saved_errno;
  int64_t read;
  int64_t written;
  std::string file;
  std::string archive;
};

// Runs fd_read_body with fresh temporary files and gathers all that it gave back. The file stream
// receives the decoded body, the archive stream the bytes as transferred. With archive false the
// reader gets a null second stream and r.archive stays empty.
BodyResult read_body(SocketPair &sp, int64_t toread, int64_t startpos,
                     int flags, bool archive = true) {
  FILE *out = tmpfile();
  FILE *out2 = archive ? tmpfile() : nullptr;
  // The braces zero the counters. fd_read_body adds to them, so a value left undefined here would
  // spoil the totals.
  BodyResult r{};
  // Cleared first, so that a value other than 0 afterwards comes from the call.
  errno = 0;
  r.ret = fd_read_body(sp.fd, out, toread, startpos, &r.read, &r.written,
                       nullptr, flags, out2);
  // Taken at once, because reading the streams back and closing them may change errno.
  r.saved_errno = errno;
  r.file = stream_contents(out);
  if (out2) {
    r.archive = stream_contents(out2);
    fclose(out2);
  }
  fclose(out);
  return r;
}

TEST_F(RetrReadersTest, ExactLengthReadsNoMoreThanAsked) {
  struct Case {
    const char *name;
    std::string sent;
    bool eof;
    int64_t toread;
    std::string file;
    std::string left;
  };
  const Case cases[] = {
    {"whole", "hello world", true, 11, "hello world", ""},
    {"zero length reads nothing", "next", false, 0, "", "next"},
    {"rest stays for the next reader", "hello world", false, 5, "hello",
     " world"},
    {"cut short is no error here", "hel", true, 10, "hel", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    sp.send(c.sent);
    // Where the stream stays open, a reader that waits for more than it was asked for runs into
    // the read time-out instead of a convenient end of stream. The zero length case thus shows
    // that nothing is waited for.
    if (c.eof)
      sp.eof();
    BodyResult r = read_body(sp, c.toread, 0, READ_BODY_EXACT);
    EXPECT_GE(r.ret, 0);
    EXPECT_EQ(r.file, c.file);
    EXPECT_EQ(r.archive, c.file);
    EXPECT_EQ(r.read, static_cast<int64_t>(c.file.size()));
    EXPECT_EQ(r.written, static_cast<int64_t>(c.file.size()));
    EXPECT_EQ(sp.rest(), c.left);
  }
}

TEST_F(RetrReadersTest, ReadToEndOfStreamAcrossManyReads) {
  SocketPair sp;
  std::string body;
  // The running alphabet makes a lost, doubled or swapped piece show up in the comparison, which
  // equal bytes would hide.
  for (int i = 0; i < 50000; i++)
    body += static_cast<char>('a' + i % 26);
  // The body may exceed what the socket holds, so it has to be written while the main thread
  // reads. The eof then ends the read, since neither a length nor a flag is given.
  std::thread writer([&] {
    sp.send(body);
    sp.eof();
  });
  BodyResult r = read_body(sp, 0, 0, 0);
  writer.join();
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.file, body);
  EXPECT_EQ(r.read, 50000);
  EXPECT_EQ(r.written, 50000);
}

TEST_F(RetrReadersTest, CountersAreIncreasedNotSet) {
  SocketPair sp;
  sp.send("abcd");
  sp.eof();
  // Starting values other than 0 tell adding from setting: 100 plus the 4 bytes read is 104.
  int64_t rd = 100, wr = 200;
  ASSERT_EQ(fd_read_body(sp.fd, nullptr, 0, 0, &rd, &wr, nullptr, 0, nullptr),
            0);
  EXPECT_EQ(rd, 104);
  EXPECT_EQ(wr, 200);  // no stream: nothing written
}

TEST_F(RetrReadersTest, ChunkedBodies) {
  struct Case {
    const char *name;
    std::string sent;
    int ret;  // 0 or -1
    std::string file;
    std::string archive;
    std::string left;
  };
  // The file gets the payload alone, the archive also the size lines, line ends and trailers. A
  // bad line is consumed and archived before the reader gives up, and what follows it stays
  // unread. For the chunk longer than announced, 3 bytes "abc" go to the file, then "def" stands
  // where the line end should be, so that line is archived and the result is -1.
  const Case cases[] = {
    {"extension and trailer", "5;name=value\r\nhello\r\n0\r\n\r\nTrailer: x\r\n",
     0, "hello", "5;name=value\r\nhello\r\n0\r\n\r\n", "Trailer: x\r\n"},
    {"several chunks, hex digits of both cases",
     "3\r\nabc\r\na\r\n0123456789\r\nB\r\nABCDEFGHIJK\r\n0\r\n\r\n", 0,
     "abc0123456789ABCDEFGHIJK",
     "3\r\nabc\r\na\r\n0123456789\r\nB\r\nABCDEFGHIJK\r\n0\r\n\r\n", ""},
    {"trailer fields", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-Two: 2\r\n\r\nNEXT",
     0, "hello", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-Two: 2\r\n\r\n", "NEXT"},
    {"trailer cut short", "1\r\nx\r\n0\r\nX-Sum: 1\r\n", -1, "x",
     "1\r\nx\r\n0\r\nX-Sum: 1\r\n", ""},
    {"bare LF line ends", "2\nab\n0\n\n", 0, "ab", "2\nab\n0\n\n", ""},
    {"leading zeros", "0005\r\nhello\r\n0\r\n\r\n", 0, "hello",
     "0005\r\nhello\r\n0\r\n\r\n", ""},
    {"end of stream before the last chunk", "5\r\nhello\r\n", -1, "hello",
     "5\r\nhello\r\n", ""},
    {"end of stream inside a chunk", "5\r\nhel", -1, "hel", "5\r\nhel", ""},
    {"end of stream before the chunk's CRLF", "5\r\nhello", -1, "hello",
     "5\r\nhello", ""},
    {"empty stream", "", -1, "", "", ""},
    {"size line without a digit", "zz\r\nhello\r\n0\r\n\r\n", -1, "", "zz\r\n",
     "hello\r\n0\r\n\r\n"},
    {"empty size line", "\r\nhello\r\n", -1, "", "\r\n", "hello\r\n"},
    {"negative size", "-5\r\nhello\r\n0\r\n\r\n", -1, "", "-5\r\n",
     "hello\r\n0\r\n\r\n"},
    {"size overflowing 64 bits", "10000000000000000\r\nx\r\n", -1, "",
     "10000000000000000\r\n", "x\r\n"},
    {"last size line cut short", "0", -1, "", "0", ""},
    {"line after the last chunk missing", "0\r\n", -1, "", "0\r\n", ""},
    {"chunk longer than announced", "3\r\nabcdef\r\n0\r\n\r\n", -1, "abc",
     "3\r\nabcdef\r\n", "0\r\n\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    sp.send(c.sent);
    sp.eof();
    BodyResult r = read_body(sp, 0, 0, READ_BODY_CHUNKED);
    EXPECT_EQ(r.ret, c.ret);
    // read_body cleared errno, so the reader has to set one itself even where no system call
    // failed, as with a malformed size line or an early end of the stream.
    if (c.ret < 0) {
      EXPECT_NE(r.saved_errno, 0);  // a reason for the message
    }
    EXPECT_EQ(r.file, c.file);
    EXPECT_EQ(r.archive, c.archive);
    // Only payload counts as read: "5\r\nhello\r\n" adds 5, not 10.
    EXPECT_EQ(r.read, static_cast<int64_t>(c.file.size()));
    EXPECT_EQ(sp.rest(), c.left);
  }
}

// Tiny chunks are collected from the connection's read buffer, many to a
// write; the coding runs across several refills of the buffer.  Nothing is
// lost or taken twice at a refill, the archive copy keeps the transferred
// order, and what came before a failure is in the file.
TEST_F(RetrReadersTest, ManyChunksAcrossTheReadBuffer) {
  std::string coded, payload;
  for (int i = 0; i < 40000; i++) {
    char c = static_cast<char>('a' + i % 26);
    coded += "1\r\n";
    coded += c;
    coded += "\r\n";
    payload += c;
    // Hex 1f4 is 500, the length of the run of Z. It happens for i = 0, 997 and so on up to 39880,
    // 41 times, so the payload is 40000 + 41 * 500 = 60500 bytes.
    if (i % 997 == 0) {  // now and then a longer chunk with an extension
      coded += "1f4;x=y\r\n" + std::string(500, 'Z') + "\r\n";
      payload += std::string(500, 'Z');
    }
  }
  // Guards the test itself: with less than three times 64 KB of coded data it might no longer
  // cross several refills.
  ASSERT_GT(coded.size(), 3u * 64 * 1024);
  struct Case {
    const char *name;
    std::string end;  // after the chunks
    bool archive;
    int ret;
    std::string left;
  };
  const Case cases[] = {
    {"complete, no archive", "0\r\n\r\nNEXT", false, 0, "NEXT"},
    {"complete, archived", "0\r\n\r\nNEXT", true, 0, "NEXT"},
    {"bad size line, no archive", "zz\r\nrest", false, -1, "rest"},
    {"bad size line, archived", "zz\r\nrest", true, -1, "rest"},
    {"stream ends after a chunk", "", false, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    std::thread writer([&] {
      sp.send(coded + c.end);
      sp.eof();
    });
    BodyResult r = read_body(sp, 0, 0, READ_BODY_CHUNKED, c.archive);
    writer.join();
    EXPECT_EQ(r.ret, c.ret);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not two texts of 60500
    // bytes.
    EXPECT_TRUE(r.file == payload) << r.file.size() << " of " << payload.size();
    EXPECT_EQ(r.read, static_cast<int64_t>(payload.size()));
    EXPECT_EQ(r.written, static_cast<int64_t>(payload.size()));
    if (c.archive) {
      // The archive ends with the last line that was consumed: the closing chunk with its blank
      // line, or the bad size line. The case where the stream just ends has no archive, so two
      // endings are enough.
      std::string want = coded + (c.ret == 0 ? "0\r\n\r\n" : "zz\r\n");
      EXPECT_TRUE(r.archive == want) << r.archive.size() << " of " << want.size();
    }
    EXPECT_EQ(sp.rest(), c.left);
  }
}

TEST_F(RetrReadersTest, ChunkedOverridesAnExpectedLength) {
  // A length given with chunked coding does not stop the reader early.
  SocketPair sp;
  sp.send("4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n");
  // The length 4 equals the first chunk, so a reader that obeyed it would stop after "abcd".
  BodyResult r = read_body(sp, 4, 0, READ_BODY_CHUNKED | READ_BODY_EXACT);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.file, "abcdefgh");
  EXPECT_EQ(sp.rest(), "");
}

TEST_F(RetrReadersTest, SkipStartDropsBytesFromBothStreams) {
  struct Case {
    const char *name;
    std::string sent;
    int64_t toread;
    int64_t startpos;
    int flags;
    std::string file;
  };
  // Each byte is its own index modulo 10, so a cut at a wrong offset changes the text or its
  // length.
  std::string big(20000, 'x');
  for (size_t i = 0; i < big.size(); i++)
    big[i] = static_cast<char>('0' + i % 10);
  // In the chunked case the start position counts payload, not framing: 4 of "abcdef" drops the
  // first chunk and the "d" of the second, which leaves "ef".
  const Case cases[] = {
    {"inside the first read", "0123456789", 10, 4,
     READ_BODY_EXACT | READ_BODY_SKIP_START, "456789"},
    {"across several reads", big, 20000, 12000,
     READ_BODY_EXACT | READ_BODY_SKIP_START, big.substr(12000)},
    {"the whole body", "0123456789", 10, 10,
     READ_BODY_EXACT | READ_BODY_SKIP_START, ""},
    {"across chunks", "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 0, 4,
     READ_BODY_CHUNKED | READ_BODY_SKIP_START, "ef"},
    {"without the flag nothing is skipped", "0123456789", 10, 4,
     READ_BODY_EXACT, "0123456789"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    std::thread writer([&] {
      sp.send(c.sent);
      sp.eof();
    });
    BodyResult r = read_body(sp, c.toread, c.startpos, c.flags);
    writer.join();
    EXPECT_GE(r.ret, 0);
    EXPECT_EQ(r.file, c.file);
    // With chunked coding the archive holds framing as well, so it cannot equal the file and is
    // not compared.
    if (!(c.flags & READ_BODY_CHUNKED)) {
      EXPECT_EQ(r.archive, c.file);  // skipped bytes reach neither stream
    }
    EXPECT_EQ(r.written, static_cast<int64_t>(c.file.size()));
    // Skipped bytes count as read.
    EXPECT_EQ(r.read, c.flags & READ_BODY_CHUNKED
                          ? 6
                          : static_cast<int64_t>(c.sent.size()));
  }
}

TEST_F(RetrReadersTest, WriteFailuresAreTold) {
  // On Linux every write to this device fails for lack of space, though opening it works. Five
  // bytes would fit in the stdio buffer, so the error shows only if the reader pushes them out
  // before it returns.
  FILE *full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  {
    SocketPair sp;
    sp.send("hello");
    sp.eof();
    int64_t rd = 0, wr = 0;
    EXPECT_EQ(fd_read_body(sp.fd, full, 5, 0, &rd, &wr, nullptr,
                           READ_BODY_EXACT, nullptr),
              -2);
    EXPECT_EQ(rd, 5);  // the counters still get what was read
  }
  // The error flag of a stream stays set until cleared. Without this the next block could fail
  // because of the old error and not because of its own write.
  clearerr(full);
  {
    SocketPair sp;
    sp.send("hello");
    sp.eof();
    FILE *out = tmpfile();
    // The body stream is good here and the archive is not, which tells -3 apart from the -2 above.
    EXPECT_EQ(fd_read_body(sp.fd, out, 5, 0, nullptr, nullptr, nullptr,
                           READ_BODY_EXACT, full),
              -3);
    fclose(out);
  }
  clearerr(full);
  {
    // A chunk-size line that cannot be archived.
    SocketPair sp;
    sp.send("5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(fd_read_body(sp.fd, nullptr, 0, 0, nullptr, nullptr, nullptr,
                           READ_BODY_CHUNKED, full),
              -3);
  }
  fclose(full);
}

TEST_F(RetrReadersTest, WriteDataSkipsAndCounts) {
  FILE *out = tmpfile();
  fputs("head:", out);  // what the caller buffered comes first
  int64_t skip = 7, written = 0;
  // Five bytes use up part of the 7 to skip and leave 2. The next call drops "fg" and writes
  // "hij", so written becomes 3. The result is 1 when no byte went to a stream, as here and with
  // null streams below, and 0 when some did.
  EXPECT_EQ(write_data(out, nullptr, "abcde", 5, &skip, &written), 1);
  EXPECT_EQ(skip, 2);
  EXPECT_EQ(write_data(out, nullptr, "fghij", 5, &skip, &written), 0);
  EXPECT_EQ(skip, 0);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(write_data(nullptr, nullptr, "x", 1, &skip, &written), 1);
  EXPECT_EQ(stream_contents(out), "head:hij");
  fclose(out);
}

TEST_F(RetrReadersTest, ReadTimeOutIsAnError) {
  opt.readtimeout = 0.3;
  SocketPair sp;
  // The peer stays open without an eof, so the time-out alone can end the read of 10 bytes.
  sp.send("abc");  // then silence
  double elapsed = 0;
  int64_t rd = 0;
  errno = 0;
  int ret = fd_read_body(sp.fd, nullptr, 10, 0, &rd, nullptr, &elapsed,
                         READ_BODY_EXACT, nullptr);
  EXPECT_EQ(ret, -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(rd, 3);
  // The lower bound is a little under the 0.3 seconds set, to allow for timer inaccuracy. The
  // elapsed time is filled in on failure too.
  EXPECT_GE(elapsed, 0.25);
}

TEST_F(RetrReadersTest, InteractiveDisplayCountsIdleTimeAcrossSlices) {
  // Under the bar the reads wake up every 0.95 seconds; the read time-out
  // still counts from the last data.
  opt.verbose = 1;
  // Longer than one slice on purpose. The wait is 0.95 seconds and then the remaining 0.55; if
  // each wake-up restarted the count, no slice would ever reach 1.5 and the read would not end.
  opt.readtimeout = 1.5;
  // Standard error is captured below and is no terminal then, so the bar has to be forced.
  set_progress_implementation("bar:force");
  ASSERT_TRUE(progress_interactive_p());
  retr_test::StderrCapture cap;
  SocketPair sp;
  sp.send("abc");
  double elapsed = 0;
  errno = 0;
  int ret = fd_read_body(sp.fd, nullptr, 10, 0, nullptr, nullptr, &elapsed,
                         READ_BODY_EXACT, nullptr);
  // Saved before the captured text is fetched, which may change errno.
  int saved_errno = errno;
  std::string shown = cap.text();
  // TearDown restores opt and nothing else, so the progress display is set back here, ahead of the
  // checks.
  set_progress_implementation("dot");

  EXPECT_EQ(ret, -1);
  EXPECT_EQ(saved_errno, ETIMEDOUT);
  EXPECT_GE(elapsed, 1.4);
  EXPECT_LT(elapsed, 3.0);
  // Redrawn while the data stalled: the first image, one per slice, the
  // final one.
  size_t images = 0;
  // A carriage return goes with each redraw of the bar, so counting them counts the images.
  for (char ch : shown)
    images += ch == '\r';
  EXPECT_GE(images, 3u);
}

// ---------------------------------------------------------------------------
// Hunk and line readers.

TEST_F(RetrReadersTest, LinesAreReadOneByOne) {
  SocketPair sp;
  sp.send("first\nsecond\r\nlast");
  sp.eof();
  const char *want[] = {"first\n", "second\r\n", "last"};
  for (const char *w : want) {
    // The line is allocated for the caller, who frees it. It keeps its line end, and a last line
    // without one is returned as it is.
    char *line = fd_read_line(sp.fd);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, w);
    xfree(line);
  }
  // A wrong value is planted so that the reader has to clear it. A null result with errno 0 means
  // the end of the stream, while an error leaves its code there.
  errno = EINVAL;
  EXPECT_EQ(fd_read_line(sp.fd), nullptr);
  EXPECT_EQ(errno, 0);  // plain end of the stream
}

TEST_F(RetrReadersTest, LineLengthLimit) {
  struct Case {
    size_t chars;  // before the '\n'
    bool ok;
  };
  // 4094 characters, the newline and the closing null byte make 4096 bytes, the most that passes;
  // one character more fails.
  const Case cases[] = {{4094, true}, {4095, false}, {5000, false},
                        {200, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.chars);
    SocketPair sp;
    std::string line(c.chars, 'a');
    line += '\n';
    std::thread writer([&] {
      sp.send(line + "next\n");
      sp.eof();
    });
    errno = 0;
    char *got = fd_read_line(sp.fd);
    // Joined before the checks, because a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    writer.join();
    if (c.ok) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got), line);
      // Reading the next line shows that the first call took nothing beyond its own newline.
      char *next = fd_read_line(sp.fd);
      ASSERT_NE(next, nullptr);
      EXPECT_STREQ(next, "next\n");
      xfree(next);
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(errno, ENOMEM);
    }
    xfree(got);
  }
}

// Called by fd_read_hunk with the text so far and the bytes just peeked. It returns the position
// just past the end of the head, or null when more has to be read. The text is searched by length,
// so every look ahead is checked against end.
const char *blank_line_terminator(const char *start, const char *peeked,
                                  int peeklen) {
  // The end of a head: "\n\n" or "\n\r\n", possibly across peeks.
  const char *end = peeked + peeklen;
  // Up to two characters of the mark may have come with the previous peek, so the search starts
  // that far back, but not before start. With "a\r\n" already read and "\r\nB" peeked, the newline
  // just before peeked begins the match and the result points at "B".
  for (const char *p = std::max(start, peeked - 2); p < end; p++) {
    if (*p != '\n')
      continue;
    // The last character of the mark must lie in the new bytes, so the result is always beyond
    // peeked and never inside text already consumed.
    if (p + 1 < end && p[1] == '\n' && p + 1 >= peeked)
      return p + 2;
    if (p + 2 < end && p[1] == '\r' && p[2] == '\n' && p + 2 >= peeked)
      return p + 3;
  }
  return nullptr;
}

TEST_F(RetrReadersTest, HunkStopsAtItsEndAndGrows) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 40; i++)
    head += "X-Field-" + std::to_string(i) + ": some value\r\n";
  head += "\r\n";
  SocketPair sp;
  // No eof is sent, so the reader has to stop by the terminator alone, and "BODY" must be left for
  // the next reader.
  sp.send(head + "BODY");
  // A small first buffer that must grow several times.
  char *got = fd_read_hunk(sp.fd, blank_line_terminator, 16, 65536);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got), head);
  xfree(got);
  EXPECT_EQ(sp.rest(), "BODY");
}

TEST_F(RetrReadersTest, HunkLimitAndEnds) {
  {
    SocketPair sp;
    sp.send(std::string(300, 'x'));
    errno = 0;
    // 300 bytes without a blank line pass the limit of 256, and the caller learns of it through
    // ENOMEM, as with a line that is too long.
    EXPECT_EQ(fd_read_hunk(sp.fd, blank_line_terminator, 64, 256), nullptr);
    EXPECT_EQ(errno, ENOMEM);
  }
  {
    // A part before the end of the stream is returned.
    SocketPair sp;
    sp.send("partial head\r\n");
    sp.eof();
    // A last argument of 0 sets no limit on the size.
    char *got = fd_read_hunk(sp.fd, blank_line_terminator, 64, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "partial head\r\n");
    xfree(got);
  }
  {
    // An end right at the start gives the empty text, not null.
    SocketPair sp;
    sp.send("rest");
    // This terminator reports the end at the first peeked byte, so nothing is consumed and all of
    // "rest" stays for the next reader.
    char *got = fd_read_hunk(
        sp.fd, [](const char *, const char *peeked, int) { return peeked; },
        64, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "");
    xfree(got);
    EXPECT_EQ(sp.rest(), "rest");
  }
}

// ---------------------------------------------------------------------------
// Rate limiter under a simulated clock.

double fake_now;
// The lengths asked for, in order, without the error that fake_oversleep adds.
std::vector<double> fake_sleeps;
// Seconds by which each simulated sleep misses its request; a negative value makes it wake early.
double fake_oversleep;

// Splits the simulated time into whole seconds and nanoseconds: 1000.25 becomes 1000 and
// 250000000.
void fake_clock(struct timespec *now) {
  now->tv_sec = static_cast<time_t>(fake_now);
  now->tv_nsec = static_cast<long>((fake_now - now->tv_sec) * 1e9);
}

// Stands in for retr_sleep. Time moves only here or when a test changes fake_now, so the limiter
// tests finish at once and see exact times.
void fake_sleep(double seconds) {
  fake_sleeps.push_back(seconds);
  fake_now += seconds + fake_oversleep;
}

// Replaces the clock and the sleep function together, since a real clock would not advance with
// simulated sleeps. Both are global to the process, so the old ones are kept and put back for the
// tests that need real time.
class RetrLimiterTest : public RetrReadersTest {
 protected:
  ptimer_clock_fn old_clock = nullptr;
  void (*old_sleep)(double) = nullptr;
  void SetUp() override {
    RetrReadersTest::SetUp();
    fake_now = 1000;
    fake_sleeps.clear();
    fake_oversleep = 0;
    old_clock = ptimer_set_clock(fake_clock);
    old_sleep = retr_sleep;
    retr_sleep = fake_sleep;
  }
  void TearDown() override {
    ptimer_set_clock(old_clock);
    retr_sleep = old_sleep;
    RetrReadersTest::TearDown();
  }
};

TEST_F(RetrLimiterTest, ShortSleepsAreCollected) {
  opt.limitrate = 1000000;
  ptimer *timer = ptimer_new();
  limit_bandwidth_reset();
  limit_bandwidth(300, timer);  // 0.3 ms owed: deferred
  EXPECT_TRUE(fake_sleeps.empty());
  EXPECT_EQ(limit_data.window_bytes, 300);
  limit_bandwidth(400, timer);  // 0.7 ms owed: slept
  ASSERT_EQ(fake_sleeps.size(), 1u);
  EXPECT_NEAR(fake_sleeps[0], 0.0007, 1e-9);
  EXPECT_EQ(limit_data.window_bytes, 0);
  ptimer_destroy(timer);
}

TEST_F(RetrLimiterTest, AdjustmentCarriesTheSleepErrorWithinBounds) {
  opt.limitrate = 1000;
  ptimer *timer = ptimer_new();
  limit_bandwidth_reset();

  fake_oversleep = 0.1;
  limit_bandwidth(1000, timer);
  ASSERT_EQ(fake_sleeps.size(), 1u);
  EXPECT_NEAR(fake_sleeps[0], 1.0, 1e-6);
  // The adjustment is the time asked for minus the time slept: 1.0 - 1.1 = -0.1.
  EXPECT_NEAR(limit_data.adjustment, -0.1, 1e-6);

  // The oversleep is taken off the next sleep.
  limit_bandwidth(1000, timer);
  ASSERT_EQ(fake_sleeps.size(), 2u);
  EXPECT_NEAR(fake_sleeps[1], 0.9, 1e-6);

  // A gross oversleep is clamped.
  fake_oversleep = 3;
  limit_bandwidth(1000, timer);
  // The sleep asked for is 0.9 again and lasts 3.9 seconds. The error of -3 is cut to -0.5, so one
  // bad sleep cannot distort the following ones by more than half a second.
  EXPECT_NEAR(limit_data.adjustment, -0.5, 1e-6);
  fake_oversleep = -0.9;  // an undersleep
  // 2000 bytes owe 2.0 seconds, less the 0.5 carried over, so 1.5 is asked for. The clock moves by
  // just 0.6, and the error of 0.9 is cut to 0.5.
  limit_bandwidth(2000, timer);
  EXPECT_NEAR(limit_data.adjustment, 0.5, 1e-6);

  // Data slower than the limit: no sleep, a new window.
  size_t sleeps = fake_sleeps.size();
  // Ten seconds pass for data that should take one, so nothing is owed.
  fake_now += 10;
  limit_bandwidth(1000, timer);
  EXPECT_EQ(fake_sleeps.size(), sleeps);
  EXPECT_EQ(limit_data.window_bytes, 0);
  ptimer_destroy(timer);
}

TEST_F(RetrLimiterTest, BodyUnderALimitTakesItsTime) {
  // 10,000 bytes that arrive at once take about 10 seconds at 1000 B/s,
  // in reads of at most 1000 bytes.
  opt.limitrate = 1000;
  SocketPair sp;
  // Written from the test's own thread before anyone reads, so the whole body has to fit in the
  // socket's buffer.
  sp.send(std::string(10000, 'z'));
  sp.eof();
  FILE *out = tmpfile();
  double elapsed = 0;
  int64_t rd = 0;
  int ret = fd_read_body(sp.fd, out, 10000, 0, &rd, nullptr, &elapsed,
                         READ_BODY_EXACT, nullptr);
  fclose(out);
  EXPECT_GE(ret, 0);
  EXPECT_EQ(rd, 10000);
  double slept = 0;
  for (double s : fake_sleeps) {
    EXPECT_LE(s, 1.5);  // no sleep much longer than a second
    slept += s;
  }
  // Reads of at most 1000 bytes need at least ten rounds for 10000 bytes, each with its sleep.
  EXPECT_GE(fake_sleeps.size(), 10u);
  EXPECT_NEAR(slept, 10.0, 0.5);
  EXPECT_NEAR(elapsed, 10.0, 0.5);
}

// ---------------------------------------------------------------------------
// Rates.

TEST_F(RetrReadersTest, RateTexts) {
  struct Case {
    int64_t bytes;
    double secs;
    bool bits;
    const char *text;
  };
  // Bytes are scaled by 1024 and bits by 1000. Fractions shrink as the number grows, and the
  // choice follows the rounded value: 10235 / 1024 is 9.995, which would round to 10.00 and so is
  // shown as 10.0.
  const Case cases[] = {
    {1536, 1, false, "1.50 KB/s"},
    {0, 1, false, "0.00 B/s"},
    {102350, 1, false, "100 KB/s"},  // 99.95 rounds up
    {102348, 1, false, "99.9 KB/s"},
    {10220, 1, false, "9.98 KB/s"},
    {10235, 1, false, "10.0 KB/s"},
    {1023, 1, false, "1023 B/s"},
    {5 * 1048576, 2, false, "2.50 MB/s"},
    {3LL * 1073741824, 1, false, "3.00 GB/s"},
    {1000, 1, true, "8.00 Kb/s"},
    {124, 1, true, "992 b/s"},
    {125000000, 1, true, "1.00 Gb/s"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    opt.reportspeed = c.bits;
    EXPECT_STREQ(retr_rate(c.bytes, c.secs), c.text);
  }
}

TEST_F(RetrReadersTest, RateOfAnInstantTransferIsFinite) {
  // Starts outside the valid range, so the check below fails if calc_rate leaves it unset.
  int units = -1;
  double rate = calc_rate(1000, 0, &units);
  EXPECT_GT(rate, 0);
  // An infinite rate from dividing by zero seconds would fail this bound.
  EXPECT_LT(rate, 1e300);
  EXPECT_GE(units, 0);
  EXPECT_LE(units, 3);
  EXPECT_STREQ(retr_rate(0, 0), "0.00 B/s");
}

}  // namespace
