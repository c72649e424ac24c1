// The cookie jar: Set-Cookie parsing, the domain and path rules, storing,
// replacing and discarding, and the Cookie header of a request.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "cookies.h"
#include "hash.h"
#include "options.h"
#include "test_cookies_support.h"
#include "utils.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A fixed value for cookies_now, so that expiries reckoned from max-age can be compared exactly,
// as in kNow + 3600.
const time_t kNow = 1700000000;

// One line per cookie, chains in cell order, each chain newest first:
// "key: name=value port path flags expiry".
std::vector<std::string> dump(cookie_jar *jar) {
  // Prints the key of the table, not the domain of each record, so a test can see under which
  // spelling a chain is filed.
  std::vector<std::string> out;
  hash_table_iterator iter;
  for (hash_table_iterate(jar->chains, &iter); hash_table_iter_next(&iter);)
    for (const cookie_record *c = static_cast<cookie_record *>(iter.value); c;
         c = c->next) {
      std::string flags;
      if (c->domain_exact) flags += 'x';
      if (c->secure) flags += 's';
      if (c->permanent) flags += 'p';
      // A dash stands for no flags, so each line keeps the same number of fields.
      if (flags.empty()) flags = "-";
      out.push_back(std::string(static_cast<char *>(iter.key)) + ": " +
                    c->name + "=" + c->value + " " + std::to_string(c->port) +
                    " " + c->path + " " + flags + " " +
                    std::to_string(static_cast<long long>(c->expiry_time)));
    }
  return out;
}

// Builds a record without the parser and its checks, so tests can also store cookies that a server
// would be refused. The strings are duplicated because the record owns them, and store_cookie
// takes the record over. Port -1 means that the cookie goes to every port.
cookie_record *make_cookie(const char *domain, const char *path,
                           const char *name, const char *value, int port = -1,
                           bool exact = false) {
  cookie_record *c = cookie_new();
  c->domain = xstrdup(domain);
  c->path = xstrdup(path);
  c->name = xstrdup(name);
  c->value = xstrdup(value);
  c->port = port;
  c->domain_exact = exact;
  return c;
}

class Cookies : public CookieJarTest {
 protected:
  void SetUp() override {
    CookieJarTest::SetUp();
    // Parsing reckons max-age from cookies_now, so it is pinned after the base class has set up
    // the jar.
    cookies_now = kNow;
  }
  // Handles one Set-Cookie; hands back what was logged.
  std::string handle(const char *host, int port, const char *path,
                     const char *set_cookie) {
    // Capturing starts just before the call, so the returned text holds the messages of this one
    // Set-Cookie.
    CaptureStderr();
    cookie_handle_set_cookie(jar, host, port, path, set_cookie);
    return GetCapturedStderr();
  }
  std::string header(const char *host, int port, const char *path,
                     bool https = false) {
    char *h = cookie_header(jar, host, port, path, https);
    // A null result means that no cookie applies. It is turned into "(none)" so the tables can
    // list it like a header.
    std::string s = h ? h : "(none)";
    xfree(h);
    return s;
  }
};

// ---------------------------------------------------------------------------
// Parsing

struct parse_case {
  const char *set_cookie;
  // When this is null the row expects no record, and the remaining fields are not looked at.
  const char *name;  // null: a syntax error
  const char *value;
  const char *domain;  // null: no domain attribute
  const char *path;    // null: no path attribute
  // permanent is set once an expiry was accepted, discard when the cookie asks to be deleted.
  bool secure, permanent, discard;
  // Zero for a cookie without an accepted expiry, which lasts for the session.
  time_t expiry;
};

