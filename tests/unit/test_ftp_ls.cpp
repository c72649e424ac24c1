// The listing parsers: tables of listing lines in each format against the
// entries they give, with listings captured from real servers, and the
// choice of parser by server type.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "ftp-ls.h"
#include "ftp.h"
#include "options.h"
#include "test_ftp_support.h"
#include "test_retr_support.h"
#include "utils.h"

// The listing parsers read the current time to date the entries that show
// a time of day instead of a year.  In this binary time() answers the moment
// a test has fixed, and the real time when none is.
namespace {
std::atomic<time_t> fixed_now{static_cast<time_t>(-1)};
}  // namespace

time_t time(time_t *out) noexcept {
  time_t t = fixed_now.load();
  if (t == static_cast<time_t>(-1)) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    t = ts.tv_sec;
  }
  if (out)
    *out = t;
  return t;
}

namespace {

using ftp_test::local_time;
using retr_test::captured_stderr;

// A listing file that lives as long as the record.
struct ListingFile {
  char name[32] = "/tmp/quon-listing-XXXXXX";
  explicit ListingFile(const std::string &text) {
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  ~ListingFile() { unlink(name); }
};

struct Listing {
  fileinfo *head = nullptr;
  explicit Listing(fileinfo *f) : head(f) {}
  ~Listing() { freefileinfo(head); }
  std::vector<const fileinfo *> entries() const {
    std::vector<const fileinfo *> v;
    const fileinfo *prev = nullptr;
    for (const fileinfo *f = head; f; f = f->next) {
      EXPECT_EQ(f->prev, prev);
      prev = f;
      v.push_back(f);
    }
    return v;
  }
};

struct Expected {
  int type;
  const char *name;
  int64_t size;
  int perms;
  const char *target;
  int precision;
  time_t timestamp;
};

void expect_entries(const Listing &l, const std::vector<Expected> &want) {
  std::vector<const fileinfo *> got = l.entries();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const fileinfo *f = got[i];
    const Expected &w = want[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(f->type, w.type);
    EXPECT_STREQ(f->name, w.name);
    EXPECT_EQ(f->size, w.size);
    EXPECT_EQ(f->perms, w.perms);
    if (w.target)
      EXPECT_STREQ(f->link_target, w.target);
    else
      EXPECT_EQ(f->link_target, nullptr);
    EXPECT_EQ(f->time_precision, w.precision);
    EXPECT_EQ(f->timestamp, w.timestamp);
  }
}

fileinfo *parse(const std::string &text, int server_type) {
  ListingFile file(text);
  return ftp_parse_ls(file.name, server_type);
}

// The listings below are read at noon on 15 June 2031, local time: far
// from the real date, so that a parser reading another clock fails.
class FtpListing : public ::testing::Test {
 protected:
  options saved_ = opt;
  void SetUp() override {
    opt.debug = false;
    unsetenv("QUON_TIMEZONE_DIFFERENTIAL");
    fixed_now = local_time(2031, 5, 15, 12, 0);
  }
  void TearDown() override {
    opt = saved_;
    unsetenv("QUON_TIMEZONE_DIFFERENTIAL");
    fixed_now = static_cast<time_t>(-1);
  }
};

// ---------------------------------------------------------------------------
// Unix listings

// "LIST" from vsftpd 3.0.3 and pyftpdlib 1.5.7 over one directory (a time
// of day in place of the year for the files of the last six months).
const char vsftpd_listing[] =
    "dr-xr-xr-x    3 0        0            4096 Dec 26 21:22 .\r\n"
    "dr-xr-xr-x    3 0        0            4096 Dec 26 21:22 ..\r\n"
    "-rw-r--r--    1 0        0               1 Dec 26 21:22 a b&c.txt\r\n"
    "-rw-r--r--    1 0        0          123456 Dec 26 21:22 big.bin\r\n"
    "-rw-r--r--    1 0        0               6 Dec 26 21:22 hello.txt\r\n"
    "lrwxrwxrwx    1 0        0               9 Dec 26 21:22 link -> hello.txt\r\n"
    "drwxr-xr-x    2 0        0            4096 Jan 05  2026 my dir\r\n"
    "-rw-r--r--    1 0        0               3 Mar 03  2012 old.tar.gz\r\n"
    "-rwxr-xr-x    1 0        0              10 Dec 26 21:22 run.sh\r\n";
const char pyftpdlib_listing[] =
    "-rw-r--r--   1 root     root            1 Dec 26 21:22 a b&c.txt\r\n"
    "-rw-r--r--   1 root     root       123456 Dec 26 21:22 big.bin\r\n"
    "-rw-r--r--   1 root     root            6 Dec 26 21:22 hello.txt\r\n"
    "lrwxrwxrwx   1 root     root            9 Dec 26 21:22 link -> hello.txt\r\n"
    "drwxr-xr-x   2 root     root         4096 Jan 05  2026 my dir\r\n"
    "-rw-r--r--   1 root     root            3 Mar 03  2012 old.tar.gz\r\n"
    "-rwxr-xr-x   1 root     root           10 Dec 26 21:22 run.sh\r\n";

TEST_F(FtpListing, ListingsOfRealServers) {
  // December is still to come in June: last December.
  time_t recent = local_time(2030, 11, 26, 21, 22);
  std::vector<Expected> want = {
      {FILE_PLAIN, "a b&c.txt", 1, 0644, nullptr, TIME_HOUR_MIN, recent},
      {FILE_PLAIN, "big.bin", 123456, 0644, nullptr, TIME_HOUR_MIN, recent},
      {FILE_PLAIN, "hello.txt", 6, 0644, nullptr, TIME_HOUR_MIN, recent},
      {FILE_SYMLINK, "link", 9, 0777, "hello.txt", TIME_HOUR_MIN, recent},
      {FILE_DIRECTORY, "my dir", 4096, 0755, nullptr, TIME_DAY,
       local_time(2026, 0, 5, 0, 0)},
      {FILE_PLAIN, "old.tar.gz", 3, 0644, nullptr, TIME_DAY,
       local_time(2012, 2, 3, 0, 0)},
      {FILE_PLAIN, "run.sh", 10, 0755, nullptr, TIME_HOUR_MIN, recent},
  };
  for (const char *text : {vsftpd_listing, pyftpdlib_listing}) {
    Listing l(parse(text, SERVER_UNIX));
    expect_entries(l, want);
  }
}

TEST_F(FtpListing, UnixLines) {
  std::string text =
      "total 12\n"
      "TOTAL 3\n"
      "\n"
      "drwxr-xr-x   2 user group 512 Jan  5 12:34 my dir/\n"
      "lrwxrwxrwx 1 u g 7 Mar 3 2012 link -> target\n"
      "lrwxrwxrwx 1 u g 7 Mar 3 2012 nolink\n"
      "lrwxrwxrwx 1 u g 7 Mar 3 2012 marked@ -> /abs/t\n"
      "-rwxr-xr-x 1 u g 10 Dec 31 23:59 run*\n"
      "-rw-r--r-- 1 u g 10 Dec 31 23:59 run*\n"
      "-rw-r--r-- Jan 1 2000 f\n"
      "-rw-r--r-- 1 u g 10 May 1 2000\n"
      "-rw-r--r--\t1 u g 5 Feb 29 2000 tab\tname  \r\n"
      "-rw-r--r-- 1 u g 99999999999999999999 Feb 1 1999 huge\n"
      "-rw-r--r-- 1 u g 5 Feb 1 12:30:45 secs\n"
      "crw-rw---- 1 u g 5 Feb 1 1999 device\n"
      "-rwsr-sr-t 1 u g 5 Feb 1 1999 special\n"
      "-rw-r--r-- 1 u g 5 Feb 123 1999 badday\n";
  Listing l(parse(text, SERVER_UNIX));
  expect_entries(l, {
      {FILE_DIRECTORY, "my dir", 512, 0755, nullptr, TIME_HOUR_MIN,
       local_time(2031, 0, 5, 12, 34)},
      {FILE_SYMLINK, "link", 7, 0777, "target", TIME_DAY, local_time(2012, 2, 3, 0, 0)},
      {FILE_SYMLINK, "marked", 7, 0777, "/abs/t", TIME_DAY, local_time(2012, 2, 3, 0, 0)},
      {FILE_PLAIN, "run", 10, 0755, nullptr, TIME_HOUR_MIN, local_time(2030, 11, 31, 23, 59)},
      {FILE_PLAIN, "run*", 10, 0644, nullptr, TIME_HOUR_MIN, local_time(2030, 11, 31, 23, 59)},
      {FILE_PLAIN, "tab name  ", 5, 0644, nullptr, TIME_DAY, local_time(2000, 1, 29, 0, 0)},
      {FILE_PLAIN, "huge", 0, 0644, nullptr, TIME_DAY, local_time(1999, 1, 1, 0, 0)},
      {FILE_PLAIN, "secs", 5, 0644, nullptr, TIME_HOUR_MIN, local_time(2031, 1, 1, 12, 30, 45)},
      {FILE_UNKNOWN, "device", 5, 0660, nullptr, TIME_DAY, local_time(1999, 1, 1, 0, 0)},
      {FILE_PLAIN, "special", 5, 0754, nullptr, TIME_DAY, local_time(1999, 1, 1, 0, 0)},
  });
}

TEST_F(FtpListing, UnixYearFollowsTheCurrentMonth) {
  struct Case {
    int now[5];  // year, month (from 0), day, hour, minute
    const char *date;
    int year;
  } cases[] = {
      {{2031, 5, 15, 12, 0}, "Jun 30 00:01", 2031},  // later this month
      {{2031, 5, 15, 12, 0}, "Jul  1 00:01", 2030},  // a month to come
      {{2031, 5, 15, 12, 0}, "May 31 23:59", 2031},
      {{2031, 5, 15, 12, 0}, "Jan  1 00:00", 2031},
      {{2031, 0, 1, 0, 30}, "Dec 31 23:59", 2030},
      {{2031, 0, 1, 0, 30}, "Jan  1 00:00", 2031},
      {{2031, 11, 31, 23, 30}, "Jan  1 00:00", 2031},  // no month after December
      {{2031, 11, 31, 23, 30}, "Dec 31 23:59", 2031},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.date);
    fixed_now = local_time(c.now[0], c.now[1], c.now[2], c.now[3], c.now[4]);
    Listing l(parse(std::string("-rw-r--r-- 1 u g 1 ") + c.date + " f\n", SERVER_UNIX));
    std::vector<const fileinfo *> e = l.entries();
    ASSERT_EQ(e.size(), 1u);
    tm t;
    localtime_r(&e[0]->timestamp, &t);
    EXPECT_EQ(t.tm_year + 1900, c.year) << "now " << c.now[0] << "-" << c.now[1] + 1;
  }
}

TEST_F(FtpListing, NamesThatCannotStandForAFileAreDropped) {
  static const char nul_line[] = "-rw-r--r-- 1 u g 1 Jan 1 2000 nul\0here\n";
  std::string text =
      "drwxr-xr-x 2 u g 1 Jan 1 2000 .\n"
      "drwxr-xr-x 2 u g 1 Jan 1 2000 ..\n"
      "drwxr-xr-x 2 u g 1 Jan 1 2000 ../\n"
      "drwxr-xr-x 2 u g 1 Jan 1 2000 /\n"
      "-rw-r--r-- 1 u g 1 Jan 1 2000 ../../etc/passwd\n"
      "-rw-r--r-- 1 u g 1 Jan 1 2000 a/b\n"
      "lrwxrwxrwx 1 u g 1 Jan 1 2000 .. -> /\n"
      "lrwxrwxrwx 1 u g 1 Jan 1 2000  -> x\n" +
      std::string(nul_line, sizeof nul_line - 1) +
      "-rw-r--r-- 1 u g 1 Jan 1 2000 kept\n";
  Listing l(parse(text, SERVER_UNIX));
  std::vector<const fileinfo *> e = l.entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_STREQ(e[0]->name, "kept");
}

TEST_F(FtpListing, PermissionTexts) {
  struct Case {
    const char *text;
    int perms;
  } cases[] = {
      {"rwxr-xr-x", 0755}, {"rw-------", 0600}, {"rwsr-sr-t", 0754},
      {"rwSr-Sr-T", 0644}, {"---------", 0},    {"rwxrwxrwx+", 0777},
      {"rwxr-xr-", 0},     {"", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(symperms(c.text), c.perms) << c.text;
}

TEST_F(FtpListing, CleanLine) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc\r\n", "abc"}, {"abc\n\r\n\r", "abc"}, {"\r\n", ""},
      {"a\tb\t", "a b "}, {"a\rb", "a\rb"},        {"", ""},
  };
  for (const Case &c : cases) {
    std::string buf = c.in;
    int n = clean_line(buf.data(), static_cast<int>(buf.size()));
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), c.out);
  }
}

