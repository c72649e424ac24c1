// URL parsing, printing and escaping; paths, joining and comparison.
#include "url.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <libintl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "iri.h"
#include "log.h"
#include "options.h"
#include "utils.h"

#ifndef _
#define _(msgid) gettext(msgid)
#endif
#ifndef N_
#define N_(msgid) msgid
#endif

scheme_data supported_schemes[] = {
  {"http", "http://", 80, SCHEME_HAS_QUERY | SCHEME_HAS_FRAGMENT},
  {"https", "https://", 443, SCHEME_HAS_QUERY | SCHEME_HAS_FRAGMENT},
  {"ftp", "ftp://", 21, SCHEME_HAS_PARAMS | SCHEME_HAS_FRAGMENT},
  {nullptr, nullptr, -1, 0},
};

namespace {

// ASCII-only classification, whatever the locale.
inline bool c_isdigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool c_isalpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline unsigned char c_tolower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
inline unsigned char hex_pair(const char* p) {
  return static_cast<unsigned char>(hex_pair_value(p));
}
inline bool is_escape(const char* p) { return p[0] == '%' && hex_pair_value(p + 1) >= 0; }

enum {
  CHAR_RESERVED = 1,
  CHAR_UNSAFE = 2,
  // The characters that end the credentials of a URL, and with ':' the host
  // too; printed credentials and hosts have them escaped so that the URL
  // parses back to the same parts.
  CHAR_ENDS_CREDENTIALS = 4
};

struct urlchr_classes {
  unsigned char v[256];
  constexpr urlchr_classes() : v() {
    for (const char* p = "#$&+,/:;=?@[]"; *p; ++p)
      v[static_cast<unsigned char>(*p)] |= CHAR_RESERVED;
    for (int c = 0; c <= 0x20; ++c) v[c] |= CHAR_UNSAFE;
    for (const char* p = "\"#%:<>@[\\]^`{|}"; *p; ++p)
      v[static_cast<unsigned char>(*p)] |= CHAR_UNSAFE;
    for (int c = 0x7F; c <= 0xFF; ++c) v[c] |= CHAR_UNSAFE;
    for (const char* p = "@/?#;"; *p; ++p) v[static_cast<unsigned char>(*p)] |= CHAR_ENDS_CREDENTIALS;
  }
};
constexpr urlchr_classes urlchr_table;

inline bool urlchr_test(unsigned char c, int mask) { return (urlchr_table.v[c] & mask) != 0; }

// Every byte of S in the classes of MASK written as an escape.  With
// ALLOW_PASSTHROUGH, S itself is returned when nothing needs escaping.
char* url_escape_1(const char* s, int mask, bool allow_passthrough) {
  size_t extra = 0;
  const char* p;
  for (p = s; *p; ++p)
    if (urlchr_test(static_cast<unsigned char>(*p), mask)) extra += 2;
  size_t len = static_cast<size_t>(p - s);
  if (!extra) return allow_passthrough ? const_cast<char*>(s) : xstrdup(s);
  char* out = static_cast<char*>(xmalloc(len + extra + 1));
  char* o = out;
  for (p = s; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (urlchr_test(c, mask))
      o = write_percent_escape(o, c);
    else
      *o++ = *p;
  }
  assert(static_cast<size_t>(o - out) == len + extra);
  *o = '\0';
  return out;
}

// Position of the first of the characters of SET in S, else of its NUL.
const char* strpbrk_or_eos(const char* s, const char* set) {
  return s + strcspn(s, set);
}

// Lower-cases ASCII letters in place; true when any changed.
bool lowercase_str(char* s) {
  bool changed = false;
  for (; *s; ++s) {
    unsigned char l = c_tolower(static_cast<unsigned char>(*s));
    if (l != static_cast<unsigned char>(*s)) {
      *s = static_cast<char>(l);
      changed = true;
    }
  }
  return changed;
}

// The separators of a scheme: ":/" then ';', '?' and '#' as it has them.
void init_seps(int scheme, char* seps) {
  int flags = supported_schemes[scheme].flags;
  char* p = seps;
  *p++ = ':';
  *p++ = '/';
  if (flags & SCHEME_HAS_PARAMS) *p++ = ';';
  if (flags & SCHEME_HAS_QUERY) *p++ = '?';
  if (flags & SCHEME_HAS_FRAGMENT) *p++ = '#';
  *p = '\0';
}

// Bytes that never stand in a host name once its escapes are decoded: they
// would end the host in a request line or header, or climb out of the host
// directory of local names.
bool host_byte_forbidden_p(unsigned char c) {
  return c < 0x21 || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@';
}

const char* const parse_errors[] = {
  N_("No error"),
  N_("Unsupported scheme %s"),
  N_("Scheme missing"),
  N_("Invalid host name"),
  N_("Bad port number"),
  N_("Invalid user name"),
  N_("Unterminated IPv6 numeric address"),
  N_("IPv6 addresses not supported"),
  N_("Invalid IPv6 numeric address"),
};

// The text after "scheme://" (or after "scheme:"; or all of TEXT without a
// scheme) up to the '@' that ends credentials, or null without them.
const char* url_skip_credentials(const char* p, const char** cred_end) {
  const char* end = strpbrk_or_eos(p, "@/?#;");
  if (*end != '@') return nullptr;
  *cred_end = end;
  return p;
}

// Splits credential text B..E at its first ':'.
bool parse_credentials(const char* b, const char* e, char** user, char** passwd) {
  if (b == e || *b == ':') return false;
  const char* colon = static_cast<const char*>(memchr(b, ':', static_cast<size_t>(e - b)));
  if (colon) {
    *user = strdupdelim(b, colon);
    *passwd = strdupdelim(colon + 1, e);
    url_unescape(*passwd);
  } else {
    *user = strdupdelim(b, e);
    *passwd = nullptr;
  }
  url_unescape(*user);
  return true;
}

// Exact length of the full path: each present part plus its leading char.
size_t full_path_length(const parsed_url* u) {
  size_t len = 1 + strlen(u->path);
  if (u->params) len += 1 + strlen(u->params);
  if (u->query) len += 1 + strlen(u->query);
  return len;
}

// Writes the full path without a terminating NUL; returns the end.
char* full_path_write(const parsed_url* u, char* o) {
  auto part = [&o](char c, const char* s) {
    *o++ = c;
    size_t n = strlen(s);
    memcpy(o, s, n);
    o += n;
  };
  part('/', u->path);
  if (u->params) part(';', u->params);
  if (u->query) part('?', u->query);
  return o;
}

// Turns every "%XY" that is exactly the upper-case escape of C back into C.
void unescape_single_char(char* s, char c) {
  char esc[4];
  write_percent_escape(esc, static_cast<unsigned char>(c));
  char* t = s;
  for (const char* h = s; *h;) {
    if (h[0] == '%' && h[1] == esc[1] && h[2] == esc[2]) {
      *t++ = c;
      h += 3;
    } else {
      *t++ = *h++;
    }
  }
  *t = '\0';
}

// A decoded directory escaped for a path; '/' stays a separator.
char* url_escape_dir(const char* dir) {
  char* e = url_escape_1(dir, CHAR_UNSAFE | CHAR_RESERVED, true);
  if (e != dir) unescape_single_char(e, '/');
  return e;
}

void sync_path(parsed_url* u) {
  xfree(u->path);
  char* edir = url_escape_dir(u->dir);
  char* efile = url_escape_1(u->file, CHAR_UNSAFE | CHAR_RESERVED, true);
  size_t dlen = strlen(edir), flen = strlen(efile);
  if (dlen) {
    u->path = static_cast<char*>(xmalloc(dlen + 1 + flen + 1));
    memcpy(u->path, edir, dlen);
    u->path[dlen] = '/';
    memcpy(u->path + dlen + 1, efile, flen + 1);
  } else {
    u->path = xstrdup(efile);
  }
  if (edir != u->dir) xfree(edir);
  if (efile != u->file) xfree(efile);
  xfree(u->url);
  u->url = url_string(u, AUTH_SHOW);
}

// Where the path of the URL text ends: at its scheme's first params, query
// or fragment separator, or at the end.
const char* path_end(const char* url) {
  const char* seps = url_scheme(url) == SCHEME_FTP ? ";#" : "?#";
  return strpbrk_or_eos(url, seps);
}

// One comparison unit: an escape of a byte that is not reserved counts as
// that byte; anything else as the character itself.  Returns its length.
int getchar_from_escaped_string(const char* p, char* c) {
  assert(p && c);
  if (is_escape(p)) {
    unsigned char b = hex_pair(p + 1);
    if (!urlchr_test(b, CHAR_RESERVED)) {
      *c = static_cast<char>(b);
      return 3;
    }
  }
  *c = *p;
  return 1;
}

char* concat_span(const char* a, size_t alen, const char* b, size_t blen, const char* c,
                  size_t clen) {
  char* out = static_cast<char*>(xmalloc(alen + blen + clen + 1));
  memcpy(out, a, alen);
  memcpy(out + alen, b, blen);
  memcpy(out + alen + blen, c, clen);
  out[alen + blen + clen] = '\0';
  return out;
}

}  // namespace

