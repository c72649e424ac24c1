// The small helpers of the FTP retrieval: sizes announced in replies, the
// "Length:" line, and the names a listing may not give a local file.

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "ftp.h"
#include "options.h"
#include "test_retr_support.h"

using retr_test::captured_stderr;

namespace {

TEST(FtpRetrieval, SizeAnnouncedInAReply) {
  struct Case {
    const char *line;
    int64_t size;
  } cases[] = {
      {"150 Opening BINARY mode data connection for a (1234 bytes).", 1234},
      {"150 Opening data connection (1 Byte)", 1},
      {"150 (12 BYTES)", 12},
      {"150 (x) (99\t bytes)", 99},
      {"150 (5 files) then (7 bytes)", 7},
      {"150 Here comes the directory listing.", 0},
      {"150 (1234", 0},
      {"150 (1234 ", 0},
      {"150 (1234 octets)", 0},
      {"150 (-5 bytes)", 0},
      {"150 (99999999999999999999999 bytes)", 0},
      {"", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ftp_expected_bytes(c.line), c.size) << c.line;
}

TEST(FtpRetrieval, LengthLine) {
  options saved = opt;
  opt.verbose = 1;
  opt.quiet = false;
  struct Case {
    int64_t size, start;
    bool authoritative;
    const char *text;
  } cases[] = {
      {1000, 0, false, "Length: 1000 (unauthoritative)\n"},
      {1024, 0, true, "Length: 1024 (1.0K)\n"},
      {1024, 24, false, "Length: 1024 (1.0K), 1000 remaining (unauthoritative)\n"},
      {100000, 99990, true, "Length: 100000 (98K), 10 remaining\n"},
      {3000000, 1000, true, "Length: 3000000 (2.9M), 2999000 (2.9M) remaining\n"},
      // A local part longer than the file never shows a negative remainder.
      {5, 30000, false, "Length: 5 (unauthoritative)\n"},
  };
  for (const Case &c : cases) {
    std::string log = captured_stderr(
        [&] { print_length(c.size, c.start, c.authoritative); });
    EXPECT_EQ(log, c.text);
  }
  opt = saved;
}

TEST(FtpRetrieval, InsecureNames) {
  for (const char *name : {"", ".", "..", "/etc/passwd", "../x", "a/../b",
                           "a/b", "x/..", "/"})
    EXPECT_TRUE(has_insecure_name_p(name)) << name;
  for (const char *name : {"a", "...", "..a", "a..", ".hidden", "a b", "a\\b"})
    EXPECT_FALSE(has_insecure_name_p(name)) << name;
}

TEST(FtpConnection, RecordClosesAndFreesWhatItHolds) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    ftp_connection con(nullptr);
    con.control_socket = fds[0];
    con.initial_dir = strdup("/home");
    con.target = strdup("a.txt");
  }
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  close(fds[1]);
}

TEST(FtpConnection, CommandTransitions) {
  ftp_connection con(nullptr);
  // A standalone file, not connected: every step.
  con.commands_for_try();
  EXPECT_EQ(con.cmd, DO_LOGIN | DO_CWD | DO_RETR | DO_KEEP_CONTROL_OPEN);
  // A listing, on a connection already in its directory.
  con.control_socket = 1000;  // never closed: taken back below
  con.note_try_ended();
  EXPECT_TRUE(con.status & ST_CWD_DONE);
  con.commands_for_listing();
  EXPECT_FALSE(con.status & ST_STANDALONE);
  con.commands_for_try();
  EXPECT_EQ(con.cmd, DO_LIST | DO_KEEP_CONTROL_OPEN);
  con.commands_after_listing();
  // The entries of a listing after a descent: CWD again, no login.
  con.forget_directory();
  con.commands_for_walk();
  EXPECT_EQ(con.cmd, DO_CWD | DO_RETR | DO_KEEP_CONTROL_OPEN);
  con.commands_for_next_entry();
  EXPECT_EQ(con.cmd, DO_RETR | DO_KEEP_CONTROL_OPEN);
  con.control_socket = -1;
  con.note_try_ended();
  EXPECT_FALSE(con.status & ST_CWD_DONE);
  con.commands_for_try();
  EXPECT_EQ(con.cmd, DO_LOGIN | DO_CWD | DO_RETR | DO_KEEP_CONTROL_OPEN);
}

}  // namespace
