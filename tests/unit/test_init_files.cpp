// Start-up files: reading one file, the system and user files, the
// home-directory lookup and the "~/" expansion.
//
// The home directory is looked up once per process, so every test that
// depends on HOME runs in a child process (a death test that exits 0 when
// all its checks held).

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "build_info.h"
#include "init.h"
#include "utils.h"

namespace {

using testing::ExitedWithCode;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A private directory removed with its files at the end of the test.
class TempDir {
 public:
  // mkdtemp fills in the X's in place, so the template has to be a writable array and not a
  // literal.
  TempDir() {
    char tmpl[] = "/tmp/quon-init-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // Runs in the test process only: the child processes below leave through _exit, which skips
  // destructors, so a child doesn't delete the directory its parent still needs.
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }
  const std::string &path() const { return path_; }
  // Returns the full path for use in settings and expected messages. An existing file of that name
  // is truncated, which lets a loop rewrite the same "rc" for each case.
  std::string write(const std::string &name, const std::string &text) const {
    std::string file = path_ + "/" + name;
    FILE *fp = fopen(file.c_str(), "w");
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
    return file;
  }

 private:
  std::string path_;
};

// In a child process: reports a failed check on standard error and exits 1.
#define CHILD_CHECK(cond)                                          \
  do {                                                             \
    if (!(cond)) {                                                 \
      fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      _exit(1);                                                    \
    }                                                              \
  } while (0)

// A null first argument compares as unequal instead of crashing, so a setting that was never
// filled in shows up as a failed check.
bool streq(const char *a, const std::string &b) { return a && b == a; }

// Keeps variables from the developer's own shell from choosing the files that initialize() reads.
void clear_startup_env() {
  unsetenv("QUONRC");
  unsetenv("SYSTEM_QUONRC");
}

TEST(InitFiles, RunQuonrcReportsEveryBadLineAndAppliesTheRest) {
  TempDir dir;
  std::string file = dir.write("rc",
                               "tries = 3\n"
                               "\n"
                               "nosuch = 1\n"
                               "   # a comment\n"
                               "robots = off\n"
                               "cutdirs 2\n"
                               "wait = 3x\n"
                               "accept = a,b\n"
                               "wait = 5");  // no final line end
  defaults();
  CaptureStderr();
  // One bad line is enough for false, yet reading goes on to the end of the file, as the settings
  // checked below show.
  EXPECT_FALSE(run_quonrc(file.c_str()));
  std::string err = GetCapturedStderr();
  // An unknown command and a syntax error give one message each, naming the file. A bad value
  // gives two: one from the command's own check and one with the file and line.
  EXPECT_EQ(err, "quon: Unknown command 'nosuch' in " + file +
                     " at line 3.\n"
                     "quon: Syntax error in " + file + " at line 6.\n"
                     "quon: wait: Invalid time period '3x'\n"
                     "quon: Error in " + file + " at line 7.\n");
  EXPECT_EQ(opt.tries, 3);
  EXPECT_FALSE(opt.robots);
  EXPECT_EQ(opt.cutdirs, 0);
  EXPECT_EQ(opt.wait, 5.0);
  // Fatal on failure, because the next line indexes the array.
  ASSERT_NE(opt.accept, nullptr);
  EXPECT_STREQ(opt.accept[1], "b");
}

TEST(InitFiles, RunQuonrcCleanFileAndUnreadableFile) {
  TempDir dir;
  // 1.5m is 1.5 * 1048576 = 1572864. The carriage return before the line end must not become part
  // of the value, or the number would be refused.
  std::string file = dir.write("rc", "# settings\nquota = 1.5m\r\n\nnetrc=off\n");
  defaults();
  CaptureStderr();
  EXPECT_TRUE(run_quonrc(file.c_str()));
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(opt.quota, 1572864);
  EXPECT_FALSE(opt.netrc);

  std::string missing = dir.path() + "/missing";
  CaptureStderr();
  // An unreadable file is reported but still returns true; false is kept for files with bad lines.
  EXPECT_TRUE(run_quonrc(missing.c_str()));
  EXPECT_EQ(GetCapturedStderr(), "quon: Cannot read " + missing +
                                     " (No such file or directory).\n");

  // A file that opens but cannot be read is reported the same way.
  CaptureStderr();
  // On Linux a directory can be opened for reading and fails only at the first read, so this
  // reaches the read error and not the open error.
  EXPECT_TRUE(run_quonrc(dir.path().c_str()));
  EXPECT_EQ(GetCapturedStderr(),
            "quon: Cannot read " + dir.path() + " (Is a directory).\n");
}

TEST(InitFiles, RunQuonrcLongLines) {
  TempDir dir;
  // Long enough to outgrow a fixed line buffer. The "tries" line after it shows that the reader
  // finds the next line correctly.
  std::string agent(200000, 'a');
  std::string file = dir.write("rc", "useragent = " + agent + "\ntries = 2\n");
  defaults();
  EXPECT_TRUE(run_quonrc(file.c_str()));
  EXPECT_EQ(opt.useragent, agent);
  EXPECT_EQ(opt.tries, 2);
}

TEST(InitFiles, TildeExpansionInStartupFiles) {
  struct Case {
    const char *home;
    const char *line;
    const char *command;
    std::string want;
  };
  TempDir dir;
  std::string h = dir.path();
  // Only a leading "~/" is expanded, so "~u/dl" and "x/~/dl" stay as written, and so does the
  // value of referer, which is not a file name. Slashes at the join are collapsed: "/home/u/" with
  // "~//dl//" gives "/home/u/dl", and home "/" gives "/dl", not "//dl". Trailing slashes are cut
  // for dirprefix but kept for logfile and input.
  std::vector<Case> cases = {
      {"/home/u", "dirprefix = ~/dl/", "dirprefix", "/home/u/dl"},
      {"/home/u/", "dirprefix = ~//dl//", "dirprefix", "/home/u/dl"},
      {"/home/u", "logfile = ~/log/", "logfile", "/home/u/log/"},
      {"/home/u", "input = ~/", "input", "/home/u/"},
      {"/home/u", "dirprefix = ~/", "dirprefix", "/home/u"},
      {"/", "dirprefix = ~/dl", "dirprefix", "/dl"},
      {"/home/u", "dirprefix = ~u/dl", "dirprefix", "~u/dl"},
      {"/home/u", "dirprefix = x/~/dl", "dirprefix", "x/~/dl"},
      {"/home/u", "referer = ~/r", "referer", "~/r"},
  };
  for (const Case &c : cases) {
    std::string file = dir.write("rc", std::string(c.line) + "\n");
    // Each case needs its own process, since a home directory found by one case would be reused by
    // the next. The value is read back through the command table, whose place entry for these
    // commands points at a char * setting.
    EXPECT_EXIT(
        {
          setenv("HOME", c.home, 1);
          defaults();
          CHILD_CHECK(run_quonrc(file.c_str()));
          int comind = command_by_name(c.command);
          CHILD_CHECK(comind >= 0);
          const char *got = *static_cast<char **>(commands[comind].place);
          if (!streq(got, c.want)) {
            // Standard error of the child is shown when the death test fails, so the wrong value
            // can be seen there.
            fprintf(stderr, "got %s\n", got ? got : "(null)");
            _exit(1);
          }
          _exit(0);
        },
        ExitedWithCode(0), "")
        << c.line;
  }
}

TEST(InitFiles, HomeDirectory) {
  // The second HOME must not be noticed until home_dir_reset() is called. The pointers are
  // compared too, as equal text alone would not show that the callers get separate copies.
  EXPECT_EXIT(
      {
        setenv("HOME", "/first", 1);
        char *a = home_dir();
        setenv("HOME", "/second", 1);
        char *b = home_dir();
        CHILD_CHECK(streq(a, "/first"));
        CHILD_CHECK(streq(b, "/first"));  // looked up once
        CHILD_CHECK(a != b);              // each caller gets its own copy
        home_dir_reset();
        char *c = home_dir();
        CHILD_CHECK(streq(c, "/second"));  // looked up again after a reset
        _exit(0);
      },
      ExitedWithCode(0), "");
  // Without HOME the password database entry of the current user is the fallback, and null is the
  // answer when that gives no directory. A new child is needed so that no earlier lookup is
  // remembered.
  EXPECT_EXIT(
      {
        unsetenv("HOME");
        char *a = home_dir();
        struct passwd *pw = getpwuid(getuid());
        if (pw && pw->pw_dir)
          CHILD_CHECK(streq(a, pw->pw_dir));
        else
          CHILD_CHECK(a == nullptr);
        _exit(0);
      },
      ExitedWithCode(0), "");
}

// Runs initialize() in a child with HOME set to `home`; the child checks
// `check` afterwards and exits 0.
#define INITIALIZE_IN_CHILD(home, setup, check, status, stderr_regex) \
  EXPECT_EXIT(                                                       \
      {                                                              \
        clear_startup_env();                                         \
        setenv("HOME", (home).c_str(), 1);                           \
        setup;                                                       \
        defaults();                                                  \
        initialize();                                                \
        check;                                                       \
        _exit(0);                                                    \
      },                                                             \
      ExitedWithCode(status), stderr_regex)

class InitInitialize : public testing::Test {
 protected:
  // A real system file would be read by initialize() and change both the settings and the
  // messages, so the tests are skipped on such a machine.
  void SetUp() override {
    struct stat st;
    if (stat(system_quonrc, &st) == 0)
      GTEST_SKIP() << system_quonrc << " exists on this machine";
  }
  // Serves as HOME in the children. Each test gets a new fixture object and so an empty directory.
  TempDir dir;
};

TEST_F(InitInitialize, NoStartupFiles) {
  // 20 is the value from defaults(), and "^$" requires that nothing at all was printed: a missing
  // user file is not worth a message.
  INITIALIZE_IN_CHILD(dir.path(), {}, CHILD_CHECK(opt.tries == 20), 0, "^$");
}

TEST_F(InitInitialize, UserFile) {
  dir.write(".quonrc", "tries = 3\n");
  INITIALIZE_IN_CHILD(dir.path(), {}, CHILD_CHECK(opt.tries == 3), 0, "^$");
  // An empty QUONRC is ignored.
  INITIALIZE_IN_CHILD(dir.path(), setenv("QUONRC", "", 1),
                      CHILD_CHECK(opt.tries == 3), 0, "^$");
}

TEST_F(InitInitialize, QuonrcVariable) {
  dir.write(".quonrc", "tries = 3\n");
  std::string other = dir.write("other", "tries = 4\n");
  // The file named by QUONRC wins over .quonrc in the home directory, which would have given 3.
  INITIALIZE_IN_CHILD(dir.path(), setenv("QUONRC", other.c_str(), 1),
                      CHILD_CHECK(opt.tries == 4), 0, "^$");
  std::string missing = dir.path() + "/missing";
  // A missing QUONRC file is fatal with status 1, while bad lines in a file end with status 2. A
  // missing SYSTEM_QUONRC file, tested below, is no error.
  INITIALIZE_IN_CHILD(dir.path(), setenv("QUONRC", missing.c_str(), 1), {}, 1,
                      "^quon: QUONRC points to " + missing +
                          ", which doesn't exist\\.\n$");
}

TEST_F(InitInitialize, SystemThenUserFile) {
  std::string sys = dir.write("sysrc", "tries = 3\naccept = a\nrobots = off\n");
  dir.write(".quonrc", "tries = 4\naccept = b\n");
  // The system file is read first. A single value from the user file replaces the earlier one
  // (tries is 4), a list is extended (accept is "a", "b"), and a setting found only in the system
  // file stays (robots is off).
  INITIALIZE_IN_CHILD(dir.path(), setenv("SYSTEM_QUONRC", sys.c_str(), 1),
                      {
                        CHILD_CHECK(opt.tries == 4);
                        CHILD_CHECK(!opt.robots);
                        CHILD_CHECK(opt.accept && streq(opt.accept[0], "a") &&
                                    streq(opt.accept[1], "b") &&
                                    !opt.accept[2]);
                      },
                      0, "^$");
  // A SYSTEM_QUONRC naming a missing file is passed over.
  std::string missing = dir.path() + "/missing";
  // robots is still on, its default, which shows that nothing from sysrc was applied this time.
  INITIALIZE_IN_CHILD(dir.path(), setenv("SYSTEM_QUONRC", missing.c_str(), 1),
                      CHILD_CHECK(opt.tries == 4 && opt.robots), 0, "^$");
}

TEST_F(InitInitialize, ErrorsInTheSystemFile) {
  std::string sys = dir.write("sysrc", "tries = x\n");
  // This bad line must stay unreported: a failed system file ends the program before the user file
  // is read, and the anchored pattern below leaves no room for another message.
  dir.write(".quonrc", "nosuch = 1\n");
  INITIALIZE_IN_CHILD(
      dir.path(), setenv("SYSTEM_QUONRC", sys.c_str(), 1), {}, 2,
      "^quon: tries: Invalid number 'x'\\.\n"
      "quon: Error in " + sys + " at line 1\\.\n"
      "Parsing system quonrc file \\(env SYSTEM_QUONRC\\) failed\\.  Please "
      "check\n'" + sys + "',\nor specify a different file using --config\\.\n$");
}

// Both bad lines are reported before the exit with status 2, so a user sees all the mistakes in
// one run. The closing "Parsing system quonrc file" text belongs to system files and must not
// appear.
TEST_F(InitInitialize, ErrorsInTheUserFile) {
  dir.write(".quonrc", "tries = 3\nnosuch = 1\nrobots = maybe\nwait = 2\n");
  std::string rc = dir.path() + "/.quonrc";
  INITIALIZE_IN_CHILD(dir.path(), {}, {}, 2,
                      "^quon: Unknown command 'nosuch' in " + rc +
                          " at line 2\\.\n"
                          "quon: robots: Invalid boolean 'maybe'; use `on' or "
                          "`off'\\.\n"
                          "quon: Error in " + rc + " at line 3\\.\n$");
}

}  // namespace

