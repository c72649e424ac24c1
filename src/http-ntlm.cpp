// NTLM (version 1) authentication: type-1 (negotiate), type-2 (challenge)
// and type-3 (authenticate) messages with the LM and NT responses.
//
// DES and MD4 live in OpenSSL's legacy provider, which the default library
// context does not load.  They are fetched from a library context of their
// own, so that loading that provider changes nothing for TLS.

#include "http-ntlm.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <iconv.h>
#include <langinfo.h>

#include <cstring>
#include <strings.h>

#include "log.h"
#include "utils.h"

namespace {

struct ntlm_crypto {
  OSSL_LIB_CTX *libctx;
  EVP_MD *md4;
  EVP_CIPHER *des;
};

// The MD4 and DES implementations, fetched once; null when unavailable.
const ntlm_crypto *crypto() {
  static ntlm_crypto c;
  static bool tried;
  if (!tried) {
    tried = true;
    c.libctx = OSSL_LIB_CTX_new();
    if (c.libctx && OSSL_PROVIDER_load(c.libctx, "legacy")) {
      c.md4 = EVP_MD_fetch(c.libctx, "MD4", nullptr);
      c.des = EVP_CIPHER_fetch(c.libctx, "DES-ECB", nullptr);
    }
    if (!c.md4 || !c.des)
      logputs(LOG_NOT_QUIET,
              _("NTLM authentication needs DES and MD4, which the TLS "
                "library does not provide (is its legacy provider "
                "installed?).\n"));
  }
  return c.md4 && c.des ? &c : nullptr;
}

// One DES-ECB block: out = DES(key, in).
bool des_ecb(const unsigned char *key, const unsigned char *in,
             unsigned char *out) {
  const ntlm_crypto *c = crypto();
  if (!c) return false;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int n = 0, m = 0;
  bool ok = EVP_EncryptInit_ex2(ctx, c->des, key, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, out, &n, in, 8) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + n, &m) == 1 && n + m == 8;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool ntlm_space_p(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
         c == '\f';
}

void put16(unsigned char *p, unsigned v) {
  p[0] = static_cast<unsigned char>(v & 0xff);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

void put32(unsigned char *p, unsigned long v) {
  put16(p, static_cast<unsigned>(v & 0xffff));
  put16(p + 2, static_cast<unsigned>((v >> 16) & 0xffff));
}

// A security buffer: length, allocated length (the same) and offset.
void put_secbuf(unsigned char *p, unsigned length, unsigned long offset) {
  put16(p, length);
  put16(p + 2, length);
  put32(p + 4, offset);
}

char *ntlm_value(const unsigned char *msg, size_t size) {
  char *out = static_cast<char *>(xmalloc(5 + base64_length(size) + 1));
  memcpy(out, "NTLM ", 5);
  base64_encode(msg, size, out + 5);
  return out;
}

// Domain and user together may hold this many bytes: with the head and the
// two responses the type-3 message stays below 256 bytes.
const size_t max_domain_user = 143;

}  // namespace

void setup_des_key(const unsigned char *k, unsigned char *key) {
  key[0] = k[0];
  key[1] = static_cast<unsigned char>(k[0] << 7 | k[1] >> 1);
  key[2] = static_cast<unsigned char>(k[1] << 6 | k[2] >> 2);
  key[3] = static_cast<unsigned char>(k[2] << 5 | k[3] >> 3);
  key[4] = static_cast<unsigned char>(k[3] << 4 | k[4] >> 4);
  key[5] = static_cast<unsigned char>(k[4] << 3 | k[5] >> 5);
  key[6] = static_cast<unsigned char>(k[5] << 2 | k[6] >> 6);
  key[7] = static_cast<unsigned char>(k[6] << 1);
  // Odd parity in the low bit of every byte.
  for (int i = 0; i < 8; ++i) {
    unsigned char b = key[i] & 0xfe;
    key[i] = static_cast<unsigned char>(b | !(__builtin_popcount(b) & 1));
  }
}

bool calc_resp(const unsigned char *keys, const unsigned char *plaintext,
               unsigned char *results) {
  for (int i = 0; i < 3; ++i) {
    unsigned char key[8];
    setup_des_key(keys + 7 * i, key);
    if (!des_ecb(key, plaintext, results + 8 * i)) return false;
  }
  return true;
}

bool ntlm_lm_hash(const char *passwd, unsigned char out[16]) {
  static const unsigned char magic[8] = {'K', 'G', 'S', '!',
                                         '@', '#', '$', '%'};
  unsigned char pw[14] = {0};
  for (size_t i = 0; i < sizeof pw && passwd[i]; ++i) {
    unsigned char c = static_cast<unsigned char>(passwd[i]);
    pw[i] = c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A')
                                 : c;
  }
  unsigned char key[8];
  bool ok = true;
  for (int half = 0; ok && half < 2; ++half) {
    setup_des_key(pw + 7 * half, key);
    ok = des_ecb(key, magic, out + 8 * half);
  }
  explicit_bzero(pw, sizeof pw);
  explicit_bzero(key, sizeof key);
  return ok;
}

namespace {

// The password as UTF-16LE: converted from the locale's character set, or,
// when it does not convert (the C locale, bytes that are not text of that
// set), each byte widened to 16 bits.  *SIZE receives the byte count.
unsigned char *password_utf16le(const char *passwd, size_t *size) {
  size_t len = strlen(passwd);
  // Every input byte makes at most one UTF-16 unit (4 bytes with a
  // surrogate pair only for 4-byte UTF-8 sequences): 2 per byte plus room.
  size_t room = 2 * len + 4;
  unsigned char *out = static_cast<unsigned char *>(xmalloc(room));
  bool ascii = true;
  for (size_t i = 0; i < len; ++i)
    if (static_cast<unsigned char>(passwd[i]) >= 0x80) ascii = false;
  if (!ascii) {
    iconv_t cd = iconv_open("UTF-16LE", nl_langinfo(CODESET));
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      char *in = const_cast<char *>(passwd);
      size_t inleft = len;
      char *o = reinterpret_cast<char *>(out);
      size_t oleft = room;
      bool ok = iconv(cd, &in, &inleft, &o, &oleft) != static_cast<size_t>(-1) &&
                inleft == 0 &&
                iconv(cd, nullptr, nullptr, &o, &oleft) != static_cast<size_t>(-1);
      iconv_close(cd);
      if (ok) {
        *size = room - oleft;
        return out;
      }
    }
  }
  explicit_bzero(out, room);
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = static_cast<unsigned char>(passwd[i]);
    out[2 * i + 1] = 0;
  }
  *size = 2 * len;
  return out;
}

}  // namespace