// ---------------------------------------------------------------- schemes

int url_scheme(const char* text) {
  for (int i = 0; supported_schemes[i].prefix; ++i) {
    const char* prefix = supported_schemes[i].prefix;
    if (strncasecmp(text, prefix, strlen(prefix)) == 0)
      return (supported_schemes[i].flags & SCHEME_DISABLED) ? SCHEME_INVALID : i;
  }
  return SCHEME_INVALID;
}

bool url_has_scheme(const char* text) {
  const char* p = text;
  while (c_isalpha(static_cast<unsigned char>(*p)) || c_isdigit(static_cast<unsigned char>(*p)) ||
         *p == '+' || *p == '-')
    ++p;
  return p != text && *p == ':';
}

bool url_valid_scheme(const char* text) { return url_scheme(text) != SCHEME_INVALID; }

int scheme_default_port(int scheme) { return supported_schemes[scheme].default_port; }

void scheme_disable(int scheme) { supported_schemes[scheme].flags |= SCHEME_DISABLED; }

char* rewrite_shorthand_url(const char* text) {
  if (url_valid_scheme(text)) return nullptr;
  const char* p = strpbrk(text, ":/");
  if (p == text) return nullptr;
  if (p && p[0] == ':' && p[1] == '/' && p[2] == '/') return nullptr;
  if (!p || *p == '/') return aprintf("http://%s", text);
  const char* q = p + 1;
  while (c_isdigit(static_cast<unsigned char>(*q))) ++q;
  if (q != p + 1 && (*q == '/' || *q == '\0')) return aprintf("http://%s", text);
  char* res = aprintf("ftp://%s", text);
  res[strlen("ftp://") + static_cast<size_t>(p - text)] = '/';
  return res;
}

