// Links found in CSS text: url(...) and @import, with positions that cover
// exactly the URL text, and the reading of a saved style sheet.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "css-url.h"
#include "html-url.h"
#include "init.h"
#include "options.h"
#include "test_links_support.h"
#include "test_retr_support.h"
#include "utils.h"

namespace {

using links_test::link;
using links_test::take_links;
using links_test::temp_file;

class CssLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    setlocale(LC_ALL, "C");
    defaults();
    opt.quiet = false;
  }
  void TearDown() override { defaults(); }
};

// The links of TEXT read as CSS of the document at BASE.
std::vector<link> css_links(const std::string &text, const char *base = "http://h/d/p.css") {
  link_context ctx;
  link_context_init(&ctx, text.data(), base, "p.css");
  get_urls_css(&ctx, 0, static_cast<int64_t>(text.size()));
  return take_links(link_context_finish(&ctx));
}

TEST_F(CssLinks, UrlAndImportForms) {
  struct Case {
    std::string text;
    std::vector<link> links;
  } cases[] = {
      {"a { background: url(img/x.png) }", {{"http://h/d/img/x.png", 20, 9, "rqs"}}},
      {"@import \"s.css\";", {{"http://h/d/s.css", 9, 5, "rqsy"}}},
      {"@import url(s.css) screen;", {{"http://h/d/s.css", 12, 5, "rqsy"}}},
      {"@import /* c */ 's.css';", {{"http://h/d/s.css", 17, 5, "rqsy"}}},
      {"@IMPORT\n\turl( '/t.css' );", {{"http://h/t.css", 15, 6, "qsy"}}},
      {"b{x:URL( \"a b.png\" )}", {{"http://h/d/a b.png", 10, 7, "rqs"}}},
      {"url(http://o/z)", {{"http://o/z", 4, 10, "cqs"}}},
      // Blanks only: no link.  Empty: the document itself, size 0.
      {"url(   )", {}},
      {"url()", {{"http://h/d/p.css", 4, 0, "rqs"}}},
      {"url(\"\")", {{"http://h/d/p.css", 5, 0, "rqs"}}},
      // Not a url(...) token: an unquoted URL holds no blank.
      {"url(a b)", {}},
      // The token after @import is an identifier: the url(...) after it is
      // an ordinary link.
      {"@import foo url(x)", {{"http://h/d/x", 16, 1, "rqs"}}},
      {"@import \"s.css\n", {}},
      {"@import", {}},
      // Escapes are kept as written.
      {"url(a\\)b)", {{"http://h/d/a\\)b", 4, 4, "rqs"}}},
      {"x{a:url(a) url(b)}y{b:url('c')}",
       {{"http://h/d/a", 8, 1, "rqs"}, {"http://h/d/b", 15, 1, "rqs"}, {"http://h/d/c", 27, 1, "rqs"}}},
      // A NUL byte ends the extraction.
      {std::string("url(a)\0url(b)", 13), {{"http://h/d/a", 4, 1, "rqs"}}},
      // Control bytes are not tokens, whatever their value.
      {"\x0e'x.css' \x1curl", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(css_links(c.text), c.links);
  }
}

TEST_F(CssLinks, RangeOfALargerDocument) {
  // Positions count from the start of the document, not of the range.
  std::string doc = "<p style=\"background:url(a.png)\">";
  link_context ctx;
  link_context_init(&ctx, doc.data(), "http://h/", "p.html");
  get_urls_css(&ctx, 10, 22);
  std::vector<link> expected = {{"http://h/a.png", 25, 5, "rqs"}};
  EXPECT_EQ(take_links(link_context_finish(&ctx)), expected);
}

TEST_F(CssLinks, UriStringTrimsBlanksAndQuotes) {
  struct Case {
    const char *text;
    const char *result;  // null: no link
    int64_t position, length;
  } cases[] = {
      {"url(x)", "x", 4, 1},
      {"URL( \"a b\" )", "a b", 6, 3},
      {"url(\t\n'q'\r)", "q", 7, 1},
      {"url()", "", 4, 0},
      {"url(  )", nullptr, 0, 0},
      {"uri(x)", nullptr, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int64_t position = 0, length = static_cast<int64_t>(strlen(c.text));
    char *s = get_uri_string(c.text, &position, &length);
    if (!c.result) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, c.result);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(length, c.length);
    xfree(s);
  }
}

TEST_F(CssLinks, StyleSheetFile) {
  temp_file f("@import 'a.css';\nbody { background: url(/i/b.png) }\n");
  std::vector<link> expected = {{"http://h/s/a.css", 9, 5, "rqsy"},
                                {"http://h/i/b.png", 40, 8, "qs"}};
  EXPECT_EQ(take_links(get_urls_css_file(f.name(), "http://h/s/x.css")), expected);

  // Without a URL the base setting serves; without either, relative links
  // cannot be resolved.
  xfree(opt.base);
  opt.base = xstrdup("http://b/");
  expected = {{"http://b/a.css", 9, 5, "rqsy"}, {"http://b/i/b.png", 40, 8, "qs"}};
  EXPECT_EQ(take_links(get_urls_css_file(f.name(), nullptr)), expected);
  xfree(opt.base);
  opt.base = nullptr;
  std::string log = retr_test::captured_stderr(
      [&] { EXPECT_EQ(get_urls_css_file(f.name(), nullptr), nullptr); });
  EXPECT_NE(log.find(std::string(f.name()) + ": Cannot resolve incomplete link a.css.\n"),
            std::string::npos)
      << log;
}

TEST_F(CssLinks, UnreadableFile) {
  std::string log = retr_test::captured_stderr(
      [] { EXPECT_EQ(get_urls_css_file("/nonexistent/s.css", "http://h/"), nullptr); });
  EXPECT_EQ(log, "/nonexistent/s.css: No such file or directory\n");
}

}  // namespace
