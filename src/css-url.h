// Links in CSS: url(...) anywhere and the target of @import, found with the
// CSS tokenizer in a whole style sheet, a style element or a style
// attribute.
#pragma once

#include <cstdint>

struct link_context;
struct link_sink;
struct urlpos;

// Appends to CTX's list the links of the `length` bytes of its text that
// start at `offset`.  Every link found is a requisite found in CSS; those
// of @import are also expected to be CSS.
void get_urls_css(link_context *ctx, int64_t offset, int64_t length);

// The links of the saved style sheet FILE, resolved against URL (or, when
// null, the base setting), sorted by position; null when there are none or
// the file cannot be read.
urlpos *get_urls_css_file(const char *file, const char *url);
// The same for the LENGTH bytes of TEXT already in memory (FILE names it
// in messages).  With SINK, every record goes to the sink and the result
// is null.
urlpos *get_urls_css_text(const char *text, int64_t length, const char *file, const char *url,
                          const link_sink *sink);

// The URL text of the url(...) token at *position (*length bytes) of TEXT:
// a new string, with *position and *length moved onto the URL text inside
// the token (blanks and quotes left out; escapes are not decoded).  Null
// when the token is not url(...) or holds nothing but blanks.
char *get_uri_string(const char *text, int64_t *position, int64_t *length);
