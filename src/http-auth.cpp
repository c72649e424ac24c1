// HTTP authentication: the scheme test, the Basic and Digest encoders, the
// dispatcher that also leads to NTLM, and the servers known to want Basic
// credentials.

#include <openssl/evp.h>

#include <cstring>
#include <strings.h>

#include "exits.h"
#include "hash.h"
#include "http-ntlm.h"
#include "http.h"
#include "log.h"
#include "options.h"
#include "url.h"
#include "utils.h"

namespace {

bool auth_space_p(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
         c == '\f';
}

// Whether [b, e) is the word NAME (any case), alone or before white space.
bool scheme_word_p(const char *b, const char *e, const char *name) {
  size_t n = strlen(name);
  return static_cast<size_t>(e - b) >= n && strncasecmp(b, name, n) == 0 &&
         (b + n == e || auth_space_p(b[n]));
}

}  // namespace

bool known_authentication_scheme_p(const char *hdrbeg, const char *hdrend) {
  return scheme_word_p(hdrbeg, hdrend, "Basic") ||
         scheme_word_p(hdrbeg, hdrend, "Digest") ||
         scheme_word_p(hdrbeg, hdrend, "NTLM");
}

char *basic_authentication_encode(const char *user, const char *passwd) {
  char *plain = aprintf("%s:%s", user, passwd);
  size_t len = strlen(plain);
  char *out = static_cast<char *>(xmalloc(6 + base64_length(len) + 1));
  memcpy(out, "Basic ", 6);
  base64_encode(plain, len, out + 6);
  // The plain text holds the password: do not leave it in freed memory.
  explicit_bzero(plain, len);
  xfree(plain);
  return out;
}

namespace {

// The N bytes at BYTES as 2 * N lower-case hexadecimal digits and a NUL.
void write_hex_lower(char *out, const unsigned char *bytes, size_t n) {
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = hex[bytes[i] >> 4];
    out[2 * i + 1] = hex[bytes[i] & 0xf];
  }
  out[2 * n] = '\0';
}

}  // namespace

void dump_hash(char *buf, const unsigned char *hash) { write_hex_lower(buf, hash, 16); }

// ---------------------------------------------------------------------------
// Digest

namespace {

// out = hex(MD5(parts joined by ':')); false when MD5 is not available.
bool md5_hex_joined(char out[33], const char *const *parts, int count) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  for (int i = 0; ok && i < count; ++i) {
    if (i > 0) ok = EVP_DigestUpdate(ctx, ":", 1) == 1;
    if (ok) ok = EVP_DigestUpdate(ctx, parts[i], strlen(parts[i])) == 1;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, md, &mdlen) == 1 && mdlen == 16;
  EVP_MD_CTX_free(ctx);
  if (ok) dump_hash(out, md);
  return ok;
}

// The challenge parameters a Digest answer needs; each an owned copy.
struct digest_params {
  char *realm = nullptr;
  char *opaque = nullptr;
  char *nonce = nullptr;
  char *qop = nullptr;
  char *algorithm = nullptr;
  ~digest_params() {
    xfree(realm);
    xfree(opaque);
    xfree(nonce);
    xfree(qop);
    xfree(algorithm);
  }
};

// Reads the parameters after the word "Digest" of challenge AU; parameter
// names count only when they match exactly.  Stops at the first malformed
// parameter.
void parse_digest_challenge(const char *au, digest_params *dp) {
  struct {
    const char *name;
    char **holder;
  } const table[] = {
      {"realm", &dp->realm},   {"opaque", &dp->opaque},
      {"nonce", &dp->nonce},   {"qop", &dp->qop},
      {"algorithm", &dp->algorithm},
  };
  const char *p = strlen(au) >= 6 ? au + 6 : "";
  param_token name, value;
  while (extract_param(&p, &name, &value, ',')) {
    size_t n = name.e - name.b;
    for (const auto &row : table) {
      if (strlen(row.name) == n && memcmp(row.name, name.b, n) == 0) {
        xfree(*row.holder);
        *row.holder = value.b ? strdupdelim(value.b, value.e) : xstrdup("");
        break;
      }
    }
  }
}

