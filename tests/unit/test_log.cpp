// The log: levels, the line ring and its replay into "quon-log", flushing,
// the copy stream, failures; quoting and escaping for messages.
//
// The log's state lives for the process and log_close ends it for good, so
// every scenario runs in a child process with its own standard error and
// working directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "options.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, just like an empty one. Tests that must know
// whether a log was created therefore ask access() instead of comparing contents.
std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct child_result {
  // Tests return a different small number for each check that fails inside the child, so this
  // value tells which one it was. 99 means that run() could not set up the child.
  int exit_code;    // -1 when the child did not exit normally
  std::string err;  // its standard error
};

// Each test gets a fresh directory, and each run() forks from the test process. What a body does
// to options, locale, environment or the log is thus gone in the next run(), while files stay
// until TearDown, so the parent can prepare them beforehand and compare them afterwards.
class LogChild : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quon-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Runs `body` in a child whose working directory is `dir` and whose
  // standard error goes to a file; the child exits with body's result.
  child_result run(const std::function<int()> &body) {
    fs::path errfile = dir / ".stderr";
    // Text still buffered in the parent would be copied by fork and written a second time when the
    // child flushes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Every failed step ends in 99, so a broken setup is not mistaken for a result of the body.
      // errfile is an absolute path, so the change of directory does not affect it.
      if (fd < 0 || dup2(fd, 2) < 0 || chdir(dir.c_str()) != 0) _exit(99);
      close(fd);
      // Every body starts from the same options, whatever the test process holds; a body that
      // needs others sets them itself.
      opt.verbose = 1;
      opt.quiet = false;
      opt.debug = false;
      int rc = body();
      // _exit does not write out stdio buffers, so they are flushed by hand. It is used because a
      // plain exit would also run the exit handlers and static destructors inherited from the test
      // process.
      fflush(nullptr);
      _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Read only after the wait, when the child has written all it will. WEXITSTATUS means
    // something only for a normal exit, so death by a signal becomes -1.
    child_result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(errfile)};
    return r;
  }

  std::string file(const char *name) { return read_file(dir / name); }
  bool exists(const char *name) { return fs::exists(dir / name); }
};

// ---------------------------------------------------------------------------
// Levels.

