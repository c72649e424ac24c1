// The CSS tokenizer: token kinds and lengths, longest match, and texts built
// to make a naive scanner search again and again.
#include <gtest/gtest.h>

#include <string>

#include "css_.h"

namespace {

// The tokens of TEXT as "NAME[text]" joined by blanks; a byte that starts
// no token shows as 'c' (or its value in hex).
std::string tokens(const std::string &text) {
  css_scanner s;
  css_scanner_init(&s, text.data(), text.size());
  std::string out;
  for (int guard = 0; guard < 1000; ++guard) {
    int t = yylex(&s);
    if (!out.empty()) out += ' ';
    if (s.single_byte) {
      char buf[16];
      unsigned char c = static_cast<unsigned char>(*s.token);
      if (c >= 0x20 && c < 0x7f)
        snprintf(buf, sizeof buf, "'%c'", c);
      else
        snprintf(buf, sizeof buf, "0x%02x", c);
      EXPECT_EQ(t, c);
      EXPECT_EQ(s.token_length, 1u);
      out += buf;
    } else {
      EXPECT_GE(t, 0);
      EXPECT_LT(t, CSS_TOKEN_COUNT);
      out += token_names[t];
      out += "[" + std::string(s.token, s.token_length) + "]";
    }
    EXPECT_EQ(s.token, text.data() + s.token_offset);
    if (t == CSSEOF) break;
  }
  return out;
}

TEST(CssTokens, KindsAndLengths) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"a { background: url(img/x.png) }",
       "IDENT[a] LBRACE[ {] S[ ] IDENT[background] ':' S[ ] URI[url(img/x.png)] S[ ] '}' CSSEOF[]"},
      {"@import \"s.css\";", "IMPORT_SYM[@import] S[ ] STRING[\"s.css\"] ';' CSSEOF[]"},
      // Blanks are single tokens, except before '{', '+', '>' and ','.
      {"a  +b ,c>d\t\n{", "IDENT[a] PLUS[  +] IDENT[b] COMMA[ ,] IDENT[c] GREATER[>] IDENT[d] "
                          "LBRACE[\t\n{] CSSEOF[]"},
      {"a \n}", "IDENT[a] S[ ] S[\n] '}' CSSEOF[]"},
      // Numbers and their units; the longest match decides, a tie goes to
      // the earlier row.
      {"1em 1EMX 2.5px .5% 3 4s 5ms 6khz 7Hz 8deg 9grad 1.e 1-x",
       "EMS[1em] S[ ] DIMENSION[1EMX] S[ ] LENGTH[2.5px] S[ ] PERCENTAGE[.5%] S[ ] NUMBER[3] S[ ] "
       "TIME[4s] S[ ] TIME[5ms] S[ ] FREQ[6khz] S[ ] FREQ[7Hz] S[ ] ANGLE[8deg] S[ ] "
       "ANGLE[9grad] S[ ] NUMBER[1] '.' IDENT[e] S[ ] DIMENSION[1-x] CSSEOF[]"},
      {"-5 . 12.", "'-' NUMBER[5] S[ ] '.' S[ ] NUMBER[12] '.' CSSEOF[]"},
      {"<!-- --> ~= |= #id # | ~", "CDO[<!--] S[ ] CDC[-->] S[ ] INCLUDES[~=] S[ ] DASHMATCH[|=] "
                                   "S[ ] HASH[#id] S[ ] '#' S[ ] '|' S[ ] '~' CSSEOF[]"},
      {"!important ! /* c */ IMPORTANT !imp",
       "IMPORTANT_SYM[!important] S[ ] IMPORTANT_SYM[! /* c */ IMPORTANT] S[ ] '!' IDENT[imp] "
       "CSSEOF[]"},
      {"@charset \"x\"; @charset\t@page @MEDIA @x",
       "CHARSET_SYM[@charset ] STRING[\"x\"] ';' S[ ] '@' IDENT[charset] S[\t] PAGE_SYM[@page] "
       "S[ ] MEDIA_SYM[@MEDIA] S[ ] '@' IDENT[x] CSSEOF[]"},
      // Identifiers with escapes and bytes past ASCII.
      {"-foo _b \\41 x \xc3\xa9 \\\"q", "IDENT[-foo] S[ ] IDENT[_b] S[ ] IDENT[\\41 x] S[ ] "
                                         "IDENT[\xc3\xa9] S[ ] IDENT[\\\"q] CSSEOF[]"},
      {"foo(x) \\", "FUNCTION[foo(] IDENT[x] ')' S[ ] '\\' CSSEOF[]"},
      // Strings: escapes and a backslash before a line break go on; a raw
      // line break or the end leaves the string INVALID.
      {"'a\\'b' \"c\\\r\nd\" \"open\n x", "STRING['a\\'b'] S[ ] STRING[\"c\\\r\nd\"] S[ ] "
                                         "INVALID[\"open] S[\n] S[ ] IDENT[x] CSSEOF[]"},
      {"'", "INVALID['] CSSEOF[]"},
      {"'ab\\", "INVALID['ab] '\\' CSSEOF[]"},
      // Comments are S tokens; "/*" without its end is two bytes.
      {"/* x */a/**/b/*/c", "S[/* x */] IDENT[a] S[/**/] IDENT[b] '/' '*' '/' IDENT[c] CSSEOF[]"},
      // url(...) in every form.
      {"URL( \"a b.png\" )", "URI[URL( \"a b.png\" )] CSSEOF[]"},
      {"url(a b)", "FUNCTION[url(] IDENT[a] S[ ] IDENT[b] ')' CSSEOF[]"},
      {"url()url(  )url('')", "URI[url()] URI[url(  )] URI[url('')] CSSEOF[]"},
      {"url('a'", "FUNCTION[url(] STRING['a'] CSSEOF[]"},
      {"url(a\\)b)", "URI[url(a\\)b)] CSSEOF[]"},
      // The backslash also stands for itself when the escape reading
      // leaves no closing parenthesis.
      {"url(a\\)", "URI[url(a\\)] CSSEOF[]"},
      {"url(\\41 b)", "URI[url(\\41 b)] CSSEOF[]"},
      {"url(x(y))", "FUNCTION[url(] FUNCTION[x(] IDENT[y] ')' ')' CSSEOF[]"},
      // A NUL byte comes back as 0, like the end.
      {std::string("a\0b", 3), "IDENT[a] 0x00"},
      // A control byte whose value is a token number is still a byte.
      {"\x0e\x1c", "0x0e 0x1c CSSEOF[]"},
      {"", "CSSEOF[]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokens(c.text), c.expected);
  }
}

