// URL parsing, printing, escaping, paths, joining and comparison.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>

#include "init.h"
#include "options.h"
#include "url.h"
#include "test_url_support.h"
#include "utils.h"

namespace {

using namespace url_test;

url_ptr parse(const char* text, int* err = nullptr, bool percent_encode = true) {
  return url_ptr(url_parse(text, err, nullptr, percent_encode));
}

class Url : public ::testing::Test {
 protected:
  void SetUp() override {
    // Messages quote with apostrophes.
    setlocale(LC_ALL, "C");
    defaults();
  }
  void TearDown() override {
    supported_schemes[SCHEME_HTTPS].flags &= ~SCHEME_DISABLED;
    defaults();
  }
};

// ------------------------------------------------------------ parse errors

TEST_F(Url, ParseErrorsCarryTheirCodesAndTexts) {
  struct Case {
    const char* text;
    int code;
    const char* message;
  } cases[] = {
      {"server/index", PARSE_MISSING_SCHEME, "Scheme missing"},
      {"", PARSE_MISSING_SCHEME, "Scheme missing"},
      {"foo://x", PARSE_UNSUPPORTED_SCHEME, "Unsupported scheme 'foo'"},
      {"server:8080", PARSE_UNSUPPORTED_SCHEME, "Unsupported scheme 'server'"},
      {"http:g", PARSE_UNSUPPORTED_SCHEME, "Unsupported scheme 'http'"},
      {"http://[::1]/", PARSE_IPV6_NOT_SUPPORTED, "IPv6 addresses not supported"},
      {"http://[::1/", PARSE_UNTERMINATED_IPV6_ADDRESS, "Unterminated IPv6 numeric address"},
      {"http://:80/", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"http:///x", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"http://", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"http://u@/x", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"http://host:65536/", PARSE_BAD_PORT_NUMBER, "Bad port number"},
      {"http://host:8a/", PARSE_BAD_PORT_NUMBER, "Bad port number"},
      {"http://host:-1/", PARSE_BAD_PORT_NUMBER, "Bad port number"},
      {"http://host:80:90/", PARSE_BAD_PORT_NUMBER, "Bad port number"},
      {"http://host:99999999999999999999/", PARSE_BAD_PORT_NUMBER, "Bad port number"},
      {"http://@host/", PARSE_INVALID_USER_NAME, "Invalid user name"},
      {"http://:pw@host/", PARSE_INVALID_USER_NAME, "Invalid user name"},
      // Hosts that decode to bytes no host name holds.
      {"http://h%0D%0AX:1/", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"http://x%2F..%2F../", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"http://a%20b/", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"http://a b/", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"http://a%09b/", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"http://a%7Fb/", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"http://a%5Cb/", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"http://a\\b/", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"http://a%3Fb/", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"http://a%23b/", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"http://a%40b/", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"http://u@h@x/", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      {"ftp://a?b/", PARSE_INVALID_HOST_NAME, "Invalid host name"},
      // The host is checked before the port.
      {"http://a%0Ab:x/", PARSE_INVALID_HOST_NAME, "Invalid host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool encode : {true, false}) {
      int err = -1;
      EXPECT_EQ(url_parse(c.text, &err, nullptr, encode), nullptr);
      EXPECT_EQ(err, c.code);
    }
    EXPECT_EQ(take(url_error(c.text, c.code)), c.message);
  }
  // The error pointer is optional.
  EXPECT_EQ(url_parse("nope", nullptr, nullptr, true), nullptr);
}

TEST_F(Url, ErrorTextsOfEveryCode) {
  const char* texts[] = {"No error",
                         nullptr,
                         "Scheme missing",
                         "Invalid host name",
                         "Bad port number",
                         "Invalid user name",
                         "Unterminated IPv6 numeric address",
                         "IPv6 addresses not supported",
                         "Invalid IPv6 numeric address"};
  for (int code = 0; code <= 8; ++code)
    if (texts[code]) {
      EXPECT_EQ(take(url_error("x", code)), texts[code]) << code;
    }
}

TEST_F(Url, DisabledHttpsFailsWithItsOwnMessage) {
  EXPECT_NE(parse("https://host/"), nullptr);
  scheme_disable(SCHEME_HTTPS);
  int err = -1;
  EXPECT_EQ(parse("https://host/", &err), nullptr);
  EXPECT_EQ(err, PARSE_UNSUPPORTED_SCHEME);
  EXPECT_EQ(take(url_error("https://host/", err)), "HTTPS support not compiled in");
  EXPECT_EQ(take(url_error("HTTPS://host/", err)), "HTTPS support not compiled in");
  EXPECT_EQ(url_scheme("https://host/"), SCHEME_INVALID);
  EXPECT_FALSE(url_valid_scheme("https://host/"));
  EXPECT_NE(parse("http://host/"), nullptr);
}

// ------------------------------------------------------- parsed records

TEST_F(Url, ParsedFieldsAndCanonicalText) {
  const char* N = nullptr;
  struct Case {
    const char* text;
    bool iri;
    const char* url;
    const char* host;
    int port;
    const char* path;
    const char* params;
    const char* query;
    const char* fragment;
    const char* dir;
    const char* file;
    const char* user;
    const char* passwd;
  } cases[] = {
      {"HTTP://Host/", true, "http://host/", "host", 80, "", N, N, N, "", "", N, N},
      {"http://host:80/", false, "http://host/", "host", 80, "", N, N, N, "", "", N, N},
      // Nothing forces a rebuild: the text stays as written.
      {"http://host:80/index.html", false, "http://host:80/index.html", "host", 80, "index.html", N,
       N, N, "", "index.html", N, N},
      {"HTTP://host/x", false, "HTTP://host/x", "host", 80, "x", N, N, N, "", "x", N, N},
      // The iri setting always rebuilds.
      {"http://host:80/index.html", true, "http://host/index.html", "host", 80, "index.html", N, N,
       N, "", "index.html", N, N},
      {"http://host/a/./b/../c#top", false, "http://host/a/c", "host", 80, "a/c", N, N, "top", "a",
       "c", N, N},
      {"http://host:65535/", true, "http://host:65535/", "host", 65535, "", N, N, N, "", "", N, N},
      {"http://host:0/", true, "http://host:0/", "host", 0, "", N, N, N, "", "", N, N},
      {"http://host:/x", false, "http://host:/x", "host", 80, "x", N, N, N, "", "x", N, N},
      {"http://host:/x", true, "http://host/x", "host", 80, "x", N, N, N, "", "x", N, N},
      {"https://h:443/x", false, "https://h:443/x", "h", 443, "x", N, N, N, "", "x", N, N},
      {"https://h:80/x", true, "https://h:80/x", "h", 80, "x", N, N, N, "", "x", N, N},
      {"ftp://u:@host/", true, "ftp://u:@host/", "host", 21, "", N, N, N, "", "", "u", ""},
      {"ftp://u@host/", true, "ftp://u@host/", "host", 21, "", N, N, N, "", "", "u", N},
      {"http://u%3Ax@host/", true, "http://u%3Ax@host/", "host", 80, "", N, N, N, "", "", "u:x", N},
      {"http://u:p%40ss@host/f", false, "http://u:p%40ss@host/f", "host", 80, "f", N, N, N, "", "f",
       "u", "p@ss"},
      {"ftp://host/a;type=i", true, "ftp://host/a;type=i", "host", 21, "a", "type=i", N, N, "", "a",
       N, N},
      {"ftp://host;type=a", true, "ftp://host/;type=a", "host", 21, "", "type=a", N, N, "", "", N, N},
      {"http://host/a;b", true, "http://host/a;b", "host", 80, "a;b", N, N, N, "", "a;b", N, N},
      {"ftp://host/a?b", true, "ftp://host/a?b", "host", 21, "a?b", N, N, N, "", "a?b", N, N},
      {"http://host/?", true, "http://host/?", "host", 80, "", N, "", N, "", "", N, N},
      {"http://host?q=1#f", true, "http://host/?q=1", "host", 80, "", N, "q=1", "f", "", "", N, N},
      {"http://host/d/e/f.txt?a=b&c#x?y", true, "http://host/d/e/f.txt?a=b&c", "host", 80,
       "d/e/f.txt", N, "a=b&c", "x?y", "d/e", "f.txt", N, N},
      {"ftp://h/../x", true, "ftp://h/../x", "h", 21, "../x", N, N, N, "..", "x", N, N},
      {"http://h/../x", false, "http://h/x", "h", 80, "x", N, N, N, "", "x", N, N},
      // Letters are lower-cased before escapes are decoded.
      {"http://Ex%41mple/", false, "http://exAmple/", "exAmple", 80, "", N, N, N, "", "", N, N},
      {"http://a%3Ab/", false, "http://[a:b]/", "a:b", 80, "", N, N, N, "", "", N, N},
      // "%00" stays as its three characters once decoded; "%zz" too.
      {"http://u%00:p%00@h%00/d%00/f%00", true, "http://u%2500:p%2500@h%2500/d%00/f%00", "h%00", 80,
       "d%00/f%00", N, N, N, "d%00", "f%00", "u%00", "p%00"},
      {"http://h/d%41/%e9x", true, "http://h/d%41/%e9x", "h", 80, "d%41/%e9x", N, N, N, "dA",
       "\xe9x", N, N},
      {"http://h/\xe9 x", true, "http://h/%E9%20x", "h", 80, "%E9%20x", N, N, N, "", "\xe9 x", N, N},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    opt.iri = c.iri;
    int err = -1;
    url_ptr u = parse(c.text, &err);
    ASSERT_NE(u, nullptr) << err;
    EXPECT_EQ(u->scheme, url_scheme(c.text));
    EXPECT_EQ(str_or_null(u->url), c.url);
    EXPECT_EQ(str_or_null(u->host), c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(str_or_null(u->path), c.path);
    EXPECT_EQ(str_or_null(u->params), str_or_null(c.params));
    EXPECT_EQ(str_or_null(u->query), str_or_null(c.query));
    EXPECT_EQ(str_or_null(u->fragment), str_or_null(c.fragment));
    EXPECT_EQ(str_or_null(u->dir), c.dir);
    EXPECT_EQ(str_or_null(u->file), c.file);
    EXPECT_EQ(str_or_null(u->user), str_or_null(c.user));
    EXPECT_EQ(str_or_null(u->passwd), str_or_null(c.passwd));
  }
}

TEST_F(Url, ReencodingIsOptional) {
  struct Case {
    const char* text;
    bool encode;
    const char* path;
    const char* file;
  } cases[] = {
      {"http://h/%zz", true, "%25zz", "%zz"},
      {"http://h/%zz", false, "%zz", "%zz"},
      {"http://h/a b", true, "a%20b", "a b"},
      {"http://h/a b", false, "a b", "a b"},
      {"http://h/:@[]", true, ":@[]", ":@[]"},
      {"http://h/x\"y<z>", true, "x%22y%3Cz%3E", "x\"y<z>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.encode ? " encoded" : " raw"));
    url_ptr u = parse(c.text, nullptr, c.encode);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->path, c.path);
    EXPECT_STREQ(u->file, c.file);
  }
}

// --------------------------------------------------------------- printing

TEST_F(Url, UrlStringCredentialModes) {
  url_ptr u = parse("http://a%3Ab:x%40y@h:81/p?q#f");
  ASSERT_NE(u, nullptr);
  ASSERT_STREQ(u->user, "a:b");
  ASSERT_STREQ(u->passwd, "x@y");
  EXPECT_EQ(take(url_string(u.get(), AUTH_SHOW)), "http://a%3Ab:x%40y@h:81/p?q");
  EXPECT_EQ(take(url_string(u.get(), AUTH_MASK_PASSWORD)), "http://a%3Ab:*password*@h:81/p?q");
  EXPECT_EQ(take(url_string(u.get(), AUTH_HIDE)), "http://h:81/p?q");

  url_ptr v = parse("ftp://anon@h/d/f;type=a");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(take(url_string(v.get(), AUTH_MASK_PASSWORD)), "ftp://anon@h/d/f;type=a");
  EXPECT_EQ(take(url_string(v.get(), AUTH_HIDE)), "ftp://h/d/f;type=a");

  url_ptr w = parse("http://u:@h/");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(take(url_string(w.get(), AUTH_SHOW)), "http://u:@h/");
  EXPECT_EQ(take(url_string(w.get(), AUTH_MASK_PASSWORD)), "http://u:*password*@h/");
}

// The canonical text parses back to the same record.
TEST_F(Url, CanonicalTextParsesBack) {
  const char* texts[] = {
      "http://a%2Fb%3Fc%23d%3Be:p%2F%3F%23%3B%3A%40@h/x",
      "http://u%3Ax:@h/",
      "ftp://u;v@h/d;type=a",
      "http://h:8080/a%20b/c?q=%2F#f",
      "https://u@Example:443/p;q?r",
      "http://h/a/../b/./c?x/../y",
      "ftp://h/../a/./b",
      "http://h%25h/",
      "http://h/%00/%zz",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    for (bool iri : {true, false}) {
      opt.iri = iri;
      url_ptr u = parse(text);
      ASSERT_NE(u, nullptr);
      std::string printed = take(url_string(u.get(), AUTH_SHOW));
      SCOPED_TRACE(printed);
      int err = -1;
      url_ptr v = parse(printed.c_str(), &err);
      ASSERT_NE(v, nullptr) << err;
      EXPECT_EQ(v->scheme, u->scheme);
      EXPECT_STREQ(v->host, u->host);
      EXPECT_EQ(v->port, u->port);
      EXPECT_STREQ(v->path, u->path);
      EXPECT_EQ(str_or_null(v->params), str_or_null(u->params));
      EXPECT_EQ(str_or_null(v->query), str_or_null(u->query));
      EXPECT_EQ(str_or_null(v->user), str_or_null(u->user));
      EXPECT_EQ(str_or_null(v->passwd), str_or_null(u->passwd));
      EXPECT_EQ(take(url_string(v.get(), AUTH_SHOW)), printed);
    }
  }
}

TEST_F(Url, MaskedAndCredentialFreeTextOfUrlsThatNeedNotParse) {
  // The rest of the text stays as written: letter case, ports, escapes.
  struct Case {
    const char* text;
    const char* masked;
    const char* without;
  } cases[] = {
      {"http://u:secret@h/x", "http://u:*password*@h/x", "http://h/x"},
      {"foo://u:secret@h", "foo://u:*password*@h", "foo://h"},
      {"http://u:secret@[::1/", "http://u:*password*@[::1/", "http://[::1/"},
      {"http://:secret@h/", "http://:*password*@h/", "http://h/"},
      {"http://u:s:t@h:99999/", "http://u:*password*@h:99999/", "http://h:99999/"},
      {"u:secret@h/x", "u:*password*@h/x", "h/x"},
      {"http://u@h/", "http://u@h/", "http://h/"},
      {"HTTP://u%40v:p@H:80/%7e?q", "HTTP://u%40v:*password*@H:80/%7e?q", "HTTP://H:80/%7e?q"},
      {"http://u:p@h:/a", "http://u:*password*@h:/a", "http://h:/a"},
      {"http://h/a:b@c", "http://h/a:b@c", "http://h/a:b@c"},
      {"http://h?x=a:b@c", "http://h?x=a:b@c", "http://h?x=a:b@c"},
      {"http://h;u:p@c", "http://h;u:p@c", "http://h;u:p@c"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(take(url_mask_password_text(c.text)), c.masked) << c.text;
    EXPECT_EQ(take(url_text_without_credentials(c.text)), c.without) << c.text;
  }
}

// ---------------------------------------------------------------- schemes

TEST_F(Url, SchemeRecognition) {
  struct Case {
    const char* text;
    int scheme;
    bool has_scheme;
  } cases[] = {
      {"http://x", SCHEME_HTTP, true},      {"HtTpS://x", SCHEME_HTTPS, true},
      {"ftp://x", SCHEME_FTP, true},        {"http:x", SCHEME_INVALID, true},
      {"server:8080", SCHEME_INVALID, true}, {"a+b-c9:", SCHEME_INVALID, true},
      {"server/index", SCHEME_INVALID, false}, {"a.b:80", SCHEME_INVALID, false},
      {":x", SCHEME_INVALID, false},        {"", SCHEME_INVALID, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url_scheme(c.text), c.scheme) << c.text;
    EXPECT_EQ(url_has_scheme(c.text), c.has_scheme) << c.text;
    EXPECT_EQ(url_valid_scheme(c.text), c.scheme != SCHEME_INVALID) << c.text;
  }
  EXPECT_EQ(scheme_default_port(SCHEME_HTTP), 80);
  EXPECT_EQ(scheme_default_port(SCHEME_HTTPS), 443);
  EXPECT_EQ(scheme_default_port(SCHEME_FTP), 21);
  EXPECT_STREQ(supported_schemes[SCHEME_FTP].name, "ftp");
  EXPECT_EQ(supported_schemes[SCHEME_INVALID].name, nullptr);
  EXPECT_TRUE(schemes_are_similar_p(SCHEME_HTTP, SCHEME_HTTPS));
  EXPECT_TRUE(schemes_are_similar_p(SCHEME_HTTPS, SCHEME_HTTP));
  EXPECT_TRUE(schemes_are_similar_p(SCHEME_FTP, SCHEME_FTP));
  EXPECT_FALSE(schemes_are_similar_p(SCHEME_HTTP, SCHEME_FTP));
}

TEST_F(Url, ShorthandOperands) {
  struct Case {
    const char* text;
    const char* rewritten;
  } cases[] = {
      {"server", "http://server"},
      {"server:8080/x", "http://server:8080/x"},
      {"server:8080", "http://server:8080"},
      {"server/dir:x", "http://server/dir:x"},
      {"server:pub/file", "ftp://server/pub/file"},
      {"server:", "ftp://server/"},
      {"server:80x/y", "ftp://server/80x/y"},
      {"/tmp/x", "(null)"},
      {":x", "(null)"},
      {"foo://x", "(null)"},
      {"http://x", "(null)"},
      {"FTP://x", "(null)"},
  };
  for (const Case& c : cases) EXPECT_EQ(take(rewrite_shorthand_url(c.text)), c.rewritten) << c.text;
}

// --------------------------------------------------------------- escaping

TEST_F(Url, Escapers) {
  struct Case {
    const char* in;
    const char* escape;
    const char* escape_reserved;
    const char* reencode;
  } cases[] = {
      {"abc-._~!'()*", "abc-._~!'()*", "abc-._~!'()*", "abc-._~!'()*"},
      {"a b", "a%20b", "a%20b", "a%20b"},
      {"\x01\x7f\x80\xff", "%01%7F%80%FF", "%01%7F%80%FF", "%01%7F%80%FF"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D", "%22%3C%3E%5C%5E%60%7B%7C%7D",
       "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"#:@[]", "%23%3A%40%5B%5D", "%23%3A%40%5B%5D", "#:@[]"},
      {"$&+,/;=?", "$&+,/;=?", "%24%26%2B%2C%2F%3B%3D%3F", "$&+,/;=?"},
      {"%41%zz%4", "%2541%25zz%254", "%2541%25zz%254", "%41%25zz%254"},
      {"%", "%25", "%25", "%25"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(take(url_escape(c.in)), c.escape);
    EXPECT_EQ(take(url_escape_unsafe_and_reserved(c.in)), c.escape_reserved);
    char* pass = url_escape_allow_passthrough(c.in);
    EXPECT_EQ(pass == c.in, strcmp(c.in, c.escape) == 0);
    EXPECT_STREQ(pass, c.escape);
    if (pass != c.in) xfree(pass);
    char* re = reencode_escapes(c.in);
    EXPECT_EQ(re == c.in, strcmp(c.in, c.reencode) == 0);
    EXPECT_STREQ(re, c.reencode);
    if (re != c.in) xfree(re);
  }
  // The plain escapers always copy.
  const char plain[] = "plain";
  char* copy = url_escape(plain);
  EXPECT_NE(copy, plain);
  xfree(copy);
}

TEST_F(Url, Unescape) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%41%62c", "Abc"},   {"%e9%E9", "\xe9\xe9"}, {"%00", "%00"},  {"a%00b%41", "a%00bA"},
      {"%zz", "%zz"},       {"%4", "%4"},           {"%", "%"},      {"%%41", "%A"},
      {"%2F%3a", "/:"},     {"", ""},
  };
  for (const Case& c : cases) {
    std::string buf = c.in;
    EXPECT_EQ(url_unescape(buf.data()), buf.data());
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
  }
}

// ------------------------------------------------------------------ paths

TEST_F(Url, PathSimplify) {
  struct Case {
    int scheme;
    const char* in;
    const char* out;
  } cases[] = {
      {SCHEME_HTTP, "", ""},
      {SCHEME_HTTP, "a/b", "a/b"},
      {SCHEME_HTTP, "a/./b", "a/b"},
      {SCHEME_HTTP, "a/b/../c", "a/c"},
      {SCHEME_HTTP, "a/b/..", "a/"},
      {SCHEME_HTTP, "a/..", ""},
      {SCHEME_HTTP, "./", ""},
      {SCHEME_HTTP, ".", ""},
      {SCHEME_HTTP, "../b", "b"},
      {SCHEME_FTP, "../b", "../b"},
      {SCHEME_HTTP, "a/b/../../../c", "c"},
      {SCHEME_FTP, "a/b/../../../c", "../c"},
      {SCHEME_FTP, "../../x", "../../x"},
      {SCHEME_HTTP, "../a/../b", "b"},
      {SCHEME_FTP, "../a/../b", "../b"},
      {SCHEME_HTTP, "a//b", "a//b"},
      {SCHEME_HTTP, "a//../b", "a/b"},
      {SCHEME_HTTP, ".../x", ".../x"},
      {SCHEME_HTTP, "..a/a../.a/a.", "..a/a../.a/a."},
      {SCHEME_HTTP, "%2E%2E/x", "%2E%2E/x"},
      {SCHEME_HTTP, "a/./././b/", "a/b/"},
      {SCHEME_HTTPS, "x/y/../../..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + (c.scheme == SCHEME_FTP ? " (ftp)" : ""));
    std::string buf = c.in;
    bool changed = path_simplify(c.scheme, buf.data());
    EXPECT_STREQ(buf.c_str(), c.out);
    EXPECT_EQ(changed, strcmp(c.in, c.out) != 0);
  }
}

TEST_F(Url, SplitPathDecodesBothHalves) {
  struct Case {
    const char* path;
    const char* dir;
    const char* file;
  } cases[] = {
      {"", "", ""},          {"f", "", "f"},           {"d/", "d", ""},
      {"a/b/c", "a/b", "c"}, {"a%2Fb/c%20d", "a/b", "c d"}, {"/x", "", "x"},
  };
  for (const Case& c : cases) {
    char *dir, *file;
    split_path(c.path, &dir, &file);
    EXPECT_EQ(take(dir), c.dir) << c.path;
    EXPECT_EQ(take(file), c.file) << c.path;
  }
}

TEST_F(Url, FullPath) {
  struct Case {
    const char* url;
    const char* full;
  } cases[] = {
      {"http://h", "/"},
      {"ftp://h/f;type=a", "/f;type=a"},
      {"http://h/p?x=1", "/p?x=1"},
      {"http://h/a;b?", "/a;b?"},
      {"http://h/p#frag", "/p"},
  };
  for (const Case& c : cases) {
    url_ptr u = parse(c.url);
    ASSERT_NE(u, nullptr) << c.url;
    EXPECT_EQ(take(url_full_path(u.get())), c.full) << c.url;
  }
}

TEST_F(Url, SetDirAndFileRebuildPathAndText) {
  url_ptr u = parse("ftp://h/d/x");
  ASSERT_NE(u, nullptr);
  url_set_file(u.get(), "a b;c");
  EXPECT_STREQ(u->path, "d/a%20b%3Bc");
  EXPECT_STREQ(u->file, "a b;c");
  EXPECT_STREQ(u->url, "ftp://h/d/a%20b%3Bc");
  url_set_file(u.get(), "x/y?z");
  EXPECT_STREQ(u->path, "d/x%2Fy%3Fz");

  url_ptr v = parse("ftp://u:p@h:2121/old/f;type=i");
  ASSERT_NE(v, nullptr);
  url_set_dir(v.get(), "x/y z");
  EXPECT_STREQ(v->path, "x/y%20z/f");
  EXPECT_STREQ(v->dir, "x/y z");
  EXPECT_STREQ(v->url, "ftp://u:p@h:2121/x/y%20z/f;type=i");
  url_set_dir(v.get(), "");
  EXPECT_STREQ(v->path, "f");
  url_set_dir(v.get(), "a;b/c");
  EXPECT_STREQ(v->path, "a%3Bb/c/f");
  // The new value may be the record's own.
  url_set_file(v.get(), v->file);
  EXPECT_STREQ(v->path, "a%3Bb/c/f");
}

// ---------------------------------------------------------------- joining

TEST_F(Url, MergeRules) {
  struct Case {
    const char* base;
    const char* link;
    const char* merged;
  } cases[] = {
      {"http://h/a/b?q#f", "", "http://h/a/b?q#f"},
      {"http://h/a/b?q#f", "#g", "http://h/a/b?q#g"},
      {"http://h/a/b?q#f", "?r", "http://h/a/b?r"},
      {"path?foo#bar", "?new", "path?new"},
      {"path?foo#bar", "#new", "path?foo#new"},
      {"http://h/a", "mailto:x", "mailto:x"},
      {"http://old/foo", "//new/bar", "http://new/bar"},
      {"foo", "//new/bar", "//new/bar"},
      {"http://host/a/b", "/x", "http://host/x"},
      {"http://host", "/x", "http://host/x"},
      {"http://host?q/r", "/x", "http://host/x"},
      {"foo/bar", "/x", "/x"},
      {"http://host/a/b", "c", "http://host/a/c"},
      {"http://host", "c", "http://host/c"},
      {"http://host?q", "c", "http://host/c"},
      {"http://host/d/?q", "c", "http://host/d/c"},
      {"http://host/a/b", "../c", "http://host/a/../c"},
      {"foo", "bar", "bar"},
      {"ftp://h/d/f;type=a", "g", "ftp://h/d/g"},
      {"ftp://h/d/f?x/y", "g", "ftp://h/d/f?x/g"},
      {"http://h/d/f;x/y", "g", "http://h/d/f;x/g"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(take(uri_merge(c.base, c.link)), c.merged) << c.base << " + " << c.link;
}

// The reference resolution examples of RFC 3986, section 5.4, resolved by
// uri_merge and url_parse.  Results are compared as parsed records: the
// canonical text and the fragment.
TEST_F(Url, Rfc3986ReferenceResolution) {
  const char* base = "http://a/b/c/d;p?q";
  struct Case {
    const char* link;
    const char* expected;
  } cases[] = {
      // Normal examples.
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
  };
  auto canonical = [](const char* text) {
    url_ptr u = parse(text);
    if (!u) return std::string("(unparsable)");
    return std::string(u->url) + (u->fragment ? std::string("#") + u->fragment : "");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    std::string merged = take(uri_merge(base, c.link));
    EXPECT_EQ(canonical(merged.c_str()), canonical(c.expected));
  }
  EXPECT_EQ(canonical("http://g"), "http://g/");

  // A link with a scheme is taken as it stands, and "g" and "http" are not
  // schemes that parse: "g:h" is kept (as the RFC has it) but refused, and
  // "http:g" is not made relative to the base.
  for (const char* link : {"g:h", "http:g"}) {
    SCOPED_TRACE(link);
    std::string merged = take(uri_merge(base, link));
    EXPECT_EQ(merged, link);
    int err = -1;
    EXPECT_EQ(parse(merged.c_str(), &err), nullptr);
    EXPECT_EQ(err, PARSE_UNSUPPORTED_SCHEME);
  }
}

// ------------------------------------------------------------- comparison

TEST_F(Url, UrlsEqualWithEscapes) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"http://H/robots%2Etxt", "http://h/robots.txt", true},
      {"%2f", "%2F", true},
      {"%2F", "/", false},
      {"a", "ab", false},
      {"ab", "a", false},
      {"%41", "a", true},
      {"HTTP://X/PATH", "http://x/path", true},
      {"%3a", "%3A", true},
      {"%3A", ":", false},
      {"%zz", "%ZZ", true},
      {"%4", "%4", true},
      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(are_urls_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(are_urls_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
