// The FTP control connection against a scripted server on the other end of
// a socket pair: the reply grammar, the command lines and their logging,
// and the results of every command.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "connect.h"
#include "exits.h"
#include "ftp-basic.h"
#include "ftp-opie.h"
#include "ftp.h"
#include "host.h"
#include "options.h"
#include "test_retr_support.h"
#include "utils.h"

namespace {

using retr_test::captured_stderr;

// The client's end is `fd`; the test plays the server on `peer`: its
// replies are queued before the client runs (the client reads no byte past
// a reply), and what the client sent is read back afterwards.
struct ScriptedControl {
  // The value -1 means there is no open descriptor. The destructor skips such an end, so an end
  // already given up is not closed twice.
  int fd = -1;
  int peer = -1;
  // The replies go into the socket buffer before the client runs, so client and server can share
  // one thread. The failure checks here are EXPECT ones because ASSERT returns from its function
  // and cannot be used in a constructor.
  explicit ScriptedControl(const std::string &replies = "") {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd = sv[0];
    peer = sv[1];
    send(replies);
  }
  ~ScriptedControl() {
    if (fd >= 0) fd_close(fd);
    if (peer >= 0) close(peer);
  }
  void send(const std::string &data) const {
    if (data.empty())
      return;
    // A single write must take the whole script. Nobody is reading yet, so the text has to fit in
    // the socket buffer or this call would block.
    ASSERT_EQ(write(peer, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
  }
  // After this the client can still read replies already queued, but its next write fails. Setting
  // peer to -1 keeps the destructor from closing the descriptor again.
  void hang_up() {
    close(peer);
    peer = -1;
  }
  // Everything the client has sent so far.
  std::string sent() const { return drain(peer); }
  // The replies the client left unread: in the connection's read buffer,
  // then in the socket.
  std::string unread() const {
    // The buffered bytes left the socket earlier than those still in it, so they come first in the
    // result.
    std::string held = retr_test::take_buffered(fd);
    return held + drain(fd);
  }
  static std::string drain(int from) {
    std::string out;
    char buf[4096];
    ssize_t n;
    // MSG_DONTWAIT makes the loop stop when the queue is empty, with -1, as well as at the end of
    // the stream, with 0. The bytes are consumed, so a second call returns just what arrived in
    // between.
    while ((n = recv(from, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

class FtpControl : public ::testing::Test {
 protected:
  // The copy is made when the fixture is built, before SetUp changes the global settings. TearDown
  // puts it back, so a switch turned on in one test does not reach the next.
  options saved_ = opt;
  void SetUp() override {
    // Some scripts leave the server's end open for writing, so a client that wants more than was
    // queued would otherwise wait with no end of stream to stop it.
    opt.readtimeout = 5;
    opt.debug = false;
    opt.serverresponse = false;
    // A write to a closed peer would otherwise kill the test process with SIGPIPE. With the signal
    // ignored the write returns an error, which the hang-up tests need. The setting is
    // process-wide and TearDown leaves it in place.
    signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { opt = saved_; }
};

// ---------------------------------------------------------------------------
// Replies

TEST_F(FtpControl, ReplyEndsAtTheFirstFinalLine) {
  struct Case {
    const char *wire;
    int result;
    const char *line;  // final line, when the result is OK
    const char *rest;  // what stays unread
  } cases[] = {
      {"230-Welcome\r\n230-second\r\n230 Done\r\nNEXT", RS_FTP_OK, "230 Done", "NEXT"},
      // Three digits alone, or a hyphen after them, do not end the reply.
      {"200\r\n200-x\r\n 200 x\r\n200 ok\r\n", RS_FTP_OK, "200 ok", ""},
      {"220 bare line end\n", RS_FTP_OK, "220 bare line end", ""},
      // Only one CR goes with the line end.
      {"220 two\r\r\n", RS_FTP_OK, "220 two\r", ""},
      // A last line cut by the end of the stream still counts.
      {"221 bye", RS_FTP_OK, "221 bye", ""},
      {"", RS_FTP_READ_ERROR, nullptr, ""},
      {"230-never ends\r\n230-\r\n", RS_FTP_READ_ERROR, nullptr, ""},
      {"abc \r\n", RS_FTP_READ_ERROR, nullptr, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.wire);
    ScriptedControl s(c.wire);
    // Closing just the writing direction gives the client an end of stream after the last scripted
    // byte, so a truncated reply fails at once. The peer can still read what the client sends.
    shutdown(s.peer, SHUT_WR);
    char *line = nullptr;
    ASSERT_EQ(ftp_response(s.fd, &line), c.result);
    if (c.line) {
      EXPECT_STREQ(line, c.line);
      EXPECT_STREQ(ftp_last_respline, c.line);
    }
    xfree(line);
    // This pins down that a reply is consumed exactly: in the first case the client stops after
    // "230 Done" and leaves "NEXT" for the following command.
    EXPECT_EQ(s.unread(), c.rest);
  }
}

TEST_F(FtpControl, LongFinalLineIsWholeButTheLastLineCopyIsCut) {
  // The line has 4 + 300 = 304 characters. The caller gets all of them, while the shared last-line
  // copy keeps the first 127: "250 " and 123 of the x's.
  std::string text = "250 " + std::string(300, 'x');
  ScriptedControl s(text + "\r\n");
  char *line = nullptr;
  ASSERT_EQ(ftp_response(s.fd, &line), RS_FTP_OK);
  EXPECT_EQ(std::string(line), text);
  EXPECT_EQ(std::string(ftp_last_respline), text.substr(0, 127));
  xfree(line);
}

TEST_F(FtpControl, OverlongLineOrEndlessReplyIsAReadError) {
  {
    // The line starts like a final line but runs to 5004 characters before its line end, so its
    // length alone makes the read fail.
    ScriptedControl s("220 " + std::string(5000, 'y') + "\r\n");
    char *line = nullptr;
    EXPECT_EQ(ftp_response(s.fd, &line), RS_FTP_READ_ERROR);
  }
  // Continuation lines without end: the reply stops at its size cap,
  // while the server still writes.
  ScriptedControl s;
  int peer = s.peer;
  // The writer needs its own thread: this much text does not fit in a socket buffer, so writing it
  // all before the client reads would block forever.
  std::thread server([peer] {
    std::string chunk;
    // Each line is 4 + 60 + 2 = 66 bytes, so a chunk holds 64 × 66 = 4224 bytes of complete
    // continuation lines and never a final one.
    for (int i = 0; i < 64; ++i)
      chunk += "220-" + std::string(60, 'z') + "\r\n";
    size_t sent = 0;
    // Twice the cap is enough to pass it for certain, and the bound lets the thread finish even if
    // the client were to read everything.
    while (sent < 2 * FTP_RESPONSE_MAX) {
      ssize_t n = write(peer, chunk.data(), chunk.size());
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  char *line = nullptr;
  EXPECT_EQ(ftp_response(s.fd, &line), RS_FTP_READ_ERROR);
  // The writer may be blocked on a full buffer once the client stops reading. The shutdown makes
  // its write fail, so it must come before the join, which could otherwise wait forever.
  shutdown(s.fd, SHUT_RDWR);  // ends the writer
  server.join();
}

TEST_F(FtpControl, ReplyLinesAreLoggedEscaped) {
  opt.serverresponse = true;
  ScriptedControl s("230-caf\xc3\xa9\r\n230 ok\x01\r\n");
  char *line = nullptr;
  std::string log = captured_stderr([&] {
    EXPECT_EQ(ftp_response(s.fd, &line), RS_FTP_OK);
  });
  xfree(line);
  // Both the continuation line and the final one are logged. The bytes 0xC3, 0xA9 and 0x01 appear
  // as octal 303, 251 and 001, and the CR LF of the wire becomes a plain newline.
  EXPECT_EQ(log, "230-caf\\303\\251\n230 ok\\001\n");
}

// ---------------------------------------------------------------------------
// Command lines

TEST_F(FtpControl, RequestLineReplacesLineBreaks) {
  // CR and LF each turn into one blank, so "a\r\nDELE b" gives two blanks and stays a single
  // command. A null value yields the bare command, while an empty one still yields the blank after
  // it.
  struct Case {
    const char *command;
    const char *value;
    const char *line;
  } cases[] = {
      {"PWD", nullptr, "PWD\r\n"},
      {"CWD", "/pub dir", "CWD /pub dir\r\n"},
      {"RETR", "a\r\nDELE b", "RETR a  DELE b\r\n"},
      {"CWD", "", "CWD \r\n"},
  };
  for (const Case &c : cases) {
    char *line = ftp_request(c.command, c.value);
    EXPECT_STREQ(line, c.line);
    xfree(line);
  }
}

TEST_F(FtpControl, SentLinesAreLoggedWithThePasswordMasked) {
  opt.serverresponse = true;
  std::string log = captured_stderr([] {
    xfree(ftp_request("USER", "joe"));
    xfree(ftp_request("PASS", "secret"));
  });
  // An ordinary line is logged with its own CR LF and then a newline, hence the empty line after
  // USER. The password line is replaced as a whole by a fixed text that has no CR.
  EXPECT_EQ(log, "--> USER joe\r\n\n--> PASS Turtle Power!\n\n");

  opt.serverresponse = false;
  opt.debug = true;
  log = captured_stderr([] {
    xfree(ftp_request("USER", "joe"));
    // The line break in this password would trigger the newline message tested below for CWD. The
    // two halves are searched for separately because the break may be shown in another form.
    xfree(ftp_request("PASS", "sec\r\nret"));
    xfree(ftp_request("CWD", "a\nb"));
  });
  EXPECT_EQ(log.find("sec"), std::string::npos) << log;
  EXPECT_EQ(log.find("ret"), std::string::npos) << log;
  // The debug log is searched for pieces instead of compared whole, so other debug output around
  // them does not matter.
  EXPECT_NE(log.find("\n--> USER joe\r\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\n--> PASS Turtle Power!\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nDetected newlines in CWD \"a\\nb\"; changing to CWD \"a b\"\n"),
            std::string::npos)
      << log;

  opt.debug = false;
  log = captured_stderr([] { xfree(ftp_request("PASS", "x")); });
  EXPECT_EQ(log, "");
}

// ---------------------------------------------------------------------------
// Login

TEST_F(FtpControl, LoginBranches) {
  // The text sent matters as much as the result, since it shows where the login stopped: a refused
  // greeting sends nothing, and a refused user name or an unusable challenge sends USER but no
  // PASS.
  struct Case {
    const char *name;
    const char *replies;
    int result;
    const char *sent;
  } cases[] = {
      {"password asked", "220 hi\r\n331 pw\r\n230 in\r\n", RS_FTP_OK,
       "USER u\r\nPASS p\r\n"},
      {"no password needed", "220-a\r\n220 b\r\n230 in\r\n", RS_FTP_OK, "USER u\r\n"},
      {"greeting refused", "421 busy\r\n", RS_FTP_SERVER_ERROR, ""},
      {"greeting cut", "220-a\r\n", RS_FTP_READ_ERROR, ""},
      {"user refused", "220 hi\r\n530 no\r\n", RS_FTP_LOGIN_REFUSED, "USER u\r\n"},
      {"user 1xx", "220 hi\r\n150 what\r\n", RS_FTP_LOGIN_REFUSED, "USER u\r\n"},
      {"user reply cut", "220 hi\r\n", RS_FTP_READ_ERROR, "USER u\r\n"},
      {"password wrong", "220 hi\r\n331 pw\r\n530 bad\r\n", RS_FTP_LOGIN_INCORRECT,
       "USER u\r\nPASS p\r\n"},
      {"password 3xx", "220 hi\r\n331 pw\r\n332 acct\r\n", RS_FTP_LOGIN_INCORRECT,
       "USER u\r\nPASS p\r\n"},
      {"password reply cut", "220 hi\r\n331 pw\r\n", RS_FTP_READ_ERROR,
       "USER u\r\nPASS p\r\n"},
      // One-time-password challenges: the response replaces the password.
      {"s/key", "220 hi\r\n331 S/KEY 99 alpha1\r\n230 in\r\n", RS_FTP_OK,
       "USER u\r\nPASS BODE HOP JAKE STOW JUT RAP\r\n"},
      {"opiekey", "220 hi\r\n331 opiekey 0 correct\r\n230 in\r\n", RS_FTP_OK,
       "USER u\r\nPASS ULAN NEW ARMY FUSE SUIT EYED\r\n"},
      {"challenge without digits", "220 hi\r\n331 s/key x\r\n", RS_FTP_LOGIN_REFUSED,
       "USER u\r\n"},
      {"digits not followed by a blank", "220 hi\r\n331 s/key 99x ab12\r\n",
       RS_FTP_LOGIN_REFUSED, "USER u\r\n"},
      {"sequence too large", "220 hi\r\n331 s/key 10000 ab12\r\n",
       RS_FTP_LOGIN_REFUSED, "USER u\r\n"},
      {"sequence overflowing an int", "220 hi\r\n331 s/key 99999999999999999999 x\r\n",
       RS_FTP_LOGIN_REFUSED, "USER u\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedControl s(c.replies);
    shutdown(s.peer, SHUT_WR);
    // The response words depend on the pass phrase as well as on the challenge, so the two cases
    // with valid challenges, recognised by their seeds, need the phrase their expected words
    // belong to. Other cases use a plain "p".
    const char *pass = strstr(c.replies, "alpha1")    ? "AbCdEfGhIjK"
                       : strstr(c.replies, "correct") ? "OTP's are good"
                                                      : "p";
    EXPECT_EQ(ftp_login(s.fd, "u", pass), c.result);
    EXPECT_EQ(s.sent(), c.sent);
  }
}

TEST_F(FtpControl, LoginAfterAHangUpIsAWriteFailure) {
  // The greeting stays readable after the hang-up, so the login gets past it and fails at its
  // first write, the USER line.
  ScriptedControl s("220 hi\r\n");
  s.hang_up();
  EXPECT_EQ(ftp_login(s.fd, "u", "p"), RS_REQUEST_WRITE_FAILED);
}

// ---------------------------------------------------------------------------
// The other commands: each case runs one command against the replies.

struct CommandCase {
  const char *name;
  const char *replies;
  // Takes the client's descriptor and returns the command's result code. Other arguments of the
  // command are bound inside the callable, so commands with different signatures fit one table.
  std::function<int(int)> run;
  int result;
  const char *sent;
};

void run_command_cases(const CommandCase *cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const CommandCase &c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case gets a fresh connection, so replies left unread by one case cannot answer the
    // next.
    ScriptedControl s(c.replies);
    shutdown(s.peer, SHUT_WR);
    EXPECT_EQ(c.run(s.fd), c.result);
    EXPECT_EQ(s.sent(), c.sent);
  }
}

TEST_F(FtpControl, SimpleCommandsByFirstDigit) {
  // The returned callable outlives this call, so it must hold the type letter by value.
  auto type = [](int t) { return [t](int fd) { return ftp_type(fd, t); }; };
  auto cwd = [](int fd) { return ftp_cwd(fd, "/pub"); };
  auto retr = [](int fd) { return ftp_retr(fd, "f.txt"); };
  // The offset is larger than 32 bits can hold, which shows that it reaches the command line
  // without being cut.
  auto rest = [](int fd) { return ftp_rest(fd, INT64_C(5000000000)); };
  // The first digit that counts as success differs by command: REST needs 3xx and RETR needs 1xx.
  // So "200" refuses a REST, and "226", normally a good reply, is a read error for RETR.
  const CommandCase cases[] = {
      {"type ok", "200 ok\r\n", type('A'), RS_FTP_OK, "TYPE A\r\n"},
      {"type refused", "504 no\r\n", type('E'), RS_FTP_UNKNOWN_TYPE, "TYPE E\r\n"},
      {"cwd ok", "250 ok\r\n", cwd, RS_FTP_OK, "CWD /pub\r\n"},
      {"cwd missing", "550 no\r\n", cwd, RS_FTP_NO_SUCH_FILE, "CWD /pub\r\n"},
      {"cwd other", "421 bye\r\n", cwd, RS_FTP_READ_ERROR, "CWD /pub\r\n"},
      {"cwd no reply", "", cwd, RS_FTP_READ_ERROR, "CWD /pub\r\n"},
      {"rest ok", "350 ok\r\n", rest, RS_FTP_OK, "REST 5000000000\r\n"},
      {"rest refused", "200 hm\r\n", rest, RS_FTP_REST_FAILED, "REST 5000000000\r\n"},
      {"retr ok", "150 opening\r\n", retr, RS_FTP_OK, "RETR f.txt\r\n"},
      {"retr missing", "550 no\r\n", retr, RS_FTP_NO_SUCH_FILE, "RETR f.txt\r\n"},
      {"retr 2xx", "226 done?\r\n", retr, RS_FTP_READ_ERROR, "RETR f.txt\r\n"},
  };
  run_command_cases(cases, std::size(cases));
}

TEST_F(FtpControl, ListTriesDashAThenPlain) {
  auto list = [](bool no_a, bool no_plain, bool expect_a) {
    return [=](int fd) {
      // The flag starts as the opposite of what is expected, so the check passes only if ftp_list
      // really sets it.
      bool used = !expect_a;
      int r = ftp_list(fd, nullptr, no_a, no_plain, &used);
      EXPECT_EQ(used, expect_a);
      return r;
    };
  };
  auto list_file = [](int fd) {
    // This case is about the file name following "-a" on the command line, and the flag's value is
    // not looked at.
    bool used;
    return ftp_list(fd, "sub", false, false, &used);
  };
  // Any refusal of "LIST -a" leads to a plain LIST unless plain is to be avoided, and the second
  // reply then decides the result. With both forms to be avoided, plain LIST is still sent.
  const CommandCase cases[] = {
      {"dash a accepted", "150 here\r\n", list(false, false, true), RS_FTP_OK,
       "LIST -a\r\n"},
      {"dash a refused", "500 what\r\n150 here\r\n", list(false, false, false),
       RS_FTP_OK, "LIST -a\r\nLIST\r\n"},
      {"both missing", "550 no\r\n550 no\r\n", list(false, false, false),
       RS_FTP_NO_SUCH_FILE, "LIST -a\r\nLIST\r\n"},
      {"plain avoided", "550 no\r\n", list(false, true, false), RS_FTP_NO_SUCH_FILE,
       "LIST -a\r\n"},
      {"dash a avoided", "150 here\r\n", list(true, false, false), RS_FTP_OK,
       "LIST\r\n"},
      {"both avoided", "150 here\r\n", list(true, true, false), RS_FTP_OK, "LIST\r\n"},
      {"second reply missing", "500 what\r\n", list(false, false, false),
       RS_FTP_READ_ERROR, "LIST -a\r\nLIST\r\n"},
      {"with a file", "150 here\r\n", list_file, RS_FTP_OK, "LIST -a sub\r\n"},
  };
  run_command_cases(cases, std::size(cases));
}

TEST_F(FtpControl, PasvAddress) {
  // The first four numbers form the address and the last two the port, high part first: 4,1 gives
  // 4 × 256 + 1 = 1025. With wrapping, 266 becomes 10, and 0,300 becomes port 44. Parentheses are
  // not required, but six numbers separated by commas are.
  struct Case {
    const char *reply;
    int result;
    const char *address;
    int port;
  } cases[] = {
      {"227 Entering Passive Mode (10,0,0,1,4,1)\r\n", RS_FTP_OK, "10.0.0.1", 1025},
      {"227 =127,0,0,1,255,255 trailing\r\n", RS_FTP_OK, "127.0.0.1", 65535},
      // Values past 255 wrap.
      {"227 (266,0,0,1,0,300)\r\n", RS_FTP_OK, "10.0.0.1", 44},
      {"227 =10,0,0,1,4\r\n", RS_FTP_BAD_PASV_REPLY, nullptr, 0},
      {"227 no numbers\r\n", RS_FTP_BAD_PASV_REPLY, nullptr, 0},
      {"227 (1;2,3,4,5,6)\r\n", RS_FTP_BAD_PASV_REPLY, nullptr, 0},
      {"500 no passive\r\n", RS_FTP_NO_PASV, nullptr, 0},
      {"", RS_FTP_READ_ERROR, nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedControl s(c.reply);
    shutdown(s.peer, SHUT_WR);
    ip_address addr;
    int port = -1;
    EXPECT_EQ(ftp_pasv(s.fd, &addr, &port), c.result);
    EXPECT_EQ(s.sent(), "PASV\r\n");
    // A null address marks the failing cases, whose output values are left unchecked.
    if (c.address) {
      EXPECT_STREQ(print_address(&addr), c.address);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST_F(FtpControl, SystemType) {
  // Names match without regard to case. The flavour says more only about a UNIX server; for other
  // systems it is UNIX_OTHER. An empty or unknown name is still a successful reply, with
  // SERVER_OTHER.
  struct Case {
    const char *reply;
    int result;
    int type;
    int flavour;
  } cases[] = {
      {"215 UNIX Type: L8\r\n", RS_FTP_OK, SERVER_UNIX, UNIX_TYPE_L8},
      {"215 unix type: l8 Version: BSD-199506\r\n", RS_FTP_OK, SERVER_UNIX, UNIX_TYPE_L8},
      {"215 UNIX MultiNet Unix Emulation V5.3(93)\r\n", RS_FTP_OK, SERVER_UNIX,
       UNIX_MULTINET},
      {"215 UNIX Type: A\r\n", RS_FTP_OK, SERVER_UNIX, UNIX_OTHER},
      {"215 Windows_NT\r\n", RS_FTP_OK, SERVER_WINNT, UNIX_OTHER},
      {"215 WINDOWS2000 x\r\n", RS_FTP_OK, SERVER_WINNT, UNIX_OTHER},
      {"215 VMS system\r\n", RS_FTP_OK, SERVER_VMS, UNIX_OTHER},
      {"215 MACOS Peter's Server\r\n", RS_FTP_OK, SERVER_MACOS, UNIX_OTHER},
      {"215 OS/400 is the remote operating system\r\n", RS_FTP_OK, SERVER_OS400,
       UNIX_OTHER},
      {"215 \r\n", RS_FTP_OK, SERVER_OTHER, UNIX_OTHER},
      {"215 Plan9\r\n", RS_FTP_OK, SERVER_OTHER, UNIX_OTHER},
      // A refusal leaves the type as it was.
      {"500 unknown\r\n", RS_FTP_SERVER_ERROR, -7, -7},
      {"", RS_FTP_READ_ERROR, -7, -7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedControl s(c.reply);
    shutdown(s.peer, SHUT_WR);
    // Both failing cases expect this start value back, so a write to either output on failure
    // would be noticed.
    int type = -7, flavour = -7;
    EXPECT_EQ(ftp_syst(s.fd, &type, &flavour), c.result);
    EXPECT_EQ(s.sent(), "SYST\r\n");
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(flavour, c.flavour);
  }
}

TEST_F(FtpControl, WorkingDirectory) {
  // The directory begins after the opening run of quotes and ends at the next quote or at the end
  // of the line, so three quotes in a row act like one. An empty or unquoted name is an error and
  // keeps the old value.
  struct Case {
    const char *reply;
    int result;
    const char *dir;  // the value afterwards
  } cases[] = {
      {"257 \"/home/user\" is current\r\n", RS_FTP_OK, "/home/user"},
      {"257 \"\"\"/odd\"\"\" quoted\r\n", RS_FTP_OK, "/odd"},
      {"257 \"/open\r\n", RS_FTP_OK, "/open"},
      {"257 /home/user\r\n", RS_FTP_SERVER_ERROR, "old"},
      {"257 \"\"\r\n", RS_FTP_SERVER_ERROR, "old"},
      {"550 \"/x\" nope\r\n", RS_FTP_SERVER_ERROR, "old"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedControl s(c.reply);
    // The string is on the heap because ftp_pwd may put another one in its place, and the xfree
    // below releases whichever is there. No shutdown is needed, as each of these replies has a
    // final line.
    char *dir = xstrdup("old");
    EXPECT_EQ(ftp_pwd(s.fd, &dir), c.result);
    EXPECT_STREQ(dir, c.dir);
    EXPECT_EQ(s.sent(), "PWD\r\n");
    xfree(dir);
  }
}

TEST_F(FtpControl, SizeReply) {
  // A size of 0 stands for "not known": a refusal, text that is not a number, a negative number
  // and one too large for 64 bits all give it with RS_FTP_OK. The second case is 2 to the power
  // 33, past the 32-bit range.
  struct Case {
    const char *reply;
    int result;
    int64_t size;
  } cases[] = {
      {"213 1048576\r\n", RS_FTP_OK, 1048576},
      {"213 8589934592\r\n", RS_FTP_OK, INT64_C(8589934592)},
      {"550 not a plain file\r\n", RS_FTP_OK, 0},
      {"213 abc\r\n", RS_FTP_OK, 0},
      {"213 99999999999999999999999\r\n", RS_FTP_OK, 0},
      {"213 -5\r\n", RS_FTP_OK, 0},
      {"", RS_FTP_READ_ERROR, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedControl s(c.reply);
    shutdown(s.peer, SHUT_WR);
    // Starting from -1 shows that the size is set to 0 even when no reply comes. The last check
    // does the same for a command that cannot be written.
    int64_t size = -1;
    EXPECT_EQ(ftp_size(s.fd, "f", &size), c.result);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(s.sent(), "SIZE f\r\n");
  }
  ScriptedControl s;
  s.hang_up();
  int64_t size = -1;
  EXPECT_EQ(ftp_size(s.fd, "f", &size), RS_REQUEST_WRITE_FAILED);
  EXPECT_EQ(size, 0);
}

TEST_F(FtpControl, TransferTypeFromParams) {
  // Only the first character after "type=" counts, turned to upper case, so "Type=d;x" gives D.
  // Null or empty text, a missing value and another key all fall back to I.
  struct Case {
    const char *params;
    char type;
  } cases[] = {
      {nullptr, 'I'}, {"", 'I'}, {"type=", 'I'}, {"TYPE=a", 'A'},
      {"type=i", 'I'}, {"Type=d;x", 'D'}, {"typo=a", 'I'},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ftp_process_type(c.params), c.type) << (c.params ? c.params : "(null)");
}

TEST_F(FtpControl, PortTextOfAddressAndPort) {
  ip_address a;
  a.family = AF_INET;
  const unsigned char bytes[4] = {192, 168, 1, 254};
  memcpy(a.ipv4_addr, bytes, 4);
  char buf[32];
  // The port is split into its high and low bytes: 0xAB is 171 and 0xCD is 205.
  ip_address_to_port_repr(&a, 0xABCD, buf, sizeof buf);
  EXPECT_STREQ(buf, "192,168,1,254,171,205");
  // Eight bytes hold seven characters and the terminator, so the text is cut after "192,168" but
  // still properly ended.
  ip_address_to_port_repr(&a, 0xABCD, buf, 8);
  EXPECT_STREQ(buf, "192,168");
}

// PORT needs the local address of a TCP control connection.
struct LoopbackControl {
  int client = -1;
  int server = -1;
  LoopbackControl() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind, and getsockname then writes it
    // back into the same structure for the connect below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(l, 1), 0);
    getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection through the listen queue, so connect returns before
    // accept is called and one thread can play both ends.
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    server = accept(l, nullptr, nullptr);
    close(l);
  }
  ~LoopbackControl() {
    fd_close(client);
    close(server);
  }
  // Reads one byte at a time so that nothing after the line end is taken. It blocks until a line
  // or the end of the stream, so call it after the client has sent its command.
  std::string read_line() const {
    std::string out;
    char c;
    while (read(server, &c, 1) == 1) {
      out += c;
      if (c == '\n') break;
    }
    return out;
  }
};

// Tells whether something listens on the loopback port. The connection succeeds without anyone
// accepting it, so the listening side need not run.
bool connects_to(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  close(s);
  return ok;
}

// The port announced by a PORT line.
int announced_port(const std::string &line, std::string *host) {
  // Returns -1 and leaves the host untouched unless all six numbers are read, so callers check the
  // port before they use it.
  int h[4], p1, p2;
  if (sscanf(line.c_str(), "PORT %d,%d,%d,%d,%d,%d", &h[0], &h[1], &h[2], &h[3],
             &p1, &p2) != 6)
    return -1;
  *host = std::to_string(h[0]) + "." + std::to_string(h[1]) + "." +
          std::to_string(h[2]) + "." + std::to_string(h[3]);
  return p1 * 256 + p2;
}

TEST_F(FtpControl, PortAnnouncesAListeningSocket) {
  LoopbackControl c;
  // The reply is queued before the command is sent, because ftp_port waits for it and nothing else
  // runs meanwhile.
  ASSERT_EQ(write(c.server, "200 ok\r\n", 8), 8);
  int listen_fd = -1;
  ASSERT_EQ(ftp_port(c.client, &listen_fd), RS_FTP_OK);
  std::string host;
  int port = announced_port(c.read_line(), &host);
  EXPECT_EQ(host, "127.0.0.1");
  ASSERT_GT(port, 0);
  EXPECT_TRUE(connects_to(port));
  // On success the listening socket belongs to the caller, who has to close it.
  fd_close(listen_fd);
}

TEST_F(FtpControl, RefusedPortClosesTheListeningSocket) {
  // The empty string stands for a server that closes its sending side without answering, which
  // must give a read error instead of a refusal.
  for (const char *reply : {"500 no\r\n", ""}) {
    SCOPED_TRACE(reply);
    LoopbackControl c;
    if (*reply)
      ASSERT_EQ(write(c.server, reply, strlen(reply)), static_cast<ssize_t>(strlen(reply)));
    else
      shutdown(c.server, SHUT_WR);
    int listen_fd = -1;
    EXPECT_EQ(ftp_port(c.client, &listen_fd), *reply ? RS_FTP_PORT_ERROR
                                                     : RS_FTP_READ_ERROR);
    EXPECT_EQ(listen_fd, -1);
    std::string host;
    int port = announced_port(c.read_line(), &host);
    ASSERT_GT(port, 0);
    // The PORT line went out before the refusal, so the announced port is known, and a refused
    // connection to it shows that the socket was really closed, not just left out of listen_fd.
    EXPECT_FALSE(connects_to(port));
  }
  // Without an IPv4 local address there is nothing to announce.
  ScriptedControl s("200 ok\r\n");
  int listen_fd = -1;
  EXPECT_EQ(ftp_port(s.fd, &listen_fd), RS_FTP_SYSTEM_ERROR);
  // The failure comes before anything is written, so the server never sees a PORT line and the
  // queued reply plays no part.
  EXPECT_EQ(s.sent(), "");
}

}  // namespace
