// Link records: resolution and ordering of links, plain URL lists, and the
// links of HTML documents.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "convert.h"
#include "exits.h"
#include "hash.h"
#include "html-url.h"
#include "init.h"
#include "iri.h"
#include "options.h"
#include "test_links_support.h"
#include "test_retr_support.h"
#include "test_url_support.h"
#include "utils.h"

namespace {

using links_test::link;
using links_test::take_links;
using links_test::temp_file;
using url_test::set_string;

// The options and the exit status are process-wide, so both are put back before and after each
// test. An error status left by an earlier test would otherwise fail the URL list test that
// expects 0.
class LinkRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // System error texts such as "No such file or directory" are compared word for word below,
    // which needs the untranslated messages of the C locale.
    setlocale(LC_ALL, "C");
    defaults();
    // Several tests compare what is logged to stderr, so messages must not be suppressed.
    opt.quiet = false;
    reset_exit_status();
  }
  void TearDown() override {
    // The base goes through set_string(), which is also how tests set it, and this happens before
    // defaults() puts the options back.
    set_string(&opt.base, nullptr);
    defaults();
    reset_exit_status();
  }
};

TEST_F(LinkRecords, ResolvedAgainstTheBaseWithKindFlags) {
  // The ranges passed below stay inside these 64 bytes: the last attempts use position 16 and size
  // 3, so they end at 19.
  std::string doc(64, ' ');
  link_context ctx;
  link_context_init(&ctx, doc.data(), "http://h/d/p.html", "p.html");
  struct Case {
    const char *link;
    const char *url;  // null: no record
    const char *flags;
  } cases[] = {
      {"x.html", "http://h/d/x.html", "r"},
      {"/top", "http://h/top", ""},
      {"https://o/q?a=1#f", "https://o/q?a=1", "c"},
      {"", "http://h/d/p.html", "r"},
      {"mailto:x@y", nullptr, ""},
      {"http://h:99999/", nullptr, ""},
  };
  int position = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.link);
    urlpos *rec = append_url(c.link, position, 3, &ctx);
    if (!c.url) {
      EXPECT_EQ(rec, nullptr);
      // A rejected link leaves the position where it was, so the next link tries the same place.
      // The four accepted ones land at 0, 4, 8 and 12.
      continue;
    }
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->url->url, c.url);
    EXPECT_EQ(links_test::flag_letters(rec), c.flags);
    EXPECT_EQ(rec->position, position);
    EXPECT_EQ(rec->size, 3);
    position += 4;
  }
  // Four of the six cases make a record. A rejected link that got into the list although
  // append_url() returned null would show up in this count.
  EXPECT_EQ(take_links(link_context_finish(&ctx)).size(), 4u);
}

// With a null base a relative link cannot be resolved: it is logged under the file name given to
// the context and leaves no record. A complete link needs no base and is recorded as usual.
TEST_F(LinkRecords, WithoutABaseOnlyCompleteLinks) {
  link_context ctx;
  link_context_init(&ctx, "", nullptr, "saved.html");
  std::string log = retr_test::captured_stderr([&] {
    EXPECT_EQ(append_url("x.html", 0, 1, &ctx), nullptr);
    EXPECT_NE(append_url("http://o/y", 1, 1, &ctx), nullptr);
  });
  // The comparison is exact, so the complete link added in the same capture must log nothing.
  EXPECT_EQ(log, "saved.html: Cannot resolve incomplete link x.html.\n");
  std::vector<link> expected = {{"http://o/y", 1, 1, "c"}};
  EXPECT_EQ(take_links(link_context_finish(&ctx)), expected);
}

