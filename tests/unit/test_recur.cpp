// The crawl's queue and the acceptance tests a link passes before it is
// queued.  Robots rules are registered beforehand, so nothing is fetched.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "convert.h"
#include "hash.h"
#include "init.h"
#include "iri.h"
#include "options.h"
#include "recur.h"
#include "res.h"
#include "test_url_support.h"
#include "url.h"
#include "utils.h"

namespace {

using url_test::url_ptr;

// Gives the tests a fresh blacklist and ready-made robots rules for the host and port pairs whose
// links get as far as the robots check. A new case that gets that far on another pair needs its
// own registration here, or the test may try to fetch robots.txt.
class RecurTest : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults();
    opt.recursive = true;
    opt.reclevel = 5;
    const char robots[] = "User-agent: *\nDisallow: /private\n";
    res_register_specs("site.test", 80, res_parse(robots, sizeof robots - 1));
    res_register_specs("other.test", 80, res_parse("", 0));
    res_register_specs("site.test", 443, res_parse("", 0));
    res_register_specs("site.test", 8080, res_parse("", 0));
    blacklist = make_string_hash_table(0);
  }
  void TearDown() override {
    string_set_free(blacklist);
    res_cleanup();
    defaults();
  }
  hash_table *blacklist = nullptr;
};

// One row of the acceptance table. The settings function runs after the options have been reset,
// so a row states just what differs from a plain recursive run with reclevel 5. The depth matters
// for the suffix lists: with that reclevel, depth 4 makes an HTML page a leaf.
struct child_case {
  const char *name;
  std::function<void()> settings;
  const char *link;
  bool relative;
  bool requisite;
  int depth;
  bool expected;
};

