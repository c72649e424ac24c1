// Inputs that once broke a parser, replayed through the same entry points
// the fuzz targets in tests/fuzz drive, so that each fault stays fixed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "init.h"
#include "options.h"
#include "res.h"
#include "test_url_support.h"
#include "url.h"
#include "utils.h"

namespace {

using url_test::take;
using url_test::url_ptr;

class FuzzRegressions : public ::testing::Test {
 protected:
  void SetUp() override { defaults(); }
  void TearDown() override { defaults(); }
};

// A host decoded from escapes that holds ';' used to be printed bare, so
// the canonical text of an FTP URL named another server: "ftp://h%3Bx/f"
// printed as "ftp://h;x/f", which parses to host "h" with params "x/f".
TEST_F(FuzzRegressions, PrintedUrlParsesBackToTheSameHost) {
  struct Case {
    const char *text;
    const char *host;  // decoded host of the record
    const char *url;   // canonical text
  } cases[] = {
      {"ftp://h%3Bx/f", "h;x", "ftp://h%3Bx/f"},
      {"ftp://u:p@h%3B:2121/d/f;type=i", "h;", "ftp://u:p@h%3B:2121/d/f;type=i"},
      {"http://h%3Bx/", "h;x", "http://h%3Bx/"},
      {"https://u%40v:p@h%25f:8443/", "h%f", "https://u%40v:p@h%25f:8443/"},
      // Nothing to escape: the host is printed as it is.
      {"http://H%41st/", "hAst", "http://hAst/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int err = -1;
    url_ptr u(url_parse(c.text, &err, nullptr, true));
    ASSERT_TRUE(u) << err;
    EXPECT_STREQ(u->host, c.host);
    EXPECT_STREQ(u->url, c.url);
    std::string printed = take(url_string(u.get(), AUTH_SHOW));
    url_ptr v(url_parse(printed.c_str(), &err, nullptr, true));
    ASSERT_TRUE(v) << printed;
    EXPECT_STRCASEEQ(v->host, u->host) << printed;
    EXPECT_EQ(v->port, u->port);
    EXPECT_EQ(v->scheme, u->scheme);
    // The other printing modes escape the host the same way.
    std::string hidden = take(url_string(u.get(), AUTH_HIDE));
    url_ptr w(url_parse(hidden.c_str(), &err, nullptr, true));
    ASSERT_TRUE(w) << hidden;
    EXPECT_STRCASEEQ(w->host, u->host) << hidden;
  }
}

// robots.txt texts cut inside an escape, a field or a line: the parser
// and the path matcher stop at the end of what they were given.
TEST_F(FuzzRegressions, RobotsTextsCutAnywhere) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char *path;
    bool allowed;
  } cases[] = {
      {"User-agent: *\nDisallow: /a%", "a%", false},
      {"User-agent: *\nDisallow: /a%4", "a%41", true},
      {"User-agent: *\nDisallow: /a%41", "aA", false},
      {"User-agent: *\nDisallow: /x", "x%", false},
      {"User-agent: *\nDisallow: /%", "%4", false},
      {"User-agent:", "", true},
      {"User-agent: *\nDisallow", "", true},
      // A NUL byte is an ordinary byte: this line has no field name.
      {"User-agent: *\n\0Disallow: /"s, "a", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Copied into a buffer of exactly its length, so that ASan sees any
    // read past the end.
    size_t n = c.text.size();
    char *exact = static_cast<char *>(xmalloc(n));
    memcpy(exact, c.text.data(), n);
    robot_specs *specs = res_parse(exact, static_cast<int>(n));
    EXPECT_EQ(res_match_path(specs, c.path), c.allowed) << c.path;
    free_specs(specs);
    xfree(exact);
  }
}

}  // namespace