// The list stays sorted by position; among equal positions the newest
// record comes first.
TEST_F(LinkRecords, InsertedInPositionOrder) {
  link_context ctx;
  link_context_init(&ctx, "", "http://h/", "p.html");
  // Two positions occur twice. For 5, c arrives before g, so g ends up ahead of c; for 20, b
  // arrives before d, so d ends up ahead of b. Together with a at 10, e at 15, f at 30 and h at 31
  // this gives gcaedbfh.
  struct {
    const char *link;
    int position;
  } adds[] = {{"a", 10}, {"b", 20}, {"c", 5}, {"d", 20}, {"e", 15}, {"f", 30}, {"g", 5}, {"h", 31}};
  for (const auto &a : adds) ASSERT_NE(append_url(a.link, a.position, 1, &ctx), nullptr);
  std::string order;
  // The list is read from ctx.head before link_context_finish(), so it has to be in order after
  // the appends alone. The base is the root of h, which makes each file name the single letter of
  // its link.
  for (urlpos *p = ctx.head; p; p = p->next) order += p->url->file;
  EXPECT_EQ(order, "gcaedbfh");
  // The tail has to name the last record even after insertions in the middle, since later appends
  // may rely on it.
  EXPECT_STREQ(ctx.tail->url->file, "h");
  EXPECT_EQ(ctx.tail->next, nullptr);
  take_links(link_context_finish(&ctx));
}

// Links that arrive against document order, all of them or every other
// one, still end up in order (a quadratic insertion would not finish).
// Links per second are measured by bench/links.sh.
TEST_F(LinkRecords, ManyLinksOutOfOrder) {
  const int n = 200000;
  for (int pattern = 0; pattern < 2; ++pattern) {
    SCOPED_TRACE(pattern);
    link_context ctx;
    link_context_init(&ctx, "", "http://h/", "p.html");
    for (int i = 0; i < n; ++i) {
      // Pattern 0 counts down from 200000 to 1, so each record goes to the front. Pattern 1 starts
      // 200000, 200001, 199998, 200003: each record is a new highest or a new lowest position,
      // switching ends each time. Within a pattern no position repeats, which the strict
      // comparison below needs.
      int position = pattern == 0 ? n - i : (i % 2 ? n + i : n - i);
      ASSERT_NE(append_url("x", position, 1, &ctx), nullptr);
    }
    int count = 0, last = -1;
    urlpos *lastrec = nullptr;
    // lastrec takes the old p before p moves on, so after the loop it holds the final record and
    // can be compared with ctx.tail.
    for (urlpos *p = ctx.head; p; lastrec = p, p = p->next, ++count) {
      ASSERT_GT(p->position, last);
      last = static_cast<int>(p->position);
    }
    EXPECT_EQ(count, n);
    EXPECT_EQ(ctx.tail, lastrec);
    free_urlpos(link_context_finish(&ctx));
  }
}

TEST_F(LinkRecords, UrlListLines) {
  temp_file f("\n   \n  http://h/x  \r\n\thost.example/y\n\nftp://f/z/");
  std::vector<link> expected = {
      {"http://h/x", 0, 0, ""}, {"http://host.example/y", 0, 0, ""}, {"ftp://f/z/", 0, 0, ""}};
  EXPECT_EQ(take_links(get_urls_file(f.name())), expected);
  // Blank lines are no errors, so they must leave the exit status alone.
  EXPECT_EQ(get_exit_status(), 0);
}

// A bad line does not end the reading: two are reported and the third still becomes a record. The
// ports fail for different reasons, 99999 being out of range and x not being a number.
TEST_F(LinkRecords, UrlListInvalidLinesAreReportedAndRecorded) {
  temp_file f("http://h:99999/\nhttp://u:secret@h:x/\nhttp://ok/\n");
  std::vector<link> got;
  std::string log = retr_test::captured_stderr([&] { got = take_links(get_urls_file(f.name())); });
  std::vector<link> expected = {{"http://ok/", 0, 0, ""}};
  EXPECT_EQ(got, expected);
  std::string name = f.name();
  // The log repeats the URL with its password masked, so the secret part of a list does not reach
  // the terminal or a log file.
  EXPECT_EQ(log, name + ": Invalid URL http://h:99999/: Bad port number\n" + name +
                     ": Invalid URL http://u:*password*@h:x/: Bad port number\n");
  EXPECT_EQ(get_exit_status(), EXIT_GENERIC_ERROR);
}

TEST_F(LinkRecords, UrlListAgainstTheBaseSetting) {
  set_string(&opt.base, "http://b/d/");
  temp_file f("rel\n/abs\nftp://o/\n");
  std::vector<link> expected = {
      {"http://b/d/rel", 0, 0, ""}, {"http://b/abs", 0, 0, ""}, {"ftp://o/", 0, 0, ""}};
  EXPECT_EQ(take_links(get_urls_file(f.name())), expected);
}