// ------------------------------------------------------------- escaping

char* url_unescape(char* s) {
  char* t = s;
  for (const char* h = s; *h; ++t) {
    if (is_escape(h) && !(h[1] == '0' && h[2] == '0')) {
      *t = static_cast<char>(hex_pair(h + 1));
      h += 3;
    } else {
      *t = *h++;
    }
  }
  *t = '\0';
  return s;
}

char* url_escape(const char* s) { return url_escape_1(s, CHAR_UNSAFE, false); }

char* url_escape_unsafe_and_reserved(const char* s) {
  return url_escape_1(s, CHAR_UNSAFE | CHAR_RESERVED, false);
}

char* url_escape_allow_passthrough(const char* s) { return url_escape_1(s, CHAR_UNSAFE, true); }

bool char_needs_escaping(const char* p) {
  if (*p == '%') return hex_pair_value(p + 1) < 0;
  unsigned char c = static_cast<unsigned char>(*p);
  return urlchr_test(c, CHAR_UNSAFE) && !urlchr_test(c, CHAR_RESERVED);
}

char* reencode_escapes(const char* s) {
  size_t extra = 0;
  const char* p;
  for (p = s; *p; ++p)
    if (char_needs_escaping(p)) extra += 2;
  if (!extra) return const_cast<char*>(s);
  size_t len = static_cast<size_t>(p - s);
  char* out = static_cast<char*>(xmalloc(len + extra + 1));
  char* o = out;
  for (p = s; *p; ++p) {
    if (char_needs_escaping(p))
      o = write_percent_escape(o, static_cast<unsigned char>(*p));
    else
      *o++ = *p;
  }
  assert(static_cast<size_t>(o - out) == len + extra);
  *o = '\0';
  return out;
}

// ------------------------------------------------------------- parsing