// Runs the parser alone, without a host or a jar. Blanks around name and value are trimmed, while
// a quoted value keeps its quotes and may contain a semicolon. One leading dot is taken off a
// domain, so ..example.com becomes .example.com. Unknown attributes are skipped, and a repeated
// one such as path takes its last value.
TEST_F(Cookies, ParseSetCookie) {
  // A max-age of 1e300 seconds does not fit into time_t, so the expiry is expected to stop at this
  // limit.
  const time_t max_time = std::numeric_limits<time_t>::max();
  // An unreadable expires date is ignored and leaves a session cookie, but an unreadable max-age
  // rejects the whole header. Fractions are cut off, so 2.9 gives kNow + 2. A max-age of 0 or a
  // date in 1970 asks for a discard; -5 only gives an expiry in the past, and -1 is a syntax
  // error. A tab is allowed in a value, other control characters are not.
  const parse_case cases[] = {
      {"id=42", "id", "42", nullptr, nullptr, false, false, false, 0},
      {"  id = 42 ", "id", "42", nullptr, nullptr, false, false, false, 0},
      {"id=", "id", "", nullptr, nullptr, false, false, false, 0},
      {"id=\"a b\"", "id", "\"a b\"", nullptr, nullptr, false, false, false, 0},
      {"id=\"a;b\"; path=/x", "id", "\"a;b\"", nullptr, "/x", false, false,
       false, 0},
      {"id=42; Domain=.example.com; Path=/", "id", "42", "example.com", "/",
       false, false, false, 0},
      {"id=42; domain=..example.com", "id", "42", ".example.com", nullptr,
       false, false, false, 0},
      {"id=42; secure; HttpOnly; comment=hi; version=1", "id", "42", nullptr,
       nullptr, true, false, false, 0},
      {"id=42; SECURE=yes", "id", "42", nullptr, nullptr, true, false, false, 0},
      {"id=42; path=/a; path=/b", "id", "42", nullptr, "/b", false, false,
       false, 0},
      // Names are matched over their whole length.
      {"id=42; paths=/a; securely", "id", "42", nullptr, nullptr, false, false,
       false, 0},
      // A '*' is part of a cookie name, and so is what an apostrophe precedes.
      {"a*b=x'y", "a*b", "x'y", nullptr, nullptr, false, false, false, 0},
      {"id=42; expires=Thu, 01 Jan 1970 00:00:00 GMT", "id", "42", nullptr,
       nullptr, false, true, true, 0},
      {"id=42; expires=Sun, 06-Nov-2033 08:49:37 GMT", "id", "42", nullptr,
       nullptr, false, true, false, 2014879777},
      {"id=42; expires=someday", "id", "42", nullptr, nullptr, false, false,
       false, 0},
      {"id=42; max-age=3600", "id", "42", nullptr, nullptr, false, true, false,
       kNow + 3600},
      {"id=42; Max-Age=2.9", "id", "42", nullptr, nullptr, false, true, false,
       kNow + 2},
      {"id=42; max-age=-5", "id", "42", nullptr, nullptr, false, true, false,
       kNow - 5},
      {"id=42; max-age=0", "id", "42", nullptr, nullptr, false, true, true,
       kNow},
      {"id=42; max-age=1e300", "id", "42", nullptr, nullptr, false, true, false,
       max_time},
      // The later of expires and max-age wins; flags are never cleared.
      {"id=42; max-age=10; expires=Sun, 06-Nov-2033 08:49:37 GMT", "id", "42",
       nullptr, nullptr, false, true, false, 2014879777},
      {"id=42; expires=Thu, 01 Jan 1970 00:00:00 GMT; max-age=3600", "id",
       "42", nullptr, nullptr, false, true, true, kNow + 3600},
      {"id=42; ", "id", "42", nullptr, nullptr, false, false, false, 0},
      // Syntax errors.
      {"id", nullptr, nullptr, nullptr, nullptr, false, false, false, 0},
      {"=42", nullptr, nullptr, nullptr, nullptr, false, false, false, 0},
      {"", nullptr, nullptr, nullptr, nullptr, false, false, false, 0},
      {"id=\"abc", nullptr, nullptr, nullptr, nullptr, false, false, false, 0},
      {"id=42; path=", nullptr, nullptr, nullptr, nullptr, false, false, false,
       0},
      {"id=42; path", nullptr, nullptr, nullptr, nullptr, false, false, false,
       0},
      {"id=42; domain=", nullptr, nullptr, nullptr, nullptr, false, false,
       false, 0},
      {"id=42; expires=", nullptr, nullptr, nullptr, nullptr, false, false,
       false, 0},
      {"id=42; max-age=-1", nullptr, nullptr, nullptr, nullptr, false, false,
       false, 0},
      {"id=42; max-age=soon", nullptr, nullptr, nullptr, nullptr, false, false,
       false, 0},
      {"id=42; max-age=nan", nullptr, nullptr, nullptr, nullptr, false, false,
       false, 0},
      {"id=42; max-age=", nullptr, nullptr, nullptr, nullptr, false, false,
       false, 0},
      {"id=42;; path=/", nullptr, nullptr, nullptr, nullptr, false, false,
       false, 0},
      {"id=42; x y", nullptr, nullptr, nullptr, nullptr, false, false, false,
       0},
      // Control characters never reach a request.
      {"id=4\r\n2", nullptr, nullptr, nullptr, nullptr, false, false, false, 0},
      {"id=4\x01" "2", nullptr, nullptr, nullptr, nullptr, false, false, false,
       0},
      {"id=\"4\n2\"", nullptr, nullptr, nullptr, nullptr, false, false, false,
       0},
      {"id=4\t2", "id", "4\t2", nullptr, nullptr, false, false, false, 0},
  };
  for (const parse_case &t : cases) {
    SCOPED_TRACE(t.set_cookie);
    // The second argument silences the error message, which SyntaxErrorMessage tests on its own.
    cookie_record *c = parse_set_cookie(t.set_cookie, true);
    if (!t.name) {
      EXPECT_EQ(c, nullptr);
      // A record that should not exist is still freed, so a failing row does not leak as well.
      if (c) delete_cookie(c);
      continue;
    }
    // Fatal, because the lines below read through the pointer.
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, t.name);
    EXPECT_STREQ(c->value, t.value);
    // Both sides are mapped to text because a std::string cannot be built from null. This way an
    // absent domain can be compared and printed.
    EXPECT_EQ(c->domain ? std::string(c->domain) : "(null)",
              t.domain ? std::string(t.domain) : "(null)");
    EXPECT_EQ(c->path ? std::string(c->path) : "(null)",
              t.path ? std::string(t.path) : "(null)");
    EXPECT_EQ(c->secure, t.secure);
    EXPECT_EQ(c->permanent, t.permanent);
    EXPECT_EQ(c->discard_requested, t.discard);
    EXPECT_EQ(c->expiry_time, t.expiry);
    // The parser leaves the port and domain_exact at their defaults. cookie_handle_set_cookie
    // fills them in from the request, as the HandleSetCookie table shows.
    EXPECT_EQ(c->port, -1);
    EXPECT_FALSE(c->domain_exact);
    delete_cookie(c);
  }
}