// Whether the comma-separated qop list offers "auth".
bool qop_offers_auth(const char *list) {
  const char *p = list;
  while (*p) {
    while (*p == ',' || auth_space_p(*p)) ++p;
    const char *b = p;
    while (*p && *p != ',' && !auth_space_p(*p)) ++p;
    if (p - b == 4 && strncasecmp(b, "auth", 4) == 0) return true;
  }
  return false;
}

// Whether the challenge can be answered: RS_OK, else the code to give.
// *WITH_QOP: the answer carries qop=auth; *SESS: the algorithm is MD5-sess.
// With LOG, a challenge refused for what it offers says why.
retrieval_status digest_check(const digest_params &dp, bool log,
                              bool *with_qop, bool *sess) {
  // The quality of protection answered: "auth" when the server offers it,
  // none when the server names none (the plain form of the response).
  *with_qop = false;
  *sess = false;
  if (dp.qop) {
    if (!qop_offers_auth(dp.qop)) {
      if (log)
        logprintf(LOG_NOT_QUIET,
                  _("Unsupported quality of protection '%s'.\n"),
                  escnonprint(dp.qop));
      return RS_AUTH_ATTR_UNSUPPORTED;
    }
    *with_qop = true;
  }
  if (dp.algorithm) {
    if (strcasecmp(dp.algorithm, "MD5-sess") == 0) {
      *sess = true;
    } else if (strcasecmp(dp.algorithm, "MD5") != 0) {
      if (log)
        logprintf(LOG_NOT_QUIET, _("Unsupported algorithm '%s'.\n"),
                  escnonprint(dp.algorithm));
      return RS_AUTH_ATTR_UNSUPPORTED;
    }
  }
  // MD5-sess hashes a client nonce into the key, and without a quality of
  // protection there is no field to carry that nonce to the server.
  if (*sess && !*with_qop) {
    if (log)
      logprintf(LOG_NOT_QUIET,
                _("Digest algorithm '%s' needs a quality of protection, and "
                  "the server offered none.\n"),
                escnonprint(dp.algorithm));
    return RS_AUTH_ATTR_UNSUPPORTED;
  }
  if (!dp.realm || !dp.nonce) return RS_AUTH_ATTR_MISSING;
  return RS_OK;
}

// 16 lower-case hex digits from the system's random source.
bool make_cnonce(char out[17]) {
  unsigned char bytes[8];
  if (!random_bytes(bytes, sizeof bytes)) return false;
  write_hex_lower(out, bytes, sizeof bytes);
  return true;
}

}  // namespace

bool digest_response(char out[33], const char *user, const char *realm,
                     const char *passwd, const char *method, const char *path,
                     const char *nonce, const char *cnonce, const char *qop,
                     bool sess) {
  char ha1[33], ha2[33];
  const char *a1[] = {user, realm, passwd};
  if (!md5_hex_joined(ha1, a1, 3)) return false;
  if (sess) {
    const char *s[] = {ha1, nonce, cnonce};
    char sess_ha1[33];
    if (!md5_hex_joined(sess_ha1, s, 3)) return false;
    memcpy(ha1, sess_ha1, sizeof ha1);
  }
  const char *a2[] = {method, path};
  if (!md5_hex_joined(ha2, a2, 2)) return false;
  bool ok;
  if (qop) {
    const char *r[] = {ha1, nonce, "00000001", cnonce, qop, ha2};
    ok = md5_hex_joined(out, r, 6);
  } else {
    const char *r[] = {ha1, nonce, ha2};
    ok = md5_hex_joined(out, r, 3);
  }
  explicit_bzero(ha1, sizeof ha1);
  return ok;
}