namespace {

// A piece of the working text: [b, e), or none when b is null.
struct text_span {
  const char* b = nullptr;
  const char* e = nullptr;
};

// One parse of url_parse: the working text, the cursor, the pieces found so
// far and what the host step learnt.
struct url_parse_state {
  const char* text;       // the caller's text
  iri* i;                 // its character-set context, or null
  int scheme;
  char* owned = nullptr;  // the working text when it is not the caller's
  const char* w;          // the working text
  const char* p;          // the cursor
  char seps[8];           // the scheme's separators, ":/" first
  text_span cred, path, params, query, frag;
  char* host = nullptr;   // lower-cased and decoded
  bool host_modified = false;
  bool had_escapes = false;
  int port = 0;
};

// The working text: TEXT, or its UTF-8 form when the iri asks for one, then
// re-encoded when PERCENT_ENCODE is on (forced on by a conversion).
void parse_working_text(url_parse_state& s, bool percent_encode) {
  iri* i = s.i;
  if (i && i->utf8_url) {
    char* converted = nullptr;
    i->utf8_url = remote_to_utf8(i, i->source_url ? i->source_url : s.text, &converted);
    // A charset that does not keep ASCII as it is (UTF-16, say) turns the
    // text into something with another scheme, or none: that conversion
    // is no use, and the scheme's prefix would no longer be there to skip.
    if (i->utf8_url && url_scheme(converted) != s.scheme) {
      xfree(converted);
      i->utf8_url = false;
    }
    if (i->utf8_url) {
      s.owned = converted;
      xfree(i->source_url);
      i->source_url = xstrdup(s.text);
      percent_encode = true;
    }
  }
  s.w = s.owned ? s.owned : s.text;
  if (percent_encode) {
    char* re = reencode_escapes(s.w);
    if (re != s.w) {
      xfree(s.owned);
      s.owned = re;
      s.w = re;
    }
  }
}

// The credentials and the host, the cursor left at the host's end.  The
// host is decoded at once, so that one whose escapes stand for bytes no host
// name holds is refused like any other bad host.
int parse_host(url_parse_state& s) {
  const char* p = s.w + strlen(supported_schemes[s.scheme].prefix);
  if (const char* b = url_skip_credentials(p, &s.cred.e)) {
    s.cred.b = b;
    p = s.cred.e + 1;
  }
  if (*p == '[')
    return strchr(p + 1, ']') ? PARSE_IPV6_NOT_SUPPORTED : PARSE_UNTERMINATED_IPV6_ADDRESS;
  const char* host_b = p;
  s.p = strpbrk_or_eos(p, s.seps);
  if (host_b == s.p) return PARSE_INVALID_HOST_NAME;
  s.host = strdupdelim(host_b, s.p);
  s.host_modified = lowercase_str(s.host);
  s.had_escapes = strchr(s.host, '%') != nullptr;
  if (s.had_escapes) {
    url_unescape(s.host);
    s.host_modified = true;
  }
  for (const char* h = s.host; *h; ++h)
    if (host_byte_forbidden_p(static_cast<unsigned char>(*h))) return PARSE_INVALID_HOST_NAME;
  return PARSE_OK;
}

// The port after ':', or the scheme's default when there is none or it is
// empty; at most 65535, decimal digits only.
int parse_port(url_parse_state& s) {
  s.port = scheme_default_port(s.scheme);
  if (*s.p != ':') return PARSE_OK;
  const char* port_b = ++s.p;
  s.p = strpbrk_or_eos(s.p, s.seps + 1);
  if (s.p == port_b) return PARSE_OK;
  s.port = 0;
  for (const char* q = port_b; q < s.p; ++q) {
    if (!c_isdigit(static_cast<unsigned char>(*q))) return PARSE_BAD_PORT_NUMBER;
    s.port = s.port * 10 + (*q - '0');
    if (s.port > 65535) return PARSE_BAD_PORT_NUMBER;
  }
  return PARSE_OK;
}

// The piece that separator C opens at the cursor, up to the next separator
// of the scheme after C (or the end); no piece when the cursor is not at C.
text_span take_piece(url_parse_state& s, char c) {
  text_span t;
  if (*s.p != c) return t;
  t.b = ++s.p;
  s.p = t.e = strpbrk_or_eos(s.p, strchr(s.seps, c) + 1);
  return t;
}

// Path, params, query and fragment, as far as the scheme has them; the
// cursor ends at the end of the text.
void parse_rest(url_parse_state& s) {
  const int flags = supported_schemes[s.scheme].flags;
  s.path = take_piece(s, '/');
  if (flags & SCHEME_HAS_PARAMS) s.params = take_piece(s, ';');
  if (flags & SCHEME_HAS_QUERY) s.query = take_piece(s, '?');
  if (flags & SCHEME_HAS_FRAGMENT) s.frag = take_piece(s, '#');
  assert(*s.p == '\0');
}

char* span_dup(const text_span& t) { return t.b ? strdupdelim(t.b, t.e) : nullptr; }

// The record of a parse that found no fault; takes over the host and the
// working text.
parsed_url* make_parsed_url(url_parse_state& s) {
  if (s.had_escapes && opt.iri && s.i) {
    if (char* idn = idn_encode(s.i, s.host)) {
      xfree(s.host);
      s.host = idn;
    }
  }
  parsed_url* u = xnew0<parsed_url>();
  u->scheme = s.scheme;
  u->host = s.host;
  s.host = nullptr;
  u->port = s.port;
  if (s.cred.b) parse_credentials(s.cred.b, s.cred.e, &u->user, &u->passwd);
  u->path = s.path.b ? span_dup(s.path) : xstrdup("");
  bool path_modified = path_simplify(s.scheme, u->path);
  split_path(u->path, &u->dir, &u->file);
  u->params = span_dup(s.params);
  u->query = span_dup(s.query);
  u->fragment = span_dup(s.frag);

  // The text as written stands unless something in it was changed.
  if (opt.iri || path_modified || u->fragment || s.host_modified || !*u->path) {
    u->url = url_string(u, AUTH_SHOW);
    xfree(s.owned);
  } else {
    u->url = s.owned ? s.owned : xstrdup(s.text);
  }
  s.owned = nullptr;
  return u;
}

// Every step that can fail, in order; PARSE_OK when none did.
int parse_pieces(url_parse_state& s, bool percent_encode) {
  if (s.scheme == SCHEME_INVALID)
    return url_has_scheme(s.text) ? PARSE_UNSUPPORTED_SCHEME : PARSE_MISSING_SCHEME;
  parse_working_text(s, percent_encode);
  init_seps(s.scheme, s.seps);
  if (int err = parse_host(s)) return err;
  if (int err = parse_port(s)) return err;
  parse_rest(s);
  if (s.cred.b && (s.cred.b == s.cred.e || *s.cred.b == ':')) return PARSE_INVALID_USER_NAME;
  return PARSE_OK;
}

}  // namespace