// ---------------------------------------------------------------------------
// Windows listings

// A line in the layout of a Windows server: the name at column 39 (41
// with a four-digit year).
std::string winnt_line(const std::string &date, const std::string &time,
                       const std::string &what, const std::string &name) {
  std::string line = date + "  " + time;
  if (what == "<DIR>")
    line += "       <DIR>          ";
  else
    line += std::string(21 - what.size(), ' ') + what + " ";
  return line + name + "\r\n";
}

TEST_F(FtpListing, WindowsLines) {
  std::string text = winnt_line("02-13-12", "10:30PM", "<DIR>", "Some Dir") +
                     winnt_line("02-13-12", "12:15AM", "1024", "file.txt") +
                     winnt_line("01-05-1999", "09:00AM", "77", "four.txt") +
                     winnt_line("12-31-71", "12:59PM", "5", "noon") +
                     winnt_line("00-01-70", "01:00AM", "5", " lead") +
                     winnt_line("01-01-12", "01:00AM", "99999999999999999999", "big") +
                     winnt_line("01-01-12", "01:00AM", "<DIR>", "..") +
                     winnt_line("01-01-12", "01:00AM", "5", "x/y") +
                     "short line\r\n" +
                     "01-01-12  01:00AM  1                  \r\n";
  Listing l(parse(text, SERVER_WINNT));
  expect_entries(l, {
      {FILE_DIRECTORY, "Some Dir", 0, 0755, nullptr, TIME_HOUR_MIN,
       local_time(2012, 1, 13, 22, 30)},
      {FILE_PLAIN, "file.txt", 1024, 0644, nullptr, TIME_HOUR_MIN,
       local_time(2012, 1, 13, 0, 15)},
      {FILE_PLAIN, "four.txt", 77, 0644, nullptr, TIME_HOUR_MIN,
       local_time(1999, 0, 5, 9, 0)},
      {FILE_PLAIN, "noon", 5, 0644, nullptr, TIME_HOUR_MIN,
       local_time(1971, 11, 31, 12, 59)},
      // Month 0 counts as January; the name keeps its blanks.
      {FILE_PLAIN, " lead", 5, 0644, nullptr, TIME_HOUR_MIN,
       local_time(2070, 0, 1, 1, 0)},
      {FILE_PLAIN, "big", 0, 0644, nullptr, TIME_HOUR_MIN, local_time(2012, 0, 1, 1, 0)},
  });
}

