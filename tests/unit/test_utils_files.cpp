// Files and directories.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "options.h"
#include "utils.h"

namespace {

// Each test runs in a fresh directory of its own.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
    char tmpl[] = "/tmp/quon-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static void write_file(const char *name, const std::string &content) {
    FILE *fp = fopen(name, "wb");
    ASSERT_NE(fp, nullptr) << name;
    fwrite(content.data(), 1, content.size(), fp);
    fclose(fp);
  }
  static std::string read_all(const char *name) {
    std::string r;
    FILE *fp = fopen(name, "rb");
    if (!fp) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) r.append(buf, n);
    fclose(fp);
    return r;
  }
  static bool is_dir(const char *name) {
    struct stat st;
    return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string dir_;

 private:
  std::string saved_cwd_;
};

TEST_F(FilesTest, ExistenceAndTypeTests) {
  write_file("plain", "x");
  ASSERT_EQ(mkdir("dir", 0777), 0);
  ASSERT_EQ(symlink("dir", "to-dir"), 0);
  ASSERT_EQ(symlink("nowhere", "dangling"), 0);
  struct Case {
    const char *name;
    bool exists, non_directory;
  } cases[] = {
      {"plain", true, true},    {"dir", true, false},      {"to-dir", true, true},
      {"dangling", false, true}, {"missing", false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(file_exists_p(c.name), c.exists) << c.name;
    EXPECT_EQ(file_non_directory_p(c.name), c.non_directory) << c.name;
  }
}

TEST_F(FilesTest, FileSize) {
  write_file("five", "12345");
  write_file("empty", "");
  EXPECT_EQ(file_size("five"), 5);
  EXPECT_EQ(file_size("empty"), 0);
  EXPECT_EQ(file_size("missing"), -1);
  // A FIFO answers at once instead of waiting for a writer.
  ASSERT_EQ(mkfifo("fifo", 0666), 0);
  EXPECT_EQ(file_size("fifo"), -1);
}

TEST_F(FilesTest, TouchSetsTheModificationTime) {
  write_file("f", "x");
  time_t before = time(nullptr);
  touch("f", 1000000000);
  struct stat st;
  ASSERT_EQ(stat("f", &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_GE(st.st_atime, before - 1);

  testing::internal::CaptureStderr();
  touch("missing", 1000000000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("utime(missing): ") + strerror(ENOENT) + "\n");
}

TEST_F(FilesTest, RemoveLinkRemovesOnlyLinks) {
  write_file("target", "keep");
  ASSERT_EQ(symlink("target", "link"), 0);
  EXPECT_EQ(remove_link("target"), 0);
  EXPECT_EQ(read_all("target"), "keep");
  EXPECT_EQ(remove_link("missing"), 0);
  EXPECT_EQ(remove_link("link"), 0);
  struct stat st;
  EXPECT_NE(lstat("link", &st), 0);
  EXPECT_EQ(read_all("target"), "keep");
}

TEST_F(FilesTest, MakeDirectory) {
  ASSERT_EQ(mkdir("a", 0777), 0);
  EXPECT_EQ(make_directory("a/b/c"), 0);
  EXPECT_TRUE(is_dir("a/b"));
  EXPECT_TRUE(is_dir("a/b/c"));
  EXPECT_EQ(make_directory("a/b/c"), 0);        // all there already
  EXPECT_EQ(make_directory("x//y/"), 0);        // doubled and trailing slashes
  EXPECT_TRUE(is_dir("x/y"));
  std::string absolute = dir_ + "/abs/one";
  EXPECT_EQ(make_directory(absolute.c_str()), 0);
  EXPECT_TRUE(is_dir("abs/one"));

  // A plain file in the way fails the creation below it...
  write_file("file", "x");
  EXPECT_EQ(make_directory("file/sub"), -1);
  // ...and a plain file where the directory should be is a failure too.
  errno = 0;
  EXPECT_EQ(make_directory("file"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(read_all("file"), "x");
  // A link to a directory is a directory.
  ASSERT_EQ(symlink("a", "link-a"), 0);
  EXPECT_EQ(make_directory("link-a/b"), 0);
  // The error is the first failing step's, not that of the steps below it
  // (mkdir refuses the dangling link with EEXIST; below it, ENOENT).
  ASSERT_EQ(symlink("gone", "dangling"), 0);
  errno = 0;
  EXPECT_EQ(make_directory("dangling/b/c"), -1);
  EXPECT_EQ(errno, EEXIST);
}

TEST(Files, FileMerge) {
  struct Case {
    const char *base, *name, *result;
  } cases[] = {
      {"dir/a.html", ".listing", "dir/.listing"},
      {"a.html", ".listing", ".listing"},
      {"/a", ".listing", "/.listing"},
      {"d/e/", "x", "d/e/x"},
  };
  for (const Case &c : cases) {
    char *r = file_merge(c.base, c.name);
    EXPECT_STREQ(r, c.result);
    xfree(r);
  }
}

TEST_F(FilesTest, UniqueNames) {
  const char *name = "name";
  EXPECT_EQ(unique_name(name, true), name);
  char *copy = unique_name(name, false);
  EXPECT_NE(copy, name);
  EXPECT_STREQ(copy, "name");
  xfree(copy);

  write_file("name", "");
  write_file("name.1", "");
  write_file("name.3", "");
  char *u = unique_name(name, true);
  EXPECT_STREQ(u, "name.2");
  xfree(u);

  // A dangling link takes its name: nothing is written through it.
  ASSERT_EQ(symlink("elsewhere", "trap"), 0);
  u = unique_name("trap", true);
  EXPECT_STREQ(u, "trap.1");
  xfree(u);
}

TEST_F(FilesTest, ExclusiveAndUniqueCreation) {
  write_file("taken", "old");
  errno = 0;
  EXPECT_EQ(fopen_excl("taken", true), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_all("taken"), "old");

  // Through a dangling link the exclusive creation refuses too.
  ASSERT_EQ(symlink("elsewhere", "trap"), 0);
  EXPECT_EQ(fopen_excl("trap", true), nullptr);
  EXPECT_FALSE(file_exists_p("elsewhere"));

  // A dangling link in the way ends in the next name, not an endless retry.
  ASSERT_EQ(symlink("elsewhere", "linked"), 0);
  char *opened = nullptr;
  FILE *lp = unique_create("linked", true, &opened);
  ASSERT_NE(lp, nullptr);
  EXPECT_STREQ(opened, "linked.1");
  fclose(lp);
  xfree(opened);
  EXPECT_FALSE(file_exists_p("elsewhere"));

  write_file("quon-log", "");
  write_file("quon-log.1", "");
  opened = nullptr;
  FILE *fp = unique_create("quon-log", false, &opened);
  ASSERT_NE(fp, nullptr);
  EXPECT_STREQ(opened, "quon-log.2");
  fputs("new", fp);
  fclose(fp);
  EXPECT_EQ(read_all("quon-log.2"), "new");
  xfree(opened);

  opened = reinterpret_cast<char *>(1);
  EXPECT_EQ(unique_create("no-such-dir/f", true, &opened), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(opened, nullptr);
}

TEST_F(FilesTest, ReadWholeFiles) {
  std::string text = "line one\nline two\n";
  write_file("doc", text);
  file_contents *fc = quon_read_file("doc");
  ASSERT_NE(fc, nullptr);
  EXPECT_TRUE(fc->mapped);
  ASSERT_EQ(fc->length, static_cast<int64_t>(text.size()));
  EXPECT_EQ(std::string(fc->content, static_cast<size_t>(fc->length)), text);
  fc->content[0] = 'X';  // changes stay in memory
  quon_read_file_free(fc);
  EXPECT_EQ(read_all("doc"), text);

  write_file("empty", "");
  fc = quon_read_file("empty");
  ASSERT_NE(fc, nullptr);
  EXPECT_EQ(fc->length, 0);
  EXPECT_FALSE(fc->mapped);
  quon_read_file_free(fc);

  errno = 0;
  EXPECT_EQ(quon_read_file("missing"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  ASSERT_EQ(mkdir("adir", 0777), 0);
  EXPECT_EQ(quon_read_file("adir"), nullptr);  // a read error
  EXPECT_EQ(errno, EISDIR);
}

TEST_F(FilesTest, ReadStandardInputToItsEnd) {
  // A pipe on standard input, fed more than the first buffers hold.
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>('a' + i % 26);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved_stdin = dup(0);
  dup2(fds[0], 0);
  close(fds[0]);
  std::thread writer([&] {
    for (size_t off = 0; off < data.size(); off += 700) {
      size_t n = std::min<size_t>(700, data.size() - off);
      ASSERT_EQ(write(fds[1], data.data() + off, n), static_cast<ssize_t>(n));
    }
    close(fds[1]);
  });
  file_contents *fc = quon_read_file("-");
  writer.join();
  bool stdin_open = fcntl(0, F_GETFD) != -1;
  dup2(saved_stdin, 0);
  close(saved_stdin);
  ASSERT_NE(fc, nullptr);
  EXPECT_FALSE(fc->mapped);
  EXPECT_EQ(std::string(fc->content, static_cast<size_t>(fc->length)), data);
  EXPECT_TRUE(stdin_open);
  quon_read_file_free(fc);
}

// Runs fork_to_background in a child with standard output on a pipe.  The
// detached run writes what it saw into "done" and its log stream, if any.
// Returns what the parent printed and its exit status.
struct background_result {
  std::string out;
  int status;
};
background_result detach(const char *logfile, bool quiet) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {"pipe failed", -1};
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    opt.logfile = logfile ? xstrdup(logfile) : nullptr;
    opt.quiet = quiet;
    opt.serverresponse = false;
    fork_to_background();
    // The detached run.
    FILE *log = background_log_stream();
    bool handed_once = background_log_stream() == nullptr;
    if (log) {
      fprintf(log, "logged in the background\n");
      fclose(log);
    }
    FILE *done = fopen("done.tmp", "w");
    fprintf(done, "%s %d %d %d\n", opt.logfile ? opt.logfile : "-", handed_once ? 1 : 0,
            getsid(0) == getpid() ? 1 : 0, fcntl(0, F_GETFD) != -1 ? 1 : 0);
    fclose(done);
    rename("done.tmp", "done");
    _exit(0);
  }
  close(pipe_fds[1]);
  background_result r{"", -1};
  char buf[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST_F(FilesTest, ForkToBackground) {
  struct Case {
    const char *logfile;
    bool quiet;
    const char *existing;   // a log of an earlier run, or null
    const char *announced;  // the log file the parent names, or null
    const char *done;       // what the detached run saw
  } cases[] = {
      {nullptr, false, nullptr, "quon-log", "quon-log 1 1 1\n"},
      {nullptr, false, "quon-log", "quon-log.1", "quon-log.1 1 1 1\n"},
      {"mine.log", false, nullptr, nullptr, "mine.log 1 1 1\n"},
      {nullptr, true, nullptr, nullptr, "- 1 1 1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.done);
    unlink("done");
    unlink("quon-log");
    unlink("quon-log.1");
    if (c.existing) write_file(c.existing, "earlier\n");

    background_result r = detach(c.logfile, c.quiet);
    EXPECT_EQ(r.status, 0);
    std::string pid_line = "Continuing in background, pid ";
    ASSERT_EQ(r.out.rfind(pid_line, 0), 0u) << r.out;
    size_t end = r.out.find(".\n");
    ASSERT_NE(end, std::string::npos) << r.out;
    int pid = atoi(r.out.c_str() + pid_line.size());
    EXPECT_GT(pid, 0);
    std::string rest = r.out.substr(end + 2);
    EXPECT_EQ(rest, c.announced ? std::string("Output will be written to '") + c.announced + "'.\n"
                                : std::string());

    for (int i = 0; i < 500 && !file_exists_p("done"); ++i) usleep(10000);
    EXPECT_EQ(read_all("done"), c.done);
    if (c.existing) {
      EXPECT_EQ(read_all(c.existing), "earlier\n");
    }
    if (c.announced) {
      // The run logs into the very file it created.
      EXPECT_EQ(read_all(c.announced), "logged in the background\n");
    }
    EXPECT_FALSE(c.logfile && file_exists_p("quon-log"));
  }
}

TEST_F(FilesTest, MaxLengthOfDirectoriesNotMadeYet) {
  long here = pathconf(".", _PC_NAME_MAX);
  long root = pathconf("/", _PC_NAME_MAX);
  ASSERT_GT(here, 0);
  EXPECT_EQ(get_max_length(nullptr, 0, _PC_NAME_MAX), here);
  EXPECT_EQ(get_max_length("not/made/yet/file", 12, _PC_NAME_MAX), here);
  EXPECT_EQ(get_max_length("/no-such-quon-dir/x/y", 21, _PC_NAME_MAX), root);
  // Only the first `length` bytes count.
  ASSERT_EQ(mkdir("sub", 0777), 0);
  EXPECT_EQ(get_max_length("sub/whatever-follows", 3, _PC_NAME_MAX), here);
  // A path that cannot be a directory has no limit, and no message: making
  // the directory is what reports it.
  write_file("plain", "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_max_length("plain/sub", 9, _PC_NAME_MAX), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