namespace {

// The compiled-in system file, pointed at a test file inside the child.
TEST_F(InitInitialize, CompiledInSystemFile) {
  // The path variable is changed inside the child only, so the parent's copy, which SetUp() checks
  // for later tests, stays as it was.
  std::string sys = dir.write("sysrc", "tries = 3\naccept = a\n");
  dir.write(".quonrc", "accept = b\n");
  std::string missing = dir.path() + "/missing";
  // Read when SYSTEM_QUONRC is unset or names a missing file.
  INITIALIZE_IN_CHILD(dir.path(), system_quonrc = sys.c_str(),
                      CHILD_CHECK(opt.tries == 3 && opt.accept &&
                                  streq(opt.accept[1], "b")),
                      0, "^$");
  // Falls back to the compiled-in path, as if the variable had not been set.
  INITIALIZE_IN_CHILD(dir.path(),
                      {
                        system_quonrc = sys.c_str();
                        setenv("SYSTEM_QUONRC", missing.c_str(), 1);
                      },
                      CHILD_CHECK(opt.tries == 3), 0, "^$");
}

TEST_F(InitInitialize, ErrorsInTheCompiledInSystemFile) {
  std::string sys = dir.write("sysrc", "tries 3\n");
  dir.write(".quonrc", "nosuch = 1\n");
  // The message lacks "(env SYSTEM_QUONRC)" because the path did not come from the variable. The
  // bad line in .quonrc is not reached here either.
  INITIALIZE_IN_CHILD(
      dir.path(), system_quonrc = sys.c_str(), {}, 2,
      "^quon: Syntax error in " + sys + " at line 1\\.\n"
      "Parsing system quonrc file failed\\.  Please check\n'" + sys +
          "',\nor specify a different file using --config\\.\n$");
}

TEST_F(InitInitialize, UserFileThatIsTheSystemFileIsReadOnce) {
  std::string sys = dir.write("sysrc", "accept = a\n");
  // Lists grow with each file read, so a second reading would leave "a" twice; a null second entry
  // proves there was only one. The duplicate brings a warning, not a failure.
  INITIALIZE_IN_CHILD(dir.path(),
                      {
                        system_quonrc = sys.c_str();
                        setenv("QUONRC", sys.c_str(), 1);
                      },
                      CHILD_CHECK(opt.accept && !opt.accept[1]), 0,
                      "^quon: Warning: Both system and user quonrc point to '" +
                          sys + "'\\.\n$");
  // Also when SYSTEM_QUONRC named another file.
  std::string other = dir.write("other", "tries = 4\n");
  // The user file is compared with the compiled-in path, not with the system file that was really
  // read. So "other" is applied (tries is 4), while sysrc is skipped and accept stays null.
  INITIALIZE_IN_CHILD(dir.path(),
                      {
                        system_quonrc = sys.c_str();
                        setenv("SYSTEM_QUONRC", other.c_str(), 1);
                        setenv("QUONRC", sys.c_str(), 1);
                      },
                      CHILD_CHECK(opt.tries == 4 && !opt.accept), 0,
                      "Both system and user quonrc point to");
}

}  // namespace
