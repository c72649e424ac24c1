// One-time passwords: the published MD5 test vectors (with the seeds in
// lower case, since the seed is used as received), the six-word coding and
// the bit extraction under it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ftp-opie.h"

namespace {

TEST(FtpOpie, PublishedVectors) {
  struct Case {
    const char *pass;
    const char *seed;
    int sequence;
    const char *words;
  } cases[] = {
      {"This is a test.", "test", 0, "INCH SEA ANNE LONG AHEM TOUR"},
      {"This is a test.", "test", 1, "EASE OIL FUM CURE AWRY AVIS"},
      {"This is a test.", "test", 99, "BAIL TUFT BITS GANG CHEF THY"},
      {"AbCdEfGhIjK", "alpha1", 0, "FULL PEW DOWN ONCE MORT ARC"},
      {"AbCdEfGhIjK", "alpha1", 1, "FACT HOOF AT FIST SITE KENT"},
      {"AbCdEfGhIjK", "alpha1", 99, "BODE HOP JAKE STOW JUT RAP"},
      {"OTP's are good", "correct", 0, "ULAN NEW ARMY FUSE SUIT EYED"},
      {"OTP's are good", "correct", 1, "SKIM CULT LOB SLAM POE HOWL"},
      {"OTP's are good", "correct", 99, "LONG IVY JULY AJAR BOND LEE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.seed) + " " + std::to_string(c.sequence));
    EXPECT_STREQ(skey_response(c.sequence, c.seed, c.pass), c.words);
  }
}

TEST(FtpOpie, SeedIsUsedAsReceived) {
  std::string lower = skey_response(0, "test", "This is a test.");
  EXPECT_NE(std::string(skey_response(0, "TeSt", "This is a test.")), lower);
  EXPECT_NE(std::string(skey_response(0, "test", "this is a test.")), lower);
}

TEST(FtpOpie, SixWordsOfKnownKeys) {
  struct Case {
    unsigned char key[8];
    const char *words;
  } cases[] = {
      {{0x9E, 0x87, 0x61, 0x34, 0xD9, 0x04, 0x99, 0xDD}, "INCH SEA ANNE LONG AHEM TOUR"},
      {{0x50, 0xFE, 0x19, 0x62, 0xC4, 0x96, 0x58, 0x80}, "BAIL TUFT BITS GANG CHEF THY"},
      {{0xB2, 0x03, 0xE2, 0x8F, 0xA5, 0x25, 0xBE, 0x47}, "LONG IVY JULY AJAR BOND LEE"},
      // The ends of the dictionary.  All-one bits have the checksum 96,
      // whose low bits 00 end the last word: 2044 is YEAR.
      {{0, 0, 0, 0, 0, 0, 0, 0}, "A A A A A A"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "YOKE YOKE YOKE YOKE YOKE YEAR"},
      // 0x15 holds the two-bit groups 00 01 01 01: checksum 3, so the last
      // word is 0b00000000011 (ACT); the first is 0b00010101000 (168).
      {{0x15, 0, 0, 0, 0, 0, 0, 0}, "FUM A A A A ACT"},
  };
  for (const Case &c : cases) {
    char out[30];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(btoe(out, c.key), out);
    EXPECT_STREQ(out, c.words);
  }
}

TEST(FtpOpie, ResponsesStayWithinTheirBuffer) {
  // Four-letter words everywhere: the longest response.
  unsigned char key[8] = {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0};
  char out[30];
  for (int i = 0; i < 256; ++i) {
    key[i % 8] = static_cast<unsigned char>(key[i % 8] * 31 + i);
    btoe(out, key);
    size_t n = strlen(out);
    EXPECT_LE(n, 29u);
    int words = 1, run = 0;
    for (size_t j = 0; j < n; ++j) {
      if (out[j] == ' ') {
        EXPECT_GE(run, 1);
        ++words;
        run = 0;
      } else {
        EXPECT_TRUE(out[j] >= 'A' && out[j] <= 'Z') << out;
        EXPECT_LE(++run, 4);
      }
    }
    EXPECT_EQ(words, 6) << out;
  }
}

TEST(FtpOpie, ExtractReadsBitsFromTheMostSignificantEnd) {
  const unsigned char s[4] = {0xA5, 0x3C, 0x0F, 0x00};
  struct Case {
    int start, length;
    unsigned value;
  } cases[] = {
      {0, 1, 1},     {1, 1, 0},       {0, 4, 0xA},   {4, 8, 0x53},
      {0, 11, 0x529}, {5, 11, 0x53C & 0x7FF}, {8, 16, 0x3C0F}, {13, 2, 2},
  };
  for (const Case &c : cases)
    EXPECT_EQ(extract(s, c.start, c.length), c.value) << c.start << "+" << c.length;
}

}  // namespace
