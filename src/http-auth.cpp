// HTTP authentication: the scheme test, the Basic and Digest encoders and
// the hosts known to want Basic credentials.  Only Basic credentials for
// proxies are built yet; answering a server's challenge is not supported.

#include <cstring>
#include <strings.h>

#include "exits.h"
#include "http.h"
#include "log.h"
#include "utils.h"

bool known_authentication_scheme_p(const char *hdrbeg, const char *hdrend) {
  static const char *const schemes[] = {"Basic", "Digest", "NTLM"};
  for (const char *s : schemes) {
    size_t n = strlen(s);
    if (static_cast<size_t>(hdrend - hdrbeg) >= n &&
        strncasecmp(hdrbeg, s, n) == 0 &&
        (hdrbeg + n == hdrend || hdrbeg[n] == ' ' || hdrbeg[n] == '\t' ||
         hdrbeg[n] == '\r' || hdrbeg[n] == '\n' || hdrbeg[n] == '\v' ||
         hdrbeg[n] == '\f'))
      return true;
  }
  return false;
}

char *create_authorization_line(const char *, const char *, const char *,
                                const char *, const char *, bool *finished,
                                int *) {
  logputs(LOG_NOT_QUIET, _("HTTP authentication is not supported yet.\n"));
  *finished = true;
  return nullptr;
}

char *basic_authentication_encode(const char *user, const char *passwd) {
  char *plain = aprintf("%s:%s", user, passwd);
  size_t len = strlen(plain);
  char *out = static_cast<char *>(xmalloc(6 + base64_length(len) + 1));
  memcpy(out, "Basic ", 6);
  int n = base64_encode(plain, len, out + 6);
  out[6 + n] = '\0';
  xfree(plain);
  return out;
}

char *digest_authentication_encode(const char *, const char *, const char *,
                                   const char *, const char *, int *auth_err) {
  logputs(LOG_NOT_QUIET,
          _("Digest authentication is not supported yet.\n"));
  *auth_err = RS_AUTH_ATTR_UNSUPPORTED;
  return nullptr;
}

bool maybe_send_basic_creds(const char *, const char *, const char *,
                            http_request *) {
  return false;
}

void register_basic_auth_host(const char *) {}

void dump_hash(char *buf, const unsigned char *hash) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    buf[2 * i] = hex[hash[i] >> 4];
    buf[2 * i + 1] = hex[hash[i] & 0xf];
  }
  buf[32] = '\0';
}
