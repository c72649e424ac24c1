// Character sets of URLs and international domain names.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>

#include "iri.h"
#include "init.h"
#include "options.h"
#include "url.h"
#include "test_url_support.h"
#include "utils.h"

namespace {

using namespace url_test;

// The encoding is forced so that a remote encoding in opt can't override it. utf8_url is set last
// because iri_new() chooses its own starting value.
iri_ptr iri_with(const char* encoding, bool utf8_url) {
  iri_ptr i(iri_new());
  set_uri_encoding(i.get(), encoding, true);
  i->utf8_url = utf8_url;
  return i;
}

class Iri : public ::testing::Test {
 protected:
  void SetUp() override {
    // Messages quote with apostrophes.
    setlocale(LC_ALL, "C");
    // Has to come before the next line, since defaults() sets verbose to -1. The tests compare
    // messages, and these are printed at level 1 but not at level 0.
    defaults();
    opt.verbose = 1;
  }
  // The name is a heap copy made by remote(), so it is freed and cleared before the settings are
  // reset for the next test.
  void TearDown() override {
    xfree(opt.remoteencoding);
    opt.remoteencoding = nullptr;
    defaults();
  }
  // Replaces the remote encoding with its own copy; null clears it.
  void remote(const char* name) {
    xfree(opt.remoteencoding);
    opt.remoteencoding = name ? xstrdup(name) : nullptr;
  }
};

TEST_F(Iri, ParseCharset) {
  // The key is matched in either case, and the value runs up to the next blank. Quotes and
  // semicolons are therefore part of the result: "charset=utf-8; x=y" gives "utf-8;". A missing
  // value gives an empty string, a missing key gives null.
  struct Case {
    const char* content_type;
    const char* charset;
  } cases[] = {
      {"text/html; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/html;CHARSET=utf-8 ", "utf-8"},
      {"text/html; charset=\"utf-8\"", "\"utf-8\""},
      {"text/html; charset=utf-8; x=y", "utf-8;"},
      {"text/html; Charset=koi8-r\tmore", "koi8-r"},
      {"text/html; charset=", ""},
      {"text/html", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(str_or_null(c.content_type));
    EXPECT_EQ(take(parse_charset(c.content_type)), str_or_null(c.charset));
  }

  testing::internal::CaptureStderr();
  // A name with a byte outside ASCII is refused, and the message shows that byte in octal: 0xE9 is
  // \351.
  EXPECT_EQ(parse_charset("text/html; charset=l\xe9tin"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Encoding 'l\\351tin' isn't valid\n");
  testing::internal::CaptureStderr();
  // Escape and bell come from the server's header and would act on a terminal, so the message must
  // show them as \033 and \a.
  EXPECT_EQ(parse_charset("text/html; charset=\x1b]0;x\x07\xff"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Encoding '\\033]0;x\\a\\377' isn't valid\n");
}

TEST_F(Iri, CheckEncodingName) {
  // Blanks, control characters and bytes from 0x80 up make a name invalid; an empty name passes.
  struct Case {
    const char* name;
    bool valid;
    const char* shown;  // as the message shows it
  } cases[] = {
      {"UTF-8", true, nullptr}, {"", true, nullptr},     {"a b", false, "a b"},
      {"a\tb", false, "a\\tb"},   {"\x80", false, "\\200"}, {"x\n", false, "x\\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_encoding_name(c.name), c.valid) << c.name;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, c.valid ? "" : "Encoding '" + std::string(c.shown) + "' isn't valid\n");
  }
  // Silences the message only; the name is still refused.
  opt.verbose = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(check_encoding_name("a b"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Iri, RecordsAndSetters) {
  remote("KOI8-R");
  opt.iri = false;
  iri_ptr i(iri_new());
  EXPECT_STREQ(i->uri_encoding, "KOI8-R");
  EXPECT_EQ(i->content_encoding, nullptr);
  EXPECT_EQ(i->source_url, nullptr);
  EXPECT_FALSE(i->utf8_url);

  // The remote encoding wins unless forced.
  set_uri_encoding(i.get(), "ISO-8859-2", false);
  EXPECT_STREQ(i->uri_encoding, "KOI8-R");
  // Forcing replaces even the encoding given by the user.
  set_uri_encoding(i.get(), "ISO-8859-2", true);
  EXPECT_STREQ(i->uri_encoding, "ISO-8859-2");
  // With iri off and a remote encoding set, nothing is recorded. Further down, with iri on and no
  // remote encoding, the same call takes effect.
  set_content_encoding(i.get(), "UTF-8");
  EXPECT_EQ(i->content_encoding, nullptr);

  remote(nullptr);
  opt.iri = true;
  iri_ptr j(iri_new());
  EXPECT_EQ(j->uri_encoding, nullptr);
  EXPECT_TRUE(j->utf8_url);
  set_uri_encoding(j.get(), "ISO-8859-1", false);
  // Keeps the pointer to show that a name differing only in case leaves the stored string alone,
  // spelling included, and does not replace it.
  const char* kept = j->uri_encoding;
  set_uri_encoding(j.get(), "iso-8859-1", false);
  EXPECT_EQ(j->uri_encoding, kept);
  EXPECT_STREQ(j->uri_encoding, "ISO-8859-1");
  set_uri_encoding(j.get(), nullptr, false);
  EXPECT_EQ(j->uri_encoding, nullptr);
  set_content_encoding(j.get(), "utf-8");
  EXPECT_STREQ(j->content_encoding, "utf-8");
  set_content_encoding(j.get(), "UTF-8");
  EXPECT_STREQ(j->content_encoding, "utf-8");

  j->source_url = xstrdup("http://h/");
  // The copy has strings of its own, so either record can be changed or freed without touching the
  // other. A null field stays null.
  iri_ptr k(iri_dup(j.get()));
  EXPECT_STREQ(k->content_encoding, "utf-8");
  EXPECT_NE(k->content_encoding, j->content_encoding);
  EXPECT_STREQ(k->source_url, "http://h/");
  EXPECT_NE(k->source_url, j->source_url);
  EXPECT_EQ(k->uri_encoding, nullptr);
  EXPECT_TRUE(k->utf8_url);
}

TEST_F(Iri, RemoteToUtf8) {
  std::string euro3(3, '\0');
  // False means there is no new text to use: no encoding, an unknown one, or a result equal to the
  // input. "UTF-8" in exactly this spelling is a special case: text with bytes outside ASCII
  // counts as converted without being checked, so even "\xff" comes back unchanged with true.
  struct Case {
    const char* encoding;
    std::string text;
    bool converted;
    std::string result;
  } cases[] = {
      {nullptr, "caf\xe9", false, ""},
      {"ISO-8859-1", "caf\xe9", true, "caf\xc3\xa9"},
      {"ISO-8859-1", "plain", false, ""},
      {"UTF-8", "caf\xc3\xa9", true, "caf\xc3\xa9"},
      {"UTF-8", "\xff", true, "\xff"},
      {"UTF-8", "plain", false, ""},
      // Any other spelling goes through the converter, which changes nothing.
      {"utf-8", "caf\xc3\xa9", false, ""},
      {"no-such-charset", "caf\xe9", false, ""},
      // Characters of three UTF-8 bytes each: more than twice the input.
      {"CP1252", "\x80", true, "\xe2\x82\xac"},
      {"CP1252", "x\x80", true, "x\xe2\x82\xac"},
      {"CP1252", std::string(100, '\x80'), true, [] {
         // 100 input bytes become 300, so the output buffer has to grow during the conversion.
         std::string s;
         for (int n = 0; n < 100; ++n) s += "\xe2\x82\xac";
         return s;
       }()},
      {"KOI8-R", "\xc1\xc2", true, "\xd0\xb0\xd0\xb1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(str_or_null(c.encoding) + " " + c.text);
    iri_ptr i = iri_with(c.encoding, true);
    char* out = nullptr;
    bool converted = remote_to_utf8(i.get(), c.text.c_str(), &out);
    EXPECT_EQ(converted, c.converted);
    // Only a successful conversion hands back a string, so out is left alone otherwise.
    if (converted) {
      EXPECT_EQ(take(out), c.result);
    }
  }
}

TEST_F(Iri, InvalidBytesAreCarriedOverAndReportedOnce) {
  // 0x81 and 0x8D have no character in CP1252.
  iri_ptr i = iri_with("CP1252", true);
  char* out = nullptr;
  testing::internal::CaptureStderr();
  // Two bad bytes but one message. Each is copied as it is into its place, with the three bytes of
  // the euro sign for 0x80 between them.
  ASSERT_TRUE(remote_to_utf8(i.get(), "\x81\x80\x8d", &out));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Incomplete or invalid multibyte sequence encountered\n");
  EXPECT_EQ(take(out), "\x81\xe2\x82\xac\x8d");

  // An invalid byte where the output is already full.
  testing::internal::CaptureStderr();
  // The two euro signs take six bytes, twice the three bytes of input, and the byte carried over
  // needs a seventh.
  ASSERT_TRUE(remote_to_utf8(i.get(), "\x80\x80\x81", &out));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Incomplete or invalid multibyte sequence encountered\n");
  EXPECT_EQ(take(out), "\xe2\x82\xac\xe2\x82\xac\x81");
}

TEST_F(Iri, IdnEncodeAndDecode) {
  // With utf8_url true the host is taken as UTF-8 and encoded directly, so "plain.example" comes
  // back as it is. With false it has to pass remote_to_utf8() first, and where that returns false,
  // as for plain ASCII in "UTF-8", the result is null.
  struct Case {
    const char* encoding;
    bool utf8_url;
    const char* host;
    const char* ascii;
  } cases[] = {
      {nullptr, true, "b\xc3\xbc" "cher.example", "xn--bcher-kva.example"},
      {nullptr, true, "plain.example", "plain.example"},
      {"ISO-8859-1", false, "b\xfc" "cher.example", "xn--bcher-kva.example"},
      {"UTF-8", false, "b\xc3\xbc" "cher.example", "xn--bcher-kva.example"},
      // No conversion is possible: the host stays as it is.
      {nullptr, false, "b\xc3\xbc" "cher.example", nullptr},
      {"UTF-8", false, "plain.example", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    iri_ptr i = iri_with(c.encoding, c.utf8_url);
    EXPECT_EQ(take(idn_encode(i.get(), c.host)), str_or_null(c.ascii));
  }

  iri_ptr i = iri_with(nullptr, true);
  testing::internal::CaptureStderr();
  // An underscore is not allowed in a host label, so the result is null and the library's code and
  // text are reported.
  EXPECT_EQ(idn_encode(i.get(), "a_b.example"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "idn_encode failed (3): 'Non-digit/letter/hyphen in input'\n");

  // Copied into a string, because the buffer setlocale returns may be overwritten by the next
  // call.
  std::string old_locale = setlocale(LC_ALL, nullptr);
  // Not every system has this locale. If it is missing, setlocale returns null and the decoding
  // checks are skipped.
  if (setlocale(LC_ALL, "C.UTF-8")) {
    EXPECT_EQ(take(idn_decode("xn--bcher-kva.example")), "b\xc3\xbc" "cher.example");
    EXPECT_EQ(take(idn_decode("h")), "h");
    EXPECT_STREQ(find_locale(), "UTF-8");
  }
  setlocale(LC_ALL, "C");
  testing::internal::CaptureStderr();
  // Decoding gives text in the character set of the locale, and the C locale has no u with umlaut,
  // so it must fail with null.
  EXPECT_EQ(idn_decode("xn--bcher-kva.example"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "idn_decode failed (9): 'Character encoding conversion error'\n");
  setlocale(LC_ALL, old_locale.c_str());
}

// url_parse converts with the iri it is given and records what it did.
TEST_F(Iri, ParsingThroughTheIri) {
  // utf8_after is true, and the original text recorded as source, only where bytes were converted.
  // The percent-escaped host is plain ASCII when the conversion is tried, so it counts as
  // unconverted, yet it is still decoded and turned into its xn-- form.
  struct Case {
    const char* encoding;
    const char* text;
    const char* url;
    const char* host;
    bool utf8_after;
    const char* source_after;
  } cases[] = {
      {"ISO-8859-1", "http://h/caf\xe9", "http://h/caf%C3%A9", "h", true, "http://h/caf\xe9"},
      {"ISO-8859-1", "http://b\xfc" "cher.example/", "http://xn--bcher-kva.example/",
       "xn--bcher-kva.example", true, "http://b\xfc" "cher.example/"},
      {"UTF-8", "http://b%C3%BCcher.example/x", "http://xn--bcher-kva.example/x",
       "xn--bcher-kva.example", false, nullptr},
      {"UTF-8", "http://b\xc3\xbc" "cher.example/", "http://xn--bcher-kva.example/",
       "xn--bcher-kva.example", true, "http://b\xc3\xbc" "cher.example/"},
      {"ISO-8859-1", "http://h/plain", "http://h/plain", "h", false, nullptr},
      {nullptr, "http://h/caf\xe9", "http://h/caf\xe9", "h", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    iri_ptr i = iri_with(c.encoding, true);
    int err = -1;
    // Re-encoding is forced on by a conversion.
    url_ptr u(url_parse(c.text, &err, i.get(), false));
    ASSERT_NE(u, nullptr) << err;
    EXPECT_EQ(str_or_null(u->url), c.url);
    EXPECT_EQ(str_or_null(u->host), c.host);
    // iri_with() set this to true, so a false here was written by url_parse itself.
    EXPECT_EQ(i->utf8_url, c.utf8_after);
    EXPECT_EQ(str_or_null(i->source_url), str_or_null(c.source_after));
  }

  // The text converted is the recorded source, when there is one.
  iri_ptr i = iri_with("ISO-8859-1", true);
  // The parsed URL must come from this text and not from the argument. Afterwards the argument is
  // stored as the new source, as the last check shows.
  i->source_url = xstrdup("http://h/\xe9t\xe9");
  url_ptr u(url_parse("http://h/ignored", nullptr, i.get(), false));
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(u->url, "http://h/%C3%A9t%C3%A9");
  EXPECT_STREQ(i->source_url, "http://h/ignored");

  // A charset that turns the scheme into something else is not used.
  for (const char* encoding : {"UTF-16", "UTF-32", "IBM037"}) {
    SCOPED_TRACE(encoding);
    iri_ptr k = iri_with(encoding, true);
    // Captured only to keep converter messages out of the test output; their text is not compared.
    testing::internal::CaptureStderr();
    url_ptr w(url_parse("http://h/x", nullptr, k.get(), false));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->url, "http://h/x");
    EXPECT_FALSE(k->utf8_url);
    EXPECT_EQ(k->source_url, nullptr);
  }

  // Without the iri setting, hosts are not encoded.
  opt.iri = false;
  iri_ptr j = iri_with("UTF-8", false);
  url_ptr v(url_parse("http://b%C3%BCcher.example/", nullptr, j.get(), true));
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->host, "b\xc3\xbc" "cher.example");
}

}  // namespace
