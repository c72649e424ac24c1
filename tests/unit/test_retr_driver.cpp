// The driver's services: proxy choice, backups, the local file under an
// output document, the input-file test, retry messages and waits.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "main.h"
#include "options.h"
#include "retr.h"
#include "test_retr_support.h"
#include "url.h"
#include "utils.h"

namespace {

namespace fs = std::filesystem;

// Starts each test from known proxy and verbosity settings, and puts the options back afterwards.
class RetrDriverTest : public ::testing::Test {
 protected:
  // Initialised when the fixture is constructed, before SetUp changes anything, so it holds the
  // options as they were found. Restoring it also drops pointers to literals and local arrays that
  // a test stored in opt.
  options saved = opt;
  void SetUp() override {
    opt.verbose = 1;
    opt.quiet = false;
    opt.useproxy = true;
    opt.httpproxy = opt.httpsproxy = opt.ftpproxy = nullptr;
    opt.noproxy = nullptr;
    // Clears what the surrounding shell may have exported; otherwise getproxy could answer from
    // there.
    for (const char *v : {"http_proxy", "https_proxy", "ftp_proxy"})
      unsetenv(v);
  }
  void TearDown() override {
    opt = saved;
    for (const char *v : {"http_proxy", "https_proxy", "ftp_proxy"})
      unsetenv(v);
  }
};

TEST_F(RetrDriverTest, NoProxyMatchesSuffixesIgnoringCase) {
  // In these rows an entry matches when the host ends with it, ignoring case. A leading dot is
  // part of the text to compare, so ".x.y" matches "w.x.y" but not "x.y".
  struct Case {
    const char *host;
    std::vector<const char *> list;
    bool match;
  };
  const Case cases[] = {
    {"x.y", {"x.y"}, true},
    {"w.x.y", {"x.y"}, true},
    {"wx.y", {"x.y"}, true},  // no label boundary
    {"w.x.y", {"X.Y"}, true},
    {"w.x.y", {".x.y"}, true},
    {"x.y", {".x.y"}, false},
    {"x.y", {"w.x.y"}, false},  // longer than the host
    {"x.y", {""}, false},       // an empty entry matches nothing
    {"x.y", {"", "a", "y"}, true},
    {"host*", {"*"}, true},  // no wildcard, just the character
    {"host", {"*"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<char *> list;
    for (const char *e : c.list)
      list.push_back(const_cast<char *>(e));
    // The list has no length, so a null pointer marks its end.
    list.push_back(nullptr);
    EXPECT_EQ(no_proxy_match(c.host, list.data()), c.match);
  }
  EXPECT_FALSE(no_proxy_match("x.y", nullptr));
}

// Parses a URL for one test and frees it at scope end. The constructor uses EXPECT because gtest's
// ASSERT macros return from the function, which a constructor doesn't allow; the destructor
// therefore checks for null.
struct ParsedUrl {
  parsed_url *u;
  explicit ParsedUrl(const char *text) {
    int err = 0;
    u = url_parse(text, &err, nullptr, true);
    EXPECT_NE(u, nullptr) << text;
  }
  ~ParsedUrl() {
    if (u)
      url_free(u);
  }
};

TEST_F(RetrDriverTest, ProxySettingsAndEnvironment) {
  ParsedUrl http("http://example.test/a");
  ParsedUrl https("https://example.test/a");
  ParsedUrl ftp("ftp://example.test/a");

  // With neither a setting nor a variable there is no proxy.
  EXPECT_EQ(getproxy(http.u), nullptr);
  setenv("http_proxy", "http://env.test:1/", 1);
  setenv("https_proxy", "http://envs.test:2/", 1);
  setenv("ftp_proxy", "http://envf.test:3/", 1);
  // The scheme of the URL picks the variable, so the three values differ in host and port to
  // expose a mix-up.
  EXPECT_STREQ(getproxy(http.u), "http://env.test:1/");
  EXPECT_STREQ(getproxy(https.u), "http://envs.test:2/");
  EXPECT_STREQ(getproxy(ftp.u), "http://envf.test:3/");
  EXPECT_TRUE(url_uses_proxy(http.u));
  EXPECT_FALSE(url_uses_proxy(nullptr));

  // A setting wins over the environment; an empty setting means no proxy.
  opt.httpproxy = const_cast<char *>("http://set.test:4/");
  EXPECT_STREQ(getproxy(http.u), "http://set.test:4/");
  opt.httpproxy = const_cast<char *>("");
  // http_proxy is still set here, so the null result shows that an empty setting hides the
  // environment instead of falling back to it.
  EXPECT_EQ(getproxy(http.u), nullptr);
  EXPECT_FALSE(url_uses_proxy(http.u));

  // A host and port without a scheme is an http:// proxy.
  opt.httpsproxy = const_cast<char *>("proxy.test:3128");
  const char *p = getproxy(https.u);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "http://proxy.test:3128");

  // The no-proxy list and the useproxy switch.
  std::vector<char *> noproxy = {const_cast<char *>("EXAMPLE.test"), nullptr};
  // ftp_proxy is still set and gave a proxy earlier, so the list alone causes the null below.
  opt.noproxy = noproxy.data();
  EXPECT_EQ(getproxy(ftp.u), nullptr);
  // Taken away again so that the next result depends on useproxy alone.
  opt.noproxy = nullptr;
  opt.useproxy = false;
  EXPECT_EQ(getproxy(ftp.u), nullptr);
}

// Runs in a temporary directory of its own, so tests can use short relative names without touching
// other files.
class BackupFilesTest : public RetrDriverTest {
 protected:
  fs::path dir;
  fs::path old_cwd;
  void SetUp() override {
    // Overriding SetUp hides the base version, so it has to be called explicitly to set the
    // options.
    RetrDriverTest::SetUp();
    char tmpl[] = "/tmp/quon-retr-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    old_cwd = fs::current_path();
    fs::current_path(dir);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so the process isn't left with a working directory
    // that no longer exists.
    fs::current_path(old_cwd);
    std::error_code ec;
    // The error_code overload reports failure without throwing, so the base TearDown below still
    // runs.
    fs::remove_all(dir, ec);
    RetrDriverTest::TearDown();
  }
  static void put(const std::string &name, const std::string &text) {
    std::ofstream(name) << text;
  }
  // Returns a marker for a missing file, which keeps it apart from an existing empty one.
  static std::string get(const std::string &name) {
    std::ifstream in(name);
    if (!in)
      return "<none>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(BackupFilesTest, RotateBackups) {
  // With three backups the files shift one place up: f.2 to f.3, f.1 to f.2 and f to f.1. Moving
  // the highest number first is what keeps a file from being overwritten before it has moved.
  opt.backups = 3;
  put("f", "0");
  put("f.1", "1");
  put("f.2", "2");
  put("f.3", "3");
  rotate_backups("f");
  EXPECT_EQ(get("f"), "<none>");
  EXPECT_EQ(get("f.1"), "0");
  EXPECT_EQ(get("f.2"), "1");
  EXPECT_EQ(get("f.3"), "2");  // the oldest is gone
  EXPECT_EQ(get("f.4"), "<none>");

  // A missing file: the backups still move up.
  rotate_backups("f");
  // The second rotation finds "0" in f.1 and "1" in f.2, and moves both up by one.
  EXPECT_EQ(get("f.2"), "0");
  EXPECT_EQ(get("f.3"), "1");

  // Only the last step with one backup.
  opt.backups = 1;
  put("g", "new");
  put("g.1", "old");
  rotate_backups("g");
  // With a limit of one, the old g.1 is replaced by g and no g.2 is involved.
  EXPECT_EQ(get("g.1"), "new");
  EXPECT_EQ(get("g"), "<none>");

  // Not a regular file: nothing happens.
  opt.backups = 2;
  fs::create_directory("d");
  put("d.1", "x");
  rotate_backups("d");
  EXPECT_TRUE(fs::is_directory("d"));
  EXPECT_EQ(get("d.1"), "x");
  EXPECT_EQ(get("d.2"), "<none>");
}

TEST_F(RetrDriverTest, LocalFileUnderAnOutputDocument) {
  // The outcome depends on the output document and on whether the output stream is a regular file.
  // No document gives the default name, a regular file gives the document's name, and "-" leaves
  // the name as it was.
  struct Case {
    const char *outputdocument;
    bool regular;
    const char *want;
  };
  const Case cases[] = {
    {nullptr, false, "default"},
    {"out.html", true, "out.html"},
    {"-", false, "kept"},
  };
  for (const Case &c : cases) {
    opt.outputdocument = const_cast<char *>(c.outputdocument);
    bool saved_regular = output_stream_regular;
    output_stream_regular = c.regular;
    // Starts with a value that differs from both other outcomes, so an untouched name can be told
    // apart.
    const char *name = "kept";
    set_local_file(&name, "default");
    // This global isn't part of opt, so the fixture doesn't restore it.
    output_stream_regular = saved_regular;
    EXPECT_STREQ(name, c.want);
  }
}

TEST_F(RetrDriverTest, InputFileUrlAnswersOnce) {
  // The answer is kept in run state that other tests may have used up, so it is cleared first.
  retr_reset_run_state();
  EXPECT_FALSE(input_file_url(nullptr));
  EXPECT_FALSE(input_file_url("urls.txt"));
  // Null and a plain file name came before this and didn't use up the single true answer.
  EXPECT_TRUE(input_file_url("ftp://example.test/list"));
  EXPECT_FALSE(input_file_url("ftp://example.test/list"));
  // A different URL is refused too: the limit is one per run, not one per URL.
  EXPECT_FALSE(input_file_url("http://example.test/list"));
  retr_reset_run_state();
  EXPECT_TRUE(input_file_url("http://example.test/list"));
}

// ---------------------------------------------------------------------------
// Messages and waits.

using retr_test::captured_stderr;

TEST_F(RetrDriverTest, RetryMessages) {
  // The arguments are the current try and the limit. Reaching the limit gives up, while a limit of
  // 0 means there is none, so try 7 still retries.
  EXPECT_EQ(captured_stderr([] { printwhat(1, 3); }), "Retrying.\n\n");
  EXPECT_EQ(captured_stderr([] { printwhat(3, 3); }), "Giving up.\n\n");
  EXPECT_EQ(captured_stderr([] { printwhat(7, 0); }), "Retrying.\n\n");
  opt.verbose = 0;
  EXPECT_EQ(captured_stderr([] { printwhat(3, 3); }), "");
}

// Kept at namespace scope because retr_sleep is a plain function pointer, which can't carry
// captured state.
std::vector<double> sleeps;
void record_sleep(double s) { sleeps.push_back(s); }

TEST_F(RetrDriverTest, WaitsBetweenRetrievals) {
  void (*old)(double) = retr_sleep;
  // Records the waits instead of sleeping, so the test takes no real time.
  retr_sleep = record_sleep;
  sleeps.clear();

  // The first call of the run never waits.
  retr_reset_run_state();
  opt.waitretry = 10;
  opt.wait = 0;
  // With these settings a later call would wait 5 - 1 = 4 seconds, so the empty list comes from
  // being first in the run. This call also uses up that exemption for the table below.
  sleep_between_retrievals(5);
  EXPECT_TRUE(sleeps.empty());

  // On retries with waitretry set, the wait is the try number less one, capped at waitretry: try
  // 10 gives 9, try 11 gives 10 and try 30 still gives 10. In the other cases opt.wait applies,
  // and randomwait varies it on a first try alone.
  struct Case {
    double wait;
    double waitretry;
    bool randomwait;
    int count;
    double low, high;  // the wait, within [low, high]; -1: none
  };
  const Case cases[] = {
    {0, 10, false, 1, -1, -1},  // the first try of a URL
    {0, 10, false, 2, 1, 1},
    {0, 10, false, 10, 9, 9},
    {0, 10, false, 11, 10, 10},
    {0, 10, false, 30, 10, 10},
    {2, 10, false, 1, 2, 2},  // wait before a new URL
    {2, 10, false, 3, 2, 2},  // waitretry wins on retries
    {2, 0, false, 3, 2, 2},
    {2, 0, true, 1, 1, 3},  // random between half and one and a half
    {2, 0, true, 2, 2, 2},  // retries wait exactly
    {0, 0, false, 4, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "wait " << c.wait << " waitretry "
                                    << c.waitretry << " try " << c.count);
    opt.wait = c.wait;
    opt.waitretry = c.waitretry;
    opt.randomwait = c.randomwait;
    sleeps.clear();
    sleep_between_retrievals(c.count);
    // A negative bound means no call to the sleep function at all, not a sleep of zero.
    if (c.low < 0) {
      EXPECT_TRUE(sleeps.empty());
    } else {
      ASSERT_EQ(sleeps.size(), 1u);
      EXPECT_GE(sleeps[0], c.low);
      EXPECT_LE(sleeps[0], c.high);
      // The random factor stays below one and a half, so with a wait of 2 the result lies in [1,
      // 3) and 3 itself is never reached.
      if (c.randomwait && c.count == 1) {
        EXPECT_LT(sleeps[0], c.high);
      }
    }
  }

  // After a reset the next call is the run's first again.
  retr_reset_run_state();
  opt.wait = 2;
  sleeps.clear();
  sleep_between_retrievals(1);
  // The same settings made a first try wait 2 seconds in the table, so the reset is what
  // suppresses it here.
  EXPECT_TRUE(sleeps.empty());
  // The sleep function lives outside opt, so it is put back by hand.
  retr_sleep = old;
}

}  // namespace