// Null is returned both for a list holding only blanks and for a file that cannot be opened. The
// caller can tell them apart only by the message logged for the second.
TEST_F(LinkRecords, UrlListEmptyOrUnreadable) {
  temp_file empty(" \n\n");
  EXPECT_EQ(get_urls_file(empty.name()), nullptr);
  std::string log =
      retr_test::captured_stderr([] { EXPECT_EQ(get_urls_file("/nonexistent/list"), nullptr); });
  EXPECT_EQ(log, "/nonexistent/list: No such file or directory\n");
}

}  // namespace

namespace {

// TEXT as a quoted attribute value.
std::string html_quoted(const std::string &text) {
  // The text must not hold both kinds of quote, or the value would end early. Two characters are
  // added in either form, so the size of the result is that of the text plus 2.
  return text.find('"') == std::string::npos ? '"' + text + '"' : '\'' + text + '\'';
}

// cleanup_html_url() runs before and after each test so that nothing the scanner kept under one
// setting of the tag options reaches a document scanned under another.
class HtmlLinks : public LinkRecords {
 protected:
  void SetUp() override {
    LinkRecords::SetUp();
    cleanup_html_url();
  }
  void TearDown() override {
    free_vec(opt.ignoretags);
    free_vec(opt.followtags);
    // The freed lists are cleared at once, because cleanup_html_url() and the base class's
    // defaults() still run after this.
    opt.ignoretags = opt.followtags = nullptr;
    cleanup_html_url();
    LinkRecords::TearDown();
  }

