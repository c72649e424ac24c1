// The CSS token rules: a hand-written tokenizer over a byte range, after the
// lexical grammar of CSS 2.1 (with INVALID for unclosed strings).  A blank
// byte is one S token of its own and a comment is returned as S.
//
// The scan state lives in a css_scanner record of the caller, so any number
// of scans may run side by side.  The tokenizer never reads outside its
// range and takes time linear in the range's length.
#pragma once

#include <cstddef>

// Token numbers; any other single byte comes back as its own value.
enum css_token {
  CSSEOF = 0,      // end of the text
  S,               // one blank byte, or one whole comment
  CDO,             // "<!--"
  CDC,             // "-->"
  INCLUDES,        // "~="
  DASHMATCH,       // "|="
  LBRACE,          // optional blanks, "{"
  PLUS,            // optional blanks, "+"
  GREATER,         // optional blanks, ">"
  COMMA,           // optional blanks, ","
  STRING,          // a quoted string
  INVALID,         // a string whose closing quote is missing
  IDENT,           // an identifier
  HASH,            // '#' and a name
  IMPORT_SYM,      // "@import"
  PAGE_SYM,        // "@page"
  MEDIA_SYM,       // "@media"
  CHARSET_SYM,     // "@charset "
  IMPORTANT_SYM,   // "!" blanks or comments "important"
  EMS,             // number "em"
  EXS,             // number "ex"
  LENGTH,          // number "px", "cm", "mm", "in", "pt", "pc"
  ANGLE,           // number "deg", "rad", "grad"
  TIME,            // number "ms", "s"
  FREQ,            // number "hz", "khz"
  DIMENSION,       // number and an identifier
  PERCENTAGE,      // number '%'
  NUMBER,          // a number
  URI,             // "url(" ... ")"
  FUNCTION,        // an identifier and "("
  CSS_TOKEN_COUNT
};

// Names of the token numbers, indexed by number.
extern const char *const token_names[CSS_TOKEN_COUNT];

// One scan.  `token` and `token_length` describe the last token returned
// (yytext and yyleng); `token_offset` is its offset from `text`.
// `single_byte` tells a byte that starts no token from a token number of
// the same value (a control byte 0x0E is not an IMPORT_SYM).
struct css_scanner {
  const char *text;
  size_t size;
  size_t pos;  // where the next token starts
  const char *token;
  size_t token_length;
  size_t token_offset;
  bool single_byte;

  // Memory that keeps the scan linear: the end of the last run of blanks
  // measured, and the last search for the end of a comment.
  size_t blanks_from, blanks_end;
  size_t comment_from, comment_close;  // comment_close: offset of "*/", or NO_CLOSE
};

// Starts a scan of `size` bytes at `text` (which need not be terminated).
void css_scanner_init(css_scanner *s, const char *text, size_t size);

// The next token of the scan: a css_token, or the value of a byte that
// starts no token (a NUL byte gives 0, like the end).  After the end every
// call returns CSSEOF with an empty token.
int yylex(css_scanner *s);