TEST_F(FtpListing, ParserByServerType) {
  std::string unix_text = "drwx------ 2 u g 1 Jan 1 2000 d\n"
                          "-rwx------ 1 u g 1 Jan 1 2000 f\n";
  struct Case {
    int type;
    int dir_perms;
    int file_perms;
    bool warned;
  } cases[] = {
      {SERVER_UNIX, 0700, 0700, false},
      {SERVER_WINNT, 0755, 0644, false},  // Unix style on a Windows server
      {SERVER_MACOS, 0755, 0644, false},
      {SERVER_OS400, 0700, 0700, true},
      {SERVER_OTHER, 0700, 0700, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    fileinfo *f = nullptr;
    std::string log = captured_stderr([&] { f = parse(unix_text, c.type); });
    Listing l(f);
    std::vector<const fileinfo *> e = l.entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0]->perms, c.dir_perms);
    EXPECT_EQ(e[1]->perms, c.file_perms);
    EXPECT_EQ(log, c.warned ? "Unsupported listing type, trying Unix listing parser.\n"
                            : "");
  }
  // An empty listing holds no entry, whatever the type.
  for (int type : {SERVER_UNIX, SERVER_WINNT, SERVER_VMS})
    EXPECT_EQ(parse("", type), nullptr);
}