parsed_url* url_parse(const char* text, int* error, iri* i, bool percent_encode) {
  url_parse_state s;
  s.text = text;
  s.i = i;
  s.scheme = url_scheme(text);
  s.w = text;
  s.p = text;
  int err = parse_pieces(s, percent_encode);
  if (err == PARSE_OK) return make_parsed_url(s);
  xfree(s.host);
  xfree(s.owned);
  if (error) *error = err;
  return nullptr;
}

char* url_error(const char* text, int code) {
  assert(code >= PARSE_OK && code <= PARSE_INVALID_IPV6_ADDRESS);
  if (code < PARSE_OK || code > PARSE_INVALID_IPV6_ADDRESS) code = PARSE_OK;
  if (code == PARSE_UNSUPPORTED_SCHEME) {
    const char* colon = strchr(text, ':');
    char* scheme = colon ? strdupdelim(text, colon) : xstrdup(text);
    char* msg;
    if (strcasecmp(scheme, "https") == 0)
      msg = xstrdup(_("HTTPS support not compiled in"));
    else
      msg = aprintf(_(parse_errors[code]), quote(scheme));
    xfree(scheme);
    return msg;
  }
  return xstrdup(_(parse_errors[code]));
}

char* url_string(const parsed_url* u, int mode) {
  const char* prefix = supported_schemes[u->scheme].prefix;
  const char* mask = "*password*";
  char* quser = nullptr;
  const char* qpasswd = nullptr;
  if (u->user && mode != AUTH_HIDE) {
    const int cred_mask = CHAR_UNSAFE | CHAR_ENDS_CREDENTIALS;
    quser = url_escape_1(u->user, cred_mask, true);
    if (u->passwd)
      qpasswd = mode == AUTH_MASK_PASSWORD ? mask : url_escape_1(u->passwd, cred_mask, true);
  }
  // A host decoded from escapes may hold ';', which ends the host of an FTP
  // URL: written as it is, the text would name another server.
  char* qhost = url_escape_1(u->host, CHAR_UNSAFE | CHAR_ENDS_CREDENTIALS, true);
  if (qhost != u->host) unescape_single_char(qhost, ':');
  const bool brackets = strchr(qhost, ':') != nullptr;
  const bool show_port = u->port != scheme_default_port(u->scheme);
  char portbuf[16];
  size_t portlen = show_port ? static_cast<size_t>(snprintf(portbuf, sizeof portbuf, "%d", u->port)) : 0;

  size_t plen = strlen(prefix), hlen = strlen(qhost);
  size_t len = plen + hlen + (brackets ? 2 : 0) + (show_port ? 1 + portlen : 0) + full_path_length(u);
  if (quser) {
    len += strlen(quser) + 1;
    if (qpasswd) len += 1 + strlen(qpasswd);
  }

  char* out = static_cast<char*>(xmalloc(len + 1));
  char* o = out;
  auto put = [&o](const char* s, size_t n) {
    memcpy(o, s, n);
    o += n;
  };
  put(prefix, plen);
  if (quser) {
    put(quser, strlen(quser));
    if (qpasswd) {
      *o++ = ':';
      put(qpasswd, strlen(qpasswd));
    }
    *o++ = '@';
  }
  if (brackets) *o++ = '[';
  put(qhost, hlen);
  if (brackets) *o++ = ']';
  if (show_port) {
    *o++ = ':';
    put(portbuf, portlen);
  }
  o = full_path_write(u, o);
  assert(static_cast<size_t>(o - out) == len);
  *o = '\0';

  if (quser != u->user) xfree(quser);
  if (qpasswd && qpasswd != mask && qpasswd != u->passwd) xfree(const_cast<char*>(qpasswd));
  if (qhost != u->host) xfree(qhost);
  return out;
}

