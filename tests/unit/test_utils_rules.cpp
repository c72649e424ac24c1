// Accept and reject rules.
#include <gtest/gtest.h>

#include <regex.h>
// pcre2.h needs this macro before it is included. The value 8 makes names such as pcre2_code_free
// stand for the 8-bit library, the one that works on plain char strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <string>
#include <vector>

#include "options.h"
#include "utils.h"

namespace {

// Saves and restores every setting a test changes; list settings are built
// from comma-separated text.
class RulesTest : public testing::Test {
 protected:
  // Pointer members are copied as pointers. A test may put another pointer into opt, but must
  // leave the storage behind the old one alone, because the saved copy still refers to it.
  void SetUp() override { saved_ = opt; }
  // Runs even when an ASSERT has ended the test early, so tests need no clean-up of their own for
  // lists. Between the two steps opt may still point to freed lists; the assignment then replaces
  // those pointers.
  void TearDown() override {
    for (char **v : made_) free_list(v);
    opt = saved_;
  }
  // The fixture owns the result and frees it in TearDown, so a test must not free it. Empty text
  // gives a null list, which is recorded like the others.
  char **list(const char *text) {
    char **v = sepstring(text);
    made_.push_back(v);
    return v;
  }
  // Each element is its own allocation and a null pointer ends the array, so the elements go first
  // and the array last. The test on p lets a null list skip the loop.
  static void free_list(char **v) {
    for (char **p = v; p && *p; ++p) xfree(*p);
    xfree(v);
  }

