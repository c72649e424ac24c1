// The services the protocol loops share: the local stream of a try, the
// resume offset, time-stamping, the "saved" lines and the run totals.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "options.h"
#include "retr.h"
#include "test_retr_support.h"
#include "utils.h"

namespace {

namespace fs = std::filesystem;
using retr_test::captured_stderr;

class RetrServices : public ::testing::Test {
 protected:
  options saved = opt;
  fs::path dir;
  fs::path old_cwd;
  void SetUp() override {
    char tmpl[] = "/tmp/quon-services-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    old_cwd = fs::current_path();
    fs::current_path(dir);
    opt.verbose = 1;
    opt.quiet = false;
  }
  void TearDown() override {
    fs::current_path(old_cwd);
    std::error_code ec;
    fs::remove_all(dir, ec);
    opt = saved;
  }
  static void put(const std::string &name, const std::string &text) {
    std::ofstream(name) << text;
  }
  static std::string get(const std::string &name) {
    std::ifstream in(name);
    if (!in) return "<none>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(RetrServices, LocalStreamOpensByTheRules) {
  struct Case {
    const char *title;
    int64_t resume_offset;
    int backups;
    bool unlink;
    const char *want;         // the file after "new" was written
    const char *want_backup;  // f.1 afterwards
    const char *want_link;    // the other name of the old file afterwards
  };
  const Case cases[] = {
      {"written anew", 0, 0, false, "new", "<none>", "new"},
      {"resumed", 3, 0, false, "oldnew", "<none>", "oldnew"},
      {"backed up when written anew", 0, 1, false, "new", "old", "old"},
      {"a resumed file keeps its bytes, no backup", 3, 1, false, "oldnew",
       "<none>", "oldnew"},
      {"unlink breaks a hard link", 0, 0, true, "new", "<none>", "old"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove_all("t");
    fs::create_directory("t");
    put("t/f", "old");
    fs::create_hard_link("t/f", "t/link");
    opt.backups = c.backups;
    opt.unlink = c.unlink;
    local_stream out;
    ASSERT_EQ(local_stream_open("t/f", c.resume_offset, true, &out), RS_OK);
    ASSERT_NE(out.fp, nullptr);
    EXPECT_FALSE(out.output_document);
    fputs("new", out.fp);
    local_stream_close(&out);
    EXPECT_EQ(out.fp, nullptr);
    EXPECT_EQ(get("t/f"), c.want);
    EXPECT_EQ(get("t/f.1"), c.want_backup);
    EXPECT_EQ(get("t/link"), c.want_link);
  }
}

TEST_F(RetrServices, LocalStreamMakesDirectoriesAndReportsFailure) {
  local_stream out;
  ASSERT_EQ(local_stream_open("a/b/c", 0, true, &out), RS_OK);
  local_stream_close(&out);
  EXPECT_TRUE(fs::is_regular_file("a/b/c"));

  // A directory in the file's place cannot be opened: the message names
  // the file and errno still tells why for the loop's line.
  std::string log;
  retrieval_status r = RS_OK;
  int err = 0;
  log = captured_stderr([&] {
    r = local_stream_open("a/b", 0, true, &out);
    err = errno;
  });
  EXPECT_EQ(r, RS_FILE_OPEN_ERROR);
  EXPECT_EQ(out.fp, nullptr);
  EXPECT_EQ(err, EISDIR);
  EXPECT_EQ(log, std::string("a/b: ") + strerror(EISDIR) + "\n");
}

TEST_F(RetrServices, DirectoryOfTheLastFileIsLookedAtAgain) {
  // File after file into one directory: it is remembered, but one that
  // vanished is made again and one replaced by a link is refused.
  fs::create_directory("outside");
  local_stream out;
  char *name = xstrdup("a/b/f1");
  ASSERT_EQ(local_stream_create(&name, false, &out), RS_OK);
  local_stream_close(&out);
  xfree(name);

  fs::remove_all("a");
  name = xstrdup("a/b/f2");
  ASSERT_EQ(local_stream_create(&name, false, &out), RS_OK);
  local_stream_close(&out);
  xfree(name);
  EXPECT_TRUE(fs::is_regular_file("a/b/f2"));

  fs::remove_all("a/b");
  fs::create_directory_symlink("../outside", "a/b");
  name = xstrdup("a/b/f3");
  retrieval_status r = RS_OK;
  std::string log = captured_stderr([&] { r = local_stream_create(&name, false, &out); });
  xfree(name);
  EXPECT_EQ(r, RS_FILE_OPEN_ERROR);
  EXPECT_EQ(log, std::string("a/b: ") + strerror(ELOOP) + "\n");
  EXPECT_TRUE(fs::is_empty("outside"));
}

TEST_F(RetrServices, EachRememberedDirectoryIsLookedAtAgain) {
  // A crawl goes back and forth between a few directories: each one it
  // remembers is still looked at before a file is written into it.
  fs::create_directory("outside");
  auto create = [](const char *file) {
    local_stream out;
    char *name = xstrdup(file);
    retrieval_status r = RS_OK;
    std::string log = captured_stderr([&] { r = local_stream_create(&name, false, &out); });
    local_stream_close(&out);
    xfree(name);
    return r == RS_OK ? std::string("ok") : log;
  };
  for (const char *file : {"a/x/1", "a/y/1", "a/z/1", "a/x/2", "a/y/2"})
    EXPECT_EQ(create(file), "ok") << file;

  fs::remove_all("a/x");
  fs::create_directory_symlink("../outside", "a/x");
  EXPECT_EQ(create("a/y/3"), "ok");
  EXPECT_EQ(create("a/x/3"), std::string("a/x: ") + strerror(ELOOP) + "\n");
  EXPECT_TRUE(fs::is_empty("outside"));

  fs::remove_all("a/z");
  EXPECT_EQ(create("a/z/2"), "ok");
  EXPECT_TRUE(fs::is_regular_file("a/z/2"));

  // A directory found whole by the walk is remembered too; one that became
  // a file is made again in its place.
  fs::create_directories("b/c");
  EXPECT_EQ(create("b/c/1"), "ok");
  fs::remove_all("b/c");
  put("b/c", "plain");
  EXPECT_EQ(create("b/c/2"), "ok");
  EXPECT_TRUE(fs::is_regular_file("b/c/2"));
}

TEST_F(RetrServices, CreateOrOpenTakesTheNameAsItStands) {
  // Free: created.  A file: truncated where it stands, not numbered.  A
  // symbolic link: refused with ELOOP.
  fs::create_directory("t");
  local_stream out;
  ASSERT_EQ(local_stream_create_or_open("t/f", true, &out), RS_OK);
  fputs("one", out.fp);
  local_stream_close(&out);
  EXPECT_EQ(get("t/f"), "one");

  fs::create_hard_link("t/f", "t/link");
  ASSERT_EQ(local_stream_create_or_open("t/f", true, &out), RS_OK);
  fputs("two", out.fp);
  local_stream_close(&out);
  EXPECT_EQ(get("t/f"), "two");
  EXPECT_EQ(get("t/link"), "two");
  EXPECT_FALSE(fs::exists("t/f.1"));

  put("outside", "kept");
  fs::create_symlink("../outside", "t/s");
  retrieval_status r = RS_OK;
  int err = 0;
  std::string log = captured_stderr([&] {
    r = local_stream_create_or_open("t/s", true, &out);
    err = errno;
  });
  EXPECT_EQ(r, RS_FILE_OPEN_ERROR);
  EXPECT_EQ(err, ELOOP);
  EXPECT_EQ(log, std::string("t/s: ") + strerror(ELOOP) + "\n");
  EXPECT_EQ(get("outside"), "kept");
}

TEST_F(RetrServices, LocalStreamUsesTheOutputDocument) {
  FILE *doc = tmpfile();
  FILE *saved_stream = output_stream;
  output_stream = doc;
  local_stream out;
  ASSERT_EQ(local_stream_open("never", 0, true, &out), RS_OK);
  EXPECT_EQ(out.fp, doc);
  EXPECT_TRUE(out.output_document);
  local_stream_close(&out);
  // Still open: it serves the rest of the run.
  EXPECT_EQ(fputs("x", doc), 1);
  // A caller that writes its own file (a listing) does not take it.
  ASSERT_EQ(local_stream_open("own", 0, false, &out), RS_OK);
  EXPECT_NE(out.fp, doc);
  local_stream_close(&out);
  EXPECT_TRUE(fs::exists("own"));
  EXPECT_FALSE(fs::exists("never"));
  output_stream = saved_stream;
  fclose(doc);
}

TEST_F(RetrServices, UniqueNamesOnlyWithoutPreservingSettings) {
  EXPECT_TRUE(unique_local_names_p());
  bool *flags[] = {&opt.noclobber, &opt.alwaysrest, &opt.timestamping,
                   &opt.dirstruct};
  for (bool *f : flags) {
    *f = true;
    EXPECT_FALSE(unique_local_names_p());
    *f = false;
  }
  opt.outputdocument = const_cast<char *>("out");
  EXPECT_FALSE(unique_local_names_p());
  opt.outputdocument = nullptr;
  opt.backups = 1;
  EXPECT_FALSE(unique_local_names_p());
}

TEST_F(RetrServices, ResumeOffset) {
  put("five", "12345");
  fs::create_directory("dir");
  struct Case {
    bool alwaysrest;
    const char *name;
    int try_number;
    int64_t want;
  };
  const Case cases[] = {
      {true, "five", 1, 5},      {true, "five", 3, 5},
      {true, "missing", 1, 0},   {true, "missing", 2, 77},
      {true, "dir", 2, 77},      {true, nullptr, 1, 0},
      {false, "five", 1, 0},     {false, "five", 2, 77},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.name ? c.name : "(null)") << " try "
                                    << c.try_number);
    opt.alwaysrest = c.alwaysrest;
    EXPECT_EQ(resume_offset_for(c.name, c.try_number, 77), c.want);
  }
}

TEST_F(RetrServices, TimestampLocalPrefersTheOriginal) {
  timestamp_local t;
  EXPECT_FALSE(timestamp_local_lookup("page", &t));
  EXPECT_EQ(t.file, nullptr);

  put("page", "converted");
  put("page.orig", "orig");
  struct stat st;
  ASSERT_EQ(stat("page.orig", &st), 0);

  EXPECT_TRUE(timestamp_local_lookup("page", &t));
  EXPECT_STREQ(t.file, "page");
  EXPECT_EQ(t.size, 9);

  opt.backupconverted = true;
  EXPECT_TRUE(timestamp_local_lookup("page", &t));
  EXPECT_STREQ(t.file, "page.orig");
  EXPECT_EQ(t.size, 4);
  EXPECT_EQ(t.mtime, st.st_mtime);

  // A name that is not there leaves the record as it was.
  EXPECT_FALSE(timestamp_local_lookup("none", &t));
  EXPECT_STREQ(t.file, "page.orig");

  // Without an original the file itself is compared.
  put("other", "ab");
  EXPECT_TRUE(timestamp_local_lookup("other", &t));
  EXPECT_STREQ(t.file, "other");
  timestamp_local_free(&t);
  EXPECT_EQ(t.file, nullptr);
}

TEST(RetrTimestamp, Verdicts) {
  timestamp_local local;
  local.size = 100;
  local.mtime = 1000;
  struct Case {
    time_t remote;
    int64_t remote_size;
    timestamp_verdict want;
  };
  const Case cases[] = {
      {1000, 100, TS_NOT_NEWER},  // the same time counts as not newer
      {999, -1, TS_NOT_NEWER},    // an unknown size counts as equal
      {999, 99, TS_NOT_NEWER_SIZES_DIFFER},
      {1001, 100, TS_REMOTE_NEWER},
      {1001, -1, TS_REMOTE_NEWER},
      {1001, 5, TS_REMOTE_NEWER_SIZES_DIFFER},
  };
  for (const Case &c : cases)
    EXPECT_EQ(timestamp_compare(local, c.remote, c.remote_size), c.want)
        << c.remote << " " << c.remote_size;
}

TEST_F(RetrServices, SavedLines) {
  struct Case {
    int verbose;
    const char *outputdocument;
    int64_t expected;
    bool blank;
    const char *want;
  };
  const Case cases[] = {
      {1, nullptr, 10, false,
       "D (R) - \xe2\x80\x98" "f\xe2\x80\x99 saved [10/10]\n\n"},
      {1, nullptr, -1, false, "D (R) - \xe2\x80\x98" "f\xe2\x80\x99 saved [10]\n\n"},
      {1, "-", 10, false, "D (R) - written to stdout [10/10]\n\n"},
      {1, "-", -1, false, "D (R) - written to stdout [10]\n\n"},
      {0, nullptr, 10, false, "D URL:u [10/10] -> \"f\" [2]\n"},
      {0, nullptr, -1, true, "D URL: u [10] -> \"f\" [2]\n"},
  };
  for (const Case &c : cases) {
    opt.verbose = c.verbose;
    opt.outputdocument = const_cast<char *>(c.outputdocument);
    std::string got = captured_stderr([&] {
      log_saved_lines(saved_report{"D", "R", "f", "u", 10, c.expected, 2,
                                   c.blank});
    });
    // The quotation marks depend on the locale: compare without them.
    auto plain = [](std::string s) {
      for (const char *q : {"\xe2\x80\x98", "\xe2\x80\x99", "'"})
        for (size_t p; (p = s.find(q)) != std::string::npos;)
          s.erase(p, strlen(q));
      return s;
    };
    EXPECT_EQ(plain(got), plain(c.want)) << c.verbose << " " << c.expected;
  }
}

TEST(RetrTotals, CountDownloads) {
  int urls = numurls;
  int64_t bytes = total_downloaded_bytes;
  double secs = total_download_time;
  count_download(1234);
  count_download(0);
  add_download_time(1.5);
  EXPECT_EQ(numurls, urls + 2);
  EXPECT_EQ(total_downloaded_bytes, bytes + 1234);
  EXPECT_DOUBLE_EQ(total_download_time, secs + 1.5);
  numurls = urls;
  total_downloaded_bytes = bytes;
  total_download_time = secs;
}

}  // namespace
