// Request and response heads, header parameters, HTTP dates and
// Content-Disposition.

#include "http.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <locale.h>
#include <strings.h>
#include <time.h>

#include "log.h"
#include "options.h"
#include "utils.h"

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A header value with its folds undone: every line break and the blanks
// that follow it become one blank, so no CR or LF survives into a value
// that names a file, a cookie or a later request.
size_t unfold_into(const char *b, const char *e, char *out, size_t size) {
  size_t n = 0;
  while (b < e && n + 1 < size) {
    if (*b == '\r' || *b == '\n') {
      while (b < e && (*b == '\r' || *b == '\n' || *b == ' ' || *b == '\t'))
        ++b;
      out[n++] = ' ';
      continue;
    }
    out[n++] = *b++;
  }
  if (size > 0) out[n] = '\0';
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests

http_request *request_new(const char *method, char *target) {
  http_request *req = xnew0<http_request>();
  req->method = method;
  req->target = target;
  req->capacity = 8;
  req->headers = static_cast<request_header *>(
      xcalloc(req->capacity, sizeof(request_header)));
  return req;
}

const char *request_method(const http_request *req) { return req->method; }

void release_header(request_header *hdr) {
  if (hdr->ownership == OWNS_NAME || hdr->ownership == OWNS_BOTH)
    xfree(hdr->name);
  if (hdr->ownership == OWNS_VALUE || hdr->ownership == OWNS_BOTH)
    xfree(hdr->value);
}

void request_set_header(http_request *req, char *name, char *value,
                        int ownership) {
  if (!value) {
    if (ownership == OWNS_NAME || ownership == OWNS_BOTH) xfree(name);
    return;
  }
  for (int i = 0; i < req->count; ++i) {
    request_header *h = &req->headers[i];
    if (strcasecmp(h->name, name) == 0) {
      release_header(h);
      h->name = name;
      h->value = value;
      h->ownership = ownership;
      return;
    }
  }
  if (req->count >= req->capacity) {
    req->capacity *= 2;
    req->headers = static_cast<request_header *>(
        xrealloc(req->headers, req->capacity * sizeof(request_header)));
  }
  request_header *h = &req->headers[req->count++];
  h->name = name;
  h->value = value;
  h->ownership = ownership;
}

void request_set_user_header(http_request *req, const char *line) {
  const char *colon = strchr(line, ':');
  if (!colon) return;
  char *name = strdupdelim(line, colon);
  const char *p = colon + 1;
  while (is_space(*p)) ++p;
  request_set_header(req, name, const_cast<char *>(p), OWNS_NAME);
}

bool request_remove_header(http_request *req, const char *name) {
  for (int i = 0; i < req->count; ++i) {
    if (strcasecmp(req->headers[i].name, name) == 0) {
      release_header(&req->headers[i]);
      memmove(&req->headers[i], &req->headers[i + 1],
              (req->count - i - 1) * sizeof(request_header));
      --req->count;
      return true;
    }
  }
  return false;
}

namespace {

bool secret_header_p(const char *name) {
  return strcasecmp(name, "Authorization") == 0 ||
         strcasecmp(name, "Proxy-Authorization") == 0;
}

// Writes the request text into OUT (which holds the exact size when OUT is
// not null) and returns its length.  With REDACT the values of the
// credential headers are left out.
size_t build_request(const http_request *req, char *out, bool redact) {
  size_t n = 0;
  auto put = [&](const char *s) {
    size_t l = strlen(s);
    if (out) memcpy(out + n, s, l);
    n += l;
  };
  put(req->method);
  put(" ");
  put(req->target);
  put(" HTTP/1.1\r\n");
  for (int i = 0; i < req->count; ++i) {
    const request_header *h = &req->headers[i];
    put(h->name);
    put(": ");
    if (!(redact && secret_header_p(h->name))) put(h->value);
    put("\r\n");
  }
  put("\r\n");
  return n;
}

}  // namespace

char *request_text(const http_request *req, size_t *length) {
  size_t size = build_request(req, nullptr, false);
  char *text = static_cast<char *>(xmalloc(size + 1));
  build_request(req, text, false);
  text[size] = '\0';
  if (length) *length = size;
  return text;
}

char *request_text_redacted(const http_request *req) {
  size_t size = build_request(req, nullptr, true);
  char *text = static_cast<char *>(xmalloc(size + 1));
  build_request(req, text, true);
  text[size] = '\0';
  return text;
}

void request_free(http_request *req) {
  if (!req) return;
  xfree(req->target);
  for (int i = 0; i < req->count; ++i) release_header(&req->headers[i]);
  xfree(req->headers);
  xfree(req);
}

// ---------------------------------------------------------------------------
// Responses

const char *response_head_terminator(const char *start, const char *peeked,
                                     int peeked_length) {
  if (start == peeked) {
    int n = peeked_length < 4 ? peeked_length : 4;
    if (memcmp(start, "HTTP", n) != 0) return start;
  }
  const char *p = peeked - start < 2 ? start : peeked - 2;
  const char *end = peeked + peeked_length;
  for (; p < end - 2; ++p) {
    if (*p == '\n') {
      if (p[1] == '\r' && p[2] == '\n') return p + 3;
      if (p[1] == '\n') return p + 2;
    }
  }
  if (end - start >= 2 && end[-2] == '\n' && end[-1] == '\n') return end;
  return nullptr;
}

bool response_head_complete_p(const char *head) {
  size_t n = strlen(head);
  if (n >= 2 && head[n - 1] == '\n' && head[n - 2] == '\n') return true;
  return n >= 3 && head[n - 1] == '\n' && head[n - 2] == '\r' &&
         head[n - 3] == '\n';
}

http_response *resp_new(const char *head_text) {
  http_response *resp = xnew0<http_response>();
  resp->head_text = head_text;
  if (*head_text == '\0') return resp;
  int size = 16, count = 0;
  const char **lines =
      static_cast<const char **>(xmalloc(size * sizeof(const char *)));
  const char *p = head_text;
  for (;;) {
    if (count + 1 >= size) {
      size *= 2;
      lines = static_cast<const char **>(
          xrealloc(lines, size * sizeof(const char *)));
    }
    lines[count++] = p;
    if (*p == '\0' || (p[0] == '\r' && p[1] == '\n') || *p == '\n') break;
    for (;;) {
      const char *lf = strchr(p, '\n');
      if (!lf) {
        p += strlen(p);
        break;
      }
      p = lf + 1;
      if (*p != ' ' && *p != '\t') break;
    }
  }
  lines[count] = nullptr;
  resp->lines = lines;
  return resp;
}

int resp_header_locate(const http_response *resp, const char *name, int start,
                       const char **begin, const char **end) {
  const char **lines = resp->lines;
  if (!lines || !lines[1]) return -1;
  size_t name_len = strlen(name);
  int i = start > 1 ? start : 1;
  for (int k = 1; k < i; ++k)
    if (!lines[k + 1]) return -1;
  for (; lines[i + 1]; ++i) {
    const char *b = lines[i], *e = lines[i + 1];
    if (static_cast<size_t>(e - b) > name_len && b[name_len] == ':' &&
        strncasecmp(b, name, name_len) == 0) {
      b += name_len + 1;
      while (b < e && is_space(*b)) ++b;
      while (e > b && is_space(e[-1])) --e;
      *begin = b;
      *end = e;
      return i;
    }
  }
  return -1;
}

bool resp_header_get(const http_response *resp, const char *name,
                     const char **begin, const char **end) {
  return resp_header_locate(resp, name, 0, begin, end) != -1;
}

bool resp_header_copy(const http_response *resp, const char *name,
                      char *buffer, int size) {
  const char *b, *e;
  if (!resp_header_get(resp, name, &b, &e)) return false;
  if (size > 0) unfold_into(b, e, buffer, size);
  return true;
}

char *header_value_copy(const char *begin, const char *end) {
  char *out = static_cast<char *>(xmalloc(end - begin + 1));
  unfold_into(begin, end, out, end - begin + 1);
  return out;
}

char *resp_header_strdup(const http_response *resp, const char *name) {
  const char *b, *e;
  if (!resp_header_get(resp, name, &b, &e)) return nullptr;
  return header_value_copy(b, e);
}

int resp_status(const http_response *resp, char **message) {
  if (!resp->lines) {
    if (message) *message = xstrdup(_("No headers, assuming HTTP/0.9"));
    return 200;
  }
  if (!resp->lines[1]) return -1;
  const char *p = resp->lines[0], *end = resp->lines[1];
  if (end - p < 4 || memcmp(p, "HTTP", 4) != 0) return -1;
  p += 4;
  if (p < end && *p == '/') {
    ++p;
    while (p < end && is_digit(*p)) ++p;
    if (p < end && *p == '.') ++p;
    while (p < end && is_digit(*p)) ++p;
  }
  while (p < end && is_space(*p)) ++p;
  if (end - p < 3 || !is_digit(p[0]) || !is_digit(p[1]) || !is_digit(p[2]))
    return -1;
  int status = 100 * (p[0] - '0') + 10 * (p[1] - '0') + (p[2] - '0');
  p += 3;
  if (message) {
    while (p < end && is_space(*p)) ++p;
    while (end > p && is_space(end[-1])) --end;
    *message = strdupdelim(p, end);
  }
  return status;
}

void resp_free(http_response *resp) {
  if (!resp) return;
  xfree(resp->lines);
  xfree(resp);
}

void print_response_line(const char *prefix, const char *begin,
                         const char *end) {
  char *copy = strdupdelim(begin, end);
  logprintf(LOG_ALWAYS, "%s%s\n", prefix, escnonprint(copy));
  xfree(copy);
}

void print_server_response(const http_response *resp, const char *prefix) {
  if (!resp->lines) return;
  for (int i = 0; resp->lines[i + 1]; ++i) {
    const char *b = resp->lines[i], *e = resp->lines[i + 1];
    if (e > b && e[-1] == '\n') --e;
    if (e > b && e[-1] == '\r') --e;
    print_response_line(prefix, b, e);
  }
}

namespace {

// Reads a decimal number at *P; false when there is no digit or the value
// does not fit.
bool read_number(const char **p, int64_t *out) {
  const char *s = *p;
  if (!is_digit(*s)) return false;
  int64_t v = 0;
  for (; is_digit(*s); ++s) {
    int d = *s - '0';
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *p = s;
  *out = v;
  return true;
}

}  // namespace

bool parse_content_range(const char *text, int64_t *first, int64_t *last,
                         int64_t *complete_length) {
  const char *p = text;
  if (strncasecmp(p, "bytes", 5) == 0) {
    p += 5;
    if (*p == ':') ++p;
    while (is_space(*p)) ++p;
    if (!*p) return false;
  }
  int64_t f, l, c;
  if (!read_number(&p, &f)) return false;
  if (*p != '-' || !is_digit(p[1])) return false;
  ++p;
  if (!read_number(&p, &l)) return false;
  if (*p != '/' || !(is_digit(p[1]) || p[1] == '*')) return false;
  ++p;
  if (*p == '*') {
    c = -1;
  } else if (!read_number(&p, &c)) {
    return false;
  }
  if (l < f) return false;
  if (c != -1 && l >= c) return false;
  // last + 1 must stay a byte count.
  if (l == INT64_MAX) return false;
  *first = f;
  *last = l;
  *complete_length = c;
  return true;
}

// ---------------------------------------------------------------------------
// Header parameters

bool extract_param(const char **source, param_token *name, param_token *value,
                   char separator) {
  const char *p = *source;
  while (is_space(*p)) ++p;
  if (!*p) {
    *source = p;
    return false;
  }
  name->b = p;
  while (*p && !is_space(*p) && *p != '=' && *p != separator) ++p;
  name->e = p;
  if (name->b == name->e) return false;
  while (is_space(*p)) ++p;
  if (*p == separator || !*p) {
    value->b = value->e = nullptr;
    if (*p == separator) ++p;
    *source = p;
    return true;
  }
  if (*p != '=') return false;
  ++p;
  while (is_space(*p)) ++p;
  if (*p == '"') {
    value->b = ++p;
    while (*p && *p != '"') ++p;
    if (!*p) return false;
    value->e = p++;
    while (*p && *p != separator) ++p;
    if (*p == separator) ++p;
  } else {
    value->b = p;
    while (*p && *p != separator) ++p;
    value->e = p;
    while (value->e > value->b && is_space(value->e[-1])) --value->e;
    if (*p == separator) ++p;
  }
  *source = p;
  int form = modify_param_name(name);
  if (form != PARAM_NAME_PLAIN) modify_param_value(value, form);
  return true;
}

int modify_param_name(param_token *name) {
  const char *first = static_cast<const char *>(
      memchr(name->b, '*', name->e - name->b));
  if (!first) return PARAM_NAME_PLAIN;
  const char *last = first;
  for (const char *q = name->e - 1; q > first; --q)
    if (*q == '*') {
      last = q;
      break;
    }
  int form;
  if (first == last)
    form = first == name->e - 1 ? PARAM_NAME_EXTENDED : PARAM_NAME_SECTION;
  else
    form = PARAM_NAME_EXTENDED;
  name->e = first;
  return form;
}

void modify_param_value(param_token *value, int form) {
  if (form != PARAM_NAME_EXTENDED || !value->b) return;
  for (const char *q = value->e; q > value->b; --q)
    if (q[-1] == '\'') {
      value->b = q;
      return;
    }
}

void append_value_to_filename(char **filename, const param_token *value) {
  size_t old = strlen(*filename);
  size_t add = value->e - value->b;
  *filename = static_cast<char *>(xrealloc(*filename, old + add + 1));
  memcpy(*filename + old, value->b, add);
  (*filename)[old + add] = '\0';
}

namespace {

// The kind of a "filename" parameter by its name as written: plain
// "filename", extended "filename*", or a numbered section "filename*N" or
// "filename*N*".
enum { FN_PLAIN, FN_EXTENDED, FN_SECTION };

int filename_kind(const param_token *name) {
  const char *p = name->e;  // at the first '*' when there is one
  if (*p != '*') return FN_PLAIN;
  ++p;
  if (!is_digit(*p)) return FN_EXTENDED;
  return FN_SECTION;
}

// A parameter as written, before extract_param cut its name at the first
// '*' and an extended value after its character set and language: whether
// the name ends in '*' (a percent-encoded value, RFC 2231 and 5987), and
// where the value starts.
struct written_param {
  bool extended;
  const char *value;
};

written_param written_form(const param_token *name) {
  const char *q = name->e;
  while (*q && !is_space(*q) && *q != '=') ++q;
  written_param w{q[-1] == '*', nullptr};
  while (*q && *q != '=') ++q;
  if (*q) ++q;
  while (is_space(*q)) ++q;
  if (*q == '"') ++q;
  w.value = q;
  return w;
}

// The file names of one kind as they are collected.
struct filename_parts {
  bool seen = false;
  std::string literal;   // the values as written, each after its directory part
  std::string bytes;     // the values with the extended ones percent-decoded
  std::string charset;   // named by the first extended value
  bool encoded = false;  // some value was extended
  bool undecodable = false;
};

// Appends the percent-decoded text [B, E) to OUT; false on a broken escape
// or an escaped NUL, which no file name can hold.
bool append_percent_decoded(const char *b, const char *e, std::string *out) {
  for (; b < e; ++b) {
    if (*b != '%') {
      out->push_back(*b);
      continue;
    }
    int byte = e - b > 2 ? hex_pair_value(b + 1) : -1;
    if (byte <= 0) return false;
    out->push_back(static_cast<char>(byte));
    b += 2;
  }
  return true;
}

// Whether TEXT is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool utf8_valid_p(const std::string &text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
  const unsigned char *end = p + text.size();
  while (p < end) {
    unsigned c = *p++;
    if (c < 0x80) continue;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
    if (more < 0 || c > 0xF4 || end - p < more) return false;
    unsigned cp = c & (0x3F >> more);
    for (int i = 0; i < more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i] & 0x3F);
    }
    if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += more;
  }
  return true;
}