 private:
  options saved_;
  std::vector<char **> made_;
};

// The suffix is what follows the last dot of the last path component: "archive.tar.gz" gives "gz",
// while "dir.d/file" has none because its dot lies before the slash. A final dot gives an empty
// suffix, which is different from null.
TEST(Rules, NameTests) {
  struct Case {
    const char *name;
    const char *suffix;  // null: none
    bool html;
  } cases[] = {
      {"index.HTM", "HTM", true},         {"page.shtml", "shtml", true},
      {"x.xhtml", "xhtml", true},         {"a.html", "html", true},
      {"a.html/", nullptr, false},        {"index", nullptr, false},
      {"dir.d/file", nullptr, false},     {"archive.tar.gz", "gz", false},
      {"ends.", "", false},               {"a.xml", "xml", false},
      {"a.h", "h", false},                {"a.htmlx", "htmlx", false},
  };
  for (const Case &c : cases) {
    const char *s = suffix(c.name);
    if (c.suffix) {
      ASSERT_NE(s, nullptr) << c.name;
      EXPECT_STREQ(s, c.suffix);
    } else {
      EXPECT_EQ(s, nullptr) << c.name;
    }
    // The whole suffix has to be an HTML one, in either case: "HTM" counts, "htmlx" and "h" do
    // not.
    EXPECT_EQ(has_html_suffix_p(c.name), c.html) << c.name;
  }
  // A closing bracket alone is enough to make a name a pattern.
  for (const char *w : {"*.gif", "a?", "[ab]", "x]"}) EXPECT_TRUE(has_wildcards_p(w)) << w;
  EXPECT_FALSE(has_wildcards_p("plain.name"));
}

// Only the ends of the strings are compared, so "agif" ends in "gif" without a dot. A tail longer
// than the string cannot match, and an empty tail matches everything, even an empty string.
TEST(Rules, MatchTail) {
  struct Case {
    const char *s, *tail;
    bool fold, result;
  } cases[] = {
      {"a.gif", "gif", false, true},  {"agif", "gif", false, true},
      {"agif", ".gif", false, false}, {"a.GIF", "gif", false, false},
      {"a.GIF", "gif", true, true},   {"gif", "a.gif", false, false},
      {"anything", "", false, true},  {"", "", false, true},
  };
  for (const Case &c : cases) EXPECT_EQ(match_tail(c.s, c.tail, c.fold), c.result) << c.s << " " << c.tail;
  // The result follows fnmatch: zero means a match.
  EXPECT_EQ(fnmatch_nocase("*.GIF", "x.gif", 0), 0);
  EXPECT_NE(fnmatch_nocase("*.png", "x.gif", 0), 0);
}

// An entry without wildcards is compared with the end of the name, one with wildcards with the
// whole base name. So "gif" takes "agif", but "a*" refuses "dir/b.gif", whose base name is
// "b.gif". With both lists set, a name must match the accept list and miss the reject list.
TEST_F(RulesTest, AcceptAndRejectLists) {
  struct Case {
    const char *accept, *reject;  // comma-separated, null for none
    bool ignorecase;
    const char *name;
    bool accepted;
  } cases[] = {
      {"jpg,gif", nullptr, false, "a.GIF", false},
      {"jpg,gif", nullptr, true, "a.GIF", true},
      {"jpg,gif", nullptr, false, "agif", true},      // suffix, not extension
      {".gif", nullptr, false, "agif", false},
      {"*.gif", nullptr, false, "a/b.gif", true},     // the base name is judged
      {"a*", nullptr, false, "dir/b.gif", false},
      {"*.gif", nullptr, false, ".hidden.gif", true},  // * matches a leading dot
      {"*.gif", "b*", false, "b.gif", false},          // both lists, matches both
      {"*.gif", "b*", false, "a.png", false},          // matches neither
      {"*.gif", "b*", false, "a.gif", true},
      {nullptr, "*.png", false, "a.png", false},
      {nullptr, "*.png", false, "a.gif", true},
      {"x,,y", nullptr, false, "anything", true},      // empty entry accepts all
      {nullptr, nullptr, false, "whatever", true},
  };
  for (const Case &c : cases) {
    // Replacing the pointer loses nothing: the lists of earlier rows stay in made_ until TearDown.
    opt.accept = c.accept ? list(c.accept) : nullptr;
    opt.reject = c.reject ? list(c.reject) : nullptr;
    opt.ignorecase = c.ignorecase;
    EXPECT_EQ(acceptable(c.name), c.accepted)
        << c.name << " accept=" << (c.accept ? c.accept : "-") << " reject=" << (c.reject ? c.reject : "-");
  }
}

// The name of the output document passes although "*.html" rejects it. The exception needs the
// same name, so another page.html in a different directory is still refused.
TEST_F(RulesTest, OutputDocumentIsAlwaysAccepted) {
  char doc[] = "out/page.html";
  opt.outputdocument = doc;
  opt.reject = list("*.html");
  EXPECT_TRUE(acceptable("out/page.html"));
  EXPECT_FALSE(acceptable("other/page.html"));
}

// A leading slash makes no difference on either side. A plain entry covers its directory and
// everything below it, by whole components: "/pub" takes "pub/x" but not "pubx". An exclude entry
// wins inside an included tree, so "pub/secret/x" is refused while "pub/open" passes.
TEST_F(RulesTest, DirectoryRules) {
  struct Case {
    const char *include, *exclude;
    bool ignorecase;
    const char *dir;
    bool accepted;
  } cases[] = {
      {"/pub", nullptr, false, "pub", true},
      {"/pub", nullptr, false, "pub/x", true},
      {"/pub", nullptr, false, "/pub/x/y", true},
      {"/pub", nullptr, false, "pubx", false},
      {"/pub", nullptr, false, "public", false},
      {"/pub", nullptr, false, "PUB/x", false},
      {"/pub", nullptr, true, "PUB/x", true},
      {"/pub,/doc", nullptr, false, "doc/a", true},
      {nullptr, "pub/*", false, "pub/x", false},
      {nullptr, "pub/*", false, "pub/x/y", true},   // wildcards stay in one level
      {nullptr, "pub/*", false, "pub", true},
      {nullptr, "/priv", false, "/priv/deep/er", false},
      {"/pub", "/pub/secret", false, "pub/secret/x", false},
      {"/pub", "/pub/secret", false, "pub/open", true},
      {nullptr, nullptr, false, "anything", true},
  };
  for (const Case &c : cases) {
    opt.includedirectories = c.include ? list(c.include) : nullptr;
    opt.excludedirectories = c.exclude ? list(c.exclude) : nullptr;
    opt.ignorecase = c.ignorecase;
    EXPECT_EQ(accdir(c.dir), c.accepted) << c.dir << " include=" << (c.include ? c.include : "-")
                                         << " exclude=" << (c.exclude ? c.exclude : "-");
  }
}

// The question is whether d2 is d1 itself or lies below it. "a/b" is a textual prefix of "a/bc",
// but the next character is "c" and not a slash, so the answer is no. An empty d1 contains every
// directory; an empty d2 is not inside "a".
TEST_F(RulesTest, SubdirByWholeComponents) {
  struct Case {
    const char *d1, *d2;
    bool ignorecase, result;
  } cases[] = {
      {"", "anything/at/all", false, true}, {"a/b", "a/b", false, true},
      {"a/b", "a/b/c", false, true},        {"a/b", "a/bc", false, false},
      {"a/bc", "a/b", false, false},        {"A/B", "a/b/c", false, false},
      {"A/B", "a/b/c", true, true},         {"a", "", false, false},
  };
  for (const Case &c : cases) {
    opt.ignorecase = c.ignorecase;
    EXPECT_EQ(subdir_p(c.d1, c.d2), c.result) << c.d1 << " " << c.d2;
  }
}

// Blanks after a comma are dropped and blanks before one are kept, so " a ,\t\n b" gives " a " and
// "b". A comma at either end adds an empty element.
TEST(Rules, SepstringElements) {
  struct Case {
    const char *text;
    std::vector<std::string> elements;
  } cases[] = {
      {"x", {"x"}},
      {",x", {"", "x"}},
      {"x, ", {"x", ""}},
      {"a, b,c", {"a", "b", "c"}},
      {"a,,b", {"a", "", "b"}},
      {" a ,\t\n b", {" a ", "b"}},
  };
  for (const Case &c : cases) {
    char **v = sepstring(c.text);
    std::vector<std::string> got;
    // An empty element is a real pointer to an empty string, so it does not stop this loop; only
    // the null pointer at the end does.
    for (char **p = v; p && *p; ++p) {
      got.push_back(*p);
      xfree(*p);
    }
    xfree(v);
    EXPECT_EQ(got, c.elements) << '"' << c.text << '"';
  }
  EXPECT_EQ(sepstring(""), nullptr);
  EXPECT_EQ(sepstring(nullptr), nullptr);
}

// The program keeps its two compiled patterns for the run; tests free theirs.
void free_posix(void *compiled) {
  // regfree releases what regcomp allocated inside the structure and has to read the structure for
  // that, so the structure itself is freed second.
  regfree(static_cast<regex_t *>(compiled));
  xfree(compiled);
}
void free_pcre(void *compiled) { pcre2_code_free(static_cast<pcre2_code *>(compiled)); }

// Lets the same cases run against both libraries. The compiled pattern travels as an untyped
// pointer, so match and release must come from the same row as compile.
struct RegexKind {
  const char *name;
  void *(*compile)(const char *);
  int (*match)(const void *, const char *);
  void (*release)(void *);
};
const RegexKind kinds[] = {
    {"posix", compile_posix_regex, match_posix_regex, free_posix},
    {"pcre", compile_pcre_regex, match_pcre_regex, free_pcre},
};

// A match gives 1 and no match 0, and a pattern may match anywhere unless it is anchored:
// "(a|b)+c" finds "abac" inside "xxabac". The "$" in the first pattern makes the "?x" after ".jpg"
// a mismatch.
TEST(Regex, MatchAnywhereInBothSyntaxes) {
  struct Case {
    const char *pattern, *text;
    int result;
  } cases[] = {
      {"\\.jpg$", "http://h/a.jpg", 1},
      {"\\.jpg$", "http://h/a.jpg?x", 0},
      {"/private/", "http://h/private/x", 1},
      {"^https?://h/", "http://h/", 1},
      {"^https?://h/", "ftp://h/", 0},
      {"(a|b)+c", "xxabac", 1},
  };
  for (const RegexKind &k : kinds) {
    for (const Case &c : cases) {
      void *compiled = k.compile(c.pattern);
      ASSERT_NE(compiled, nullptr) << k.name << " " << c.pattern;
      EXPECT_EQ(k.match(compiled, c.text), c.result) << k.name << " " << c.pattern << " " << c.text;
      k.release(compiled);
    }
  }
}

TEST(Regex, InvalidPatternsAreReported) {
  for (const RegexKind &k : kinds) {
    testing::internal::CaptureStderr();
    void *compiled = k.compile("a(b");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(compiled, nullptr) << k.name;
    // rfind with position 0 looks only at the start of the string, so this is a prefix test.
    EXPECT_EQ(err.rfind("Invalid regular expression ", 0), 0u) << k.name << ": " << err;
    EXPECT_NE(err.find("a(b"), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');
    // The literal is the message with the library's explanation left empty, 35 characters. A
    // longer message shows that an explanation was added.
    EXPECT_GT(err.size(), strlen("Invalid regular expression 'a(b', \n")) << "no library text: " << err;
  }
}

TEST_F(RulesTest, AcceptUrlAndMatchingErrors) {
  // accept_url reaches the compiled patterns through this pointer, so it must belong to the
  // library that compiled them.
  opt.regex_match_fn = match_pcre_regex;
  void *accept = compile_pcre_regex("^http://h/");
  void *reject = compile_pcre_regex("\\.png$");
  opt.accept_regex_compiled = accept;
  opt.reject_regex_compiled = reject;
  ASSERT_NE(opt.accept_regex_compiled, nullptr);
  ASSERT_NE(opt.reject_regex_compiled, nullptr);
  EXPECT_TRUE(accept_url("http://h/a.gif"));
  EXPECT_FALSE(accept_url("http://h/a.png"));
  EXPECT_FALSE(accept_url("http://other/a.gif"));
  // A null pattern means that the rule is absent. The local variable still holds the pattern for
  // the release at the end.
  opt.accept_regex_compiled = nullptr;
  EXPECT_TRUE(accept_url("http://other/a.gif"));
  opt.reject_regex_compiled = nullptr;
  EXPECT_TRUE(accept_url("anything"));

  // A pattern that exhausts the matcher's backtracking limit on this text.
  void *explosive = compile_pcre_regex("(a+)+$");
  ASSERT_NE(explosive, nullptr);
  // The final "!" keeps "$" from matching after the letters, so the matcher tries every way of
  // sharing out the 40 letters between the two nested repeats. The number of ways doubles with
  // each letter.
  std::string hostile = "http://h/" + std::string(40, 'a') + "!";
  opt.verbose = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(match_pcre_regex(explosive, hostile.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error while matching '" + hostile + "': " + std::to_string(PCRE2_ERROR_MATCHLIMIT) + "\n");
  opt.verbose = 0;  // quiet from here on
  // As the reject expression, the failed match rejects...
  opt.reject_regex_compiled = explosive;
  // The same -1 has to count as a hit for the reject pattern and as a miss for the accept pattern
  // below, so a failed match refuses the URL in both roles.
  EXPECT_FALSE(accept_url(hostile.c_str()));
  EXPECT_TRUE(accept_url("http://h/b"));  // a plain no-match still passes
  // ...and as the accept expression it does not accept.
  opt.reject_regex_compiled = nullptr;
  opt.accept_regex_compiled = explosive;
  EXPECT_FALSE(accept_url(hostile.c_str()));
  EXPECT_TRUE(accept_url("http://h/aaa"));
  free_pcre(explosive);
  free_pcre(accept);
  free_pcre(reject);
}

}  // namespace