TEST_F(LogChild, LevelTest) {
  struct Case {
    int verbose;
    bool quiet;
    const char *written;  // the levels written, out of 0 1 2 3 and 7
  };
  // Read together, the rows say: level 0 needs a nonzero verbose, level 1 needs quiet off, level 2
  // needs verbose zero and quiet off, and 3 and 7 are written regardless. With verbose 0 and quiet
  // on, 0, 1 and 2 drop out and "37" remains.
  const Case cases[] = {
      {1, false, "0137"},
      {0, false, "1237"},
      {1, true, "037"},
      {0, true, "37"},
      {-1, false, "0137"},  // the test is for nonzero
  };
  for (const Case &c : cases) {
    child_result r = run([&] {
      opt.verbose = c.verbose;
      opt.quiet = c.quiet;
      for (int level : {0, 1, 2, 3, 7}) {
        // Each level prints its own digit without a newline, so standard error is exactly the list
        // of levels that passed.
        logprintf(static_cast<log_level>(level), "%d", level);
        logputs(static_cast<log_level>(level), "");  // an empty text is harmless
      }
      return 0;
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, c.written) << "verbose " << c.verbose << " quiet " << c.quiet;
  }
}

TEST_F(LogChild, DebugTextsOnlyWithDebug) {
  child_result r = run([] {
    debug_logprintf("hidden %d\n", 1);
    opt.debug = true;
    opt.quiet = true;  // no level test for debug texts
    debug_logprintf("shown %d\n", 2);
    return 0;
  });
  EXPECT_EQ(r.err, "shown 2\n");
}

TEST_F(LogChild, LoggingKeepsErrno) {
  child_result r = run([] {
    errno = ENOENT;
    // %m prints the text for the current errno, so the value must also survive until the
    // formatting. The final check covers both calls, as either could disturb errno.
    logprintf(LOG_ALWAYS, "%m\n");
    logputs(LOG_ALWAYS, "x\n");
    return errno == ENOENT ? 0 : 1;
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, std::string(strerror(ENOENT)) + "\nx\n");
}

// ---------------------------------------------------------------------------
// The ring and the redirection.

// Lines "<prefix><from>\n" to "<prefix><to>\n".
std::string numbered(const char *prefix, int from, int to) {
  // Used both to feed the log and to build the expected text; when from is greater than to, the
  // result is empty.
  std::string s;
  for (int i = from; i <= to; i++) s += prefix + std::to_string(i) + "\n";
  return s;
}

TEST_F(LogChild, RedirectionReplaysTheLastLinesOldestFirst) {
  child_result r = run([] {
    // Standard error is a file here, so saving is switched on by hand, and before the first
    // message, as only lines logged from then on can be replayed.
    log_set_save_context(true);
    for (int i = 1; i <= 30; i++) logprintf(LOG_VERBOSE, "line %d\n", i);
    // The request alone creates no file. The next message carries it out: the notice goes to the
    // old output, the saved lines go to the new file, and then the message itself follows.
    log_request_redirect_output("SIGHUP");
    logputs(LOG_VERBOSE, "after\n");
    logprintf(LOG_VERBOSE, "and %s\n", "more");
    return 0;
  });
  EXPECT_EQ(r.err, numbered("line ", 1, 30) + "\nSIGHUP received, redirecting output to 'quon-log'.\n");
  EXPECT_EQ(file("quon-log"), numbered("line ", 7, 30) + "after\nand more\n");
}

TEST_F(LogChild, PiecesJoinIntoLinesAndTextsSplitIntoLines) {
  // "abc" + "def\n" is one saved line: with 23 more lines it is still in
  // the ring of 24.  The 23 come in one call and take 23 slots.
  child_result r = run([] {
    log_set_save_context(true);
    logputs(LOG_VERBOSE, "old\n");
    logputs(LOG_VERBOSE, "abc");
    logprintf(LOG_VERBOSE, "%s\n", "def");
    logputs(LOG_VERBOSE, numbered("n", 1, 23).c_str());
    log_request_redirect_output("SIGUSR1");
    logputs(LOG_VERBOSE, "end\n");
    return 0;
  });
  // 25 lines were logged and only "old" fell out. Had the two pieces taken a slot each, "abc"
  // would be lost too and the file would begin with "def".
  EXPECT_EQ(file("quon-log"), "abcdef\n" + numbered("n", 1, 23) + "end\n");
  EXPECT_NE(r.err.find("SIGUSR1 received, redirecting output to 'quon-log'."), std::string::npos);
}

TEST_F(LogChild, UnfinishedLineIsReplayedLast) {
  child_result r = run([] {
    log_set_save_context(true);
    logputs(LOG_VERBOSE, numbered("l", 1, 25).c_str());
    logputs(LOG_VERBOSE, "Connecting... ");
    log_request_redirect_output("SIGHUP");
    logputs(LOG_VERBOSE, "connected.\n");
    return 0;
  });
  // The unfinished line takes a slot as well: 25 + 1 lines in 24 slots lose the first two, so the
  // replay starts at l3. No newline is added after it, which lets "connected." continue the same
  // line.
  EXPECT_EQ(file("quon-log"), numbered("l", 3, 25) + "Connecting... connected.\n");
}

TEST_F(LogChild, LongLinesAreSavedWhole) {
  const std::string l200(200, 'x');
  const std::string l300(300, 'f');
  const std::string grow_a(100, 'a'), grow_b(100, 'b');
  child_result r = run([&] {
    log_set_save_context(true);
    logputs(LOG_VERBOSE, (l200 + "\n").c_str());
    logprintf(LOG_VERBOSE, "%s|%d\n", l300.c_str(), 42);  // past the 128-byte stack buffer
    logputs(LOG_VERBOSE, grow_a.c_str());                   // fits the static line
    logputs(LOG_VERBOSE, grow_b.c_str());                   // no longer does
    logputs(LOG_VERBOSE, "c\n");
    logputs(LOG_VERBOSE, "short\n");
    log_request_redirect_output("SIGHUP");
    logputs(LOG_VERBOSE, "end\n");
    return 0;
  });
  std::string expected = l200 + "\n" + l300 + "|42\n" + grow_a + grow_b + "c\nshort\n";
  // Only the beginning is compared, because the redirection notice follows on standard error.
  EXPECT_EQ(r.err.substr(0, expected.size()), expected);
  EXPECT_EQ(file("quon-log"), expected + "end\n");
}

TEST_F(LogChild, RingSlotsAreReusedAfterLongLines) {
  // Every slot holds a heap line at some point and is reused later.
  const std::string longline(150, 'z');
  child_result r = run([&] {
    log_set_save_context(true);
    // 50 lines go through 24 slots, so every slot has been filled at least twice before the short
    // lines arrive.
    for (int i = 0; i < 50; i++) logprintf(LOG_VERBOSE, "%s%d\n", longline.c_str(), i);
    for (int i = 0; i < 20; i++) logprintf(LOG_VERBOSE, "s%d\n", i);
    log_request_redirect_output("SIGHUP");
    // An empty text is enough to carry out the redirection and adds nothing to the file.
    logputs(LOG_VERBOSE, "");
    return 0;
  });
  std::string expected;
  // The 20 short lines leave room for 4 long ones in the ring of 24, numbers 46 to 49.
  for (int i = 46; i < 50; i++) expected += longline + std::to_string(i) + "\n";
  expected += numbered("s", 0, 19);
  EXPECT_EQ(file("quon-log"), expected);
}

TEST_F(LogChild, RedirectionAtASuppressedMessageButNotAtDebugOff) {
  child_result r = run([] {
    log_set_save_context(true);
    // From here LOG_VERBOSE messages are suppressed while LOG_NOT_QUIET ones are still written and
    // saved.
    opt.verbose = 0;
    logputs(LOG_NOT_QUIET, "kept\n");
    log_request_redirect_output("SIGHUP");
    debug_logprintf("no debug: nothing happens\n");
    if (access("quon-log", F_OK) == 0) return 1;
    // The level test drops this text, yet the call still carries out the pending request. The text
    // is neither replayed nor written, so the file holds just "kept".
    logputs(LOG_VERBOSE, "suppressed\n");
    if (access("quon-log", F_OK) != 0) return 2;
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(file("quon-log"), "kept\n");
}

TEST_F(LogChild, RedirectionTakesTheFirstFreeName) {
  // The temporary stream closes at the end of the statement, so the contents are on disk before
  // the child is forked.
  std::ofstream(dir / "quon-log") << "first";
  std::ofstream(dir / "quon-log.1") << "second";
  child_result r = run([] {
    log_set_save_context(true);
    logputs(LOG_VERBOSE, "one\n");
    log_request_redirect_output("SIGHUP");
    logputs(LOG_VERBOSE, "two\n");
    return 0;
  });
  EXPECT_EQ(file("quon-log"), "first");
  EXPECT_EQ(file("quon-log.1"), "second");
  EXPECT_EQ(file("quon-log.2"), "one\ntwo\n");
  EXPECT_NE(r.err.find("redirecting output to 'quon-log.2'.\n"), std::string::npos) << r.err;
}

TEST_F(LogChild, RedirectionHappensOnceAndOnlyWhileSaving) {
  child_result r = run([] {
    // Not saving (a log file, or standard error that is no terminal).
    log_request_redirect_output("SIGHUP");
    logputs(LOG_VERBOSE, "a\n");
    if (access("quon-log", F_OK) == 0) return 1;
    log_set_save_context(true);
    log_request_redirect_output("SIGHUP");
    logputs(LOG_VERBOSE, "b\n");
    // The call returns the previous setting, which is how the test sees that the redirection had
    // switched saving off.
    if (log_set_save_context(false)) return 2;  // saving ended with the redirection
    log_set_save_context(true);
    log_request_redirect_output("SIGUSR1");
    logputs(LOG_VERBOSE, "c\n");
    return access("quon-log.1", F_OK) == 0 ? 3 : 0;
  });
  EXPECT_EQ(r.exit_code, 0);
  // "a" was logged before saving began, so it is not replayed. "c" lands in the same file because
  // the second request changes nothing, even with saving switched on again.
  EXPECT_EQ(file("quon-log"), "b\nc\n");
  EXPECT_EQ(r.err, "a\n\nSIGHUP received, redirecting output to 'quon-log'.\n");
}

TEST_F(LogChild, FailedRedirectionSilencesTheLog) {
  fs::path gone = dir / "gone";
  fs::create_directory(gone);
  child_result r = run([&] {
    // A working directory that no longer exists: no file can be created,
    // whoever runs the test.
    if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) return 9;
    log_set_save_context(true);
    logputs(LOG_VERBOSE, "before\n");
    log_request_redirect_output("SIGHUP");
    logputs(LOG_ALWAYS, "lost\n");
    logprintf(LOG_ALWAYS, "lost %d\n", 2);
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0);
  // The notice stops at "received." because there is no file name to announce; the reason comes on
  // the next line. After that even LOG_ALWAYS messages are dropped.
  EXPECT_EQ(r.err, std::string("before\n\nSIGHUP received.\nquon-log: ") + strerror(ENOENT) +
                       "; disabling logging.\n");
}

TEST_F(LogChild, TerminalTurnsSavingOn) {
  child_result r = run([] {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    // The other side of a pseudo-terminal can be opened only after grantpt and unlockpt. O_NOCTTY
    // keeps it from becoming the controlling terminal.
    if (master < 0 || grantpt(master) || unlockpt(master)) return 9;
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return 9;
    int saved = dup(2);
    dup2(slave, 2);
    // Must come after dup2, so that descriptor 2 is already the terminal. Saving is never
    // requested here, so the replay into quon-log shows that log_init switched it on.
    log_init(nullptr, false);
    logputs(LOG_VERBOSE, "on the terminal\n");
    log_request_redirect_output("SIGHUP");
    logputs(LOG_VERBOSE, "in the file\n");
    dup2(saved, 2);
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(file("quon-log"), "on the terminal\nin the file\n");
}

// ---------------------------------------------------------------------------
// Log files, flushing, the copy stream, closing.

TEST_F(LogChild, LogFileAppendOrTruncate) {
  std::ofstream(dir / "app") << "old\n";
  std::ofstream(dir / "trunc") << "old\n";
  // One run per mode, since a process cannot start its log again after log_close. The second run
  // does not close the log and relies on the flush at the end of run().
  run([] {
    log_init("app", true);
    logputs(LOG_VERBOSE, "new\n");
    log_close();
    return 0;
  });
  run([] {
    log_init("trunc", false);
    logprintf(LOG_VERBOSE, "%s\n", "new");
    return 0;
  });
  EXPECT_EQ(file("app"), "old\nnew\n");
  EXPECT_EQ(file("trunc"), "new\n");
}

TEST_F(LogChild, LogFileThatCannotBeOpened) {
  child_result r = run([] {
    log_init("no-such-dir/log", false);
    return 0;
  });
  // The body would return 0, so status 1 shows that log_init itself ended the process.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, std::string("quon: no-such-dir/log: ") + strerror(ENOENT) + "\n");
}

TEST_F(LogChild, FlushingCanBeHeldBack) {
  child_result r = run([] {
    log_init("log", false);
    logputs(LOG_VERBOSE, "a");
    // read_file opens the file separately and sees only what has left the stdio buffer, so these
    // comparisons show whether a flush took place.
    if (read_file("log") != "a") return 1;  // flushed at once
    log_set_flush(false);
    logputs(LOG_VERBOSE, ".");
    logprintf(LOG_VERBOSE, "%s", ".");
    if (read_file("log") != "a") return 2;
    log_set_flush(false);  // no change
    // Switching flushing back on must write the held text at once, without waiting for another
    // message.
    log_set_flush(true);
    if (read_file("log") != "a..") return 3;
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(LogChild, CopyStreamGetsEveryMessage) {
  child_result r = run([] {
    FILE *copy = fopen("copy", "w");
    log_set_warc_log_fp(copy);
    logputs(LOG_VERBOSE, "one\n");
    logprintf(LOG_VERBOSE, "two %d\n", 2);
    logprintf(LOG_VERBOSE, "%s\n", std::string(500, 'w').c_str());
    logputs(LOG_NON_VERBOSE, "not written\n");
    // The caller owns the stream, so it is detached before fclose; otherwise the next message
    // would go to a closed stream.
    log_set_warc_log_fp(nullptr);
    logputs(LOG_VERBOSE, "only the log\n");
    fclose(copy);
    return 0;
  });
  std::string both = "one\ntwo 2\n" + std::string(500, 'w') + "\n";
  // The message dropped by its level is missing from the copy too, so the level test applies to
  // both outputs.
  EXPECT_EQ(file("copy"), both);
  EXPECT_EQ(r.err, both + "only the log\n");
}

TEST_F(LogChild, ReplayAlsoGoesToTheCopyStream) {
  run([] {
    FILE *copy = fopen("copy", "w");
    log_set_save_context(true);
    logputs(LOG_VERBOSE, "early\n");
    // Attached only after "early" was logged, so that line can reach the copy only through the
    // replay. The redirection notice is not copied.
    log_set_warc_log_fp(copy);
    log_request_redirect_output("SIGHUP");
    logputs(LOG_VERBOSE, "late\n");
    fclose(copy);
    return 0;
  });
  EXPECT_EQ(file("copy"), "early\nlate\n");
  EXPECT_EQ(file("quon-log"), "early\nlate\n");
}

TEST_F(LogChild, NothingIsWrittenAfterClose) {
  child_result r = run([] {
    log_set_save_context(true);
    logputs(LOG_ALWAYS, "open\n");
    log_close();
    logputs(LOG_ALWAYS, "closed\n");
    logprintf(LOG_ALWAYS, "closed %d\n", 2);
    opt.debug = true;
    debug_logprintf("closed\n");
    log_request_redirect_output("SIGHUP");
    logputs(LOG_ALWAYS, "closed\n");
    return access("quon-log", F_OK) == 0 ? 1 : 0;
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "open\n");
}

TEST_F(LogChild, BrokenPipeEndsTheRunOnlyInLogprintf) {
  for (bool saving : {false, true}) {
    child_result r = run([&] {
      // By default, writing to a pipe without a reader kills the process, which run() would report
      // as -1. With the signal ignored the write fails with EPIPE, and the log has to deal with
      // it.
      signal(SIGPIPE, SIG_IGN);
      int fds[2];
      if (pipe(fds) != 0) return 9;
      close(fds[0]);
      int err = dup(2);
      dup2(fds[1], 2);
      log_set_save_context(saving);
      opt.debug = true;
      logputs(LOG_ALWAYS, "puts survives\n");
      debug_logprintf("debug survives\n");
      // The real standard error is put back just long enough to leave a mark that the first two
      // calls returned, then the broken pipe takes its place again.
      dup2(err, 2);
      fprintf(stderr, "still here\n");
      dup2(fds[1], 2);
      logprintf(LOG_ALWAYS, "%s\n", "printf ends the run");
      dup2(err, 2);
      fprintf(stderr, "not reached\n");
      return 0;
    });
    // Status 1 together with the missing "not reached" line shows that logprintf ended the
    // process.
    EXPECT_EQ(r.exit_code, 1) << "saving " << saving;
    EXPECT_EQ(r.err, "still here\n");
  }
}

TEST_F(LogChild, FormatThatKeepsFailingIsDropped) {
  // In the C locale a wide character outside ASCII cannot be converted, so
  // the formatter fails without telling the size it needs.
  for (bool saving : {false, true}) {
    child_result r = run([&] {
      setlocale(LC_ALL, "C");
      log_set_save_context(saving);
      logprintf(LOG_ALWAYS, "%ls", L"\u00e9");
      logputs(LOG_ALWAYS, "next\n");
      return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << "saving " << saving;
    // What the failing format itself leaves behind is not fixed by the test, so only the last five
    // characters count. The size check keeps the unsigned subtraction from wrapping on shorter
    // output.
    EXPECT_EQ(r.err.substr(r.err.size() >= 5 ? r.err.size() - 5 : 0), "next\n");
  }
}

// ---------------------------------------------------------------------------
// Escaping and quoting (in process).

TEST(LogEscape, UriStyle) {
  const char *plain = "example.com";
  // Comparing two char pointers with EXPECT_EQ compares addresses. Text that needs no escaping
  // comes back as the argument itself, so such a result lives only as long as the argument.
  EXPECT_EQ(escnonprint_uri(plain), plain);  // the very pointer
  struct Case {
    const char *in, *out;
  };
  // Control characters, 0x7F and bytes above it become % and two hex digits. A % already in the
  // text stays as it is, so the escaping cannot be undone unambiguously.
  const Case cases[] = {
      {"a\n\xE9", "a%0A%E9"},
      {"tab\there", "tab%09here"},
      {"\x7F\x1F", "%7F%1F"},
      {"100%", "100%"},
  };
  for (const Case &c : cases) EXPECT_STREQ(escnonprint_uri(c.in), c.out) << c.in;

  const char *r1 = escnonprint_uri("\x01");
  // Each byte grows to three characters, 900 in all. The long result between two short ones must
  // not disturb them, and it must outlive the temporary string it was made from.
  const char *r2 = escnonprint_uri(std::string(300, '\x02').c_str());
  const char *r3 = escnonprint_uri("\x03");
  EXPECT_STREQ(r1, "%01");
  EXPECT_EQ(std::string(r2).size(), 900u);
  EXPECT_STREQ(r3, "%03");
}

TEST(LogEscape, BackslashStyle) {
  const char *plain = "OK";
  EXPECT_EQ(escnonprint(plain), plain);
  struct Case {
    const char *in, *out;
  };
  // Characters with a C escape letter use it and a backslash is doubled. Other unprintable bytes
  // become three octal digits: 0x1B is 033, 0xE9 is 351.
  const Case cases[] = {
      {"Not Found\r", "Not Found\\r"},
      {"a\tb\nc", "a\\tb\\nc"},
      {"\a\b\f\v", "\\a\\b\\f\\v"},
      {"\x01\x1B[2J", "\\001\\033[2J"},
      {"back\\slash", "back\\\\slash"},
      {"\x7F\xE9", "\\177\\351"},
  };
  for (const Case &c : cases) EXPECT_STREQ(escnonprint(c.in), c.out) << c.in;

  const char *r1 = escnonprint("\n");
  const char *r2 = escnonprint("\t");
  const char *r3 = escnonprint("\r");
  EXPECT_STREQ(r1, "\\n");
  EXPECT_STREQ(r2, "\\t");
  EXPECT_STREQ(r3, "\\r");
}

// Runs `body` with LC_ALL set to `name`; false when the locale is missing.
bool with_locale(const char *name, const std::function<void()> &body) {
  // Copied, because a later setlocale call may overwrite the string this pointer refers to.
  std::string old = setlocale(LC_ALL, nullptr);
  // A failed setlocale leaves the locale unchanged, so there is nothing to restore.
  if (!setlocale(LC_ALL, name)) return false;
  body();
  setlocale(LC_ALL, old.c_str());
  return true;
}

TEST(LogEscape, BackslashStyleKeepsPrintableCharactersOfTheLocale) {
  bool have = with_locale("C.UTF-8", [] {
    const char *word = "caf\xC3\xA9";
    EXPECT_EQ(escnonprint(word), word);
    // The two bytes C3 A9 form one printable character and pass through; only the newline is
    // escaped.
    EXPECT_STREQ(escnonprint("caf\xC3\xA9\n"), "caf\xC3\xA9\\n");
    // A lone byte that is no character, and a cut-off sequence.
    EXPECT_STREQ(escnonprint("a\xE9z"), "a\\351z");
    EXPECT_STREQ(escnonprint("x\xC3"), "x\\303");
    // U+0085 (a control character) is escaped byte by byte.
    EXPECT_STREQ(escnonprint("\xC2\x85"), "\\302\\205");
  });
  if (!have) GTEST_SKIP() << "no C.UTF-8 locale";
}

TEST(LogQuote, MarksFollowTheLocale) {
  ASSERT_TRUE(with_locale("C", [] { EXPECT_STREQ(quote("index.html"), "'index.html'"); }));
  bool utf8 = with_locale("C.UTF-8", [] {
    // The bytes are UTF-8 for U+2018 and U+2019, the curved single quotation marks.
    EXPECT_STREQ(quote("index.html"), "\xE2\x80\x98index.html\xE2\x80\x99");
  });
  if (!utf8) GTEST_SKIP() << "no C.UTF-8 locale";
}

TEST_F(LogChild, QuotationMarksOfAGB18030Locale) {
  // A minimal locale whose character set is named GB18030, compiled into
  // the test directory: the system need not have one installed, only the
  // locale sources that localedef copies from (Debian's locales package).
  {
    std::ofstream cm(dir / "charmap");
    cm << "<code_set_name> GB18030\n<escape_char> /\n<mb_cur_min> 1\n<mb_cur_max> 4\nCHARMAP\n";
    char line[32];
    for (int i = 0; i < 128; i++) {
      // ASCII keeps its single bytes, so 65 gives the line "<U0041> /x41". The slash is the escape
      // character declared above.
      snprintf(line, sizeof line, "<U%04X> /x%02x\n", i, i);
      cm << line;
    }
    cm << "<U2018> /xa1/xae\n<U2019> /xa1/xaf\nEND CHARMAP\n";
    std::ofstream(dir / "source") << "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n";
  }
  // -c makes localedef write its output despite warnings, and the slash in the output path makes
  // it write a directory there instead of adding to the system's locale archive.
  std::string cmd = "cd '" + dir.string() +
                    "' && localedef -c -i ./source -f ./charmap ./loc/gbtest >/dev/null 2>&1";
  fs::create_directory(dir / "loc");
  // The compiled file decides, not the exit status, as localedef may report warnings through it;
  // -1 means that no shell could be started.
  if (system(cmd.c_str()) == -1 || !fs::exists(dir / "loc" / "gbtest" / "LC_CTYPE"))
    GTEST_SKIP() << "cannot compile a test locale (localedef, package locales)";
  child_result r = run([&] {
    // Set in the child only, so the search path for locales in the test process does not change.
    setenv("LOCPATH", (dir / "loc").c_str(), 1);
    if (!setlocale(LC_ALL, "gbtest")) return 9;
    fputs(quote("a"), stderr);
    return 0;
  });
  if (r.exit_code == 9) GTEST_SKIP() << "test locale not loadable";
  // The literal is split because a hex escape takes all the hex digits that follow, and the "a"
  // would become part of it.
  EXPECT_EQ(r.err, "\xA1\xAE" "a\xA1\xAF");
}

// A message catalogue holding the given pairs, in the binary format that
// the C library reads (no hash table).
std::string mo_file(const std::vector<std::pair<std::string, std::string>> &pairs) {
  // Numbers go out in the byte order of this machine, which is also the one that reads the file.
  auto u32 = [](std::string &out, uint32_t v) { out.append(reinterpret_cast<char *>(&v), 4); };
  uint32_t n = static_cast<uint32_t>(pairs.size());
  // The header has seven 4-byte numbers, 28 bytes, and each table has 8 bytes per pair. With three
  // pairs the tables start at 28 and 52 and the strings at 76.
  uint32_t originals = 28, translations = originals + 8 * n, strings = translations + 8 * n;
  std::string head, tables, text;
  u32(head, 0x950412de);
  u32(head, 0);
  u32(head, n);
  u32(head, originals);
  u32(head, translations);
  u32(head, 0);
  u32(head, strings);
  std::string orig_table, trans_table;
  // All first strings are stored before all second ones, in the order given; the caller must have
  // sorted the pairs.
  for (int side = 0; side < 2; side++)
    for (const auto &p : pairs) {
      const std::string &s = side ? p.second : p.first;
      u32(side ? trans_table : orig_table, static_cast<uint32_t>(s.size()));
      // Taken before the string is appended, so it points at its first byte. The length leaves out
      // the closing zero byte: in the catalogue below, "" is at 76, "'" at 77, "`" at 79 and the
      // first translation at 81.
      u32(side ? trans_table : orig_table, strings + static_cast<uint32_t>(text.size()));
      text += s;
      text += '\0';
    }
  return head + orig_table + trans_table + text;
}

TEST_F(LogChild, CatalogueMarksComeFirst) {
  fs::create_directories(dir / "C.UTF-8" / "LC_MESSAGES");
  // Sorted by original, as the format wants.
  std::ofstream(dir / "C.UTF-8" / "LC_MESSAGES" / "quon.mo", std::ios::binary)
      << mo_file({{"", "Content-Type: text/plain; charset=UTF-8\n"},
                  {"'", "\xC2\xBB"},
                  {"`", "\xC2\xAB"}});
  child_result r = run([&] {
    if (!setlocale(LC_ALL, "C.UTF-8")) return 9;
    // The library looks for <directory>/<locale>/LC_MESSAGES/<domain>.mo, so the domain must match
    // the name quon.mo and the locale the directory made above.
    bindtextdomain("quon", dir.c_str());
    fputs(quote("file"), stderr);
    return 0;
  });
  if (r.exit_code == 9) GTEST_SKIP() << "no C.UTF-8 locale";
  // UTF-8 alone would give the curved marks; the catalogue's translations of "`" and "'" win over
  // them.
  EXPECT_EQ(r.err, "\xC2\xAB" "file\xC2\xBB");
}

TEST(LogQuote, SeveralResultsStandInOneMessage) {
  with_locale("C", [] {
    const char *q[8];
    std::string names[8];
    for (int i = 0; i < 8; i++) {
      // Lengths run from 5 to 285 characters, so the results differ widely in size while all eight
      // are held.
      names[i] = "name" + std::to_string(i) + std::string(static_cast<size_t>(i) * 40, 'x');
      q[i] = quote(names[i].c_str());
    }
    // The right side is a std::string, so this compares contents. It runs after all eight calls
    // and would show a result overwritten by a later one.
    for (int i = 0; i < 8; i++) EXPECT_EQ(q[i], "'" + names[i] + "'");
    EXPECT_STREQ(quote(""), "''");
  });
}

}  // namespace