char *digest_authentication_encode(const char *au, const char *user,
                                   const char *passwd, const char *method,
                                   const char *path, retrieval_status *auth_err) {
  digest_params dp;
  parse_digest_challenge(au, &dp);

  bool with_qop, sess;
  retrieval_status err = digest_check(dp, true, &with_qop, &sess);
  if (err != RS_OK) {
    *auth_err = err;
    return nullptr;
  }
  if (!user || !passwd || !method || !path) {
    *auth_err = RS_AUTH_ATTR_MISSING;
    return nullptr;
  }

  char cnonce[17] = "";
  if (with_qop && !make_cnonce(cnonce)) {
    logprintf(LOG_NOT_QUIET,
              _("Cannot make a Digest client nonce: no random numbers.\n"));
    *auth_err = RS_AUTH_ATTR_UNSUPPORTED;
    return nullptr;
  }
  char response[33];
  if (!digest_response(response, user, dp.realm, passwd, method, path,
                       dp.nonce, cnonce, with_qop ? "auth" : nullptr, sess)) {
    logprintf(LOG_NOT_QUIET, _("MD5 is not available for Digest "
                               "authentication.\n"));
    *auth_err = RS_AUTH_ATTR_UNSUPPORTED;
    return nullptr;
  }

  char *value = aprintf(
      "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", "
      "response=\"%s\"",
      user, dp.realm, dp.nonce, path, response);
  if (with_qop) {
    char *more =
        aprintf("%s, qop=auth, nc=00000001, cnonce=\"%s\"", value, cnonce);
    xfree(value);
    value = more;
  }
  if (dp.opaque) {
    char *more = aprintf("%s, opaque=\"%s\"", value, dp.opaque);
    xfree(value);
    value = more;
  }
  if (dp.algorithm) {
    char *more = aprintf("%s, algorithm=\"%s\"", value, dp.algorithm);
    xfree(value);
    value = more;
  }
  return value;
}

bool authentication_challenge_answerable_p(const char *au) {
  char first = *au;
  if (first != 'D' && first != 'd') return true;
  digest_params dp;
  parse_digest_challenge(au, &dp);
  bool with_qop, sess;
  return digest_check(dp, false, &with_qop, &sess) == RS_OK;
}

// ---------------------------------------------------------------------------
// The dispatcher

char *create_authorization_line(const char *au, const char *user,
                                const char *passwd, const char *method,
                                const char *path, bool *finished,
                                retrieval_status *auth_err) {
  char first = *au;
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  switch (first) {
    case 'B':
      *finished = true;
      return basic_authentication_encode(user, passwd);
    case 'D':
      *finished = true;
      return digest_authentication_encode(au, user, passwd, method, path,
                                          auth_err);
    case 'N':
      if (!ntlm_input(&pconn.ntlm, au)) {
        *finished = true;
        return nullptr;
      }
      return ntlm_output(&pconn.ntlm, user, passwd, finished);
    default:
      *finished = true;
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Servers that asked for Basic credentials

namespace {

string_set *basic_authed_hosts;

// "scheme://host:port": the server a challenge came from.
char *basic_auth_key(const parsed_url *u) {
  return aprintf("%s%s:%d", supported_schemes[u->scheme].prefix, u->host,
                 u->port);
}

void send_basic(const char *user, const char *passwd, http_request *req) {
  request_set_header(req, const_cast<char *>("Authorization"),
                     basic_authentication_encode(user, passwd), OWNS_VALUE);
}

}  // namespace

bool maybe_send_basic_creds(const parsed_url *u, const char *user,
                            const char *passwd, http_request *req) {
  bool send = false;
  if (opt.authnochallenge) {
    debug_logprintf("Auth-without-challenge set, sending Basic credentials.\n");
    send = true;
  } else {
    char *key = basic_auth_key(u);
    if (basic_authed_hosts && string_set_contains(basic_authed_hosts, key)) {
      debug_logprintf("Found %s in basic_authed_hosts.\n", quote(key));
      send = true;
    } else {
      debug_logprintf("Host %s has not issued a general basic challenge.\n",
                      quote(key));
    }
    xfree(key);
  }
  if (send) send_basic(user, passwd, req);
  return send;
}

void basic_auth_hosts_reset() {
  if (basic_authed_hosts) string_set_free(basic_authed_hosts);
  basic_authed_hosts = nullptr;
}

void register_basic_auth_host(const parsed_url *u) {
  if (!basic_authed_hosts)
    basic_authed_hosts = make_nocase_string_hash_table(1);
  char *key = basic_auth_key(u);
  if (!string_set_contains(basic_authed_hosts, key)) {
    string_set_add(basic_authed_hosts, key);
    debug_logprintf("Inserted %s into basic_authed_hosts\n", quote(key));
  }
  xfree(key);
}
