// Link conversion: the quoting helpers and the rewriting of documents.

#include <gtest/gtest.h>

#include <string>

#include "convert.h"
#include "utils.h"

namespace {

std::string quoted(const char *s) {
  char *q = html_quote_string(s);
  std::string r(q);
  xfree(q);
  return r;
}

TEST(HtmlQuote, EscapesTheFiveBytesAndNothingElse) {
  EXPECT_EQ(quoted(""), "");
  EXPECT_EQ(quoted("plain/name.html"), "plain/name.html");
  EXPECT_EQ(quoted("a b&c"), "a&#32;b&amp;c");
  EXPECT_EQ(quoted("<\"x\">"), "&lt;&quot;x&quot;&gt;");
  EXPECT_EQ(quoted("it's\t%41"), "it's\t%41");
  EXPECT_EQ(quoted("\xc3\xa9 "), "\xc3\xa9&#32;");
}

}  // namespace