bool ntlm_nt_hash(const char *passwd, unsigned char out[16]) {
  const ntlm_crypto *c = crypto();
  if (!c) return false;
  size_t size = 0;
  unsigned char *wide = password_utf16le(passwd, &size);
  unsigned int n = 0;
  bool ok = EVP_Digest(wide, size, out, &n, c->md4, nullptr) == 1 && n == 16;
  explicit_bzero(wide, size);
  xfree(wide);
  return ok;
}

bool mkhash(const char *passwd, const unsigned char *nonce,
            unsigned char *lmresp, unsigned char *ntresp) {
  unsigned char hash[21];
  memset(hash, 0, sizeof hash);
  bool ok = ntlm_lm_hash(passwd, hash) && calc_resp(hash, nonce, lmresp);
  if (ok) {
    memset(hash, 0, sizeof hash);
    ok = ntlm_nt_hash(passwd, hash) && calc_resp(hash, nonce, ntresp);
  }
  explicit_bzero(hash, sizeof hash);
  return ok;
}

bool ntlm_input(ntlm_context *ntlm, const char *header) {
  if (strncasecmp(header, "NTLM", 4) != 0) return false;
  const char *p = header + 4;
  if (*p && !ntlm_space_p(*p)) return false;
  while (ntlm_space_p(*p)) ++p;

  if (*p) {
    debug_logprintf("Received a type-2 NTLM message.\n");
    size_t len = strlen(p);
    unsigned char *msg = static_cast<unsigned char *>(xmalloc(len / 4 * 3 + 4));
    ptrdiff_t size = base64_decode(p, msg);
    if (size < 0) {
      xfree(msg);
      logputs(LOG_NOT_QUIET,
              _("The server's NTLM challenge is not valid Base64.\n"));
      return false;
    }
    // The fixed part of a type-2 message ends after 48 bytes; the server's
    // challenge stands at bytes 24 to 31.
    if (size < 48) {
      xfree(msg);
      logprintf(LOG_NOT_QUIET,
                _("The server's NTLM challenge is too short (%d bytes).\n"),
                static_cast<int>(size));
      return false;
    }
    ntlm->state = NTLM_CHALLENGED;
    memcpy(ntlm->nonce, msg + 24, 8);
    xfree(msg);
    return true;
  }

  if (ntlm->state == NTLM_NONE) {
    debug_logprintf("Empty NTLM message, starting transaction.\n");
    ntlm->state = NTLM_START;
    return true;
  }
  debug_logprintf("Unexpected empty NTLM message.\n");
  return false;
}