// TEXT in CHARSET as UTF-8 in *OUT: UTF-8 itself when well formed, and
// ISO-8859-1; false for anything else.
bool charset_to_utf8(const std::string &charset, const std::string &text, std::string *out) {
  if (strcasecmp(charset.c_str(), "UTF-8") == 0) {
    if (!utf8_valid_p(text)) return false;
    *out = text;
    return true;
  }
  if (strcasecmp(charset.c_str(), "ISO-8859-1") == 0) {
    out->clear();
    for (unsigned char c : text) {
      if (c < 0x80) {
        out->push_back(static_cast<char>(c));
      } else {
        out->push_back(static_cast<char>(0xC0 | c >> 6));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return true;
  }
  return false;
}

// Where the name's directory part ends: after the last slash or backslash.
const char *after_directory(const char *b, const char *e) {
  for (const char *q = b; q < e; ++q)
    if (*q == '/' || *q == '\\') b = q + 1;
  return b;
}

// Adds one counted "filename" parameter to the names of its kind: the
// first of a plain or extended name counts, sections are joined.
void add_filename_part(filename_parts *k, int kind, const param_token *name,
                       const param_token *value) {
  const char *b = after_directory(value->b, value->e);
  if (b == value->e) return;
  if (k->seen && kind != FN_SECTION) return;
  written_param w = written_form(name);
  if (w.extended) {
    if (!k->encoded) {
      // The first extended value names the character set: charset'lang'text.
      const char *quote_mark = static_cast<const char *>(memchr(w.value, '\'', value->b - w.value));
      if (quote_mark)
        k->charset.assign(w.value, quote_mark);
      else
        k->undecodable = true;
    }
    k->encoded = true;
    if (!append_percent_decoded(value->b, value->e, &k->bytes)) k->undecodable = true;
  } else {
    k->bytes.append(value->b, value->e);
  }
  k->literal.append(b, value->e);
  k->seen = true;
}

// The name one kind gives: the decoded name of extended values in UTF-8,
// after its directory part; the name as written when it does not decode.
// Empty when there is none.
std::string filename_of(const filename_parts &k) {
  if (!k.seen) return std::string();
  std::string utf8;
  if (!k.encoded || k.undecodable || !charset_to_utf8(k.charset, k.bytes, &utf8))
    return k.literal;
  const char *b = utf8.c_str();
  return std::string(after_directory(b, b + utf8.size()));
}

}  // namespace

bool parse_content_disposition(const char *header, char **filename) {
  *filename = nullptr;
  // The plain name, the extended name and the joined sections are kept
  // apart; the extended form wins, then the sections, then the plain name.
  filename_parts kinds[3];
  param_token name, value;
  const char *p = header;
  while (extract_param(&p, &name, &value, ';')) {
    if (name.e - name.b != 8 || strncasecmp(name.b, "filename", 8) != 0)
      continue;
    if (!value.b) continue;
    int kind = filename_kind(&name);
    add_filename_part(&kinds[kind], kind, &name, &value);
  }
  std::string chosen;
  for (int kind : {FN_EXTENDED, FN_SECTION, FN_PLAIN}) {
    chosen = filename_of(kinds[kind]);
    if (!chosen.empty()) break;
  }
  // A name that would be hidden ("." files such as .bashrc, or "..") is not
  // taken from a server.
  if (chosen.empty() || chosen[0] == '.') return false;
  *filename = xstrdup(chosen.c_str());
  return true;
}

// ---------------------------------------------------------------------------
// HTTP dates

namespace {

const char *const http_date_formats[] = {
    "%a, %d %b %Y %T",   // RFC 1123
    "%A, %d-%b-%y %T",   // RFC 850
    "%a %b %d %T %Y",    // asctime
    "%a, %d-%b-%Y %T",   // cookie expires attributes
};

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// The zone after a date: seconds east of UTC for "+hhmm" or "-hhmm",
// 0 for "GMT", nothing or a zone offset that is not well formed.
long zone_offset(const char *p) {
  while (is_space(*p)) ++p;
  if (*p != '+' && *p != '-') return 0;
  int sign = *p == '-' ? -1 : 1;
  ++p;
  int digits = 0;
  while (is_digit(p[digits])) ++digits;
  if (digits != 4) return 0;
  int hh = (p[0] - '0') * 10 + (p[1] - '0');
  int mm = (p[2] - '0') * 10 + (p[3] - '0');
  if (hh > 23 || mm > 59) return 0;
  return sign * (hh * 3600L + mm * 60L);
}

}  // namespace

bool check_end(const char *p) {
  if (!p) return false;
  while (is_space(*p)) ++p;
  if (!*p) return true;
  if (p[0] == 'G' && p[1] == 'M' && p[2] == 'T') return true;
  return (*p == '+' || *p == '-') && is_digit(p[1]);
}

time_t http_atotm(const char *time_string) {
  locale_t loc = c_locale();
  for (const char *fmt : http_date_formats) {
    struct tm t;
    memset(&t, 0, sizeof t);
    const char *end = loc ? strptime_l(time_string, fmt, &t, loc)
                          : strptime(time_string, fmt, &t);
    if (check_end(end)) return timegm(&t) - zone_offset(end);
  }
  return -1;
}
