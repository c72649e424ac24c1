// Link records: resolution and ordering of links, plain URL lists, and the
// links of HTML documents.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <string>
#include <vector>

#include "convert.h"
#include "exits.h"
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

class LinkRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    setlocale(LC_ALL, "C");
    defaults();
    opt.quiet = false;
    reset_exit_status();
  }
  void TearDown() override {
    set_string(&opt.base, nullptr);
    defaults();
    reset_exit_status();
  }
};

TEST_F(LinkRecords, ResolvedAgainstTheBaseWithKindFlags) {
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
      continue;
    }
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->url->url, c.url);
    EXPECT_EQ(links_test::flag_letters(rec), c.flags);
    EXPECT_EQ(rec->position, position);
    EXPECT_EQ(rec->size, 3);
    position += 4;
  }
  EXPECT_EQ(take_links(link_context_finish(&ctx)).size(), 4u);
}

TEST_F(LinkRecords, WithoutABaseOnlyCompleteLinks) {
  link_context ctx;
  link_context_init(&ctx, "", nullptr, "saved.html");
  std::string log = retr_test::captured_stderr([&] {
    EXPECT_EQ(append_url("x.html", 0, 1, &ctx), nullptr);
    EXPECT_NE(append_url("http://o/y", 1, 1, &ctx), nullptr);
  });
  EXPECT_EQ(log, "saved.html: Cannot resolve incomplete link x.html.\n");
  std::vector<link> expected = {{"http://o/y", 1, 1, "c"}};
  EXPECT_EQ(take_links(link_context_finish(&ctx)), expected);
}

// The list stays sorted by position; among equal positions the newest
// record comes first.
TEST_F(LinkRecords, InsertedInPositionOrder) {
  link_context ctx;
  link_context_init(&ctx, "", "http://h/", "p.html");
  struct {
    const char *link;
    int position;
  } adds[] = {{"a", 10}, {"b", 20}, {"c", 5}, {"d", 20}, {"e", 15}, {"f", 30}, {"g", 5}, {"h", 31}};
  for (const auto &a : adds) ASSERT_NE(append_url(a.link, a.position, 1, &ctx), nullptr);
  std::string order;
  for (urlpos *p = ctx.head; p; p = p->next) order += p->url->file;
  EXPECT_EQ(order, "gcaedbfh");
  EXPECT_STREQ(ctx.tail->url->file, "h");
  EXPECT_EQ(ctx.tail->next, nullptr);
  take_links(link_context_finish(&ctx));
}

// Links that arrive against document order, all of them or every other
// one, still take time proportional to their number.
TEST_F(LinkRecords, ManyLinksOutOfOrderInLinearTime) {
  const int n = 200000;
  for (int pattern = 0; pattern < 2; ++pattern) {
    auto start = std::chrono::steady_clock::now();
    link_context ctx;
    link_context_init(&ctx, "", "http://h/", "p.html");
    for (int i = 0; i < n; ++i) {
      int position = pattern == 0 ? n - i : (i % 2 ? n + i : n - i);
      ASSERT_NE(append_url("x", position, 1, &ctx), nullptr);
    }
    int count = 0, last = -1;
    for (urlpos *p = ctx.head; p; p = p->next, ++count) {
      EXPECT_GT(p->position, last);
      last = static_cast<int>(p->position);
    }
    EXPECT_EQ(count, n);
    free_urlpos(link_context_finish(&ctx));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(secs, 5.0);
  }
}

TEST_F(LinkRecords, UrlListLines) {
  temp_file f("\n   \n  http://h/x  \r\n\thost.example/y\n\nftp://f/z/");
  std::vector<link> expected = {
      {"http://h/x", 0, 0, ""}, {"http://host.example/y", 0, 0, ""}, {"ftp://f/z/", 0, 0, ""}};
  EXPECT_EQ(take_links(get_urls_file(f.name())), expected);
  EXPECT_EQ(get_exit_status(), 0);
}

TEST_F(LinkRecords, UrlListInvalidLinesAreReportedAndRecorded) {
  temp_file f("http://h:99999/\nhttp://u:secret@h:x/\nhttp://ok/\n");
  std::vector<link> got;
  std::string log = retr_test::captured_stderr([&] { got = take_links(get_urls_file(f.name())); });
  std::vector<link> expected = {{"http://ok/", 0, 0, ""}};
  EXPECT_EQ(got, expected);
  std::string name = f.name();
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

TEST_F(LinkRecords, UrlListEmptyOrUnreadable) {
  temp_file empty(" \n\n");
  EXPECT_EQ(get_urls_file(empty.name()), nullptr);
  std::string log =
      retr_test::captured_stderr([] { EXPECT_EQ(get_urls_file("/nonexistent/list"), nullptr); });
  EXPECT_EQ(log, "/nonexistent/list: No such file or directory\n");
}

}  // namespace