TEST_F(FtpListing, UnreadableListingIsReported) {
  const char *missing = "/nonexistent-dir/.listing";
  for (int type : {SERVER_UNIX, SERVER_WINNT, SERVER_VMS, SERVER_MACOS}) {
    fileinfo *f = reinterpret_cast<fileinfo *>(1);
    std::string log = captured_stderr([&] { f = ftp_parse_ls(missing, type); });
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(log, std::string(missing) + ": No such file or directory\n");
  }
}

// ---------------------------------------------------------------------------
// VMS listings

const char vms_listing[] =
    "\r\n"
    "Directory DISK$USER:[JOE]\r\n"
    "\r\n"
    "FOO.TXT;3            2/4     12-JAN-2012 10:20:30  [USER]  (RWED,RWED,RE,)\r\n"
    "SUB.DIR;1            1/4      3-FEB-2011 09:05:00  [USER]  (RWE,RWE,RE,E)\r\n"
    "A^_B.TXT;1           1/4     12-JAN-2012 10:20:30  [USER]  (RWED,RWED,RE,)\r\n"
    "A^2FB.TXT;1          1/4     12-JAN-2012 10:20:30  [USER]  (RWED,RWED,RE,)\r\n"
    "^2E^2E.DIR;1         1/4     12-JAN-2012 10:20:30  [USER]  (RWED,RWED,RE,)\r\n"
    "LONG_NAME_THAT_WRAPS.DATA;12\r\n"
    "                     5/8     13-JAN-2012 11:00:00  [USER]  (RWED,RWED,,)\r\n"
    "PENDING.TXT;1\r\n"
    "KEEP^;1.TXT;2        1/4     12-JAN-2012 10:20:30  [USER]  (RWED,RWED,RE,R)\r\n"
    "NOVERSION.DIR        1/4     12-JAN-2012 10:20:30  [USER]  (RWED,RWED,RE,)\r\n"
    "\r\n"
    "Total of 9 files, 14/36 blocks.\r\n";