namespace {

// Where the credentials of TEXT ("scheme://user:password@host...") start,
// with *CRED_END at their '@'; null without them.
const char* credentials_in_text(const char* text, const char** cred_end) {
  const char* p = text;
  if (url_has_scheme(text)) {
    const char* after = strchr(text, ':') + 1;
    if (after[0] == '/' && after[1] == '/') p = after + 2;
  }
  return url_skip_credentials(p, cred_end);
}

}  // namespace

char* url_mask_password_text(const char* text) {
  const char* cred_e;
  const char* cred_b = credentials_in_text(text, &cred_e);
  const char* colon = cred_b ? static_cast<const char*>(memchr(cred_b, ':', static_cast<size_t>(cred_e - cred_b)))
                             : nullptr;
  if (!colon) return xstrdup(text);
  const char* mask = "*password*";
  return concat_span(text, static_cast<size_t>(colon + 1 - text), mask, strlen(mask), cred_e,
                     strlen(cred_e));
}

char* url_text_without_credentials(const char* text) {
  const char* cred_e;
  const char* cred_b = credentials_in_text(text, &cred_e);
  if (!cred_b) return xstrdup(text);
  return concat_span(text, static_cast<size_t>(cred_b - text), "", 0, cred_e + 1,
                     strlen(cred_e + 1));
}

// ---------------------------------------------------------------- paths

bool path_simplify(int scheme, char* path) {
  char* h = path;      // reading position
  char* t = path;      // writing position
  char* floor = path;  // a ".." never climbs above this
  char* end = path + strlen(path);

  while (h < end) {
    if (h[0] == '.' && (h[1] == '/' || h[1] == '\0')) {
      h += h[1] ? 2 : 1;
    } else if (h[0] == '.' && h[1] == '.' && (h[2] == '/' || h[2] == '\0')) {
      size_t elen = h[2] ? 3 : 2;
      if (t > floor) {
        for (--t; t > floor && t[-1] != '/'; --t) {
        }
        h += elen;
      } else if (scheme == SCHEME_FTP) {
        if (t != h) memmove(t, h, elen);
        t += elen;
        h += elen;
        floor = t;
      } else {
        h += elen;
      }
    } else {
      char* next = static_cast<char*>(memchr(h, '/', static_cast<size_t>(end - h)));
      next = next ? next + 1 : end;
      if (t != h) memmove(t, h, static_cast<size_t>(next - h));
      t += next - h;
      h = next;
    }
  }
  if (t != h) {
    *t = '\0';
    return true;
  }
  return false;
}

void split_path(const char* path, char** dir, char** file) {
  const char* last = strrchr(path, '/');
  if (last) {
    *dir = strdupdelim(path, last);
    *file = xstrdup(last + 1);
  } else {
    *dir = xstrdup("");
    *file = xstrdup(path);
  }
  url_unescape(*dir);
  url_unescape(*file);
}

char* url_full_path(const parsed_url* u) {
  size_t len = full_path_length(u);
  char* out = static_cast<char*>(xmalloc(len + 1));
  char* o = full_path_write(u, out);
  assert(static_cast<size_t>(o - out) == len);
  *o = '\0';
  return out;
}

