// The HTML tag scanner: snippets against the tags and attributes reported.

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hash.h"
#include "html-parse.h"

namespace {

struct scan_log {
  const char *text;
  std::string out;
};

// Renders one tag as  name(attr=value@offset+size ...){contents}  with a
// leading '/' for end tags; tags are separated by blanks.
void render(html_tag *tag, void *arg) {
  scan_log *log = static_cast<scan_log *>(arg);
  if (!log->out.empty())
    log->out += ' ';
  if (tag->end_tag)
    log->out += '/';
  log->out += tag->name;
  if (tag->attr_count) {
    log->out += '(';
    for (int i = 0; i < tag->attr_count; ++i) {
      const html_attr &a = tag->attrs[i];
      if (i)
        log->out += ' ';
      log->out += std::string(a.name) + "=" + a.value + "@" +
                  std::to_string(a.value_raw_begin - log->text) + "+" +
                  std::to_string(a.value_raw_size);
    }
    log->out += ')';
  }
  if (tag->contents_begin)
    log->out += "{" +
                std::string(tag->contents_begin,
                            tag->contents_end - tag->contents_begin) +
                "}";
}

std::string scan(const std::string &html, int flags = 0,
                 const hash_table *tags = nullptr,
                 const hash_table *attrs = nullptr) {
  // A copy of exactly the text's size, so that reading past it shows
  // under the address sanitizer.
  std::vector<char> copy(html.begin(), html.end());
  scan_log log{copy.data(), ""};
  map_html_tags(copy.data(), static_cast<int64_t>(copy.size()), render, &log,
                flags, tags, attrs);
  return log.out;
}

struct snippet {
  const char *html;
  const char *expected;
};

void check_table(const std::vector<snippet> &cases, int flags) {
  for (const snippet &c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(scan(c.html, flags), c.expected);
  }
}

TEST(HtmlScanner, TagsAndAttributes) {
  check_table(
      {
          {"", ""},
          {"plain text", ""},
          {"a < b", ""},
          {"<", ""},
          {"<A HREF=x>", "a(href=x@8+1)"},
          {"<img src='a&amp;b'>", "img(src=a&b@9+9)"},
          {"<p title=\"x\" ID=Y>", "p(title=x@9+3 id=Y@16+1)"},
          {"<ul compact>", "ul(compact=compact@4+7)"},
          {"<OPTION SELECTED value=1>",
           "option(selected=selected@8+8 value=1@23+1)"},
          {"<input checked/>", "input(checked=checked@7+7)"},
          {"<br/>", "br"},
          {"<br />", "br"},
          {"<a/b>", ""},
          {"<a / >", "a"},
          {"</p>", "/p"},
          {"</p >", "/p"},
          {"</p class=x>", ""},
          {"<a title=\"a>b\">", "a(title=a>b@9+5)"},
          {"<a title=\"a<b\">", "a(title=a<b@9+5)"},
          {"<a href=>", ""},
          {"<a href= >", ""},
          {"<a href = 'v' >", "a(href=v@10+3)"},
          {"<a href=x<b>", "a(href=x@8+1) b"},
          {"<a href=x", ""},
          {"<a href='x'", ""},
          {"<a href='x", ""},
          {"<a", ""},
          {"<a ", ""},
          {"<a=b>", ""},
          {"<a \"q=1>", "a(\"q=1@6+1)"},
          {"< a>", ""},
          {"<1>", "1"},
          {"<a\x80>", ""},
          {"<a x=1\x80>", "a(x=1\x80@5+2)"},
          {"<a x\x80>", ""},
          {"</>x<b>", "b"},
          {"<a b=c d>", "a(b=c@5+1 d=d@7+1)"},
          {"<a\tb\n=\r'c'\f>", "a(b=c@7+3)"},
          {"<<a>", "a"},
          {"<a<b>", "a b"},
          {"<a b='1'c='2'>", "a(b=1@5+3 c=2@10+3)"},
      },
      0);
}

TEST(HtmlScanner, QuotedValuesWithLineFeeds) {
  check_table(
      {
          {"<a href=\"x\ny\">", "a(href=xy@8+5)"},
          {"<a href=' x\r\n '>", "a(href=x@8+7)"},
          {"<a href=\"x\ny>z\"><b>", "b"},
          {"<a href=\"x\ny<b>\">", "b"},
          {"<a href=\"x\ny<b>", "b"},
          {"<a href=\"x\ny", ""},
          // A reference decodes to a kept LF.
          {"<a href=\"x&#10;y\">", "a(href=x\ny@8+9)"},
      },
      SCAN_TRIM_VALUES);
  // Without trimming the value keeps its blanks and line feed.
  EXPECT_EQ(scan("<a href=\" x\ny \">", 0), "a(href= x\ny @8+7)");
  // Unquoted values are never trimmed; there is nothing to trim.
  EXPECT_EQ(scan("<a href=x&#32;>", SCAN_TRIM_VALUES), "a(href=x @8+6)");
}

TEST(HtmlScanner, CharacterReferences) {
  struct {
    const char *raw;
    const char *value;
  } cases[] = {
      {"&#65;", "A"},      {"&#65", "A"},        {"&#065;x", "Ax"},
      {"&#x41;", "A"},     {"&#x4a;", "J"},      {"&#x4A", "J"},
      {"&#X41;", "&#X41;"}, {"&#128;", "&#128;"}, {"&#0;", "&#0;"},
      {"&#127;", "\x7f"},  {"&#1;", "\x01"},     {"&#2560;", "&#2560;"},
      {"&#00000065;", "A"}, {"&#;", "&#;"},       {"&#x;", "&#x;"},
      {"&#", "&#"},        {"&", "&"},           {"&amp;", "&"},
      {"&amp", "&"},       {"&ampx", "&ampx"},   {"&amp x", "& x"},
      {"&amp;;", "&;"},    {"&AMP;", "&AMP;"},   {"&lt;&gt;", "<>"},
      {"&quot;&apos;", "\"'"}, {"&nbsp;", "&nbsp;"}, {"&a&lt", "&a<"},
      {"&#65;&#66;", "AB"}, {"&#x41-", "A-"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.raw);
    std::string raw = c.raw;
    std::string html = "<a v=\"" + raw + "\">";
    EXPECT_EQ(scan(html), std::string("a(v=") + c.value + "@5+" +
                              std::to_string(raw.size() + 2) + ")");
  }
  // References end with the value: "&#6" then the closing quote.
  EXPECT_EQ(scan("<a v=&#6>"), "a(v=\x06@5+3)");
}

TEST(HtmlScanner, CommentsAndDeclarations) {
  check_table(
      {
          {"<!-- <a href=x> --><b>", "b"},
          {"<!-- x <a>", "a"},
          {"<!---->x<b>", "b"},
          {"<!--->x<b>-->", ""},
          {"<!--->x<b>", "b"},
          {"<!--", ""},
          {"<!-- a -- b -- <c> -- d --><e>", "e"},
          {"<!DOCTYPE html><p>", "p"},
          {"<!DOCTYPE html PUBLIC \"-//X//Y\" \"z\"><p>", "p"},
          {"<!x '<a>' ><b>", "b"},
          {"<!'<a>", "a"},
          {"<!-x<a>", "a"},
          {"<!><a>", "a"},
          {"<!\x80<a>", "a"},
          {"<!x\f<a>", "a"},
          {"<!x <a>", ""},  // the '<' ends the declaration
          {"<!>", ""},
          {"<!", ""},
          // A declaration whose '>' is the last byte backs out; the scan
          // resumes after its "<!".
          {"<!x '<a>'>", "a"},
          {"<!x '<a>'> ", ""},
          {"<!x -- <a> --", "a"},
      },
      0);
  check_table(
      {
          {"<!-- <a href=x> --><b>", "b"},
          {"<!--x--><a>", "a"},
          // "--" pairs open and close comments: "-->" does not end this one.
          {"<!-- a -- b -- <c> -- d --><e>", "c e"},
          {"<!-- x <a>", "a"},
          {"<!--", ""},
      },
      SCAN_STRICT_COMMENTS);
}

TEST(HtmlScanner, OpenTagContents) {
  check_table(
      {
          {"<style>a{}</style>", "style /style{a{}}"},
          {"<STYLE>x</Style>", "style /style{x}"},
          {"</style>", "/style"},
          {"<b><i></b></i>", "b i /b{<i>} /i"},
          {"<a>1<a>2</a>3</a>", "a a /a{2} /a{1<a>2</a>3}"},
          // A start tag ended by the '<' of the next one: its contents
          // start after that '<'.
          {"<p<b></p>", "p b /p{b>}"},
          // A start tag backed out stays open without contents, and the
          // end tag still pops what is newer.
          {"<a/x><b></a></b>", "b /a /b"},
          {"<a><b></a></b>", "a b /a{<b>} /b"},
          // Script text is scanned like any other.
          {"<script>if (a<b) x()</script>",
           "script b)(x()=x()@17+3) /script{if (a<b) x()}"},
      },
      0);

  // Tags not allowed are not reported, and their end tags pop nothing.
  hash_table *tags = make_nocase_string_hash_table(0);
  hash_table_put(tags, "a", "1");
  hash_table *attrs = make_nocase_string_hash_table(0);
  hash_table_put(attrs, "href", "1");
  EXPECT_EQ(scan("<i><A HREF=1 title=2>x</i></a>", 0, tags, attrs),
            "a(href=1@11+1) /a{x</i>}");
  EXPECT_EQ(scan("<img src=3><a title=2></A>", 0, tags, attrs), "a /a{}");
  hash_table_destroy(tags);
  hash_table_destroy(attrs);
}

// Many names opened, backed out and closed in a random order, so that the
// table of open names grows, empties and fills again: every end tag gets
// the contents that a walk over the open tags from the newest one gives.
TEST(HtmlScanner, OpenTagsOfManyNames) {
  std::mt19937 rng(20261226);
  struct open_tag {
    std::string name;  // lowercased
    long contents;     // offset, or -1 for a tag that backed out
  };
  std::vector<open_tag> model;
  std::string html;
  std::vector<std::pair<long, long>> want;  // per end tag: contents range
  for (int op = 0; op < 60000; ++op) {
    int pick = static_cast<int>(rng() % 10);
    std::string name = "n" + std::to_string(rng() % (op < 30000 ? 3000 : 30));
    if (rng() % 2)
      name[0] = 'N';  // names match ignoring case
    std::string lower = name;
    lower[0] = 'n';
    if (pick < 5) {
      html += "<" + name + ">";
      model.push_back({lower, static_cast<long>(html.size())});
    } else if (pick < 6) {
      html += "<" + name + "/x>";
      model.push_back({lower, -1});
    } else {
      long at = static_cast<long>(html.size());
      html += "</" + name + ">";
      auto it = model.rbegin();
      while (it != model.rend() && it->name != lower)
        ++it;
      if (it == model.rend()) {
        want.push_back({-1, -1});
      } else {
        want.push_back(it->contents >= 0 ? std::make_pair(it->contents, at)
                                         : std::make_pair(-1L, -1L));
        model.erase(std::next(it).base(), model.end());
      }
    }
  }
  std::pair<const char *, std::vector<std::pair<long, long>>> got{
      html.data(), {}};
  map_html_tags(
      html.data(), static_cast<int64_t>(html.size()),
      [](html_tag *tag, void *arg) {
        auto *g = static_cast<decltype(got) *>(arg);
        if (!tag->end_tag)
          return;
        g->second.push_back(
            tag->contents_begin
                ? std::make_pair(tag->contents_begin - g->first,
                                 tag->contents_end - g->first)
                : std::make_pair(-1L, -1L));
      },
      &got, 0, nullptr, nullptr);
  ASSERT_EQ(got.second.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(got.second[i], want[i]) << "end tag " << i;
}

struct span {
  std::string name;
  long start, end;
  bool operator==(const span &o) const {
    return name == o.name && start == o.start && end == o.end;
  }
};

void record_span(html_tag *tag, void *arg) {
  auto *v = static_cast<std::pair<const char *, std::vector<span>> *>(arg);
  v->second.push_back({tag->name, tag->start_position - v->first,
                       tag->end_position - v->first});
}

TEST(HtmlScanner, TagPositions) {
  std::string html = "<a>x<b<c d=1>";
  std::pair<const char *, std::vector<span>> got{html.data(), {}};
  map_html_tags(html.data(), static_cast<int64_t>(html.size()), record_span,
                &got, 0, nullptr, nullptr);
  std::vector<span> want = {{"a", 0, 3}, {"b", 4, 7}, {"c", 6, 13}};
  EXPECT_EQ(got.second, want);
}

TEST(HtmlScanner, TagsLargerThanThePool) {
  // A name and values far beyond the initial pool, and more attributes
  // than the initial array holds; a later small tag reuses the grown pool.
  std::string name(300, 'N');
  std::string html = "<" + name;
  std::string want = std::string(300, 'n') + "(";
  for (int i = 0; i < 40; ++i) {
    std::string value(100 + i, 'a' + i % 26);
    std::string attr = "A" + std::to_string(i);
    std::string at = std::to_string(html.size() + 1 + attr.size() + 1);
    html += " " + attr + "='" + value + "'";
    want += (i ? " " : "") + std::string("a") + std::to_string(i) + "=" +
            value + "@" + at + "+" + std::to_string(value.size() + 2);
  }
  html += "><b c=d>";
  want += ") b(c=d@" + std::to_string(html.size() - 2) + "+1)";
  EXPECT_EQ(scan(html), want);
}

// Hostile documents: thousands of unclosed tags, failed tags, comments and
// declarations that every later tag starts inside, a tag of megabytes.  The
// scanner remembers where such walks failed; what it reports must be what
// a fresh walk reports.  (Their speed is measured by bench/html-scan.sh.)
TEST(HtmlScanner, PathologicalInput) {
  auto repeat = [](const std::string &s, size_t n) {
    std::string r;
    r.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i)
      r += s;
    return r;
  };
  struct counts {
    long tags = 0, ends = 0, attrs = 0;
  };
  const long n = 1 << 15;
  struct {
    const char *what;
    std::string html;
    int flags;
    long tags, ends, attrs;
  } cases[] = {
      {"unclosed tags and stray end tags",
       repeat("<a>", n) + repeat("</b>", n), 0, 2 * n, n, 0},
      {"unclosed tags of distinct names", [n] {
         std::string r;
         for (long i = 0; i < n; ++i)
           r += "<t" + std::to_string(i) + ">";
         for (long i = n - 1; i >= 0; i -= 2)
           r += "</T" + std::to_string(i) + ">";
         return r;
       }(), 0, n + n / 2, n / 2, 0},
      {"unterminated comments", repeat("<!--", n), 0, 0, 0, 0},
      // Each tag that starts inside a quoted value fails where the first
      // one failed.
      {"an attribute loop that fails at its end",
       "<x" + repeat(" a=\"<\"", n) + " /y>", 0, 0, 0, 0},
      {"the same, ended well", "<x" + repeat(" a=\"<\"", n) + " />", 0, 1,
       0, n},
      // The quote opened by one unit closes in the next, whose '<' ends
      // the declaration.
      {"quoted declarations", "<!'" + repeat("<!\"<a>", n),
       SCAN_STRICT_COMMENTS, 0, 0, 0},
      {"quoted declarations, one left open",
       "<!'" + repeat("<!\"<a>", n + 1), SCAN_STRICT_COMMENTS, 1, 0, 0},
      // The outer comment never closes; inside it every second unit's
      // quoted tag is text after the declaration before it ended.
      {"a comment declaration that never ends",
       "<!--" + repeat("<!x '<a>' ", n), SCAN_STRICT_COMMENTS, n / 2, 0, 0},
      {"a tag of megabytes", "<a" + repeat(" x='y'", 8 * n) + ">", 0, 1, 0,
       8 * n},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    counts got;
    map_html_tags(
        c.html.data(), static_cast<int64_t>(c.html.size()),
        [](html_tag *tag, void *arg) {
          counts *k = static_cast<counts *>(arg);
          ++k->tags;
          k->ends += tag->end_tag;
          k->attrs += tag->attr_count;
        },
        &got, c.flags, nullptr, nullptr);
    EXPECT_EQ(got.tags, c.tags);
    EXPECT_EQ(got.ends, c.ends);
    EXPECT_EQ(got.attrs, c.attrs);
  }
}

}  // namespace
