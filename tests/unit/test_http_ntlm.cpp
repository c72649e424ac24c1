// NTLM: the LM and NT hashes and responses against MS-NLMP's published
// values, the type-1 and type-3 messages byte by byte, and the handshake.

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "http-ntlm.h"
#include "net_test_support.h"
#include "utils.h"

namespace {

using nettest::LogCapture;

std::vector<unsigned char> unhex(const char *hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2),
                                                       nullptr, 16)));
  return out;
}

std::string hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 0xf];
  }
  return s;
}

// The bytes of an "NTLM <Base64>" value.
std::vector<unsigned char> message_of(const char *value) {
  EXPECT_EQ(strncmp(value, "NTLM ", 5), 0) << value;
  std::vector<unsigned char> out(strlen(value));
  ptrdiff_t n = base64_decode(value + 5, out.data());
  EXPECT_GE(n, 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

unsigned get16(const std::vector<unsigned char> &m, size_t at) {
  return m[at] | m[at + 1] << 8;
}
unsigned long get32(const std::vector<unsigned char> &m, size_t at) {
  return get16(m, at) | static_cast<unsigned long>(get16(m, at + 2)) << 16;
}

// A security buffer's contents, after checking that both lengths agree.
std::string field(const std::vector<unsigned char> &m, size_t at) {
  unsigned len = get16(m, at);
  EXPECT_EQ(get16(m, at + 2), len) << "at " << at;
  unsigned long off = get32(m, at + 4);
  if (off + len > m.size()) {
    ADD_FAILURE() << "buffer at " << at << " runs past the message";
    return "";
  }
  return std::string(m.begin() + off, m.begin() + off + len);
}

// "NTLM " and the Base64 of a type-2 message of SIZE bytes whose server
// challenge is CHALLENGE.
std::string type2(const char *challenge, size_t size = 48) {
  std::vector<unsigned char> m(size, 0);
  const char sig[] = "NTLMSSP";
  memcpy(m.data(), sig, size < 8 ? size : 8);
  if (size >= 12) m[8] = 2;
  if (size >= 32) {
    auto c = unhex(challenge);
    memcpy(m.data() + 24, c.data(), 8);
  }
  std::vector<char> b64(base64_length(size) + 1);
  base64_encode(m.data(), size, b64.data());
  return std::string("NTLM ") + b64.data();
}

// MS-NLMP's NTLM v1 example: user "User", domain "Domain", password
// "Password", server challenge 0123456789abcdef.
const char *const kChallenge = "0123456789abcdef";
const char *const kLmResponse =
    "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13";
const char *const kNtResponse =
    "67c43011f30298a2ad35ece64f16331c44bdbed927841f94";

TEST(NtlmHash, PublishedValues) {
  struct {
    const char *passwd, *lm, *nt;
  } const cases[] = {
      {"Password", "e52cac67419a9a224a3b108f3fa6cb6d",
       "a4f49c406510bdcab6824ee7c30fd852"},
      // LM ignores letter case; NT does not.
      {"PASSWORD", "e52cac67419a9a224a3b108f3fa6cb6d",
       "7b592e4f8178b4c75788531b2e747687"},
      // Empty: the LM hash of 14 zero bytes, the MD4 of no bytes.
      {"", "aad3b435b51404eeaad3b435b51404ee",
       "31d6cfe0d16ae931b73c59d7e0c089c0"},
  };
  for (const auto &c : cases) {
    unsigned char lm[16], nt[16];
    ASSERT_TRUE(ntlm_lm_hash(c.passwd, lm));
    ASSERT_TRUE(ntlm_nt_hash(c.passwd, nt));
    EXPECT_EQ(hex(lm, 16), c.lm) << c.passwd;
    EXPECT_EQ(hex(nt, 16), c.nt) << c.passwd;
  }
}

// The NT hash is the MD4 of the password in UTF-16LE: converted from the
// locale's character set, or byte by byte where that set cannot say.
TEST(NtlmHash, NonAsciiPassword) {
  const char *utf8 = "p\xc3\xa4ssword";  // "pässword"
  std::string saved = setlocale(LC_CTYPE, nullptr);
  struct {
    const char *locale, *nt;
  } const cases[] = {
      {"C.UTF-8", "f1b094f25bbdcb6fdbaa6cc8b43f0c44"},
      {"C", "fb6e130d5e5aa1b62bcd1e0c06f2a9fa"},
  };
  for (const auto &c : cases) {
    if (!setlocale(LC_CTYPE, c.locale)) {
      ADD_FAILURE() << "no locale " << c.locale;
      continue;
    }
    unsigned char nt[16];
    ASSERT_TRUE(ntlm_nt_hash(utf8, nt));
    EXPECT_EQ(hex(nt, 16), c.nt) << c.locale;
  }
  setlocale(LC_CTYPE, saved.c_str());
  // Bytes that are not UTF-8 fall back to widening.
  setlocale(LC_CTYPE, "C.UTF-8");
  unsigned char a[16], b[16];
  ASSERT_TRUE(ntlm_nt_hash("p\xe4ssword", a));
  setlocale(LC_CTYPE, "C");
  ASSERT_TRUE(ntlm_nt_hash("p\xe4ssword", b));
  setlocale(LC_CTYPE, saved.c_str());
  EXPECT_EQ(hex(a, 16), hex(b, 16));
}

TEST(NtlmHash, LmTakesFourteenBytes) {
  unsigned char a[16], b[16];
  ASSERT_TRUE(ntlm_lm_hash("abcdefghijklmn", a));
  ASSERT_TRUE(ntlm_lm_hash("ABCDEFGHIJKLMNopq", b));
  EXPECT_EQ(hex(a, 16), hex(b, 16));
  ASSERT_TRUE(ntlm_lm_hash("abcdefghijklm", b));
  EXPECT_NE(hex(a, 16), hex(b, 16));
}

TEST(NtlmHash, Responses) {
  auto challenge = unhex(kChallenge);
  unsigned char lm[24], nt[24];
  ASSERT_TRUE(mkhash("Password", challenge.data(), lm, nt));
  EXPECT_EQ(hex(lm, 24), kLmResponse);
  EXPECT_EQ(hex(nt, 24), kNtResponse);
}

TEST(NtlmHash, DesKeySpreadAndParity) {
  struct {
    const char *in, *out;
  } const cases[] = {
      {"00000000000000", "0101010101010101"},
      {"ffffffffffffff", "fefefefefefefefe"},
      // 0x80 in the first byte lands in the top bit of byte 0 only.
      {"80000000000000", "8001010101010101"},
      {"01000000000000", "0180010101010101"},
  };
  for (const auto &c : cases) {
    auto in = unhex(c.in);
    unsigned char key[8];
    setup_des_key(in.data(), key);
    EXPECT_EQ(hex(key, 8), c.out) << c.in;
    for (unsigned char b : key) EXPECT_EQ(__builtin_popcount(b) % 2, 1);
  }
}

// ---------------------------------------------------------------------------
// Messages and the handshake

TEST(NtlmHandshake, TypeOneThenTypeThree) {
  ntlm_context ctx{};
  bool finished = true;
  ASSERT_TRUE(ntlm_input(&ctx, "NTLM"));
  EXPECT_EQ(ctx.state, NTLM_START);
  char *v = ntlm_output(&ctx, "Domain\\User", "Password", &finished);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "NTLM TlRMTVNTUAABAAAAAgIAAAAAAAAgAAAAAAAAACAAAAA=");
  xfree(v);
  EXPECT_FALSE(finished);
  EXPECT_EQ(ctx.state, NTLM_START);

  ASSERT_TRUE(ntlm_input(&ctx, type2(kChallenge).c_str()));
  EXPECT_EQ(ctx.state, NTLM_CHALLENGED);
  EXPECT_EQ(hex(ctx.nonce, 8), kChallenge);
  v = ntlm_output(&ctx, "Domain\\User", "Password", &finished);
  ASSERT_NE(v, nullptr);
  auto m = message_of(v);
  xfree(v);
  EXPECT_TRUE(finished);
  EXPECT_EQ(ctx.state, NTLM_ANSWERED);

  ASSERT_EQ(m.size(), 64u + 6 + 4 + 48);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(get32(m, 8), 3u);
  EXPECT_EQ(get32(m, 60), 0x8201u);
  // Domain, user, LM and NT responses follow the head in this order.
  EXPECT_EQ(get32(m, 32), 64u);
  EXPECT_EQ(field(m, 28), "Domain");
  EXPECT_EQ(get32(m, 40), 70u);
  EXPECT_EQ(field(m, 36), "User");
  EXPECT_EQ(get32(m, 16), 74u);
  std::string lm = field(m, 12);
  EXPECT_EQ(hex(reinterpret_cast<const unsigned char *>(lm.data()), lm.size()),
            kLmResponse);
  EXPECT_EQ(get32(m, 24), 98u);
  std::string nt = field(m, 20);
  EXPECT_EQ(hex(reinterpret_cast<const unsigned char *>(nt.data()), nt.size()),
            kNtResponse);
  // Host and session key are empty; the latter points at the end.
  EXPECT_EQ(get16(m, 44), 0u);
  EXPECT_EQ(get32(m, 48), 74u);
  EXPECT_EQ(get16(m, 52), 0u);
  EXPECT_EQ(get32(m, 56), m.size());

  // Nothing more once answered.
  finished = false;
  EXPECT_EQ(ntlm_output(&ctx, "Domain\\User", "Password", &finished), nullptr);
  EXPECT_TRUE(finished);
}

TEST(NtlmHandshake, UserNameSplit) {
  struct {
    const char *user, *domain, *name;
  } const cases[] = {
      {"DOM\\alice", "DOM", "alice"},
      {"dom/bob", "dom", "bob"},
      {"a\\b/c", "a", "b/c"},
      {"a/b\\c", "a/b", "c"},
      {"plain", "", "plain"},
      {"\\x", "", "x"},
  };
  for (const auto &c : cases) {
    ntlm_context ctx{};
    ctx.state = NTLM_CHALLENGED;
    bool finished;
    char *v = ntlm_output(&ctx, c.user, "pw", &finished);
    ASSERT_NE(v, nullptr) << c.user;
    auto m = message_of(v);
    xfree(v);
    EXPECT_EQ(field(m, 28), c.domain) << c.user;
    EXPECT_EQ(field(m, 36), c.name) << c.user;
  }
}

TEST(NtlmHandshake, SmallestTypeThree) {
  ntlm_context ctx{};
  ctx.state = NTLM_CHALLENGED;
  bool finished;
  char *v = ntlm_output(&ctx, "D\\u", nullptr, &finished);
  ASSERT_NE(v, nullptr);
  auto m = message_of(v);
  xfree(v);
  ASSERT_EQ(m.size(), 114u);
  EXPECT_EQ(m[56], 114);
  EXPECT_EQ(m[57], 0);
  // A null password counts as empty: the responses of "".
  unsigned char lm[24], nt[24];
  ASSERT_TRUE(mkhash("", ctx.nonce, lm, nt));
  EXPECT_EQ(field(m, 12), std::string(reinterpret_cast<char *>(lm), 24));
  EXPECT_EQ(field(m, 20), std::string(reinterpret_cast<char *>(nt), 24));
}

TEST(NtlmHandshake, NamesTooLong) {
  struct {
    size_t domain, user;
    bool fits;
  } const cases[] = {
      {0, 143, true}, {0, 144, false}, {100, 43, true}, {100, 44, false},
  };
  for (const auto &c : cases) {
    std::string user = c.domain ? std::string(c.domain, 'd') + "\\" : "";
    user += std::string(c.user, 'u');
    ntlm_context ctx{};
    ctx.state = NTLM_CHALLENGED;
    bool finished = false;
    LogCapture log;
    char *v = ntlm_output(&ctx, user.c_str(), "pw", &finished);
    std::string out = log.stop();
    EXPECT_TRUE(finished);
    if (c.fits) {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(message_of(v).size(), 64 + c.domain + c.user + 48);
      EXPECT_EQ(ctx.state, NTLM_ANSWERED);
    } else {
      EXPECT_EQ(v, nullptr);
      EXPECT_NE(out.find("too long"), std::string::npos) << out;
      // No answer went out, and none will: the handshake is not restarted.
      EXPECT_EQ(ctx.state, NTLM_CHALLENGED);
    }
    xfree(v);
  }
}

TEST(NtlmInput, RefusedChallenges) {
  struct {
    const char *value;
    int state;  // state before
    const char *message;  // part of the logged text, or "" for none
  } const cases[] = {
      {"Negotiate abc", NTLM_NONE, ""},
      {"NTLMx", NTLM_NONE, ""},
      {"NTLM !!!!", NTLM_NONE, "not valid Base64"},
      {"NTLM", NTLM_START, ""},
      {"NTLM", NTLM_ANSWERED, ""},
  };
  for (const auto &c : cases) {
    ntlm_context ctx{};
    ctx.state = c.state;
    LogCapture log;
    EXPECT_FALSE(ntlm_input(&ctx, c.value)) << c.value;
    std::string out = log.stop();
    EXPECT_EQ(ctx.state, c.state) << c.value;
    if (*c.message)
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    else
      EXPECT_EQ(out, "") << c.value;
  }
}

TEST(NtlmInput, ShortTypeTwoRefused) {
  for (size_t size : {8u, 32u, 47u}) {
    ntlm_context ctx{};
    ctx.state = NTLM_START;
    LogCapture log;
    EXPECT_FALSE(ntlm_input(&ctx, type2(kChallenge, size).c_str())) << size;
    std::string out = log.stop();
    EXPECT_NE(out.find("too short"), std::string::npos) << out;
    EXPECT_EQ(ctx.state, NTLM_START);
    EXPECT_EQ(hex(ctx.nonce, 8), "0000000000000000");
  }
}

TEST(NtlmInput, NewChallengeReplacesOld) {
  ntlm_context ctx{};
  ctx.state = NTLM_ANSWERED;
  // Any letter case of the word; the Base64 may follow several blanks.
  std::string v = type2("1122334455667788", 56);
  v = "ntlm  \t" + v.substr(5);
  ASSERT_TRUE(ntlm_input(&ctx, v.c_str()));
  EXPECT_EQ(ctx.state, NTLM_CHALLENGED);
  EXPECT_EQ(hex(ctx.nonce, 8), "1122334455667788");
}

}  // namespace
