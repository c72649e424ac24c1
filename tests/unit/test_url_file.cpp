// Local file names derived from URLs, and the directories they need.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "init.h"
#include "options.h"
#include "url.h"
#include "test_url_support.h"
#include "utils.h"

namespace {

using namespace url_test;

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, so the file is closed and visible
// on disk before the caller goes on.
void touch_file(const std::string& name) { std::ofstream(name) << "x"; }

// Each test runs in a fresh empty directory.
class UrlFile : public ::testing::Test {
 protected:
  // The option defaults are restored before every test because opt is global and an earlier test
  // may have changed it.
  void SetUp() override {
    // Messages quote with apostrophes and name errors in English.
    setlocale(LC_ALL, "C");
    defaults();
    old_cwd_ = fs::current_path();
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/quon-url-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The old working directory is restored first, so the process is not left standing in a
    // directory that has been deleted.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    // These settings hold heap copies made by set_string; passing null frees the copy and clears
    // the pointer before the defaults are put back.
    set_string(&opt.dirprefix, nullptr);
    set_string(&opt.defaultpage, nullptr);
    set_string(&opt.outputdocument, nullptr);
    defaults();
  }

  // Parses URL and returns the local name computed for it. A URL that does not parse gives a text
  // with the error code instead, so the caller's comparison fails with a readable reason. The
  // parsed record is freed on return, after take has copied the name.
  std::string name_of(const char* url, const char* replacement = nullptr) {
    int err = -1;
    url_ptr u(url_parse(url, &err, nullptr, true));
    if (!u) return "(parse error " + std::to_string(err) + ")";
    return take(url_file_name(u.get(), replacement));
  }