TEST_F(RecurTest, AcceptanceTestsInTheirOrder) {
  const char *start_text = "http://site.test/docs/start.html";
  const child_case cases[] = {
      {"same host", [] {}, "http://site.test/docs/a.html", true, false, 0, true},
      {"blacklisted", [] {}, "http://site.test/seen.html", true, false, 0, false},
      {"https only", [] { opt.httpsonly = true; }, "http://site.test/docs/a",
       true, false, 0, false},
      {"https only passes https", [] { opt.httpsonly = true; },
       "https://site.test/docs/a", true, false, 0, true},
      {"ftp without followftp", [] {}, "ftp://site.test/f", false, false, 0,
       false},
      {"ftp with followftp skips host test",
       [] { opt.followftp = true; }, "ftp://far.test/f", false, false, 0,
       true},
      {"relative only", [] { opt.relativeonly = true; },
       "http://site.test/docs/a", false, false, 0, false},
      {"relative only, relative link", [] { opt.relativeonly = true; },
       "http://site.test/docs/a", true, false, 0, true},
      {"excluded domain", [] { opt.excludedomains = sepstring("site.test"); },
       "http://site.test/docs/a", true, false, 0, false},
      {"no parent", [] { opt.noparent = true; }, "http://site.test/up.html",
       false, false, 0, false},
      {"no parent, below start", [] { opt.noparent = true; },
       "http://site.test/docs/sub/a.html", false, false, 0, true},
      {"no parent, requisite with -p",
       [] {
         // /img/a.png lies outside /docs/, so noparent would refuse it; being a requisite while
         // pagerequisites is on lets it through.
         opt.noparent = true;
         opt.pagerequisites = true;
       },
       "http://site.test/img/a.png", false, true, 0, true},
      {"no parent, other port is another site", [] { opt.noparent = true; },
       "http://site.test:8080/up.html", false, false, 0, true},
      {"no parent, other host then host test", [] { opt.noparent = true; },
       "http://other.test/up.html", false, false, 0, false},
      {"excluded directory",
       [] { opt.excludedirectories = sepstring("/docs/x"); },
       "http://site.test/docs/x/a.html", true, false, 0, false},
      {"included directory",
       [] { opt.includedirectories = sepstring("/docs"); },
       "http://site.test/docs/x/a.html", true, false, 0, true},
      {"reject regex",
       [] {
         // The pattern, its compiled form and the match function are set together, since the
         // compiled expression has to fit the function that reads it.
         opt.rejectregex = xstrdup("\\.cgi");
         opt.reject_regex_compiled = compile_posix_regex(opt.rejectregex);
         opt.regex_match_fn = match_posix_regex;
       },
       "http://site.test/docs/run.cgi?x", true, false, 0, false},
      {"rejected suffix", [] { opt.reject = sepstring("png"); },
       "http://site.test/docs/a.png", true, false, 0, false},
      {"html page passes the lists", [] { opt.accept = sepstring("png"); },
       "http://site.test/docs/a.html", true, false, 0, true},
      {"directory link passes the lists", [] { opt.accept = sepstring("png"); },
       "http://site.test/docs/sub/", true, false, 0, true},
      {"html leaf is judged", [] { opt.accept = sepstring("png"); },
       "http://site.test/docs/a.html", true, false, 4, false},
      {"html leaf with -p is not a leaf",
       [] {
         // Same link and depth as the row above, where the accept list refuses a.html. Turning on
         // pagerequisites is the one difference, and it lifts the leaf rule.
         opt.accept = sepstring("png");
         opt.pagerequisites = true;
       },
       "http://site.test/docs/a.html", true, false, 4, true},
      {"other host", [] {}, "http://other.test/a.html", false, false, 0, false},
      {"other host, spanning", [] { opt.spanhosts = true; },
       "http://other.test/a.html", false, false, 0, true},
      {"https link on http page is the same site", [] {},
       "https://site.test/private/x", false, false, 0, true},
      {"robots refuse", [] {}, "http://site.test/private/x", false, false, 0,
       false},
      {"robots off", [] { opt.robots = false; }, "http://site.test/private/y",
       false, false, 0, true},
  };
  // Serves as both the parent page and the start URL in every row, so its /docs/ directory is the
  // bound that noparent applies.
  url_ptr start(url_parse(start_text, nullptr, nullptr, false));
  for (const child_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the settings of the previous row. It also undoes recursive and reclevel, so both are
    // set again before the row's own settings run.
    defaults();
    opt.recursive = true;
    opt.reclevel = 5;
    c.settings();
    // The blacklist lives across rows; adding the same string again leaves a single entry. A
    // robots refusal adds its URL too, so the last row asks for /private/y: /private/x is already
    // blacklisted by then and would be refused even with robots off.
    string_set_add(blacklist, "http://site.test/seen.html");
    // Value-initialised, so the fields the row doesn't set start as zero or null.
    urlpos link{};
    link.url = url_parse(c.link, nullptr, nullptr, false);
    ASSERT_NE(link.url, nullptr);
    link.link_relative = c.relative;
    link.link_requisite = c.requisite;
    EXPECT_EQ(download_child_p(&link, start.get(), c.depth, start.get(),
                               blacklist, nullptr),
              c.expected);
    // The link's URL belongs to this loop; the start URL is released by its url_ptr.
    url_free(link.url);
    // Without this the next row would start with a leftover expression in opt, as the options
    // reset leaves the field alone.
    if (opt.reject_regex_compiled) {
      // The compiled expression is not freed by defaults().
      opt.reject_regex_compiled = nullptr;
    }
  }
}

TEST_F(RecurTest, RobotsRefusalBlacklistsTheUrl) {
  url_ptr page(url_parse("http://site.test/", nullptr, nullptr, false));
  urlpos link{};
  link.url = url_parse("http://site.test/private/a", nullptr, nullptr, false);
  // The page is the site root and no option restricts the link, so the port 80 rule for /private
  // is what refuses it.
  EXPECT_FALSE(
      download_child_p(&link, page.get(), 0, page.get(), blacklist, nullptr));
  // Remembering the refusal means the same link is turned down by the blacklist next time, without
  // another look at the rules.
  EXPECT_TRUE(string_set_contains(blacklist, "http://site.test/private/a"));
  url_free(link.url);
}

