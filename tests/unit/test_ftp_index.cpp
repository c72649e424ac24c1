// The HTML index page of a parsed listing, checked for its exact text.

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

#include "exits.h"
#include "ftp-ls.h"
#include "ftp.h"
#include "main.h"
#include "test_ftp_support.h"
#include "test_retr_support.h"
#include "test_url_support.h"
#include "url.h"
#include "utils.h"

namespace {

using ftp_test::local_time;
using retr_test::captured_stderr;
using retr_test::stream_contents;
using url_test::url_ptr;

// A list built entry by entry.
struct Entries {
  fileinfo *head = nullptr;
  fileinfo *tail = nullptr;
  ~Entries() { freefileinfo(head); }
  Entries &add(int type, const char *name, int64_t size, time_t ts, int precision,
               const char *target = nullptr) {
    fileinfo *f = xnew0<fileinfo>();
    f->type = type;
    f->name = xstrdup(name);
    f->size = size;
    f->timestamp = ts;
    f->time_precision = precision;
    f->link_target = target ? xstrdup(target) : nullptr;
    f->prev = tail;
    (tail ? tail->next : head) = f;
    tail = f;
    return *this;
  }
};

url_ptr parse_url(const char *text) {
  int err = 0;
  url_ptr u(url_parse(text, &err, nullptr, false));
  EXPECT_TRUE(u) << text;
  return u;
}

const char head_fmt[] =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
    "<html>\n<head>\n<title>Index of /%s</title>\n</head>\n<body>\n"
    "<h1>Index of /%s</h1>\n<hr>\n<pre>\n";
const char foot[] = "</pre>\n</body>\n</html>\n";

std::string page(const std::string &heading, const std::string &lines) {
  std::string head = head_fmt;
  for (int i = 0; i < 2; ++i)
    head.replace(head.find("%s"), 2, heading);
  return head + lines + foot;
}

class FtpIndex : public ::testing::Test {
 protected:
  char dir_[32] = "/tmp/quon-index-XXXXXX";
  std::string file_;
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir_), nullptr);
    file_ = std::string(dir_) + "/index.html";
    output_stream = nullptr;
  }
  void TearDown() override {
    unlink(file_.c_str());
    rmdir(dir_);
    output_stream = nullptr;
  }
  std::string written() {
    FILE *f = fopen(file_.c_str(), "rb");
    if (!f) return "(missing)";
    std::string s = stream_contents(f);
    fclose(f);
    return s;
  }
};

TEST_F(FtpIndex, EveryKindOfEntry) {
  url_ptr u = parse_url("ftp://user:secret@host/pub/");
  Entries l;
  l.add(FILE_PLAIN, "a b&c", 5, local_time(2012, 2, 3, 10, 20), TIME_HOUR_MIN)
      .add(FILE_DIRECTORY, "sub", 4096, local_time(1999, 0, 2, 0, 0), TIME_DAY)
      .add(FILE_SYMLINK, "ln", 7, local_time(2020, 11, 31, 23, 59), TIME_HOUR_MIN,
           "t<x>")
      .add(FILE_SYMLINK, "dangling", 0, -1, TIME_HOUR_MIN)
      .add(FILE_UNKNOWN, "dev\"ice", 0, -1, TIME_DAY);
  ASSERT_EQ(ftp_index(file_.c_str(), u.get(), l.head), RS_FTP_OK);
  std::string want = page(
      "pub on host:21",
      "  2012 Mar 03 10:20  File        <a href=\"ftp://user@host:21/pub/a%20b%26c\">"
      "a&#32;b&amp;c</a>  (5 bytes)\n"
      "  1999 Jan 02        Directory   <a href=\"ftp://user@host:21/pub/sub/\">sub/</a> \n"
      "  2020 Dec 31 23:59  Link        <a href=\"ftp://user@host:21/pub/ln\">ln</a> "
      "-> t&lt;x&gt;\n"
      "  time unknown       Link        <a href=\"ftp://user@host:21/pub/dangling\">"
      "dangling</a> -> (nil)\n"
      "  time unknown       Not sure    <a href=\"ftp://user@host:21/pub/dev%22ice\">"
      "dev&quot;ice</a> \n");
  EXPECT_EQ(written(), want);
  EXPECT_EQ(written().find("secret"), std::string::npos);
}

TEST_F(FtpIndex, DirectoryForms) {
  struct Case {
    const char *url;
    const char *heading;
    const char *link;  // of the entry "f"
  } cases[] = {
      {"ftp://host/", " on host:21", "ftp://host:21/f"},
      {"ftp://host:2121/a/b/", "a/b on host:2121", "ftp://host:2121/a/b/f"},
      {"ftp://host/%2Fabs/", "/abs on host:21", "ftp://host:21/abs/f"},
      {"ftp://host/a%20b%22%3Cx%3E/", "a&#32;b&quot;&lt;x&gt; on host:21",
       "ftp://host:21/a%20b%22%3Cx%3E/f"},
      {"ftp://us%20er@host/", " on host:21", "ftp://us%20er@host:21/f"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    url_ptr u = parse_url(c.url);
    Entries l;
    l.add(FILE_PLAIN, "f", 1, local_time(2000, 0, 1, 12, 0), TIME_HOUR_MIN);
    ASSERT_EQ(ftp_index(file_.c_str(), u.get(), l.head), RS_FTP_OK);
    EXPECT_EQ(written(), page(c.heading, std::string("  2000 Jan 01 12:00  File        "
                                                     "<a href=\"") +
                                             c.link + "\">f</a>  (1 bytes)\n"));
  }
}

TEST_F(FtpIndex, EmptyListToTheOutputDocument) {
  url_ptr u = parse_url("ftp://host/pub/");
  FILE *out = tmpfile();
  ASSERT_NE(out, nullptr);
  output_stream = out;
  ASSERT_EQ(ftp_index(file_.c_str(), u.get(), nullptr), RS_FTP_OK);
  // Written to the output document, which stays open; no file is made.
  EXPECT_EQ(stream_contents(out), page("pub on host:21", ""));
  EXPECT_EQ(written(), "(missing)");
  EXPECT_EQ(fputs("more", out), 1);
  fclose(out);
}

TEST_F(FtpIndex, OpenAndWriteFailuresAreReported) {
  url_ptr u = parse_url("ftp://host/pub/");
  std::string missing = std::string(dir_) + "/no/such/index.html";
  int r = 0;
  std::string log = captured_stderr([&] { r = ftp_index(missing.c_str(), u.get(), nullptr); });
  EXPECT_EQ(r, RS_FILE_OPEN_ERROR);
  EXPECT_EQ(log, missing + ": No such file or directory\n");

  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no /dev/full";
  log = captured_stderr([&] { r = ftp_index("/dev/full", u.get(), nullptr); });
  EXPECT_EQ(r, RS_LOCAL_WRITE_FAILED);
  EXPECT_EQ(log, "/dev/full: No space left on device\n");
}

}  // namespace