TEST_F(FtpListing, VmsListing) {
  time_t jan12 = local_time(2012, 0, 12, 10, 20, 30);
  std::vector<Expected> want = {
      {FILE_PLAIN, "FOO.TXT", 0, 0750, nullptr, TIME_HOUR_MIN, jan12},
      {FILE_DIRECTORY, "SUB", 0, 0751, nullptr, TIME_HOUR_MIN,
       local_time(2011, 1, 3, 9, 5, 0)},
      {FILE_PLAIN, "A B.TXT", 0, 0750, nullptr, TIME_HOUR_MIN, jan12},
      // A^2FB and ^2E^2E decode to "A/B" and "..": dropped.
      {FILE_PLAIN, "LONG_NAME_THAT_WRAPS.DATA", 0, 0700, nullptr, TIME_HOUR_MIN,
       local_time(2012, 0, 13, 11, 0, 0)},
      // PENDING.TXT had no details: the next name line drops it.
      {FILE_PLAIN, "KEEP;1.TXT", 0, 0754, nullptr, TIME_HOUR_MIN, jan12},
      {FILE_DIRECTORY, "NOVERSION", 0, 0750, nullptr, TIME_HOUR_MIN, jan12},
  };
  Listing l(parse(vms_listing, SERVER_VMS));
  expect_entries(l, want);

  setenv("QUON_TIMEZONE_DIFFERENTIAL", "-3600", 1);
  Listing moved(parse(vms_listing, SERVER_VMS));
  ASSERT_NE(moved.head, nullptr);
  EXPECT_EQ(moved.head->timestamp, jan12 - 3600);
  setenv("QUON_TIMEZONE_DIFFERENTIAL", "soon", 1);
  Listing zero(parse(vms_listing, SERVER_VMS));
  ASSERT_NE(zero.head, nullptr);
  EXPECT_EQ(zero.head->timestamp, jan12);
}

TEST_F(FtpListing, VmsListingEnds) {
  struct Case {
    const char *name;
    const char *text;
    std::vector<const char *> names;
  } cases[] = {
      {"nothing but the total", "Directory X:[Y]\r\n\r\nTotal of 0 files.\r\n", {}},
      {"details at the end of the file", "A.TXT;1\r\n", {}},
      {"blank line after a name", "A.TXT;1\r\n\r\nB.TXT;1 1/4 1-JAN-2000\r\n", {}},
      {"blank continuation", "A.TXT;1\r\n      \r\nB.TXT;1 1/4\r\n", {}},
      {"without a header", "A.TXT;1 1/4 1-JAN-2000 00:00:00\r\nB.TXT;1 1/4\r\n",
       {"A.TXT", "B.TXT"}},
      {"a blank line ends it", "A.TXT;1 1/4\r\n\r\nB.TXT;1 1/4\r\n", {"A.TXT"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Listing l(parse(c.text, SERVER_VMS));
    std::vector<const fileinfo *> e = l.entries();
    ASSERT_EQ(e.size(), c.names.size());
    for (size_t i = 0; i < e.size(); ++i)
      EXPECT_STREQ(e[i]->name, c.names[i]);
  }
}

TEST_F(FtpListing, CaretEscapes) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"PLAIN.TXT", "PLAIN.TXT"}, {"A^_B", "A B"},   {"A^2FB", "A/B"},
      {"X^/Y", "X?Y"},           {"^^", "^"},        {"a^.b", "a.b"},
      {"^41^42", "AB"},           {"end^A", "endA"},  {"end^", "end^"},
      {"^4", "4"},                {"^4G", "4G"},
  };
  for (const Case &c : cases) {
    std::string buf = c.in;
    size_t n = eat_carets(buf.data());
    EXPECT_EQ(std::string(buf.c_str()), c.out) << c.in;
    EXPECT_EQ(n, strlen(c.out));
  }
  std::string nul = "A^00B";
  EXPECT_EQ(eat_carets(nul.data()), 3u);
}

}  // namespace