  // The links of the document TEXT fetched from URL.
  std::vector<link> links_of(const std::string &text, const char *url = "http://h/d/p.html",
                             bool *nofollow = nullptr, iri *i = nullptr) {
    // The file has to exist until get_urls_html() has returned. Positions in the result are byte
    // offsets into the text. A null url leaves the document without an address of its own.
    temp_file f(text);
    return take_links(get_urls_html(f.name(), url, nofollow, i));
  }
};

// A recorded range includes the quotes of an attribute value: in the first case it starts at byte
// 8 and covers 8 bytes for the 6 of x.html. With a=1&amp;c=2 style values it counts the raw
// entity, 15 bytes in that case. Links to pages carry h, images and other parts of a page carry q,
// and frames carry both.
TEST_F(HtmlLinks, AttributesOfKnownTags) {
  struct Case {
    std::string html;
    std::vector<link> links;
  } cases[] = {
      {"<a href=\"x.html\">", {{"http://h/d/x.html", 8, 8, "rh"}}},
      {"<A HREF=X.HTML>", {{"http://h/d/X.HTML", 8, 6, "rh"}}},
      {"<img src='/i.png' lowsrc=l.png>", {{"http://h/i.png", 9, 8, "q"}, {"http://h/d/l.png", 25, 5, "rq"}}},
      {"<frame src=f><iframe src=g>", {{"http://h/d/f", 11, 1, "rqh"}, {"http://h/d/g", 25, 1, "rqh"}}},
      {"<embed href=h src=s>", {{"http://h/d/h", 12, 1, "rh"}, {"http://h/d/s", 18, 1, "rqh"}}},
      // Attributes come in document order, whatever the table's order.
      {"<video poster=p src=v>", {{"http://h/d/p", 14, 1, "rq"}, {"http://h/d/v", 20, 1, "rq"}}},
      {"<applet code=c><bgsound src=b><fig src=f><input src=i><object data=o>",
       {{"http://h/d/c", 13, 1, "rq"}, {"http://h/d/b", 28, 1, "rq"}, {"http://h/d/f", 39, 1, "rq"},
        {"http://h/d/i", 52, 1, "rq"}, {"http://h/d/o", 67, 1, "rq"}}},
      {"<body background=b><table background=t><td background=d><th background=h>",
       {{"http://h/d/b", 17, 1, "rq"}, {"http://h/d/t", 37, 1, "rq"}, {"http://h/d/d", 54, 1, "rq"},
        {"http://h/d/h", 71, 1, "rq"}}},
      {"<layer src=l><overlay src=o><audio src=a poster=p><source src=s><script src=j>",
       {{"http://h/d/l", 11, 1, "rqh"}, {"http://h/d/o", 26, 1, "rqh"}, {"http://h/d/a", 39, 1, "rq"},
        {"http://h/d/p", 48, 1, "rq"}, {"http://h/d/s", 62, 1, "rq"}, {"http://h/d/j", 76, 1, "rq"}}},
      {"<area href=\"a.html\"><form action=\"f.cgi\">",
       {{"http://h/d/a.html", 11, 8, "rh"}, {"http://h/d/f.cgi", 33, 7, "or"}}},
      // An attribute that is not one of the tag's holds no link.
      {"<a src=x><img href=y><p href=z>", {{"http://h/d/y", 19, 1, "rq"}}},
      // Values are decoded; positions cover the raw text.
      {"<a href=\"a?b=1&amp;c=2\">", {{"http://h/d/a?b=1&c=2", 8, 15, "rh"}}},
      // A value written without '=' is only the attribute's name again.
      {"<a href>x</a><img src><a href=href><frame src =src>",
       {{"http://h/d/href", 30, 4, "rh"}, {"http://h/d/src", 47, 3, "rqh"}}},
      {"<a title=x= href><A HREF = Href>", {{"http://h/d/Href", 27, 4, "rh"}}},
      // Markup the scanner skips hides its links.
      {"<!-- <a href=x> --><a href=y>", {{"http://h/d/y", 27, 1, "rh"}}},
      {"<a href=\"mailto:x@y\"><a href=\"http://o/\">", {{"http://o/", 29, 11, "ch"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.html);
    // Whole vectors are compared, so an extra link, a missing one or a wrong order fails as well
    // as a wrong field.
    EXPECT_EQ(links_of(c.html), c.links);
  }
}

TEST_F(HtmlLinks, BaseElement) {
  // Links before a base element keep the document's URL; the href itself is
  // recorded for conversion only.  A relative href is resolved as a link
  // against the base in force, and becomes the new base merged with the
  // document's URL.
  std::vector<link> expected = {{"http://h/d/z", 8, 1, "rh"},
                                {"http://o/b/", 21, 13, "ocb"},
                                {"http://o/b/y", 43, 3, "rh"},
                                {"http://o/c/", 58, 7, "orb"},
                                {"http://h/c/v", 74, 1, "rh"}};
  EXPECT_EQ(links_of("<a href=z><base href=\"http://o/b/\"><a href=\"y\">"
                     "<base href=\"../c/\"><a href=v>"),
            expected);
  // Without the document's URL the href itself becomes the base; a base
  // href that yields no record leaves the base as it was.
  expected = {{"http://o/b/", 11, 13, "ocb"}, {"http://o/b/y", 44, 1, "rh"}};
  EXPECT_EQ(links_of("<base href=\"http://o/b/\"><base href><a href=y>", nullptr), expected);
}

// The rel value is compared as a whole and without regard to case, so "stylesheet alternate" is no
// stylesheet and is treated like "next". For alternate, the type decides whether the target counts
// as HTML. An href without a value makes no record.
TEST_F(HtmlLinks, LinkElementKinds) {
  struct Case {
    const char *html;
    const char *flags;  // of the one record; null: none
  } cases[] = {
      {"<link rel=\"Stylesheet\" href=\"s.css\">", "rqy"},
      {"<link rel=\"SHORTCUT ICON\" href=\"s.css\">", "rq"},
      {"<link rel=\"alternate\" type=\"application/rss+xml\" href=\"s.css\">", "r"},
      {"<link rel=\"alternate\" type=\"Text/HTML\" href=\"s.css\">", "rh"},
      {"<link rel=\"next\" href=\"s.css\">", "rh"},
      {"<link rel=\"stylesheet alternate\" href=\"s.css\">", "rh"},
      {"<link href=\"s.css\">", "r"},
      {"<link rel=stylesheet href>", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.html);
    std::vector<link> got = links_of(c.html);
    if (!c.flags) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // The checks below index the first element, so the test must stop here if the list has another
    // size.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].url, "http://h/d/s.css");
    EXPECT_EQ(got[0].flags, c.flags);
  }
}

// The content has to be digits, a semicolon directly after them, optional blanks and then url= in
// any case. Missing digits mean 0, and a number too large stops at 2147483647. An opening quote
// without its partner stays part of the target.
TEST_F(HtmlLinks, MetaRefresh) {
  struct Case {
    const char *content;
    const char *url;  // null: no record
    int timeout;
  } cases[] = {
      {"5; url=next.html", "http://h/d/next.html", 5},
      {"5;URL= next.html", "http://h/d/next.html", 5},
      {"URL=next.html", nullptr, 0},
      {";url=next.html", "http://h/d/next.html", 0},
      {"5 ; URL=next.html", nullptr, 0},
      {"5; URI=next.html", nullptr, 0},
      {"5", nullptr, 0},
      // The target in one pair of matching quotes is taken without them.
      {"0; URL='next.html'", "http://h/d/next.html", 0},
      {"0; URL=\"/n x\"", "http://h/n x", 0},
      {"0; URL='next.html", "http://h/d/'next.html", 0},
      {"99999999999999; url=/x", "http://h/x", 2147483647},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    std::string quoted = html_quoted(c.content);
    // The text before the value is 35 bytes long, which is the position checked below. The size
    // covers the whole quoted content, not just the URL within it.
    std::string html = "<meta http-equiv=\"Refresh\" content=" + quoted + ">";
    temp_file f(html);
    urlpos *list = get_urls_html(f.name(), "http://h/d/p.html", nullptr, nullptr);
    if (!c.url) {
      EXPECT_EQ(list, nullptr);
      free_urlpos(list);
      continue;
    }
    ASSERT_NE(list, nullptr);
    // The timeout is not part of the comparable link, so it is read before take_links() takes the
    // list.
    EXPECT_EQ(list->refresh_timeout, c.timeout);
    std::vector<link> got = take_links(list);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].url, c.url);
    EXPECT_EQ(got[0].position, 35);
    EXPECT_EQ(got[0].size, static_cast<long long>(quoted.size()));
    std::string kind = got[0].flags;
    // The targets are of different kinds, next.html being relative and /x an absolute path. The
    // leading letter that depends on this is removed, leaving hf to compare.
    if (!kind.empty() && (kind[0] == 'r' || kind[0] == 'c')) kind.erase(0, 1);
    EXPECT_EQ(kind, "hf");
  }
}

// The content is split at commas, with blanks around an item dropped, and items must match in
// full. Thus "noindex nofollow" is one unknown item, and neither nofoll nor nofollow2 counts.
TEST_F(HtmlLinks, MetaRobots) {
  struct Case {
    const char *content;
    bool nofollow;
  } cases[] = {
      {"noindex,nofollow", true}, {"NOFOLLOW", true},     {"none", true},
      {" index ,\tnofollow", true}, {"nofoll", false},    {"index, follow", false},
      {"noindex nofollow", false}, {"nofollow2", false},  {"", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    // Starting from the opposite of the expected value proves that the call writes the result in
    // both directions.
    bool nofollow = !c.nofollow;
    links_of(std::string("<META NAME=\"Robots\" CONTENT=\"") + c.content + "\"><a href=x>",
             "http://h/", &nofollow);
    EXPECT_EQ(nofollow, c.nofollow);
  }
  // The links are still returned; the caller decides.
  bool nofollow = false;
  EXPECT_EQ(links_of("<meta name=robots content=nofollow><a href=x>", "http://h/", &nofollow).size(),
            1u);
  EXPECT_TRUE(nofollow);
}

// Ranges from CSS leave out the quotes, unlike those of attributes: '/b.png' is found at 43, past
// the quote, with size 6. Positions still count from the start of the document, not of the style
// text. Links from CSS carry s, and an @import adds y.
TEST_F(HtmlLinks, StyleAttributesAndElements) {
  struct Case {
    std::string html;
    std::vector<link> links;
  } cases[] = {
      {"<p style=\"background: url(a.png)\">", {{"http://h/d/a.png", 26, 5, "rqs"}}},
      {"<p style=background:url(a.png)>", {{"http://h/d/a.png", 24, 5, "rqs"}}},
      {"<style>@import \"s.css\";</style>", {{"http://h/d/s.css", 16, 5, "rqsy"}}},
      {"<STYLE type=text/css>\np { background: url('/b.png') }\n</Style>",
       {{"http://h/b.png", 43, 6, "qs"}}},
      // A style element's links find their place among the links of tags
      // met before its end tag.
      {"<style>url(a)<img src=b>url(c)</style>",
       {{"http://h/d/a", 11, 1, "rqs"}, {"http://h/d/b", 22, 1, "rq"}, {"http://h/d/c", 28, 1, "rqs"}}},
      {"<body style='background:url(a)' background=b>",
       {{"http://h/d/a", 28, 1, "rqs"}, {"http://h/d/b", 43, 1, "rq"}}},
      // An end tag without its start tag has no contents.
      {"url(x)</style>", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(links_of(c.html), c.links);
  }
}

// Tag names in both options match in any case. They govern the links in tag attributes; the url()
// in the style attribute and the one in the style element are found under either setting.
TEST_F(HtmlLinks, IgnoredAndFollowedTags) {
  const std::string html = "<a href=a><img src=i><p style=\"x:url(s)\"><style>url(t)</style>";
  opt.ignoretags = sepstring("img,A");
  std::vector<link> expected = {{"http://h/d/s", 37, 1, "rqs"}, {"http://h/d/t", 52, 1, "rqs"}};
  EXPECT_EQ(links_of(html), expected);

  // The scanner has already run with the first lists, so its state must be dropped before the new
  // ones can take effect.
  cleanup_html_url();
  free_vec(opt.ignoretags);
  opt.ignoretags = nullptr;
  // Naming tags to follow shuts out the rest, hence no img link. A name the scanner has no links
  // for, such as blink, does no harm.
  opt.followtags = sepstring("a,blink");
  expected = {{"http://h/d/a", 8, 1, "rh"}, {"http://h/d/s", 37, 1, "rqs"},
              {"http://h/d/t", 52, 1, "rqs"}};
  EXPECT_EQ(links_of(html), expected);
}

TEST_F(HtmlLinks, SavedDocumentWithoutABase) {
  temp_file f("<a href=rel><a href=\"http://o/abs\">");
  std::vector<link> got;
  std::string log = retr_test::captured_stderr(
      [&] { got = take_links(get_urls_html(f.name(), nullptr, nullptr, nullptr)); });
  std::vector<link> expected = {{"http://o/abs", 20, 14, "ch"}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(log, std::string(f.name()) + ": Cannot resolve incomplete link rel.\n");

  // The same file is read again with a base from the options. The relative link now resolves,
  // while the complete one keeps its range and its c flag.
  set_string(&opt.base, "http://b/");
  expected = {{"http://b/rel", 8, 3, "rh"}, {"http://o/abs", 20, 14, "ch"}};
  EXPECT_EQ(take_links(get_urls_html(f.name(), nullptr, nullptr, nullptr)), expected);
}

// The iri carries the charset in and out of the scan. A value set from the HTTP head survives a
// document that names none, and a meta element that names one replaces it.
TEST_F(HtmlLinks, DocumentCharset) {
  url_test::iri_ptr i(iri_new());
  set_content_encoding(i.get(), "UTF-8");  // from the HTTP head
  links_of("<a href=x>", "http://h/", nullptr, i.get());
  EXPECT_STREQ(i->content_encoding, "UTF-8");

  links_of("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-2\">",
           "http://h/", nullptr, i.get());
  EXPECT_STREQ(i->content_encoding, "ISO-8859-2");

  // The charset of one document does not carry over to the next.
  url_test::iri_ptr j(iri_new());
  links_of("<a href=x>", "http://h/", nullptr, j.get());
  EXPECT_EQ(j->content_encoding, nullptr);

  // A content type without a charset changes nothing.
  links_of("<meta http-equiv=content-type content=text/html>", "http://h/", nullptr, i.get());
  EXPECT_STREQ(i->content_encoding, "ISO-8859-2");
}

// A file that cannot be read gives null and a message. An empty document gives no links either,
// but nofollow must still be written as false, which is why it starts out true.
TEST_F(HtmlLinks, UnreadableOrEmptyDocument) {
  std::string log = retr_test::captured_stderr([] {
    bool nofollow = true;
    EXPECT_EQ(get_urls_html("/nonexistent/p.html", "http://h/", &nofollow, nullptr), nullptr);
  });
  EXPECT_EQ(log, "/nonexistent/p.html: No such file or directory\n");
  bool nofollow = true;
  EXPECT_TRUE(links_of("", "http://h/", &nofollow).empty());
  EXPECT_FALSE(nofollow);
}

// What a sink received: the records in the order they came, and what the
// begin hook saw.
struct sink_log {
  std::vector<link> records;
  std::vector<std::string> repeats;  // "tag@position" of further occurrences
  bool begun = false;
  bool nofollow_at_begin = false;
  std::string charset_at_begin;
  size_t records_at_begin = 0;
  iri *i = nullptr;
};

long log_take(urlpos *rec, void *arg) {
  auto *log = static_cast<sink_log *>(arg);
  rec->next = nullptr;
  std::vector<link> one = take_links(rec);
  log->records.push_back(one[0]);
  return static_cast<long>(log->records.size() - 1);
}

void log_again(long tag, const link_occurrence &occ, void *arg) {
  static_cast<sink_log *>(arg)->repeats.push_back(std::to_string(tag) + "@" +
                                                  std::to_string(occ.position));
}

void log_begin(bool nofollow, void *arg) {
  auto *log = static_cast<sink_log *>(arg);
  log->begun = true;
  log->nofollow_at_begin = nofollow;
  log->records_at_begin = log->records.size();
  if (log->i && log->i->content_encoding) log->charset_at_begin = log->i->content_encoding;
}

class LinkSinks : public HtmlLinks {
 protected:
  void TearDown() override {
    link_stream_min_size = saved_min_size;
    HtmlLinks::TearDown();
  }
  // The records of TEXT through an in-order sink, handed on while the
  // document is read (STREAM) or only at its end.
  sink_log in_order(const std::string &text, bool stream, iri *i = nullptr) {
    link_stream_min_size = stream ? 0 : INT64_MAX;
    sink_log log;
    log.i = i;
    link_sink sink{log_take, nullptr, log_begin, &log, true};
    EXPECT_EQ(get_urls_html_text(text.data(), static_cast<int64_t>(text.size()), "p.html",
                                 "http://h/d/p.html", nullptr, i, &sink),
              nullptr);
    return log;
  }
  int64_t saved_min_size = link_stream_min_size;
};

// Documents whose links do not come in position order: a style element
// spanning tags hands its links over at its end tag, a style attribute
// before the href, nested and unclosed style elements.  The sink gets
// exactly the list, in its order, whether the links flow while the
// document is read or only at its end.
TEST_F(LinkSinks, InOrderSinkGetsTheListInItsOrder) {
  const char *docs[] = {
      "<style>a { background: url(s1.png) } <a href=x1.html>x</a> "
      "b { background: url(s2.png) }</style><a href=x2.html>y</a>",
      "<a style='background: url(i.png)' href=h.html>h</a><img src=i2.png>",
      "<style>@import 's.css';<style>p { background: url(n.png) }</style>"
      "<a href=m.html>m</a></style><a href=z.html>z</a>",
      "<a href=a.html>a</a><style>url(never.png)<img src=b.png>",
      "<base href=http://o/b/><a href=y>y</a><meta http-equiv=refresh content='1; url=r'>"
      "<form action=f></form>",
  };
  for (const char *doc : docs) {
    SCOPED_TRACE(doc);
    std::vector<link> list = links_of(doc);
    ASSERT_FALSE(list.empty());
    for (bool stream : {false, true}) {
      sink_log log = in_order(doc, stream);
      EXPECT_EQ(log.records, list) << "stream " << stream;
      EXPECT_TRUE(log.begun);
      EXPECT_EQ(log.records_at_begin, 0u);
    }
  }
}

// The robots nofollow and the charset of a meta element at the end of the
// document are known before the first record is handed on.
TEST_F(LinkSinks, MetaNotesComeBeforeTheFirstLink) {
  std::string doc = "<a href=a.html>a</a><img src=i.png>"
                    "<meta http-equiv=Content-Type content='text/html; charset=ISO-8859-2'>"
                    "<meta name=robots content=nofollow>";
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    iri *i = iri_new();
    sink_log log = in_order(doc, stream, i);
    EXPECT_TRUE(log.nofollow_at_begin);
    EXPECT_EQ(log.charset_at_begin, "ISO-8859-2");
    EXPECT_EQ(log.records.size(), 2u);
    iri_free(i);
  }
}

// A link text met again with the same flags under the same base is
// dropped once a record of it came earlier; another flag, another base or
// an earlier position makes a new record.
TEST_F(LinkSinks, RepeatsAreDroppedUnparsed) {
  std::string doc = "<a href=r.html>1</a><a href=r.html>2</a><img src=r.html>"
                    "<a href=r.html>3</a><img src=r.html><base href=http://o/>"
                    "<a href=r.html>4</a><a href=r.html>5</a>";
  std::vector<link> expected = {{"http://h/d/r.html", 8, 6, "rh"},
                                {"http://h/d/r.html", 49, 6, "rq"},
                                {"http://o/", 103, 9, "ocb"},
                                {"http://o/r.html", 121, 6, "rh"}};
  EXPECT_EQ(in_order(doc, true).records, expected);
  EXPECT_EQ(in_order(doc, false).records, expected);
  // With the debug setting every link shows: nothing is dropped.
  opt.debug = true;
  std::string ignored = retr_test::captured_stderr(
      [&] { EXPECT_EQ(in_order(doc, true).records.size(), 8u); });
  opt.debug = false;

  link_context ctx;
  link_context_init(&ctx, "", "http://h/", "p.html");
  sink_log log;
  link_sink sink{log_take, nullptr, log_begin, &log, true};
  link_context_stream(&ctx, &sink, false);
  EXPECT_TRUE(append_link("x", 20, 1, 0, 0, &ctx));
  EXPECT_FALSE(append_link("x", 30, 1, 0, 0, &ctx));  // after a record: dropped
  EXPECT_TRUE(append_link("x", 10, 1, 0, 0, &ctx));   // before it: kept
  EXPECT_FALSE(append_link("x", 20, 1, 0, 0, &ctx));  // after the one at 10
  EXPECT_TRUE(append_link("x", 20, 1, LF_REQUISITE, 0, &ctx));  // other flags
  link_flush(&ctx, INT64_MAX);
  link_context_finish(&ctx);
  std::vector<std::string> order;
  for (const link &l : log.records) order.push_back(std::to_string(l.position) + l.flags);
  // Among equal positions the newest comes first, as in a list.
  EXPECT_EQ(order, (std::vector<std::string>{"10r", "20rq", "20r"}));
}

// A sink that takes records as they are found gets one record per link
// text and the further occurrences with the tag it gave; a tag of -1 makes
// them vanish.
TEST_F(LinkSinks, UnorderedSinkGetsRepeatsWithItsTag) {
  std::string doc = "<a href=b.html>1</a><img src=a.html><a href=b.html>2</a><a href=b.html>3</a>";
  sink_log log;
  link_sink sink{log_take, log_again, nullptr, &log, false};
  get_urls_html_text(doc.data(), static_cast<int64_t>(doc.size()), "p.html", "http://h/", nullptr,
                     nullptr, &sink);
  std::vector<link> expected = {{"http://h/b.html", 8, 6, "rh"}, {"http://h/a.html", 29, 6, "rq"}};
  EXPECT_EQ(log.records, expected);
  EXPECT_EQ(log.repeats, (std::vector<std::string>{"0@44", "0@64"}));

  auto refuse = [](urlpos *rec, void *) -> long {
    free_urlpos(rec);
    return -1;
  };
  sink_log none;
  link_sink gone{refuse, log_again, nullptr, &none, false};
  get_urls_html_text(doc.data(), static_cast<int64_t>(doc.size()), "p.html", "http://h/", nullptr,
                     nullptr, &gone);
  EXPECT_TRUE(none.repeats.empty());
}

}  // namespace