char *ntlm_output(ntlm_context *ntlm, const char *user, const char *passwd,
                  bool *finished) {
  *finished = false;
  if (!user) user = "";
  if (!passwd) passwd = "";

  switch (ntlm->state) {
    case NTLM_CHALLENGED:
      break;
    case NTLM_ANSWERED:
      *finished = true;
      return nullptr;
    default: {
      debug_logprintf("Creating a type-1 NTLM message.\n");
      // Host and domain are empty: both buffers point at the end, 32.
      unsigned char msg[32];
      memcpy(msg, "NTLMSSP", 8);
      put32(msg + 8, 1);
      put32(msg + 12, 0x00000202);
      put_secbuf(msg + 16, 0, 32);
      put_secbuf(msg + 24, 0, 32);
      return ntlm_value(msg, sizeof msg);
    }
  }

  debug_logprintf("Creating a type-3 NTLM message.\n");
  // "DOMAIN\user" or "domain/user"; without either the domain is empty.
  const char *sep = strchr(user, '\\');
  if (!sep) sep = strchr(user, '/');
  const char *domain = "";
  size_t domlen = 0;
  const char *usr = user;
  if (sep) {
    domain = user;
    domlen = sep - user;
    usr = sep + 1;
  }
  size_t userlen = strlen(usr);
  if (domlen + userlen > max_domain_user) {
    logprintf(LOG_NOT_QUIET,
              _("The NTLM user and domain names are too long (%lu bytes, "
                "at most %lu).\n"),
              static_cast<unsigned long>(domlen + userlen),
              static_cast<unsigned long>(max_domain_user));
    *finished = true;
    return nullptr;
  }

  unsigned char lmresp[24], ntresp[24];
  if (!mkhash(passwd, ntlm->nonce, lmresp, ntresp)) {
    *finished = true;
    return nullptr;
  }

  unsigned char msg[256];
  unsigned long domoff = 64;
  unsigned long useroff = domoff + domlen;
  unsigned long lmoff = useroff + userlen;
  unsigned long ntoff = lmoff + 24;
  size_t size = ntoff + 24;
  memset(msg, 0, 64);
  memcpy(msg, "NTLMSSP", 8);
  put32(msg + 8, 3);
  put_secbuf(msg + 12, 24, lmoff);
  put_secbuf(msg + 20, 24, ntoff);
  put_secbuf(msg + 28, static_cast<unsigned>(domlen), domoff);
  put_secbuf(msg + 36, static_cast<unsigned>(userlen), useroff);
  put_secbuf(msg + 44, 0, lmoff);
  put_secbuf(msg + 52, 0, size);
  put32(msg + 60, 0x00008201);
  memcpy(msg + domoff, domain, domlen);
  memcpy(msg + useroff, usr, userlen);
  memcpy(msg + lmoff, lmresp, 24);
  memcpy(msg + ntoff, ntresp, 24);

  char *value = ntlm_value(msg, size);
  explicit_bzero(msg, sizeof msg);
  ntlm->state = NTLM_ANSWERED;
  *finished = true;
  return value;
}