  fs::path old_cwd_;
  // An absolute path, so it still names the directory after TearDown has moved elsewhere.
  std::string dir_;
};

// Each row applies its setup on top of fresh defaults. No row creates a file, so an expected name
// is the plain result without a uniqueness number.
TEST_F(UrlFile, NamesUnderEachSetting) {
  struct Case {
    const char* url;
    void (*setup)();
    const char* name;
  } cases[] = {
      {"http://h/d/f.html", [] {}, "f.html"},
      {"http://h/d/f.html", [] { opt.dirstruct = true; }, "h/d/f.html"},
      {"http://h/", [] { opt.dirstruct = true; }, "h/index.html"},
      {"http://h", [] {}, "index.html"},
      {"http://h/d/", [] { set_string(&opt.defaultpage, "home.htm"); }, "home.htm"},
      // Host and port directories.
      {"http://h:8080/a/?x=1", [] { opt.dirstruct = true; }, "h:8080/a/index.html?x=1"},
      {"http://h:8080/a/?x=1",
       [] {
         // With restrict_os at 1 the port colon becomes "+" and the query mark becomes "@"; the
         // row above shows the same URL without it.
         opt.dirstruct = true;
         opt.restrict_os = 1;
       },
       "h+8080/a/index.html@x=1"},
      {"https://h:443/a", [] { opt.dirstruct = true; }, "h/a"},
      {"https://h:80/a", [] { opt.dirstruct = true; }, "h:80/a"},
      {"https://h/a/c.txt",
       [] {
         opt.dirstruct = true;
         opt.protocoldirectories = true;
       },
       "https/h/a/c.txt"},
      {"ftp://h/a/c.txt",
       [] {
         // Turning off addhostdir drops the host alone: the protocol directory still leads the
         // path.
         opt.dirstruct = true;
         opt.protocoldirectories = true;
         opt.addhostdir = false;
       },
       "ftp/a/c.txt"},
      {"http://h/a/b/c.txt",
       [] {
         // The prefix goes in front of the whole tree. The next row shows that it also applies
         // when no directories are made.
         opt.dirstruct = true;
         opt.addhostdir = false;
         set_string(&opt.dirprefix, "out");
       },
       "out/a/b/c.txt"},
      {"http://h/a/b/c.txt", [] { set_string(&opt.dirprefix, "out"); }, "out/c.txt"},
      // Cut directories; empty elements count but make no directory.
      {"http://h/a/b/c.txt",
       [] {
         opt.dirstruct = true;
         opt.cutdirs = 1;
       },
       "h/b/c.txt"},
      {"http://h/a/b/c.txt",
       [] {
         // Cutting more directories than the URL has is no error. Both a and b go, while the host
         // directory and the file name stay.
         opt.dirstruct = true;
         opt.cutdirs = 9;
       },
       "h/c.txt"},
      {"http://h//a//b", [] { opt.dirstruct = true; }, "h/a/b"},
      {"http://h//a//b",
       [] {
         // The directory part of this URL splits into an empty element, "a" and another empty one.
         // Cutting one removes just the leading empty element, so the name is the same as with no
         // cut.
         opt.dirstruct = true;
         opt.cutdirs = 1;
       },
       "h/a/b"},
      {"http://h//a//b",
       [] {
         // The second cut reaches "a", which leaves the host and the file.
         opt.dirstruct = true;
         opt.cutdirs = 2;
       },
       "h/b"},
      {"http://h/a/b/c.txt",
       [] {
         opt.dirstruct = true;
         opt.addhostdir = false;
         opt.cutdirs = 2;
       },
       "c.txt"},
      // Escaped slashes and dot-dot never climb.
      {"http://h/a%2Fb/c", [] { opt.dirstruct = true; }, "h/a%2Fb/c"},
      {"ftp://h/../x", [] { opt.dirstruct = true; }, "h/%2E%2E/x"},
      {"ftp://h/../../x", [] {}, "x"},
      {"http://h/%2E%2E/%2e%2e/x", [] { opt.dirstruct = true; }, "h/%2E%2E/%2E%2E/x"},
      {"http://h/%2E%2E", [] {}, "%2E%2E"},
      {"http://h/a%2F..%2F..%2Fetc", [] {}, "a%2F..%2F..%2Fetc"},
      {"http://../x", [] { opt.dirstruct = true; }, "%2E%2E/x"},
      // Query strings.
      {"http://h/p?a?b/c", [] {}, "p?a?b%2Fc"},
      {"http://h/p?a?b/c", [] { opt.restrict_os = 1; }, "p@a%3Fb%2Fc"},
      {"http://h/p?", [] {}, "p?"},
      // Restriction modes.
      {"http://h/A%01.txt", [] {}, "A%01.txt"},
      {"http://h/A%01.txt", [] { opt.restrict_control = false; }, "A\x01.txt"},
      {"http://h/x%85", [] {}, "x%85"},
      {"http://h/x%85", [] { opt.restrict_control = false; }, "x\x85"},
      {"http://h/x%C3%A9", [] {}, "x\xc3\xa9"},
      {"http://h/x%C3%A9", [] { opt.restrict_ascii = true; }, "x%C3%A9"},
      {"http://h/x%85",
       [] {
         // Byte 0x85 is both a control code and outside ASCII, so lifting the control restriction
         // alone is not enough to let it through raw.
         opt.restrict_control = false;
         opt.restrict_ascii = true;
       },
       "x%85"},
      {"http://h/a:b*c%3C%3E%7C%22%5C", [] { opt.restrict_os = 1; }, "a%3Ab%2Ac%3C%3E%7C%22%5C"},
      {"http://h/a:b*c%3C%3E%7C%22%5C", [] {}, "a:b*c<>|\"\\"},
      {"http://h/A.TXT", [] { opt.restrict_case = 1; }, "a.txt"},
      {"http://h/A%01.TXT", [] { opt.restrict_case = 1; }, "a%01.txt"},
      {"http://h/a%01.txt", [] { opt.restrict_case = 2; }, "A%01.TXT"},
      {"http://h/D/x?Q",
       [] {
         // The case change covers directories, file and query alike: D/x?Q becomes d/x?q.
         opt.dirstruct = true;
         opt.restrict_case = 1;
       },
       "h/d/x?q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Setups only switch things on, so without this reset the settings of one row would carry over
    // into the next.
    defaults();
    c.setup();
    EXPECT_EQ(name_of(c.url), c.name);
    // Rows that set these strings leave heap copies behind; they are released before the next row
    // starts.
    set_string(&opt.dirprefix, nullptr);
    set_string(&opt.defaultpage, nullptr);
  }
}

// A replacement takes the place of the file and its query, so "?q=1" does not appear in the
// results. Slashes in it are escaped, which keeps it a single path element, and a bare ".." has
// its dots escaped. An existing %2F is left as it is and not escaped twice.
TEST_F(UrlFile, ReplacementNamesStayInTheirDirectory) {
  struct Case {
    const char* replacement;
    bool dirstruct;
    const char* name;
  } cases[] = {
      {"r.txt", true, "h/d/r.txt"},
      {"r.txt", false, "r.txt"},
      {"../../etc/passwd", true, "h/d/..%2F..%2Fetc%2Fpasswd"},
      {"..", true, "h/d/%2E%2E"},
      {"..", false, "%2E%2E"},
      {"/etc/passwd", false, "%2Fetc%2Fpasswd"},
      {"a%2Fb", false, "a%2Fb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replacement);
    // Assigned for every row, so no reset to defaults is needed between rows.
    opt.dirstruct = c.dirstruct;
    EXPECT_EQ(name_of("http://h/d/f?q=1", c.replacement), c.name);
  }
}

// Directory and file are set directly on the parsed record, which bypasses whatever url_parse does
// to a path. The name builder therefore has to neutralise these values by itself.
TEST_F(UrlFile, ServerSentNamesStayInTheTree) {
  opt.dirstruct = true;
  url_ptr u(url_parse("ftp://h/d/f", nullptr, nullptr, true));
  ASSERT_NE(u, nullptr);
  url_set_dir(u.get(), "../../x");
  EXPECT_EQ(take(url_file_name(u.get(), nullptr)), "h/%2E%2E/%2E%2E/x/f");
  url_set_dir(u.get(), "d");
  // A file that is exactly ".." gets its dots escaped. In "../up" below, escaping the slash is
  // enough, because the element is then no longer a bare dot-dot.
  url_set_file(u.get(), "..");
  EXPECT_EQ(take(url_file_name(u.get(), nullptr)), "h/d/%2E%2E");
  url_set_file(u.get(), "../up");
  EXPECT_EQ(take(url_file_name(u.get(), nullptr)), "h/d/..%2Fup");

  // An absolute directory from a listing stays below the tree.
  url_set_dir(u.get(), "/etc");
  EXPECT_EQ(take(url_file_name(u.get(), nullptr)), "h/etc/..%2Fup");
  // Without a host directory in front, the leading slash of "/etc" must still vanish, or the name
  // would be absolute.
  opt.addhostdir = false;
  EXPECT_EQ(take(url_file_name(u.get(), nullptr)), "etc/..%2Fup");
  opt.addhostdir = true;

  // A record whose host holds a slash (never made by url_parse) still names
  // one directory.
  xfree(u->host);
  // The replacement is a heap copy because the record owns its host string, and the old one was
  // freed just before.
  u->host = xstrdup("a/../..");
  EXPECT_EQ(take(url_file_name(u.get(), nullptr)), "a%2F..%2F../etc/..%2Fup");
}

TEST_F(UrlFile, UniqueNamesOnlyWhenNothingElseDecides) {
  touch_file("f.html");
  // The name is taken, so numbering starts at 1.
  EXPECT_EQ(name_of("http://h/d/f.html"), "f.html.1");
  touch_file("f.html.1");
  touch_file("f.html.3");
  // The first gap is used: .1 is taken and .2 is free, and the existing .3 does not push the
  // number up to 4.
  EXPECT_EQ(name_of("http://h/d/f.html"), "f.html.2");

  // Each of these settings alone switches numbering off, since it decides in its own way what
  // happens to an existing file.
  struct Setting {
    const char* what;
    void (*setup)();
  } settings[] = {
      {"timestamping", [] { opt.timestamping = true; }},
      {"noclobber", [] { opt.noclobber = true; }},
      {"alwaysrest", [] { opt.alwaysrest = true; }},
      {"backups", [] { opt.backups = 2; }},
      {"outputdocument", [] { set_string(&opt.outputdocument, "out"); }},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.what);
    defaults();
    s.setup();
    // f.html still exists from the steps above, so a numbered result would show up here.
    EXPECT_EQ(name_of("http://h/d/f.html"), "f.html");
    set_string(&opt.outputdocument, nullptr);
  }

  // With directories an existing file is overwritten, while an existing
  // directory of that name still makes the name unique.
  defaults();
  opt.dirstruct = true;
  fs::create_directories("h/x");
  touch_file("h/f");
  EXPECT_EQ(name_of("http://h/f"), "h/f");
  EXPECT_EQ(name_of("http://h/x"), "h/x.1");
}

TEST_F(UrlFile, LongFilePartsAreShortened) {
  long limit = pathconf(".", _PC_NAME_MAX);
  // Guards the subtraction below, which would otherwise give a negative value and turn into a huge
  // size_t.
  ASSERT_GT(limit, 19);
  // The file part may use all but 19 bytes of the limit. With a limit of 255 that leaves 236.
  const size_t room = static_cast<size_t>(limit - 19);

  // The rows cover a name that fits exactly, one byte too many, and a long one. The last shows
  // that the query counts too: "f?" uses two bytes, so room - 2 of the q's remain.
  struct Case {
    std::string url;
    std::string name;
    bool shortened;
  } cases[] = {
      {"http://h/" + std::string(room, 'a'), std::string(room, 'a'), false},
      {"http://h/" + std::string(room + 1, 'a'), std::string(room, 'a'), true},
      {"http://h/" + std::string(300, 'b'), std::string(room, 'b'), true},
      {"http://h/f?" + std::string(300, 'q'), "f?" + std::string(room - 2, 'q'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.size());
    // The limit applies to the file part alone, so adding the host directory must not change where
    // the name is cut.
    for (bool dirstruct : {false, true}) {
      opt.dirstruct = dirstruct;
      testing::internal::CaptureStderr();
      std::string name = name_of(c.url.c_str());
      std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(name, (dirstruct ? "h/" : "") + c.name);
      // The message counts the file and query without scheme and host; for the last row that is
      // 302.
      size_t original = c.url.size() - strlen("http://h/");
      std::string expected_log = c.shortened ? "The name is too long, " + std::to_string(original) +
                                                   " chars total.\nTrying to shorten...\nNew name is " +
                                                   c.name + ".\n"
                                             : "";
      EXPECT_EQ(log, expected_log);
    }
  }
}

TEST_F(UrlFile, MakeAllDirectories) {
  // A name without a slash needs no directory, and that counts as success.
  EXPECT_EQ(mkalldirs("plain"), 0);
  EXPECT_EQ(mkalldirs("a/b/c/file"), 0);
  EXPECT_TRUE(fs::is_directory("a/b/c"));
  // Directories that already exist are no error.
  EXPECT_EQ(mkalldirs("a/b/c/other"), 0);

  // A plain file in the way of a directory is removed.
  fs::create_directories("x");
  touch_file("x/y");
  EXPECT_EQ(mkalldirs("x/y/z"), 0);
  EXPECT_TRUE(fs::is_directory("x/y"));

  // A file higher up cannot be removed that way: the failure is reported.
  touch_file("f");
  testing::internal::CaptureStderr();
  EXPECT_NE(mkalldirs("f/g/h"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "f/g: Not a directory\n");
  // The failed attempt must leave the blocking file as it was.
  EXPECT_TRUE(fs::is_regular_file("f"));
}

}  // namespace

namespace {

// True when NAME leaves the directory it is made in.
bool leaves_tree(const std::string& name) {
  // An empty name counts as leaving too, because it names no file inside the directory.
  if (name.empty() || name[0] == '/') return true;
  size_t b = 0;
  for (;;) {
    size_t e = name.find('/', b);
    // Whole elements are compared, so "h/../x" is caught at its second element while "..%2Fup"
    // passes. A length of npos takes the last element up to the end of the string.
    if (name.compare(b, e == std::string::npos ? std::string::npos : e - b, "..") == 0) return true;
    if (e == std::string::npos) return false;
    b = e + 1;
  }
}

// Combines awkward pieces into 2 * 6 * 12 * 12 * 3 = 5184 URLs and tries up to four option modes
// on each, so at most 20736 rounds.
TEST_F(UrlFile, NoNameLeavesTheTree) {
  const char* pieces[] = {"..", ".", "/", "%2F", "%2E", "%2e%2E", "%5C", "\\", "%00", "a", "?", ";"};
  const char* hosts[] = {"..", ".", "a", "%2F", "%2E%2E", "a%2F..%2F.."};
  const char* lasts[] = {"..", "%2F", "a"};
  int checked = 0;
  for (const char* scheme : {"http://", "ftp://"})
    for (const char* h : hosts)
      for (const char* p1 : pieces)
        for (const char* p2 : pieces)
          for (const char* p3 : lasts) {
            std::string text = std::string(scheme) + h + "/" + p1 + p2 + "/" + p3;
            url_ptr u(url_parse(text.c_str(), nullptr, nullptr, true));
            if (!u) continue;
            // A slash in the host would let one host become several directories.
            for (const char* c = u->host; *c; ++c) ASSERT_NE(*c, '/') << text;
            // The low bit selects dirstruct and the high bit restrict_os, so mode 2 restricts
            // names without making directories.
            for (int mode = 0; mode < 4; ++mode) {
              defaults();
              // Keeps numbers off the names. Otherwise an existing ".." could come back as "...1"
              // and hide an escape.
              opt.noclobber = true;
              opt.dirstruct = mode & 1;
              opt.restrict_os = mode >> 1;
              std::string name = take(url_file_name(u.get(), nullptr));
              ASSERT_FALSE(leaves_tree(name)) << text << " -> " << name;
              // The same pieces are used again as a replacement name, this time with a raw slash
              // between them.
              name = take(url_file_name(u.get(), (std::string(p1) + "/" + p2 + p3).c_str()));
              ASSERT_FALSE(leaves_tree(name)) << text << " -> " << name;
              ++checked;
            }
          }
  // Rejected URLs are skipped, so this floor makes sure that enough were accepted for the test to
  // mean something.
  EXPECT_GT(checked, 5000);
}

}  // namespace
