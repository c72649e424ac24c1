// Memory, strings, numbers, time texts and Base64.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"
#include "utils.h"

#ifdef __SANITIZE_ADDRESS__
// Let impossible sizes fail with a null result, as without the sanitizer,
// so that the allocator's own handling is what the tests see.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Copies up to the first NUL and then frees the source, so it suits only non-null, terminated
// strings from the code under test; a null pointer would be undefined behaviour in the std::string
// constructor.
std::string take(char *s) {
  std::string r(s);
  xfree(s);
  return r;
}

// All three blocks are still held when a and b are compared, so unequal pointers prove separate
// blocks rather than one address handed out twice.
TEST(UtilsMemory, ZeroSizesGiveDistinctFreeablePointers) {
  void *a = xmalloc(0);
  void *b = xcalloc(0, 8);
  void *c = xrealloc(nullptr, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(a, b);
  xfree(a);
  xfree(b);
  xfree(c);
  xfree(nullptr);
}

TEST(UtilsMemory, CopiesAndZeroFill) {
  // The loop uses ASSERT, so the first nonzero byte ends the test and its index is printed.
  unsigned char *z = static_cast<unsigned char *>(xmalloc0(64));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(z[i], 0) << i;
  xfree(z);

  const char bytes[] = {'a', '\0', 'b'};
  // The NUL in the middle shows that the given length decides what is copied, not a terminator;
  // hence memcmp over 3 bytes instead of a string comparison.
  char *m = static_cast<char *>(xmemdup(bytes, 3));
  EXPECT_EQ(memcmp(m, bytes, 3), 0);
  xfree(m);
  EXPECT_EQ(take(xstrndup("abcdef", 3)), "abc");
  EXPECT_EQ(take(xstrdup("")), "");
}

// Each EXPECT_EXIT statement runs in a child process, so the exit does not end the test program.
// The pattern is searched for in the child's stderr, which leaves whatever is printed before the
// colon open.
TEST(UtilsMemoryDeathTest, ExhaustionEndsTheRunWithStatusOne) {
  // Sizes no allocator can satisfy.
  EXPECT_EXIT(xmalloc(SIZE_MAX - 16), testing::ExitedWithCode(1), ": memory exhausted\n");
  // The product of the two arguments does not fit size_t, so this covers the multiplication as
  // well as the sheer size.
  EXPECT_EXIT(xcalloc(SIZE_MAX / 2, 4), testing::ExitedWithCode(1), ": memory exhausted\n");
  // The block is live before it grows, so the failure comes from resizing and not from a first
  // allocation.
  EXPECT_EXIT(
      {
        void *p = xmalloc(8);
        p = xrealloc(p, SIZE_MAX - 16);
        xfree(p);
      },
      testing::ExitedWithCode(1), ": memory exhausted\n");
#ifndef __SANITIZE_ADDRESS__
  // operator new ends the same way instead of throwing (the sanitizer's own
  // operator new reports the failure itself and never asks the handler).
  EXPECT_EXIT(
      {
        std::vector<char> v;
        v.reserve(v.max_size());
      },
      testing::ExitedWithCode(1), ": memory exhausted\n");
#endif
}

TEST(UtilsStrings, CopiesAndConcatenation) {
  // Only ASCII letters change. The bytes C3 89 are a capital letter in UTF-8 and must come through
  // as they are, since lowering single bytes could break the sequence.
  EXPECT_EQ(take(xstrdup_lower("MiXeD-\xC3\x89z")), "mixed-\xC3\x89z");
  const char *text = "hello world";
  // The end pointer is exclusive: text + 5 is the space, which is not copied, and equal pointers
  // give an empty string.
  EXPECT_EQ(take(strdupdelim(text, text + 5)), "hello");
  EXPECT_EQ(take(strdupdelim(text, text)), "");
  EXPECT_EQ(take(concat_strings("one", nullptr)), "one");
  // The argument list ends at the first nullptr, so a leading one gives an empty string and
  // anything behind one is never used.
  EXPECT_EQ(take(concat_strings(nullptr)), "");
  EXPECT_EQ(take(concat_strings("a", "", "bc", "d", nullptr)), "abcd");
  EXPECT_EQ(take(concat_strings("a", nullptr, "ignored", nullptr)), "a");
}

TEST(UtilsStrings, AprintfGrowsPastItsFirstBuffer) {
  EXPECT_EQ(take(aprintf("%d-%s", 42, "x")), "42-x");
  std::string longer(1000, 'q');
  EXPECT_EQ(take(aprintf("<%s>", longer.c_str())), "<" + longer + ">");
  EXPECT_EQ(take(aprintf("%s", "")), "");
}

TEST(UtilsStringsDeathTest, AprintfGivesUpOnAFormatThatKeepsFailing) {
  // A wide character the C locale cannot convert: the formatter fails at
  // every size, so the buffer must stop growing at 1 MiB.
  const wchar_t bad[] = {static_cast<wchar_t>(0x2018), 0};
  // The pattern is a regular expression, so the parentheses and the final dot are escaped to match
  // literally.
  EXPECT_DEATH(xfree(aprintf("%ls", bad)),
               "aprintf: text buffer is too big \\(1048576 bytes\\), aborting\\.");
}

// Every byte value: the digits of both cases and nothing else, also for
// bytes above 0x7F seen as a negative char.
TEST(UtilsStrings, HexDigitsAndPercentEscapes) {
  for (int c = -128; c < 256; ++c) {
    // The expected value is worked out apart from the tested function: 'f' gives 'f' - 'a' + 10 =
    // 15, and anything outside the three ranges stays -1.
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(hex_digit_value(c), want) << c;
  }
  EXPECT_EQ(hex_pair_value("7e"), 0x7e);
  EXPECT_EQ(hex_pair_value("Ff"), 0xff);
  EXPECT_EQ(hex_pair_value("00"), 0);
  EXPECT_EQ(hex_pair_value("g0"), -1);
  EXPECT_EQ(hex_pair_value("0g"), -1);
  EXPECT_EQ(hex_pair_value("a"), -1);  // stops at the NUL
  // An empty literal is a single NUL byte, so the first character must already end the work;
  // reading a second one would leave the array.
  EXPECT_EQ(hex_pair_value(""), -1);
  EXPECT_EQ(hex_pair_value("\xe9\xe9"), -1);

  // The writer's escapes read back to every byte.
  for (int c = 0; c < 256; ++c) {
    // Three bytes hold the escape, and the returned pointer must be just past them; the fourth
    // starts as zero to end the string.
    char esc[4] = {};
    ASSERT_EQ(write_percent_escape(esc, static_cast<unsigned char>(c)), esc + 3);
    EXPECT_EQ(esc[0], '%');
    // Digits pass too, because they are not lower case; what is ruled out is a form such as %ab
    // for %AB. The casts keep islower away from negative values, for which it is undefined.
    EXPECT_TRUE(!islower(static_cast<unsigned char>(esc[1])) &&
                !islower(static_cast<unsigned char>(esc[2])));
    EXPECT_EQ(hex_pair_value(esc + 1), c);
  }
}

// The expected texts hold only in UTC, so TZ is set and tzset makes the C library take it up. The
// backslashes in the fallback text keep pairs of question marks from being read as trigraphs, such
// as the one ending in a hyphen.
TEST(UtilsTime, DatetimeFormatAndFallback) {
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_STREQ(datetime_str(0), "1970-01-01 00:00:00");
  EXPECT_STREQ(datetime_str(1700000000), "2023-11-14 22:13:20");
  // Far beyond what struct tm can hold: a fallback, not an abort.
  EXPECT_STREQ(datetime_str(static_cast<time_t>(INT64_MAX)), "?\?\?\?-\?\?-\?\? \?\?:\?\?:\?\?");
  // Drops the setting and reloads the zone, so later tests do not run under it.
  unsetenv("TZ");
  tzset();
}

TEST(UtilsNumbers, NumberToString) {
  struct Case {
    int64_t n;
    const char *text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {-10, "-10"},
      {1234567890, "1234567890"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const Case &c : cases) {
    // The longest text is that of INT64_MIN, 20 characters, so the constant must allow at least 21
    // bytes with the NUL.
    char buffer[NUMBER_BUFFER_SIZE];
    char *end = number_to_string(buffer, c.n);
    EXPECT_STREQ(buffer, c.text);
    // The returned pointer marks the terminating NUL, so a caller can append there; numdigit
    // counts the sign as well, giving 3 for -10.
    EXPECT_EQ(end, buffer + strlen(c.text));
    EXPECT_EQ(numdigit(c.n), static_cast<int>(strlen(c.text))) << c.text;
  }
}

TEST(UtilsNumbers, StaticStringRingOfThree) {
  const char *a = number_to_static_string(1);
  const char *b = number_to_static_string(-22);
  const char *c = number_to_static_string(INT64_MIN);
  EXPECT_STREQ(a, "1");
  EXPECT_STREQ(b, "-22");
  EXPECT_STREQ(c, "-9223372036854775808");
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  // The fourth call reuses the first slot, so a now reads "4" while b is untouched. A caller can
  // therefore rely on no more than three results at a time.
  const char *d = number_to_static_string(4);
  EXPECT_EQ(d, a);
  EXPECT_STREQ(d, "4");
  EXPECT_STREQ(b, "-22");
}

// The C locale defines neither a separator nor a grouping, so the commas and groups of three
// expected here are the function's own defaults.
TEST(UtilsNumbers, ThousandSeparatorsInTheCLocale) {
  struct Case {
    int64_t n;
    const char *text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1234, "1,234"},
      {-1234, "-1,234"},
      {123456, "123,456"},
      {1234567, "1,234,567"},
      {INT64_MAX, "9,223,372,036,854,775,807"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const Case &c : cases) EXPECT_STREQ(with_thousand_seps(c.n), c.text) << c.n;
}

// Group sizes are read from the right and the last one repeats: with 3 then 2, 1234567890 splits
// into 890, 67, 45, 23 and 1. The long expected text is cut into many literals because a digit
// directly after \xAF would be taken as part of the hex escape.
TEST(UtilsNumbers, GroupingRulesAndLongSeparators) {
  struct Case {
    int64_t n;
    const char *separator;
    const char *grouping;
    const char *text;
  } cases[] = {
      {1234567, "'", "\x03", "1'234'567"},
      {12, ",", "\x03", "12"},
      // Groups of three, then of two repeating.
      {1234567890, ",", "\x03\x02", "1,23,45,67,890"},
      // A first size of 0 means no grouping.
      {1234567, ",", "", "1234567"},
      {1234567, ",", "\x00", "1234567"},
      // A three-byte separator between every digit of the longest number.
      {INT64_MIN, "\xE2\x80\xAF", "\x01",
       "-9\xE2\x80\xAF" "2\xE2\x80\xAF" "2\xE2\x80\xAF" "3\xE2\x80\xAF" "3\xE2\x80\xAF"
       "7\xE2\x80\xAF" "2\xE2\x80\xAF" "0\xE2\x80\xAF" "3\xE2\x80\xAF" "6\xE2\x80\xAF"
       "8\xE2\x80\xAF" "5\xE2\x80\xAF" "4\xE2\x80\xAF" "7\xE2\x80\xAF" "7\xE2\x80\xAF"
       "5\xE2\x80\xAF" "8\xE2\x80\xAF" "0\xE2\x80\xAF" "8"},
  };
  for (const Case &c : cases) {
    // The size depends on the separator's length. The last row needs 75 bytes: a sign, 19 digits,
    // 18 separators of 3 bytes and the NUL.
    size_t size = grouped_number_size(strlen(c.separator));
    std::vector<char> buffer(size);
    EXPECT_STREQ(group_digits(buffer.data(), size, c.n, c.separator, c.grouping), c.text) << c.n;
  }
}

// One decimal is shown while the scaled value is below 10: 10239 / 1024 is about 9.999 and rounds
// to 10.0K, while 10240 is exactly 10 and prints as 10K. The unit is chosen before rounding, so
// 1048575 stays 1024K instead of becoming 1.0M.
TEST(UtilsNumbers, HumanReadable) {
  struct Case {
    int64_t n;
    const char *text;
  } cases[] = {
      {0, "0"},
      {1023, "1023"},
      {-5, "-5"},
      // Values below 1024 print whole, even when they do not fit an int.
      {INT64_MIN, "-9223372036854775808"},
      {-5000000000LL, "-5000000000"},
      {1024, "1.0K"},
      {1536, "1.5K"},
      {10239, "10.0K"},
      {10240, "10K"},
      {1048575, "1024K"},
      {1048576, "1.0M"},
      {5LL << 30, "5.0G"},
      {1LL << 40, "1.0T"},
      {1LL << 50, "1.0P"},
      {1LL << 60, "1.0E"},
      {INT64_MAX, "8.0E"},
  };
  for (const Case &c : cases) EXPECT_STREQ(human_readable(c.n), c.text) << c.n;
}

TEST(UtilsNumbers, PrintDecimal) {
  struct Case {
    double x;
    const char *text;
  } cases[] = {
      {12.6, "13"},     {-12.6, "-13"}, {9.95, "10"},    {9.9, "9.9"},   {1.25, "1.2"},
      {0.95, "0.9"},    {0.5, "0.5"},   {0.04, "0.04"},  {0.001, "0.001"},
      {0.0007, "0.001"}, {0.0005, "0.001"}, {0.0004, "0"}, {0, "0"},     {-0.0001, "0"},
  };
  for (const Case &c : cases) EXPECT_STREQ(print_decimal(c.x), c.text) << c.x;
  // The largest double prints in full instead of overrunning a buffer.
  std::string big = print_decimal(1.7976931348623157e308);
  EXPECT_EQ(big.size(), 309u);
  EXPECT_EQ(big.substr(0, 5), "17976");
  // 301 digits and the minus sign.
  EXPECT_EQ(std::string(print_decimal(-1e300)).size(), 302u);
}

TEST(UtilsNumbers, BitsWhenRatesAreReportedInBits) {
  // opt is shared by the whole program, so it is copied first and put back at the end; the EXPECT
  // checks do not return early, so a mismatch cannot skip the restore.
  options saved = opt;
  opt.reportspeed = false;
  EXPECT_EQ(convert_to_bits(1000), 1000);
  opt.reportspeed = true;
  EXPECT_EQ(convert_to_bits(1000), 8000);
  opt = saved;
}

TEST(UtilsBase64, EncodesRfcVectors) {
  struct Case {
    const char *plain;
    const char *encoded;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const Case &c : cases) {
    size_t len = strlen(c.plain);
    // The extra byte is for the NUL. Filling with '#' makes a missing terminator show up, as the
    // text would then run on into the filler.
    std::vector<char> out(base64_length(len) + 1, '#');
    EXPECT_EQ(base64_encode(c.plain, len, out.data()), static_cast<int>(strlen(c.encoded)));
    EXPECT_STREQ(out.data(), c.encoded);

    // The added byte also keeps the vector from being empty for the empty vector row.
    std::vector<char> back(strlen(c.encoded) + 1);
    ptrdiff_t n = base64_decode(c.encoded, back.data());
    ASSERT_EQ(n, static_cast<ptrdiff_t>(len)) << c.encoded;
    EXPECT_EQ(std::string(back.data(), static_cast<size_t>(n)), c.plain);
  }
}

TEST(UtilsBase64, AllByteValuesRoundTrip) {
  unsigned char bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<unsigned char>(255 - i);
  char text[base64_length(256) + 1];
  // 256 bytes are 85 groups of three and one left over, so 86 groups of 4 characters, 344 in all.
  ASSERT_EQ(base64_encode(bytes, 256, text), 344);
  EXPECT_EQ(std::string(text).find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  // Room for 86 full groups of 3 bytes, 258, although padding cuts the result to 256.
  unsigned char back[258];
  ASSERT_EQ(base64_decode(text, back), 256);
  EXPECT_EQ(memcmp(back, bytes, 256), 0);
}

TEST(UtilsBase64, DecodeEdgeCases) {
  struct Case {
    const char *text;
    ptrdiff_t result;  // bytes, or -1
    const char *bytes;
  } cases[] = {
      {"", 0, ""},
      {" \r\n\t ", 0, ""},
      {"Zm9v\r\nYmFy\n", 6, "foobar"},
      {"Z m 9 v", 3, "foo"},
      {"Zg==Zm8=", 3, "ffo"},  // text after a padded group is another group
      {"Zg=x", -1, nullptr},   // '=' third must be followed by '='
      {"Zg=", -1, nullptr},
      {"Z", -1, nullptr},
      {"Zm9", -1, nullptr},    // unpadded and not a multiple of four
      {"=Zg=", -1, nullptr},
      {"Z=", -1, nullptr},
      {"Zm9*", -1, nullptr},
      {"Zm\x80v", -1, nullptr},
      {"Zm8=Zg", -1, nullptr},
  };
  for (const Case &c : cases) {
    char out[16];
    ptrdiff_t n = base64_decode(c.text, out);
    EXPECT_EQ(n, c.result) << '"' << c.text << '"';
    // Rejected rows have a null bytes pointer, which must not reach the string comparison; after a
    // wrong count the content is not compared either, since the check above has already reported
    // it.
    if (c.result > 0 && n == c.result) {
      EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.bytes);
    }
  }
}

}  // namespace