TEST_F(RecurTest, RedirectionsPassTheSameTestsWithoutFlags) {
  url_ptr start(url_parse("http://site.test/docs/", nullptr, nullptr, false));
  // Takes the redirect target as text, unlike download_child_p, which takes a parsed link with its
  // flags.
  EXPECT_TRUE(descend_redirect_p("http://site.test/docs/b.html", start.get(), 0,
                                 start.get(), blacklist, nullptr));
  EXPECT_FALSE(descend_redirect_p("http://other.test/b.html", start.get(), 0,
                                  start.get(), blacklist, nullptr));
  // A redirection never counts as relative.
  opt.relativeonly = true;
  // The same target passed at the top of this test, so relativeonly is the sole cause of the
  // refusal.
  EXPECT_FALSE(descend_redirect_p("http://site.test/docs/b.html", start.get(),
                                  0, start.get(), blacklist, nullptr));
  // One that does not parse is refused, not a crash.
  opt.relativeonly = false;
  // Port 99999 is above 65535, the highest a port can be, so the text has no valid parse.
  EXPECT_FALSE(descend_redirect_p("http://site.test:99999/", start.get(), 0,
                                  start.get(), blacklist, nullptr));
}

// Uses no fixture, so it resets the options itself.
TEST(UrlQueue, FirstInFirstOutWithCounts) {
  defaults();
  url_queue *q = url_queue_new();
  // The arguments vary with n so that a mixed-up field shows: element 0 has no referer, elements 0
  // and 1 are html, and element 2 is css instead. The strings are heap copies because the queue
  // hands the same ownership on to whoever dequeues them.
  for (int n = 0; n < 3; ++n)
    url_enqueue(q, iri_new(), xstrdup(("http://h/" + std::to_string(n)).c_str()),
                n ? xstrdup("http://h/") : nullptr, n, n != 2, n == 2);
  EXPECT_EQ(q->count, 3);
  EXPECT_EQ(q->maxcount, 3);

  iri *i;
  char *url, *referer;
  int depth;
  bool html, css;
  // Fills the five output variables. The iri, url and referer then belong to the caller, hence the
  // frees after each successful call.
  ASSERT_TRUE(url_dequeue(q, &i, &url, &referer, &depth, &html, &css));
  EXPECT_STREQ(url, "http://h/0");
  EXPECT_EQ(referer, nullptr);
  EXPECT_EQ(depth, 0);
  xfree(url);
  iri_free(i);
  EXPECT_EQ(q->count, 2);
  // maxcount is a high-water mark: it stays at 3 while count falls to 2.
  EXPECT_EQ(q->maxcount, 3);

  ASSERT_TRUE(url_dequeue(q, &i, &url, &referer, &depth, &html, &css));
  EXPECT_STREQ(url, "http://h/1");
  EXPECT_STREQ(referer, "http://h/");
  xfree(url);
  xfree(referer);
  iri_free(i);
  ASSERT_TRUE(url_dequeue(q, &i, &url, &referer, &depth, &html, &css));
  EXPECT_STREQ(url, "http://h/2");
  EXPECT_FALSE(html);
  EXPECT_TRUE(css);
  xfree(url);
  xfree(referer);
  iri_free(i);
  // An empty queue answers false, so the output variables must not be read or freed after this
  // call.
  EXPECT_FALSE(url_dequeue(q, &i, &url, &referer, &depth, &html, &css));

  // What is left is freed with the queue; an emptied queue takes new
  // elements at its head again.
  url_enqueue(q, iri_new(), xstrdup("http://h/again"), nullptr, 0, true, false);
  // Stays queued so that url_queue_delete has an element to release, one with a null iri and a
  // null referer.
  url_enqueue(q, nullptr, xstrdup("http://h/left"), nullptr, 1, true, false);
  ASSERT_TRUE(url_dequeue(q, &i, &url, &referer, &depth, &html, &css));
  EXPECT_STREQ(url, "http://h/again");
  xfree(url);
  iri_free(i);
  url_queue_delete(q);
}

}  // namespace