void url_set_dir(parsed_url* u, const char* dir) {
  char* copy = xstrdup(dir);
  xfree(u->dir);
  u->dir = copy;
  sync_path(u);
}

void url_set_file(parsed_url* u, const char* file) {
  char* copy = xstrdup(file);
  xfree(u->file);
  u->file = copy;
  sync_path(u);
}

void url_free(parsed_url* u) {
  if (!u) return;
  xfree(u->host);
  xfree(u->path);
  xfree(u->url);
  xfree(u->params);
  xfree(u->query);
  xfree(u->fragment);
  xfree(u->user);
  xfree(u->passwd);
  xfree(u->dir);
  xfree(u->file);
  xfree(u);
}

// ------------------------------------------------- joining, comparison

char* uri_merge(const char* base, const char* link) {
  if (url_has_scheme(link)) return xstrdup(link);

  const char* end = path_end(base);
  const size_t llen = strlen(link);

  if (!*link) return xstrdup(base);
  if (*link == '?') return concat_span(base, static_cast<size_t>(end - base), link, llen, "", 0);
  if (*link == '#') {
    const char* hash = strpbrk_or_eos(base, "#");
    return concat_span(base, static_cast<size_t>(hash - base), link, llen, "", 0);
  }

  const char* slash = static_cast<const char*>(memchr(base, '/', static_cast<size_t>(end - base)));
  if (link[0] == '/' && link[1] == '/') {
    size_t keep = (slash && slash[1] == '/') ? static_cast<size_t>(slash - base) : 0;
    return concat_span(base, keep, link, llen, "", 0);
  }
  if (*link == '/') {
    const char* at = base;
    if (slash && slash[1] == '/') {
      const char* after = slash + 2;
      const char* next =
          after < end ? static_cast<const char*>(memchr(after, '/', static_cast<size_t>(end - after)))
                      : nullptr;
      at = next ? next : end;
    }
    return concat_span(base, static_cast<size_t>(at - base), link, llen, "", 0);
  }

  const char* last = static_cast<const char*>(memrchr(base, '/', static_cast<size_t>(end - base)));
  if (!last) return xstrdup(link);
  if (last - base >= 2 && last[-1] == '/' && last[-2] == ':')
    return concat_span(base, static_cast<size_t>(end - base), "/", 1, link, llen);
  return concat_span(base, static_cast<size_t>(last + 1 - base), link, llen, "", 0);
}

bool schemes_are_similar_p(int a, int b) {
  if (a == b) return true;
  return (a == SCHEME_HTTP && b == SCHEME_HTTPS) || (a == SCHEME_HTTPS && b == SCHEME_HTTP);
}

bool are_urls_equal(const char* u1, const char* u2) {
  assert(u1 && u2);
  const char* p = u1;
  const char* q = u2;
  while (*p && *q) {
    char c1, c2;
    int n1 = getchar_from_escaped_string(p, &c1);
    int n2 = getchar_from_escaped_string(q, &c2);
    if (c_tolower(static_cast<unsigned char>(c1)) != c_tolower(static_cast<unsigned char>(c2))) break;
    p += n1;
    q += n2;
  }
  return !*p && !*q;
}

// ---------------------------------------------------------- local names

