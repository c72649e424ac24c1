// Basic and Digest answers, the scheme test, the dispatcher and the servers
// that asked for Basic credentials.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "exits.h"
#include "http.h"
#include "net_test_support.h"
#include "options.h"
#include "url.h"
#include "utils.h"

namespace {

using nettest::LogCapture;
using nettest::OptSaver;

// Checks how HTTP credentials are built and when they are sent: Basic and Digest header values,
// the choice between schemes, and the memory of servers that may get Basic credentials unasked.
// The Digest tests hand a challenge to the encoder, split its answer into fields with
// digest_fields, and recompute the response with digest_response, because the client nonce changes
// from answer to answer. The dispatcher test goes through the connection's shared NTLM state, and
// the host tests through the global options and a process-wide host list, so these tests set that
// state themselves before they rely on it. Encoded values arrive as heap strings, which take
// copies and frees.
std::string take(char *s) {
  std::string out = s ? s : "(null)";
  xfree(s);
  return out;
}

// The name="value" and name=value fields of a Digest answer.
std::map<std::string, std::string> digest_fields(const std::string &value) {
  std::map<std::string, std::string> f;
  EXPECT_EQ(value.compare(0, 7, "Digest "), 0) << value;
  // Seven is the length of "Digest ", so the first name starts right behind the scheme.
  size_t p = 7;
  while (p < value.size()) {
    size_t eq = value.find('=', p);
    if (eq == std::string::npos) break;
    std::string name = value.substr(p, eq - p);
    std::string v;
    size_t next;
    // A quoted value runs to the next quote and may hold commas; an unquoted one ends at the next
    // comma or at the end of the text. For nc=00000001, cnonce="..." the first value stops before
    // the comma, and next then points at that comma.
    if (value[eq + 1] == '"') {
      size_t close = value.find('"', eq + 2);
      v = value.substr(eq + 2, close - eq - 2);
      next = close + 1;
    } else {
      next = value.find(',', eq);
      if (next == std::string::npos) next = value.size();
      v = value.substr(eq + 1, next - eq - 1);
    }
    // A map would silently keep the last of two equal names, so a repeat is reported before the
    // value is stored.
    EXPECT_EQ(f.count(name), 0u) << "repeated " << name;
    f[name] = v;
    // Whatever follows a value must be exactly a comma and one space. Both are skipped, so that
    // the next name does not begin with a blank.
    if (next < value.size()) {
      EXPECT_EQ(value.compare(next, 2, ", "), 0) << value;
      next += 2;
    }
    p = next;
  }
  return f;
}

// ---------------------------------------------------------------------------
// Scheme test

TEST(AuthScheme, KnownSchemes) {
  // The scheme must match as a whole word in any letter case. It may end at the end of the range,
  // a space or a tab, which is why "Basic\trealm=x" is known but "Basicx" and "DigestAuth" are
  // not.
  struct {
    const char *value;
    bool known;
  } const cases[] = {
      {"basic realm=x", true},
      {"BASIC", true},
      {"Digest realm=\"r\"", true},
      {"NTLM", true},
      {"ntlm TlRMTVNTUAAC", true},
      {"Basic\trealm=x", true},
      {"Basicx", false},
      {"Negotiate abc", false},
      {"", false},
      {"Bas", false},
      {"DigestAuth realm=r", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(known_authentication_scheme_p(c.value, c.value + strlen(c.value)),
              c.known)
        << c.value;
  // Only the given range counts: "Basic" cut out of a longer text.
  const char *t = "Basicx";
  EXPECT_TRUE(known_authentication_scheme_p(t, t + 5));
}

// ---------------------------------------------------------------------------
// Basic

TEST(AuthBasic, Encode) {
  // The encoded text is the user, a colon and the password in base64. Two empty strings still
  // leave the colon, which gives "Og==", and a colon inside the password is passed through: "u"
  // and "p:q" become "u:p:q".
  struct {
    const char *user, *passwd, *value;
  } const cases[] = {
      // RFC 2617's example.
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"", "", "Basic Og=="},
      {"u", "p:q", "Basic dTpwOnE="},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(basic_authentication_encode(c.user, c.passwd)), c.value);
}

// ---------------------------------------------------------------------------
// Digest

TEST(AuthDigest, Rfc2617Example) {
  // An MD5 digest is 32 hex digits, and the 33rd byte holds the terminating NUL. The other
  // response buffers here have the same size for that reason.
  char out[33];
  ASSERT_TRUE(digest_response(out, "Mufasa", "testrealm@host.com",
                              "Circle Of Life", "GET", "/dir/index.html",
                              "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b",
                              "auth", false));
  EXPECT_STREQ(out, "6629fae49393a05397450978507c4ef1");
}

// The last two arguments select the formula: a null qop leaves the client nonce and qop out of the
// hash, and the final flag mixes both nonces into HA1 for MD5-sess.
TEST(AuthDigest, ResponseForms) {
  char out[33];
  // Without qop: MD5(HA1 ":" nonce ":" HA2) (RFC 2069's example, corrected).
  ASSERT_TRUE(digest_response(out, "Mufasa", "testrealm@host.com",
                              "CircleOfLife", "GET", "/dir/index.html",
                              "dcd98b7102dd2f0e8b11d0f600bfb0c093", "", nullptr,
                              false));
  EXPECT_STREQ(out, "1949323746fe6a43ef61f9606e7febea");
  // MD5-sess: HA1 = MD5(MD5(user:realm:password) ":" nonce ":" cnonce).
  ASSERT_TRUE(digest_response(out, "u", "r", "p", "GET", "/x", "n",
                              "c0ffee00c0ffee00", "auth", true));
  EXPECT_STREQ(out, "1093ee980d48ebd52174f04b2a16edab");
}

// RFC 2617's example challenge offers "auth,auth-int": the answer takes auth.
TEST(AuthDigest, QopListAnswersAuth) {
  // The comma inside the quoted qop value belongs to the list of offers and does not separate
  // parameters.
  const char *challenge =
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  retrieval_status err = RS_OK;
  std::string value = take(digest_authentication_encode(
      challenge, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", &err));
  // Stops here on failure, since take would have returned "(null)" and each field check below
  // would only add noise.
  ASSERT_EQ(err, RS_OK);
  auto f = digest_fields(value);
  EXPECT_EQ(f["username"], "Mufasa");
  EXPECT_EQ(f["realm"], "testrealm@host.com");
  EXPECT_EQ(f["nonce"], "dcd98b7102dd2f0e8b11d0f600bfb0c093");
  EXPECT_EQ(f["uri"], "/dir/index.html");
  EXPECT_EQ(f["qop"], "auth");
  EXPECT_EQ(f["nc"], "00000001");
  EXPECT_EQ(f["opaque"], "5ccc069c403ebaf9f0171e9517f40e41");
  // The challenge names no algorithm, so the answer must not name one either.
  EXPECT_EQ(f.count("algorithm"), 0u);
  // The client nonce differs between runs, so the expected response cannot be a constant. It is
  // read back from the answer and fed to digest_response with the same inputs.
  const std::string cnonce = f["cnonce"];
  // Sixteen lower-case hex digits are required; the next line rejects any other character.
  ASSERT_EQ(cnonce.size(), 16u);
  EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  char expect[33];
  ASSERT_TRUE(digest_response(expect, "Mufasa", "testrealm@host.com",
                              "Circle Of Life", "GET", "/dir/index.html",
                              "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                              cnonce.c_str(), "auth", false));
  EXPECT_EQ(f["response"], expect);
  // Field order: opaque after the qop fields.
  EXPECT_LT(value.find("cnonce="), value.find("opaque="));

  // A second answer has a fresh client nonce and so another response.
  auto g = digest_fields(take(digest_authentication_encode(
      challenge, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", &err)));
  // Both answers come from the same challenge and credentials, so the client nonce alone accounts
  // for the different response.
  EXPECT_NE(g["cnonce"], cnonce);
  EXPECT_NE(g["response"], f["response"]);
}

// Without qop no client nonce enters the answer, so the whole header value is predictable and can
// be compared as one string. That also proves that qop, nc and cnonce are absent. The response
// equals the one digest_response gives for the same inputs in ResponseForms.
TEST(AuthDigest, NoQopAnswersPlainForm) {
  retrieval_status err = RS_OK;
  std::string value = take(digest_authentication_encode(
      "Digest realm=\"testrealm@host.com\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"",
      "Mufasa", "CircleOfLife", "GET", "/dir/index.html", &err));
  EXPECT_EQ(err, RS_OK);
  EXPECT_EQ(value,
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
            "uri=\"/dir/index.html\", "
            "response=\"1949323746fe6a43ef61f9606e7febea\"");
}

// The algorithm is repeated in the spelling of the challenge, but quoted even where the challenge
// had it bare: algorithm=MD5 comes back as algorithm="MD5". It follows opaque when there is one.
TEST(AuthDigest, AlgorithmEchoedLast) {
  struct {
    const char *challenge;
    bool sess;
    const char *tail;
  } const cases[] = {
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=MD5, "
       "opaque=\"o\"",
       false, ", opaque=\"o\", algorithm=\"MD5\""},
      {"Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=\"MD5-sess\"",
       true, ", algorithm=\"MD5-sess\""},
  };
  for (const auto &c : cases) {
    retrieval_status err = RS_OK;
    std::string value = take(
        digest_authentication_encode(c.challenge, "u", "p", "GET", "/x", &err));
    ASSERT_EQ(err, RS_OK) << c.challenge;
    // Guards the subtraction in the next line: sizes are unsigned, so a value shorter than the
    // tail would wrap around to a huge offset.
    ASSERT_GT(value.size(), strlen(c.tail));
    EXPECT_EQ(value.substr(value.size() - strlen(c.tail)), c.tail);
    auto f = digest_fields(value);
    char expect[33];
    // The sess flag has to follow the algorithm of the challenge; with the wrong flag HA1 differs
    // and so does the response.
    ASSERT_TRUE(digest_response(expect, "u", "r", "p", "GET", "/x", "n",
                                f["cnonce"].c_str(), "auth", c.sess));
    EXPECT_EQ(f["response"], expect) << c.challenge;
  }
}

// A refusal returns null and sets err. An unsupported attribute is also logged with a message,
// while a missing realm or nonce stays silent and is told by the code alone. MD5-sess without qop
// counts as unsupported, because its HA1 needs a client nonce, which only the qop form sends.
TEST(AuthDigest, RefusedChallenges) {
  struct {
    const char *challenge;
    retrieval_status err;
    const char *message;  // null: no message of its own
  } const cases[] = {
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"",
       RS_AUTH_ATTR_UNSUPPORTED, "Unsupported quality of protection 'auth-int'.\n"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-256",
       RS_AUTH_ATTR_UNSUPPORTED, "Unsupported algorithm 'SHA-256'.\n"},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess",
       RS_AUTH_ATTR_UNSUPPORTED, "needs a quality of protection"},
      {"Digest realm=\"r\", qop=\"auth\"", RS_AUTH_ATTR_MISSING, nullptr},
      {"Digest nonce=\"n\"", RS_AUTH_ATTR_MISSING, nullptr},
      // Parameter names count only in the exact letter case.
      {"Digest Realm=\"r\", nonce=\"n\", qop=\"auth\"", RS_AUTH_ATTR_MISSING,
       nullptr},
      // Reading stops at a malformed parameter.
      {"Digest realm=\"r\", x y, nonce=\"n\"", RS_AUTH_ATTR_MISSING,
       nullptr},
      {"Digest", RS_AUTH_ATTR_MISSING, nullptr},
  };
  for (const auto &c : cases) {
    LogCapture log;
    // Starts as RS_OK, so the error code seen below must have been set by this call.
    retrieval_status err = RS_OK;
    char *value =
        digest_authentication_encode(c.challenge, "u", "p", "GET", "/", &err);
    std::string out = log.stop();
    EXPECT_EQ(value, nullptr) << c.challenge;
    xfree(value);
    EXPECT_EQ(err, c.err) << c.challenge;
    if (c.message)
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    else
      EXPECT_EQ(out, "") << c.challenge;
  }
}

// Tells beforehand whether a challenge can be answered, without credentials. Its Digest verdicts
// agree with RefusedChallenges: "auth" may stand anywhere in the qop list, and the algorithm name
// matches in any letter case.
TEST(AuthDigest, Answerable) {
  struct {
    const char *challenge;
    bool answerable;
  } const cases[] = {
      {"Basic realm=x", true},
      {"NTLM", true},
      {"Digest realm=\"r\", nonce=\"n\"", true},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int,auth\", "
       "algorithm=md5", true},
      {"digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=MD5-sess", true},
      {"Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=SHA-256", false},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", false},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess", false},
      {"Digest realm=\"r\", qop=auth", false},
      {"Digest", false},
  };
  for (const auto &c : cases) {
    LogCapture log;
    EXPECT_EQ(authentication_challenge_answerable_p(c.challenge), c.answerable)
        << c.challenge;
    // Asking is not refusing: even a false verdict must log nothing.
    EXPECT_EQ(log.stop(), "") << c.challenge;
  }
}

// The qop value carries an ESC byte, which starts a terminal control sequence. The message must
// still appear, but without the raw byte.
TEST(AuthDigest, ServerTextEscapedInMessages) {
  LogCapture log;
  retrieval_status err = RS_OK;
  EXPECT_EQ(digest_authentication_encode(
                "Digest realm=r, nonce=n, qop=\"x\x1b[2J\"", "u", "p", "GET",
                "/", &err),
            nullptr);
  std::string out = log.stop();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_NE(out.find("Unsupported quality of protection"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Dispatcher

TEST(AuthDispatch, ChoosesByScheme) {
  // The flag is set to the opposite of the expected result before each of these calls, so a call
  // that left it alone would fail the test.
  bool finished = false;
  retrieval_status err = RS_OK;
  EXPECT_EQ(take(create_authorization_line("basic realm=x", "Aladdin",
                                           "open sesame", "GET", "/",
                                           &finished, &err)),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_TRUE(finished);
  EXPECT_EQ(err, RS_OK);

  finished = false;
  std::string d = take(create_authorization_line(
      "Digest realm=\"r\", nonce=\"n\"", "u", "p", "GET", "/x", &finished,
      &err));
  EXPECT_TRUE(finished);
  EXPECT_EQ(d.compare(0, 17, "Digest username=\""), 0) << d;

  finished = false;
  err = RS_OK;
  EXPECT_EQ(create_authorization_line("Digest realm=\"r\"", "u", "p", "GET",
                                      "/x", &finished, &err),
            nullptr);
  // A failed Digest answer also counts as finished: there is no further step to wait for, and err
  // holds the cause.
  EXPECT_TRUE(finished);
  EXPECT_EQ(err, RS_AUTH_ATTR_MISSING);

  // NTLM works on the persistent connection's handshake state.
  pconn.ntlm = ntlm_context{};
  finished = true;
  err = RS_OK;
  EXPECT_EQ(take(create_authorization_line("NTLM", "u", "p", "GET", "/",
                                           &finished, &err)),
            "NTLM TlRMTVNTUAABAAAAAgIAAAAAAAAgAAAAAAAAACAAAAA=");
  // NTLM takes several round trips, so after its first message the exchange is still open.
  EXPECT_FALSE(finished);
  EXPECT_EQ(pconn.ntlm.state, NTLM_START);
  // A second empty challenge cannot be answered.
  EXPECT_EQ(create_authorization_line("NTLM", "u", "p", "GET", "/", &finished,
                                      &err),
            nullptr);
  // Here null comes with RS_OK, so a caller cannot tell from err alone that no header was made; it
  // has to look at the returned pointer.
  EXPECT_TRUE(finished);
  EXPECT_EQ(err, RS_OK);
  // The connection state is global, so it is cleared again for whatever test runs next.
  pconn.ntlm = ntlm_context{};
}

// ---------------------------------------------------------------------------
// Servers that asked for Basic credentials

struct ParsedUrl {
  explicit ParsedUrl(const char *text) {
    int err = 0;
    u = url_parse(text, &err, nullptr, false);
    EXPECT_NE(u, nullptr) << text;
  }
  ~ParsedUrl() { url_free(u); }
  parsed_url *u;
};

// Returns the first match, or an empty string when the request has no such header. The name is
// compared in its exact letter case.
std::string authorization_of(http_request *req) {
  for (int i = 0; i < req->count; ++i)
    if (strcmp(req->headers[i].name, "Authorization") == 0)
      return req->headers[i].value;
  return "";
}

// Whether maybe_send_basic_creds sends for TEXT, and what it sets.
bool sends_for(const char *text, std::string *header = nullptr) {
  ParsedUrl url(text);
  http_request *req = request_new("GET", xstrdup("/"));
  bool sent = maybe_send_basic_creds(url.u, "user", "pw", req);
  // Copied out before request_free, because the header text may go away with the request. The
  // check that follows ties the returned flag to the header: true exactly when one was set.
  std::string h = authorization_of(req);
  EXPECT_EQ(sent, !h.empty()) << text;
  if (header) *header = h;
  request_free(req);
  return sent;
}

TEST(AuthBasicHosts, KeyedBySchemeHostAndPort) {
  OptSaver saved;
  // With this option on, credentials go to hosts that never asked, and the false cases below would
  // fail.
  opt.authnochallenge = false;
  // The list outlives a single test, so it is emptied first; the next check confirms that an
  // unregistered host gets nothing.
  basic_auth_hosts_reset();
  EXPECT_FALSE(sends_for("https://basic-a.test/"));
  {
    ParsedUrl url("https://basic-a.test/dir/x");
    register_basic_auth_host(url.u);
    register_basic_auth_host(url.u);  // a second time changes nothing
  }
  std::string header;
  // Registered through /dir/x and asked for /other: the path plays no part in the key.
  EXPECT_TRUE(sends_for("https://basic-a.test/other", &header));
  EXPECT_EQ(header, "Basic dXNlcjpwdw==");
  // The key is scheme, host and port together. Host names match in any letter case, and an
  // explicit 443 equals the https default. Plain http stays excluded even on port 443, so the
  // password does not travel unencrypted.
  struct {
    const char *url;
    bool sends;
  } const cases[] = {
      {"https://BASIC-A.test:443/", true},   // same server, other spelling
      {"http://basic-a.test/", false},       // clear text
      {"http://basic-a.test:443/", false},   // same port, other scheme
      {"https://basic-a.test:8443/", false}, // other port
      {"https://basic-b.test/", false},      // other host
  };
  for (const auto &c : cases) EXPECT_EQ(sends_for(c.url), c.sends) << c.url;
  basic_auth_hosts_reset();
  EXPECT_FALSE(sends_for("https://basic-a.test/"));
}

// The host is not registered and the scheme is plain http, yet the header is sent: the option
// overrides the list altogether. The value is "user:pw" in base64.
TEST(AuthBasicHosts, AuthNoChallengeAlwaysSends) {
  OptSaver saved;
  opt.authnochallenge = true;
  std::string header;
  EXPECT_TRUE(sends_for("http://never-challenged.test/", &header));
  EXPECT_EQ(header, "Basic dXNlcjpwdw==");
}

}  // namespace