TEST(CssTokens, ScansSideBySide) {
  std::string a = "url(a) b", b = "@import 'x'";
  css_scanner sa, sb;
  css_scanner_init(&sa, a.data(), a.size());
  css_scanner_init(&sb, b.data(), b.size());
  EXPECT_EQ(yylex(&sa), URI);
  EXPECT_EQ(yylex(&sb), IMPORT_SYM);
  EXPECT_EQ(yylex(&sa), S);
  EXPECT_EQ(yylex(&sb), S);
  EXPECT_EQ(yylex(&sa), IDENT);
  EXPECT_EQ(yylex(&sb), STRING);
  EXPECT_EQ(yylex(&sa), CSSEOF);
  EXPECT_EQ(yylex(&sa), CSSEOF);
}

// Texts on which a scanner that searches anew from every token start takes
// quadratic time (a megabyte of them would not get through); the tokens
// must still cover each text exactly.
TEST(CssTokens, RepetitiveTextCoveredExactly) {
  const size_t n = 1 << 20;
  std::string texts[] = {
      std::string(n, ' ') + "x",       // blanks before something other than '{'
      [] { std::string s; while (s.size() < n) s += "/*/"; return s; }(),  // comments never closed
      [] { std::string s = "/*"; while (s.size() < n) s += "/*a"; return s + "*/"; }(),
      [] { std::string s; while (s.size() < n) s += "! "; return s; }(),
      [] { std::string s; while (s.size() < n) s += "url(\\) "; return s; }(),
      [] { std::string s; while (s.size() < n) s += "url('a' "; return s; }(),
      std::string(n, '\\'),
      std::string(n, '"'),
  };
  for (const std::string &t : texts) {
    css_scanner s;
    css_scanner_init(&s, t.data(), t.size());
    size_t count = 0, covered = 0;
    while (yylex(&s) != CSSEOF) {
      ++count;
      covered += s.token_length;
    }
    EXPECT_EQ(covered, t.size()) << t.substr(0, 12) << " tokens " << count;
  }
}

}  // namespace
