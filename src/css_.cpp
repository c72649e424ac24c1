// The CSS tokenizer.  Every rule is a small matcher that gives the length
// of its match at a position (0: no match); yylex picks the longest match,
// the earlier rule of the token table winning a tie.
//
// Two searches could look far ahead and then match little: the blanks
// before '{', '+', '>' and ',' and the end of a comment.  Their last results
// are kept in the scanner, so no byte is searched over and over.
#include "css_.h"

#include <cstdint>
#include <cstring>

const char *const token_names[CSS_TOKEN_COUNT] = {
    "CSSEOF",       "S",           "CDO",         "CDC",           "INCLUDES",
    "DASHMATCH",    "LBRACE",      "PLUS",        "GREATER",       "COMMA",
    "STRING",       "INVALID",     "IDENT",       "HASH",          "IMPORT_SYM",
    "PAGE_SYM",     "MEDIA_SYM",   "CHARSET_SYM", "IMPORTANT_SYM", "EMS",
    "EXS",          "LENGTH",      "ANGLE",       "TIME",          "FREQ",
    "DIMENSION",    "PERCENTAGE",  "NUMBER",      "URI",           "FUNCTION",
};

namespace {

constexpr size_t NO_CLOSE = SIZE_MAX;

// Byte classes of the grammar.
bool blank_p(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool line_break_p(int c) { return c == '\n' || c == '\r' || c == '\f'; }
bool alpha_p(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit_p(int c) { return c >= '0' && c <= '9'; }
bool hex_p(int c) { return digit_p(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool nonascii_p(int c) { return c >= 0x80; }
// A byte of an unquoted url(...) text.
bool url_byte_p(int c) {
  return c == '!' || (c >= '#' && c <= '&') || (c >= '*' && c <= '~') || nonascii_p(c);
}
int lower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// The byte at `p`, or -1 past the end.
int at(const css_scanner *s, size_t p) {
  return p < s->size ? static_cast<unsigned char>(s->text[p]) : -1;
}

// Whether the bytes at `p` are `word`, ASCII letters in any case.
bool word_at(const css_scanner *s, size_t p, const char *word) {
  size_t n = strlen(word);
  if (p > s->size || s->size - p < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(static_cast<unsigned char>(s->text[p + i])) != word[i]) return false;
  return true;
}

// End of the run of blanks that starts at `p` (p itself when none).
size_t blanks_end(css_scanner *s, size_t p) {
  if (p >= s->blanks_from && p <= s->blanks_end) return s->blanks_end;
  size_t q = p;
  while (blank_p(at(s, q))) ++q;
  s->blanks_from = p;
  s->blanks_end = q;
  return q;
}

// Number of hexadecimal digits at `p`, at most 6 (those of an escape).
size_t hex_digits(const css_scanner *s, size_t p) {
  size_t k = 0;
  while (k < 6 && hex_p(at(s, p + k))) ++k;
  return k;
}

// An escape at `p`: a backslash and 1 to 6 hex digits with an optional
// blank (CR LF counting as one), or a backslash and any byte that is not a
// line break or a hex digit.
size_t escape_len(const css_scanner *s, size_t p) {
  if (at(s, p) != '\\') return 0;
  int c = at(s, p + 1);
  if (c < 0 || line_break_p(c)) return 0;
  if (!hex_p(c)) return 2;
  size_t q = p + 1 + hex_digits(s, p + 1);
  if (at(s, q) == '\r' && at(s, q + 1) == '\n')
    q += 2;
  else if (blank_p(at(s, q)))
    q += 1;
  return q - p;
}

size_t nmstart_len(const css_scanner *s, size_t p) {
  int c = at(s, p);
  if (c == '_' || alpha_p(c) || nonascii_p(c)) return 1;
  return escape_len(s, p);
}

size_t nmchar_len(const css_scanner *s, size_t p) {
  int c = at(s, p);
  if (c == '_' || c == '-' || alpha_p(c) || digit_p(c) || nonascii_p(c)) return 1;
  return escape_len(s, p);
}

size_t name_len(const css_scanner *s, size_t p) {
  size_t q = p, n;
  while ((n = nmchar_len(s, q)) != 0) q += n;
  return q - p;
}

// An identifier: an optional '-', a start byte, then name bytes.
size_t ident_len(const css_scanner *s, size_t p) {
  size_t q = p;
  if (at(s, q) == '-') ++q;
  size_t n = nmstart_len(s, q);
  if (!n) return 0;
  return q + n + name_len(s, q + n) - p;
}

// A quoted string at `p` (which holds the quote): its length, and whether
// the closing quote was found (STRING) or not (INVALID, which ends before a
// raw line break or at the end).
size_t string_len(const css_scanner *s, size_t p, bool *closed) {
  int quote = at(s, p);
  size_t q = p + 1;
  *closed = false;
  for (;;) {
    int c = at(s, q);
    if (c < 0 || line_break_p(c)) return q - p;
    if (c == quote) {
      *closed = true;
      return q + 1 - p;
    }
    if (c != '\\') {
      ++q;
      continue;
    }
    int d = at(s, q + 1);
    if (d < 0) return q - p;
    if (d == '\r' && at(s, q + 2) == '\n')
      q += 3;
    else if (line_break_p(d))
      q += 2;
    else
      q += escape_len(s, q);
  }
}

// A comment "/*" ... "*/" at `p`.  The first "*/" after the opening is
// found once: a later comment that starts before it ends at the same place.
size_t comment_len(css_scanner *s, size_t p) {
  if (at(s, p) != '/' || at(s, p + 1) != '*') return 0;
  size_t from = p + 2;
  bool known = from >= s->comment_from &&
               (s->comment_close == NO_CLOSE || from <= s->comment_close);
  if (!known) {
    const void *hit = from < s->size ? memmem(s->text + from, s->size - from, "*/", 2) : nullptr;
    s->comment_from = from;
    s->comment_close = hit ? static_cast<size_t>(static_cast<const char *>(hit) - s->text)
                           : NO_CLOSE;
  }
  return s->comment_close == NO_CLOSE ? 0 : s->comment_close + 2 - p;
}

// "!", any blanks and comments, "important".
size_t important_len(css_scanner *s, size_t p) {
  size_t q = p + 1;
  for (;;) {
    q = blanks_end(s, q);
    size_t c = comment_len(s, q);
    if (!c) break;
    q += c;
  }
  return word_at(s, q, "important") ? q + 9 - p : 0;
}

// A number: digits, or digits (possibly none), '.' and digits.
size_t number_len(const css_scanner *s, size_t p) {
  size_t q = p;
  while (digit_p(at(s, q))) ++q;
  if (at(s, q) == '.' && digit_p(at(s, q + 1))) {
    q += 2;
    while (digit_p(at(s, q))) ++q;
  }
  return q - p;
}

// Marks in `reach` (bit k: offset i + k) where a body of url(...) can go on
// after the escape at `i`.
uint64_t escape_ends(const css_scanner *s, size_t i) {
  int c = at(s, i + 1);
  if (c < 0 || line_break_p(c)) return 0;
  if (!hex_p(c)) return uint64_t{1} << 2;
  size_t k = hex_digits(s, i + 1);
  uint64_t ends = 0;
  for (size_t j = 1; j <= k; ++j) ends |= uint64_t{1} << (1 + j);
  size_t q = i + 1 + k;
  if (at(s, q) == '\r' && at(s, q + 1) == '\n') ends |= uint64_t{1} << (q + 2 - i);
  if (blank_p(at(s, q))) ends |= uint64_t{1} << (q + 1 - i);
  return ends;
}

// The unquoted body of url(...) starting at `b`, then blanks and ")": the
// length of the longest such token from `p`, or 0.  A backslash is both a
// byte of the body and the start of an escape, so every place the body can
// reach is followed; the places ahead of the current byte fit in a 64-bit
// window, since an escape is at most 9 bytes long.
size_t unquoted_uri_len(css_scanner *s, size_t p, size_t b) {
  size_t best = 0;
  uint64_t reach = 1;
  for (size_t i = b; reach; ++i, reach >>= 1) {
    if (!(reach & 1)) continue;
    size_t r = blank_p(at(s, i)) ? blanks_end(s, i) : i;
    if (at(s, r) == ')' && r + 1 - p > best) best = r + 1 - p;
    int c = at(s, i);
    if (c < 0) break;
    if (url_byte_p(c)) reach |= 2;
    if (c == '\\') reach |= escape_ends(s, i);
  }
  return best;
}

// "url(", blanks, a string or an unquoted URL text, blanks, ")".
size_t uri_len(css_scanner *s, size_t p) {
  if (!word_at(s, p, "url(")) return 0;
  size_t b = blanks_end(s, p + 4);
  int c = at(s, b);
  if (c != '"' && c != '\'') return unquoted_uri_len(s, p, b);
  bool closed;
  size_t n = string_len(s, b, &closed);
  if (!closed) return 0;
  size_t r = blanks_end(s, b + n);
  return at(s, r) == ')' ? r + 1 - p : 0;
}

struct match {
  int token;
  size_t length;
  bool single_byte = false;  // a byte that starts no token
};

// A number with what follows it: a unit, an identifier, '%' or nothing.
match number_token(const css_scanner *s, size_t p, size_t n) {
  static const struct {
    const char *unit;
    int token;
  } units[] = {
      {"em", EMS},   {"ex", EXS},    {"px", LENGTH}, {"cm", LENGTH},  {"mm", LENGTH},
      {"in", LENGTH}, {"pt", LENGTH}, {"pc", LENGTH}, {"deg", ANGLE},  {"rad", ANGLE},
      {"grad", ANGLE}, {"ms", TIME},   {"s", TIME},    {"hz", FREQ},    {"khz", FREQ},
  };
  size_t id = ident_len(s, p + n);
  if (id) {
    for (const auto &u : units)
      if (strlen(u.unit) == id && word_at(s, p + n, u.unit)) return {u.token, n + id};
    return {DIMENSION, n + id};
  }
  if (at(s, p + n) == '%') return {PERCENTAGE, n + 1};
  return {NUMBER, n};
}

// An identifier, a function, or url(...).
match ident_token(css_scanner *s, size_t p, size_t id) {
  size_t u = uri_len(s, p);
  if (u) return {URI, u};
  if (at(s, p + id) == '(') return {FUNCTION, id + 1};
  return {IDENT, id};
}

match at_keyword(const css_scanner *s, size_t p) {
  if (word_at(s, p, "@import")) return {IMPORT_SYM, 7};
  if (word_at(s, p, "@page")) return {PAGE_SYM, 5};
  if (word_at(s, p, "@media")) return {MEDIA_SYM, 6};
  if (word_at(s, p, "@charset") && at(s, p + 8) == ' ') return {CHARSET_SYM, 9};
  return {'@', 1, true};
}

// The token of optional blanks and one of "{+>,", for the byte `c`.
int blank_led_token(int c) {
  switch (c) {
    case '{': return LBRACE;
    case '+': return PLUS;
    case '>': return GREATER;
    case ',': return COMMA;
    default: return 0;
  }
}

match next_match(css_scanner *s, size_t p) {
  int c = at(s, p);
  if (blank_p(c)) {
    size_t r = blanks_end(s, p);
    int t = blank_led_token(at(s, r));
    if (t) return {t, r + 1 - p};
    return {S, 1};
  }
  if (int t = blank_led_token(c)) return {t, 1};
  if (size_t id = ident_len(s, p)) return ident_token(s, p, id);
  if (size_t n = number_len(s, p)) return number_token(s, p, n);
  switch (c) {
    case '/':
      if (size_t n = comment_len(s, p)) return {S, n};
      break;
    case '<':
      if (word_at(s, p, "<!--")) return {CDO, 4};
      break;
    case '-':
      if (word_at(s, p, "-->")) return {CDC, 3};
      break;
    case '~':
      if (at(s, p + 1) == '=') return {INCLUDES, 2};
      break;
    case '|':
      if (at(s, p + 1) == '=') return {DASHMATCH, 2};
      break;
    case '"':
    case '\'': {
      bool closed;
      size_t n = string_len(s, p, &closed);
      return {closed ? STRING : INVALID, n};
    }
    case '#':
      if (size_t n = name_len(s, p + 1)) return {HASH, n + 1};
      break;
    case '@':
      return at_keyword(s, p);
    case '!':
      if (size_t n = important_len(s, p)) return {IMPORTANT_SYM, n};
      break;
    default:
      break;
  }
  return {c, 1, true};
}

}  // namespace

void css_scanner_init(css_scanner *s, const char *text, size_t size) {
  s->text = text;
  s->size = size;
  s->pos = 0;
  s->token = text;
  s->token_length = 0;
  s->token_offset = 0;
  s->single_byte = false;
  s->blanks_from = SIZE_MAX;
  s->blanks_end = SIZE_MAX;
  s->comment_from = SIZE_MAX;
  s->comment_close = NO_CLOSE;
}

int yylex(css_scanner *s) {
  if (s->pos >= s->size) {
    s->token = s->text + s->size;
    s->token_offset = s->size;
    s->token_length = 0;
    s->single_byte = false;
    return CSSEOF;
  }
  match m = next_match(s, s->pos);
  s->token = s->text + s->pos;
  s->token_offset = s->pos;
  s->token_length = m.length;
  s->single_byte = m.single_byte;
  s->pos += m.length;
  return m.token;
}