// The error names the position but never shows the cookie's value.
TEST_F(Cookies, SyntaxErrorMessage) {
  // Positions count bytes from zero. In "sid=s3cr3t; path=" the missing path value would start at
  // 17, which is the end of the text. The value is masked with one asterisk per byte, so s3cr3t
  // gives six. With an unclosed quote the end of the value is unknown, so all 15 bytes after the
  // equals sign are masked.
  struct {
    const char *set_cookie;
    const char *logged;
  } cases[] = {
      {"sid=s3cr3t; path=",
       "Syntax error in Set-Cookie: sid=******; path= at position 17.\n"},
      {"sid=s3cr3t; max-age=-1; path=/",
       "Syntax error in Set-Cookie: sid=******; max-age=-1; path=/ at position "
       "23.\n"},
      {"sid=\"s3;cr3t\"; x y",
       "Syntax error in Set-Cookie: sid=*********; x y at position 14.\n"},
      {"sid=\"s3cr3t; path=/",
       "Syntax error in Set-Cookie: sid=*************** at position 0.\n"},
      {"sid=s3\x01t", "Syntax error in Set-Cookie: sid=**** at position 6.\n"},
      {"sid", "Syntax error in Set-Cookie: sid at position 3.\n"},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.set_cookie);
    CaptureStderr();
    EXPECT_EQ(parse_set_cookie(t.set_cookie, false), nullptr);
    EXPECT_EQ(GetCapturedStderr(), t.logged);
    // The same input with the silent flag must still fail, but without a message.
    CaptureStderr();
    EXPECT_EQ(parse_set_cookie(t.set_cookie, true), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");
  }
  // The quiet option suppresses the message even when the caller asks for it.
  opt.quiet = true;
  CaptureStderr();
  EXPECT_EQ(parse_set_cookie("sid", false), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------
// Domain and path rules

TEST(CookieRules, NumericAddress) {
  // The test is for shape: four groups of digits with single dots between them and nothing before
  // or after. The size of a group is not checked, so 01234.5.6.7 passes.
  const struct {
    const char *text;
    bool numeric;
  } cases[] = {
      {"10.0.0.1", true},     {"255.255.255.255", true}, {"01234.5.6.7", true},
      {"1.2.3", false},       {"1.2.3.4.5", false},      {"1..2.3", false},
      {"1.2.3.4.", false},    {".1.2.3.4", false},       {"a.2.3.4", false},
      {"1.2.3.4a", false},    {"", false},               {"...", false},
  };
  for (const auto &t : cases) EXPECT_EQ(numeric_address_p(t.text), t.numeric) << t.text;
}

// A host may set a cookie for itself or a parent domain, never for a child or a sibling, and
// letter case is ignored. The suffix must begin at a dot, so example.com does not cover
// badexample.com. A short label under a country code is refused, as foo.de is, while shop.de and
// abc.com are accepted. A numeric address matches only itself.
TEST(CookieRules, DomainMatch) {
  const struct {
    const char *domain, *host;
    bool ok;
  } cases[] = {
      {"example.com", "example.com", true},
      {"EXAMPLE.com", "example.COM", true},
      {"example.com", "a.example.com", true},
      {"example.com", "A.EXAMPLE.COM", true},
      {"abc.com", "a.abc.com", true},
      {"co.uk", "a.foo.co.uk", false},
      {"foo.co.uk", "a.foo.co.uk", true},
      {"foo.de", "a.foo.de", false},
      {"shop.de", "a.shop.de", true},
      {"example.com", "badexample.com", false},
      {"other.com", "a.example.com", false},
      {"a.example.com", "example.com", false},
      {"com", "a.com", false},
      {"foo..example.com", "a.foo..example.com", false},
      {"example.com.", "a.example.com.", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {".example.com", "a.example.com", true},
      {"", "a.example.com", false},
  };
  for (const auto &t : cases)
    EXPECT_EQ(check_domain_match(t.domain, t.host), t.ok)
        << t.domain << " from " << t.host;
}

// A plain prefix test that respects letter case and does not stop at slashes, so /foo also covers
// /foobar. The cookie path /foo/ is longer than the request path /foo and cannot match it.
TEST(CookieRules, PathMatch) {
  const struct {
    const char *cookie_path, *path;
    bool ok;
  } cases[] = {
      {"/", "/", true},          {"/", "/x/y", true},
      {"/dir/", "/dir/page", true}, {"/foo", "/foobar", true},
      {"/foo/", "/foo", false},  {"/Dir/", "/dir/page", false},
      {"/other", "/dir/page", false},
  };
  for (const auto &t : cases)
    EXPECT_EQ(check_path_match(t.cookie_path, t.path), t.ok)
        << t.cookie_path << " for " << t.path;
}

// ---------------------------------------------------------------------------
// Handling a Set-Cookie

TEST_F(Cookies, HandleSetCookie) {
  // Runs the whole way from header to jar. Request paths come without their leading slash, and the
  // default cookie path is the directory part: dir/page.html gives /dir/, a bare page gives /.
  // Without a domain attribute the cookie is exact to its host, and a port other than 80 or 443 is
  // kept. With the attribute the port becomes -1 even for a request on 8080.
  const struct {
    const char *host;
    int port;
    const char *path, *set_cookie;
    // The expected dump. It is empty when the cookie is refused, malformed or already asks to be
    // discarded.
    std::vector<std::string> jar;
    // A refused domain is reported, with control characters shown in octal as in \001. A path that
    // does not cover the request is dropped without a message.
    const char *logged;
  } cases[] = {
      {"a.example.com", 80, "dir/page.html", "id=42",
       {"a.example.com: id=42 -1 /dir/ x 0"}, ""},
      {"a.example.com", 443, "dir/page.html", "id=42",
       {"a.example.com: id=42 -1 /dir/ x 0"}, ""},
      {"a.example.com", 8080, "dir/page.html", "id=42",
       {"a.example.com: id=42 8080 /dir/ x 0"}, ""},
      {"a.example.com", 80, "", "id=42", {"a.example.com: id=42 -1 / x 0"}, ""},
      {"a.example.com", 80, "page", "id=42", {"a.example.com: id=42 -1 / x 0"},
       ""},
      {"a.example.com", 8080, "dir/page.html",
       "id=42; Domain=.example.com; Path=/",
       {"example.com: id=42 -1 / - 0"}, ""},
      {"a.example.com", 80, "dir/page.html", "id=42; path=/dir/page",
       {"a.example.com: id=42 -1 /dir/page x 0"}, ""},
      {"a.example.com", 80, "dir/page.html", "id=42; path=/other", {}, ""},
      {"a.foo.co.uk", 80, "", "id=42; domain=co.uk", {},
       "Cookie coming from a.foo.co.uk attempted to set domain to co.uk\n"},
      {"a.foo.de", 80, "", "id=42; domain=foo.de", {},
       "Cookie coming from a.foo.de attempted to set domain to foo.de\n"},
      {"a.shop.de", 80, "", "id=42; domain=shop.de",
       {"shop.de: id=42 -1 / - 0"}, ""},
      // Public suffixes that the label rules alone would let through.
      {"foo.github.io", 80, "", "id=42; domain=github.io", {},
       "Cookie coming from foo.github.io attempted to set domain to "
       "github.io\n"},
      {"www.foo.github.io", 80, "", "id=42; domain=foo.github.io",
       {"foo.github.io: id=42 -1 / - 0"}, ""},
      {"a.b.blogspot.com", 80, "", "id=42; domain=blogspot.com", {},
       "Cookie coming from a.b.blogspot.com attempted to set domain to "
       "blogspot.com\n"},
      {"localhost", 80, "", "id=42; domain=localhost",
       {"localhost: id=42 -1 / - 0"}, ""},
      {"foo.github.io", 80, "", "id=42; domain=GitHub.IO", {},
       "Cookie coming from foo.github.io attempted to set domain to "
       "GitHub.IO\n"},
      {"foo.github.io.", 80, "", "id=42; domain=github.io.", {},
       "Cookie coming from foo.github.io. attempted to set domain to "
       "github.io.\n"},
      {"github.io", 80, "", "id=42", {"github.io: id=42 -1 / x 0"}, ""},
      {"10.0.0.1", 80, "", "id=42; domain=10.0.0.1",
       {"10.0.0.1: id=42 -1 / - 0"}, ""},
      {"10.0.0.2", 80, "", "id=42; domain=10.0.0.1", {},
       "Cookie coming from 10.0.0.2 attempted to set domain to 10.0.0.1\n"},
      {"a.example.com", 80, "", "id=42; domain=example\x01.com", {},
       "Cookie coming from a.example.com attempted to set domain to "
       "example\\001.com\n"},
      {"a.example.com", 80, "", "id", {},
       "Syntax error in Set-Cookie: id at position 2.\n"},
      {"a.example.com", 80, "", "id=42; max-age=0", {}, ""},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.set_cookie);
    // A fresh jar for each row, so the dump shows the effect of this header alone.
    renew_jar();
    EXPECT_EQ(handle(t.host, t.port, t.path, t.set_cookie), t.logged);
    EXPECT_EQ(dump(jar), t.jar);
    // Holds for the refused and malformed rows too, so the clock is read whatever becomes of the
    // cookie.
    EXPECT_NE(cookies_now, kNow);  // the clock was read
    // Pinned again, or the check in the next row would pass even if the clock were not read.
    cookies_now = kNow;
  }
}

// Expiry counts from the moment the Set-Cookie is handled.
TEST_F(Cookies, MaxAgeFromNow) {
  // The handler reads the real clock somewhere between the two calls, so the expiry must lie
  // between before + 3600 and after + 3600, even if a second passes in the middle.
  time_t before = time(nullptr);
  handle("a.example.com", 80, "", "id=42; max-age=3600");
  time_t after = time(nullptr);
  std::vector<std::string> d = dump(jar);
  ASSERT_EQ(d.size(), 1u);
  // The flags xp stand for a cookie exact to its host with an expiry. The expiry is the last
  // field, so what follows this prefix is the number to parse.
  std::string prefix = "a.example.com: id=42 -1 / xp ";
  ASSERT_EQ(d[0].compare(0, prefix.size(), prefix), 0) << d[0];
  long long expiry = std::stoll(d[0].substr(prefix.size()));
  EXPECT_GE(expiry, before + 3600);
  EXPECT_LE(expiry, after + 3600);
}

// A cookie is identified by domain, path, port and name. Storing an equal one replaces it, a
// different one joins the chain at its head, and a discard removes just the match. The value plays
// no part, which is why the discards below can send 0.
TEST_F(Cookies, ReplaceAndDiscard) {
  const char *host = "a.example.com";
  handle(host, 80, "", "a=1");
  handle(host, 80, "", "b=2");
  handle(host, 80, "", "c=3");
  EXPECT_EQ(dump(jar),
            (std::vector<std::string>{"a.example.com: c=3 -1 / x 0",
                                      "a.example.com: b=2 -1 / x 0",
                                      "a.example.com: a=1 -1 / x 0"}));
  // A replacement goes to the head of its chain.
  handle(host, 80, "", "b=22");
  EXPECT_EQ(dump(jar),
            (std::vector<std::string>{"a.example.com: b=22 -1 / x 0",
                                      "a.example.com: c=3 -1 / x 0",
                                      "a.example.com: a=1 -1 / x 0"}));
  // Other paths, ports and names are other cookies.
  handle(host, 80, "x/", "b=4");
  // Port 81 is stored as such, while port 80 is stored as -1, so this cookie does not replace the
  // b above.
  handle(host, 81, "", "b=5");
  // Three cookies from the start plus one for another path and one for another port.
  EXPECT_EQ(dump(jar).size(), 5u);
  // Discards: in the middle, at the head, of other paths and ports.
  handle(host, 80, "", "c=0; max-age=0");
  handle(host, 80, "x/", "b=0; expires=Thu, 01 Jan 1970 00:00:00 GMT");
  handle(host, 81, "", "b=0; max-age=0");
  // No cookie has this name, so the discard must change nothing.
  handle(host, 80, "", "nothing=0; max-age=0");
  EXPECT_EQ(dump(jar),
            (std::vector<std::string>{"a.example.com: b=22 -1 / x 0",
                                      "a.example.com: a=1 -1 / x 0"}));
  handle(host, 80, "", "b=0; max-age=0");
  handle(host, 80, "", "a=0; max-age=0");
  // Removing the last cookie of a chain also removes its entry from the table. Otherwise the count
  // would stay at one.
  EXPECT_EQ(hash_table_count(jar->chains), 0);
  // A discard on an empty jar is harmless.
  handle(host, 80, "", "a=0; max-age=0");
  EXPECT_TRUE(dump(jar).empty());
}

// The domain rules have to run before the discard. If the order were reversed, a host could delete
// cookies of a domain it may not set.
TEST_F(Cookies, RefusedDomainLeavesJarAlone) {
  // Stored directly, since handling a header would refuse this domain.
  store_cookie(jar, make_cookie("co.uk", "/", "id", "1"));
  EXPECT_EQ(handle("a.foo.co.uk", 80, "", "id=42; domain=co.uk; max-age=0"),
            "Cookie coming from a.foo.co.uk attempted to set domain to co.uk\n");
  EXPECT_EQ(dump(jar), (std::vector<std::string>{"co.uk: id=1 -1 / - 0"}));
}

TEST_F(Cookies, ChainKeysIgnoreCase) {
  // The first spelling becomes the key and stays, although later cookies are spelled differently.
  store_cookie(jar, make_cookie("Example.COM", "/", "a", "1"));
  store_cookie(jar, make_cookie("example.com", "/", "a", "2"));
  store_cookie(jar, make_cookie("EXAMPLE.com", "/", "b", "3"));
  // One chain, under the first spelling; a is replaced.
  EXPECT_EQ(dump(jar), (std::vector<std::string>{"Example.COM: b=3 -1 / - 0",
                                                 "Example.COM: a=2 -1 / - 0"}));
  // A record on the stack that borrows its strings. It must never go to delete_cookie or
  // store_cookie, because literals cannot be freed. The discard needs only domain, path, name and
  // port.
  cookie_record probe{};
  probe.domain = const_cast<char *>("example.COM");
  probe.path = const_cast<char *>("/");
  probe.name = const_cast<char *>("b");
  probe.port = -1;
  discard_matching_cookie(jar, &probe);
  probe.name = const_cast<char *>("a");
  // Takes the last cookie out, so the chain found through a third spelling must vanish as well.
  discard_matching_cookie(jar, &probe);
  EXPECT_EQ(hash_table_count(jar->chains), 0);
}

// Many cookies in one chain: replacements and discards anywhere in it find
// their cookie, keep the others in order and keep the chain's place in the
// table when its only cookie is replaced.
TEST_F(Cookies, LongChainReplaceAndDiscard) {
  // This chain and last.org below are bystanders; they must come through all the changes to
  // example.com unaltered.
  store_cookie(jar, make_cookie("first.org", "/", "f", "1"));
  // A multiple of three, so the last round with i = 2997 still finds c2998 to discard.
  const int n = 3000;
  for (int i = 0; i < n; ++i)
    store_cookie(jar, make_cookie("example.com", "/",
                                  ("c" + std::to_string(i)).c_str(), "old"));
  store_cookie(jar, make_cookie("last.org", "/", "l", "1"));
  // Every third cookie replaced (in the Example.COM spelling), every third
  // one after it discarded.
  for (int i = 0; i < n; i += 3) {
    std::string name = "c" + std::to_string(i);
    store_cookie(jar, make_cookie("Example.COM", "/", name.c_str(), "new"));
    cookie_record probe{};
    probe.domain = const_cast<char *>("example.com");
    probe.path = const_cast<char *>("/");
    // The variable is reused, which is fine because the probe takes its pointer afterwards and is
    // used up before the next change.
    name = "c" + std::to_string(i + 1);
    probe.name = const_cast<char *>(name.c_str());
    probe.port = -1;
    discard_matching_cookie(jar, &probe);
  }
  // Replaced cookies moved to the head one after another, so c2997 comes first and c0 last. Behind
  // them stand the untouched ones, whose number leaves remainder 2, from c2999 down to c2. The key
  // keeps the spelling example.com although the replacements used another.
  std::vector<std::string> want{"first.org: f=1 -1 / - 0"};
  for (int i = n - 3; i >= 0; i -= 3)
    want.push_back("example.com: c" + std::to_string(i) + "=new -1 / - 0");
  for (int i = n - 1; i >= 0; --i)
    if (i % 3 == 2)
      want.push_back("example.com: c" + std::to_string(i) + "=old -1 / - 0");
  want.push_back("last.org: l=1 -1 / - 0");
  std::vector<std::string> got = dump(jar);
  // The table's cell order is its own; within each chain the order is exact.
  auto by_key = [](const std::string &a, const std::string &b) {
    return a.substr(0, a.find(':')) < b.substr(0, b.find(':'));
  };
  std::stable_sort(got.begin(), got.end(), by_key);
  std::stable_sort(want.begin(), want.end(), by_key);
  EXPECT_EQ(got, want);

  // The only cookie of a chain replaced: the chain stays where it was.
  renew_jar();
  // Five chains with one cookie each, to see whether a replacement that empties a chain for a
  // moment moves it within the table.
  for (const char *d : {"a.org", "b.org", "c.org", "d.org", "e.org"})
    store_cookie(jar, make_cookie(d, "/", "x", "1"));
  std::vector<std::string> before = dump(jar);
  store_cookie(jar, make_cookie("c.org", "/", "x", "2"));
  std::vector<std::string> after = dump(jar);
  // rfind with position 0 can match only at the start, so this tests for the prefix. The expected
  // dump is the old one with a single value changed in place.
  for (std::string &line : before)
    if (line.rfind("c.org:", 0) == 0) line = "c.org: x=2 -1 / - 0";
  EXPECT_EQ(after, before);
}

TEST_F(Cookies, SizeLimit) {
  // Name, equals sign and value come to exactly 4096 bytes, the largest size accepted here. The
  // next string has 4097 and must be refused.
  std::string fits = "a=" + std::string(4096 - 2, 'v');
  std::string over = "b=" + std::string(4096 - 1, 'v');
  std::string over_by_attribute = "c=1; path=/" + std::string(4096, 'p');
  handle("example.com", 80, "", fits.c_str());
  handle("example.com", 80, "", over.c_str());
  handle("example.com", 80, "", over_by_attribute.c_str());
  std::vector<std::string> d = dump(jar);
  // Fatal, because the next line reads the first entry.
  ASSERT_EQ(d.size(), 1u);
  // The compared 15 characters are the key, the separator and "a=", so the surviving cookie is
  // identified without repeating its long value.
  EXPECT_EQ(d[0].compare(0, 15, "example.com: a="), 0);
}

// ---------------------------------------------------------------------------
// The Cookie header

TEST_F(Cookies, HeaderChoosesAndOrders) {
  // This cookie is open to all hosts below example.com. The next one belongs to a.example.com
  // alone and to paths under /dir/.
  store_cookie(jar, make_cookie("example.com", "/", "a", "1"));
  store_cookie(jar, make_cookie("a.example.com", "/dir/", "b", "2", -1, true));
  // The cookie with the longer path goes first, hence b before a. A request for dirt does not get
  // b, because /dir/ ends in a slash, and b.a.example.com does not get it because b is exact to
  // its host.
  const struct {
    const char *host;
    int port;
    const char *path;
    bool https;
    const char *header;
  } cases[] = {
      {"a.example.com", 80, "dir/x", false, "b=2; a=1"},
      {"A.Example.COM", 80, "dir/x", false, "b=2; a=1"},
      {"a.example.com", 80, "other", false, "a=1"},
      {"a.example.com", 80, "dirt", false, "a=1"},
      {"example.com", 80, "dir/x", false, "a=1"},
      {"b.a.example.com", 80, "dir/x", false, "a=1"},
      {"x.y.example.com", 8080, "", true, "a=1"},
      {"example.org", 80, "", false, "(none)"},
      {"com", 80, "", false, "(none)"},
  };
  for (const auto &t : cases)
    EXPECT_EQ(header(t.host, t.port, t.path, t.https), t.header)
        << t.host << " /" << t.path;
}

// Each cookie tests one condition: sec needs https, port needs 8080, foo needs its path, and old
// has expired. The longer path comes first, and cookies with equal paths follow in order of name,
// not of storing.
TEST_F(Cookies, HeaderRules) {
  cookie_record *c;
  store_cookie(jar, make_cookie("example.com", "/", "plain", "1"));
  c = make_cookie("example.com", "/", "sec", "2");
  // Set before the record is stored, since the jar owns it from then on.
  c->secure = true;
  store_cookie(jar, c);
  store_cookie(jar, make_cookie("example.com", "/", "port", "3", 8080));
  store_cookie(jar, make_cookie("example.com", "/foo", "foo", "4"));
  c = make_cookie("example.com", "/", "old", "5");
  c->permanent = true;
  // Taken from the real clock, not from kNow. The header is expected to leave this cookie out, and
  // against the pinned time it would still be valid.
  c->expiry_time = time(nullptr) - 10;
  store_cookie(jar, c);
  c = make_cookie("example.com", "/", "new", "6");
  c->permanent = true;
  c->expiry_time = time(nullptr) + 3600;
  store_cookie(jar, c);
  // https allows the secure cookie but is not required for the others. The foobar row shows again
  // that /foo matches as a plain prefix.
  const struct {
    int port;
    const char *path;
    bool https;
    const char *header;
  } cases[] = {
      {80, "", false, "new=6; plain=1"},
      {443, "", true, "new=6; plain=1; sec=2"},
      {8080, "", false, "new=6; plain=1; port=3"},
      {80, "foobar", false, "foo=4; new=6; plain=1"},
      {80, "foo/x", false, "foo=4; new=6; plain=1"},
  };
  for (const auto &t : cases)
    EXPECT_EQ(header("www.example.com", t.port, t.path, t.https), t.header)
        << t.port << " /" << t.path;
}

// Two cookies with the same name and value but different domains are sent once. The third shares
// only the name, so it is kept, and its longer path puts it in front.
TEST_F(Cookies, HeaderDropsDuplicates) {
  store_cookie(jar, make_cookie("example.com", "/", "id", "1"));
  store_cookie(jar, make_cookie("a.example.com", "/", "id", "1", -1, true));
  store_cookie(jar, make_cookie("a.example.com", "/x", "id", "2", -1, true));
  EXPECT_EQ(header("a.example.com", 80, "x"), "id=2; id=1");
}

// The Cookie value stays within 8192 bytes: a cookie that would pass the
// limit is left out and a later, shorter one may still go.
TEST_F(Cookies, HeaderCap) {
  // Eight cookies of 1000 bytes with their separators fill 8014 bytes;
  // the ninth would pass the limit, the short tenth still fits.
  for (int i = 0; i < 9; ++i) {
    std::string name = "n" + std::to_string(i);
    // Paths shrink from 21 bytes for n0 to 13 for n8. As longer paths go first, this fixes the
    // order of the header.
    std::string path = "/" + std::string(20 - i, 'p');
    // Leaves room for the name and the equals sign, so n0 gets a value of 997 bytes and each pair
    // comes to 1000.
    std::string value(1000 - name.size() - 1, 'v');
    store_cookie(jar, make_cookie("example.com", path.c_str(), name.c_str(),
                                  value.c_str()));
  }
  store_cookie(jar, make_cookie("example.com", "/", "short", "1"));
  // The request path is as long as the longest cookie path, so all ten cookies match and only the
  // limit can leave one out. The ninth would bring 8014 bytes to 9016; the short one adds just 9
  // and gives 8023.
  std::string h = header("example.com", 80, std::string(20, 'p').c_str());
  EXPECT_LE(h.size(), 8192u);
  std::vector<std::string> names;
  // Splits the header at "; " and keeps the part of each pair before the equals sign. After the
  // last pair e is the size, so b passes the end and the loop stops.
  for (size_t b = 0; b < h.size();) {
    size_t e = h.find("; ", b);
    if (e == std::string::npos) e = h.size();
    names.push_back(h.substr(b, h.find('=', b) - b));
    b = e + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4",
                                             "n5", "n6", "n7", "short"}));
}

TEST_F(Cookies, HeaderLookups) {
  // Chains under a dotted-quad tail, a top-level domain and a dotless host.
  store_cookie(jar, make_cookie("0.0.1", "/", "tail", "1"));
  store_cookie(jar, make_cookie("com", "/", "tld", "1"));
  store_cookie(jar, make_cookie("localhost", "/", "local", "1", -1, true));
  store_cookie(jar, make_cookie("10.0.0.1", "/", "ip", "1", -1, true));
  EXPECT_EQ(header("10.0.0.1", 80, ""), "ip=1");
  EXPECT_EQ(header("a.example.com", 80, ""), "(none)");
  EXPECT_EQ(header("localhost", 80, ""), "local=1");
  // A separate jar without any chains, which the test has to delete itself because the fixture
  // knows only its own.
  cookie_jar *empty = cookie_jar_new();
  char *h = cookie_header(empty, "localhost", 80, "", false);
  // An empty jar gives null and not an empty string, so a caller can tell that there is no header
  // to send.
  EXPECT_EQ(h, nullptr);
  cookie_jar_delete(empty);
}

}  // namespace