namespace {

enum { FILECHR_UNIX = 1, FILECHR_WINDOWS = 2, FILECHR_CONTROL = 4 };

struct filechr_classes {
  unsigned char v[256];
  constexpr filechr_classes() : v() {
    v[0] |= FILECHR_UNIX | FILECHR_WINDOWS;
    v[static_cast<unsigned char>('/')] |= FILECHR_UNIX;
    for (const char* p = "\"*/:<>?\\|"; *p; ++p) v[static_cast<unsigned char>(*p)] |= FILECHR_WINDOWS;
    for (int c = 0; c <= 0x1F; ++c) v[c] |= FILECHR_CONTROL;
    for (int c = 0x7F; c <= 0x9F; ++c) v[c] |= FILECHR_CONTROL;
  }
};
constexpr filechr_classes filechr_table;

// Appends one path element B..E as a file-name component.
void append_uri_pathel(const char* b, const char* e, bool escaped, std::string& dest) {
  std::string el(b, e);
  if (escaped) {
    url_unescape(el.data());
    el.resize(strlen(el.c_str()));
  }
  if (el == "..") el = "%2E%2E";

  int mask = opt.restrict_os == 1 ? FILECHR_WINDOWS : FILECHR_UNIX;
  if (opt.restrict_control) mask |= FILECHR_CONTROL;

  size_t extra = 0;
  for (unsigned char c : el)
    if ((filechr_table.v[c] & mask) || (opt.restrict_ascii && c > 0x7F)) extra += 2;

  const size_t start = dest.size();
  dest.reserve(start + el.size() + extra);
  for (unsigned char c : el) {
    if ((filechr_table.v[c] & mask) || (opt.restrict_ascii && c > 0x7F)) {
      char esc[3];
      write_percent_escape(esc, c);
      dest.append(esc, 3);
    } else {
      dest.push_back(static_cast<char>(c));
    }
  }
  assert(dest.size() - start == el.size() + extra);

  if (opt.restrict_case == 1) {
    for (size_t k = start; k < dest.size(); ++k)
      dest[k] = static_cast<char>(c_tolower(static_cast<unsigned char>(dest[k])));
  } else if (opt.restrict_case == 2) {
    for (size_t k = start; k < dest.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(dest[k]);
      if (c >= 'a' && c <= 'z') dest[k] = static_cast<char>(c - ('a' - 'A'));
    }
  }
}

void append_sep(std::string& dest) {
  if (!dest.empty()) dest.push_back('/');
}

// The URL's directories, less the first cutdirs of them, one component each.
void append_dir_structure(const parsed_url* u, std::string& dest) {
  int cut = opt.cutdirs;
  const char* pathel = u->path;
  for (const char* next; (next = strchr(pathel, '/')) != nullptr; pathel = next + 1) {
    if (cut > 0) {
      --cut;
      continue;
    }
    if (next == pathel) continue;
    append_sep(dest);
    append_uri_pathel(pathel, next, true, dest);
  }
}

bool is_directory_p(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

char* url_file_name(const parsed_url* u, const char* replacement) {
  std::string dir;
  if (opt.dirprefix) dir += opt.dirprefix;
  if (opt.dirstruct) {
    if (opt.protocoldirectories) {
      append_sep(dir);
      dir += supported_schemes[u->scheme].name;
    }
    if (opt.addhostdir) {
      append_sep(dir);
      if (strcmp(u->host, "..") == 0) {
        dir += "%2E%2E";
      } else {
        // A host never holds '/' once parsed; a record made by hand still
        // cannot name a directory outside its own.
        for (const char* h = u->host; *h; ++h) {
          if (*h == '/')
            dir += "%2F";
          else
            dir.push_back(*h);
        }
      }
      if (u->port != scheme_default_port(u->scheme)) {
        dir.push_back(opt.restrict_os == 1 ? '+' : ':');
        dir += std::to_string(u->port);
      }
    }
    append_dir_structure(u, dir);
  }

  std::string fname;
  if (replacement) {
    append_uri_pathel(replacement, replacement + strlen(replacement), false, fname);
  } else {
    std::string file = *u->file ? u->file : (opt.defaultpage ? opt.defaultpage : "index.html");
    if (u->query) {
      file.push_back(opt.restrict_os == 1 ? '@' : '?');
      file += u->query;
    }
    append_uri_pathel(file.data(), file.data() + file.size(), false, fname);
  }

  long max_length = get_max_length(dir.c_str(), dir.size(), _PC_NAME_MAX);
  if (max_length > 19 && fname.size() > static_cast<size_t>(max_length - 19)) {
    logprintf(LOG_NOT_QUIET, "The name is too long, %lu chars total.\n",
              static_cast<unsigned long>(fname.size()));
    logprintf(LOG_NOT_QUIET, "Trying to shorten...\n");
    fname.resize(static_cast<size_t>(max_length - 19));
    logprintf(LOG_NOT_QUIET, "New name is %s.\n", escnonprint(fname.c_str()));
  }

  std::string path = dir;
  if (!path.empty()) path.push_back('/');
  path += fname;

  if (unique_local_names_p() || is_directory_p(path.c_str())) {
    char* unique = unique_name(path.c_str(), false);
    return unique;
  }
  return xstrdup(path.c_str());
}

int mkalldirs(const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash) return 0;
  char* dir = strdupdelim(path, slash);
  struct stat st;
  if (stat(dir, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      xfree(dir);
      return 0;
    }
    if (opt.debug) debug_logprintf("Removing %s because of directory danger!\n", dir);
    unlink(dir);
  }
  int res = make_directory(dir);
  int err = errno;
  if (res != 0) logprintf(LOG_NOT_QUIET, "%s: %s\n", dir, strerror(err));
  xfree(dir);
  errno = err;
  return res;
}
