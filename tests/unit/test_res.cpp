// robots.txt: which rules apply to this program, how a path is matched, and
// the rules kept per host and port.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "init.h"
#include "options.h"
#include "res.h"
#include "test_retr_support.h"

namespace {

// Registered rules and options are global, so both are reset after each test; otherwise one test's
// hosts would show up in another.
class RobotsTest : public ::testing::Test {
 protected:
  void SetUp() override { defaults(); }
  void TearDown() override {
    res_cleanup();
    defaults();
  }
};

// Owns one parse result and frees it at scope end. Results handed to res_register_specs must not
// be wrapped in this, because the registry frees those itself.
struct specs_ptr {
  robot_specs *p;
  // Passes the length explicitly, so a NUL byte inside the text doesn't end it.
  explicit specs_ptr(const std::string &text)
      : p(res_parse(text.data(), static_cast<int>(text.size()))) {}
  ~specs_ptr() { free_specs(p); }
  bool allows(const char *path) const { return res_match_path(p, path); }
};

// Each file with the paths it must allow and refuse.
TEST_F(RobotsTest, RulesThatApplyAndHowTheyMatch) {
  // Tested paths carry no leading slash, while the rules in the text do. "Disallow: /private"
  // therefore refuses "private", "private/x" and "privateer", since matching is by prefix, and
  // "Disallow: /" refuses even the empty path. The record for quon replaces the one for "*" in
  // either order. Where "*" and quon share a record it counts as non-exact, so a later record for
  // quon alone wins and "a" is allowed again.
  struct Case {
    const char *name;
    const char *text;
    std::vector<const char *> allowed;
    std::vector<const char *> refused;
  } cases[] = {
      {"prefix", "User-agent: *\nDisallow: /private\n",
       {"public", "", "privat"},
       {"private", "private/x", "privateer"}},
      {"everything", "User-agent: *\nDisallow: /\n", {}, {"", "a", "a/b"}},
      {"empty disallow allows", "User-agent: *\nDisallow:\n", {"", "a/b"}, {}},
      {"own record wins wherever it stands",
       "User-agent: *\nDisallow: /star\n\nUser-agent: QUON\nDisallow: /own\n",
       {"star"},
       {"own/x"}},
      {"own record first",
       "User-agent: quon\nDisallow: /own\nUser-agent: *\nDisallow: /star\n",
       {"star"},
       {"own"}},
      {"consecutive agents form one non-exact record",
       "User-agent: *\nUser-agent: quon\nDisallow: /a\n"
       "User-agent: quon\nDisallow: /b\n",
       {"a"},
       {"b"}},
      {"encoded slash is literal", "User-agent: *\nDisallow: /a%2fb\n",
       {"a/b"},
       {"a%2fb", "a%2fbc"}},
      {"escapes decode on both sides",
       "User-agent: *\nDisallow: /%7Euser\nDisallow: /b~x\n",
       {"%7euse"},
       {"~user", "%7Euser/x", "b%7Ex"}},
      {"allow first", "User-agent: *\nAllow: /a/b\nDisallow: /a\n",
       {"a/b/c"},
       {"a/c"}},
      {"first match decides", "User-agent: *\nDisallow: /a\nAllow: /a/b\n",
       {"b"},
       {"a/b/c", "a/c"}},
      {"comment after blank", "User-agent: *\nDisallow: /x # no crawlers\n",
       {"y"},
       {"x", "xyz"}},
      {"hash inside a word", "User-agent: *\nDisallow: /x#y\n",
       {"x", "x#z"},
       {"x#y"}},
      {"rules before any agent", "Disallow: /a\nUser-agent: *\nDisallow: /b\n",
       {"a"},
       {"b"}},
      {"longer names do not apply",
       "User-agent: quon/1.15\nDisallow: /a\nUser-agent: quon-bot\n"
       "Disallow: /b\nUser-agent: Quon\nDisallow: /c\n",
       {"a", "b"},
       {"c"}},
      {"case of path letters counts", "User-agent: *\nDisallow: /Admin\n",
       {"admin"},
       {"Admin"}},
      {"field names any case, CRLF, blanks",
       "  USER-AGENT :  *\r\n\tdisALLOW:   /a b  \r\n",
       {"a"},
       {"a b", "a bc"}},
      {"malformed and unknown lines", "User-agent: *\nDisallow /a\n"
       "Crawl-delay: 10\n: x\nDisallow: /b",
       {"a"},
       {"b"}},
      {"other agents only", "User-agent: other\nDisallow: /\n", {"a"}, {}},
      {"nothing", "", {"a", ""}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed afresh for each row, so rules don't carry over between cases.
    specs_ptr s(c.text);
    for (const char *p : c.allowed)
      EXPECT_TRUE(s.allows(p)) << p;
    for (const char *p : c.refused)
      EXPECT_FALSE(s.allows(p)) << p;
  }
}

// Looks at the parsed structure itself, beyond the allow and refuse answers.
TEST_F(RobotsTest, ParsedRulesAreExactAndTrimmed) {
  specs_ptr s("User-agent: *\nDisallow: /a\nAllow: /b\n"
              "User-agent: quon\nDisallow: /c\nDisallow:\n");
  // The text holds four rule lines, but once a record for quon exists the two from "*" are
  // dropped. The capacity matches the count, so no spare slots are kept.
  ASSERT_EQ(s.p->rule_count, 2);
  EXPECT_EQ(s.p->capacity, 2);
  EXPECT_STREQ(s.p->rules[0].path, "c");
  EXPECT_FALSE(s.p->rules[0].allowed);
  // An empty Disallow is stored as an allow rule with an empty path, which is a prefix of any
  // path. Coming second, it still lets the refusal of "c" decide first.
  EXPECT_STREQ(s.p->rules[1].path, "");
  EXPECT_TRUE(s.p->rules[1].allowed);
  EXPECT_TRUE(s.p->rules[1].exact_agent);

  specs_ptr none("User-agent: other\nDisallow: /\n");
  EXPECT_EQ(none.p->rule_count, 0);
  // Having no rules at all means everything is allowed.
  EXPECT_TRUE(res_match_path(nullptr, "anything"));
}

TEST_F(RobotsTest, ATextWithoutTerminatorOrWithNulBytes) {
  // Only LENGTH bytes are read; a NUL byte is an ordinary byte of a line.
  const char raw[] = "User-agent: *\nDisallow: /a\0b\nDisallow: /c";
  // The explicit length keeps the embedded NUL; building from the pointer alone would stop at it.
  std::string text(raw, sizeof raw - 1);
  specs_ptr s(text);
  // The rule for /c stands after the NUL, so refusing "c" proves that parsing went on past that
  // byte.
  EXPECT_FALSE(s.allows("c"));
  EXPECT_TRUE(s.allows("b"));
  // The first line takes 14 bytes and "Disallow: /a" another 12, so 26 ends the text right after
  // /a. Had "bc" been read as well, the path "a" would be allowed.
  robot_specs *cut = res_parse("User-agent: *\nDisallow: /abc", 26);
  EXPECT_FALSE(res_match_path(cut, "a"));
  EXPECT_TRUE(res_match_path(cut, "b"));
  free_specs(cut);
}

TEST_F(RobotsTest, RegistryPerHostAndPort) {
  // A pair that was never registered gives null.
  EXPECT_EQ(res_get_specs("h.example", 80), nullptr);
  robot_specs *first = res_parse("User-agent: *\nDisallow: /a\n", 27);
  res_register_specs("h.example", 80, first);
  // Host names compare without regard to case. The very pointer that was registered comes back, so
  // the registry now owns it and the test must not free it.
  EXPECT_EQ(res_get_specs("H.Example", 80), first);
  EXPECT_EQ(res_get_specs("h.example", 8080), nullptr);

  robot_specs *second = res_parse("", 0);
  // From here on "first" is dangling and must not be used.
  res_register_specs("H.EXAMPLE", 80, second);  // replaces and frees
  EXPECT_EQ(res_get_specs("h.example", 80), second);
}

TEST_F(RobotsTest, ReadingFromAFile) {
  char name[] = "/tmp/quon-robots-XXXXXX";
  // Replaces the X characters in place, so the name must be a writable array.
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  const char text[] = "User-agent: *\nDisallow: /secret\n";
  ASSERT_EQ(write(fd, text, sizeof text - 1), (ssize_t)(sizeof text - 1));
  close(fd);
  robot_specs *s = res_parse_from_file(name);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(res_match_path(s, "secret/x"));
  free_specs(s);
  // Removing the file leaves a name that surely doesn't exist, which the failure check below
  // relies on.
  unlink(name);

  std::string log = retr_test::captured_stderr(
      [&] { EXPECT_EQ(res_parse_from_file(name), nullptr); });
  // The message ends with the system's error text and has no newline of its own.
  EXPECT_EQ(log, std::string("Cannot open ") + name +
                     ": No such file or directory");
}

// The scheme and port may vary, but the path has to be exactly /robots.txt: a subdirectory or a
// longer file name fails.
TEST_F(RobotsTest, RobotsTxtUrls) {
  EXPECT_TRUE(is_robots_txt_url("http://h/robots.txt"));
  EXPECT_TRUE(is_robots_txt_url("http://h:80/robots.txt"));
  EXPECT_TRUE(is_robots_txt_url("https://h:8443/robots.txt"));
  EXPECT_FALSE(is_robots_txt_url("http://h/a/robots.txt"));
  EXPECT_FALSE(is_robots_txt_url("http://h/robots.txt.bak"));
  EXPECT_FALSE(is_robots_txt_url("http://h/"));
}

}  // namespace
