// Links in CSS text: url(...) tokens anywhere, and the string or url(...)
// after @import.
#include "css-url.h"

#include <cstring>

#include "css_.h"
#include "html-url.h"
#include "log.h"
#include "options.h"
#include "utils.h"

namespace {

// Also takes in the vertical tab, which the tokenizer does not count as a blank.
bool css_space_p(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool url_open_p(const char *p) {
  return (p[0] == 'u' || p[0] == 'U') && (p[1] == 'r' || p[1] == 'R') &&
         (p[2] == 'l' || p[2] == 'L') && p[3] == '(';
}

// The link of the token after @import: a url(...) or the text between the
// quotes of a string.  Null for any other token.
char *import_target(const char *text, int token, int64_t *position, int64_t *length) {
  if (token == URI) return get_uri_string(text, position, length);
  // An unclosed string comes as INVALID, not STRING, so it gives no link. A STRING has both its
  // quotes, so taking 2 off the length cannot go below zero: 7 bytes at 10 become 5 at 11.
  if (token != STRING) return nullptr;
  *position += 1;
  *length -= 2;
  return xstrndup(text + *position, static_cast<size_t>(*length));
}

// The next token; a byte that starts no token never passes for the token
// number of its value.
int next_token(css_scanner *s) {
  int token = yylex(s);
  // CSSEOF passes even for a single byte, so a byte of that value ends the scan.
  return s->single_byte && token != CSSEOF ? -1 : token;
}

void found_link(link_context *ctx, const css_scanner *s, const char *what, const char *link,
                int64_t position, int64_t length, bool import) {
  if (opt.debug)
    debug_logprintf("Found %s: [%.*s] at %lld [%s]\n", what, static_cast<int>(s->token_length),
                    s->token, static_cast<long long>(s->token_offset), link);
  append_link(link, position, length, LF_REQUISITE | LF_IN_CSS | (import ? LF_EXPECT_CSS : 0), 0,
              ctx);
}

}  // namespace

char *get_uri_string(const char *text, int64_t *position, int64_t *length) {
  // The 5 bytes are "url(" and ")". For `url( "a.png" )` at 20, 14 bytes long, the text goes from
  // 24 (9 bytes) to 25 (7) without blanks, then to 26 (5) without quotes.
  if (*length < 5 || !url_open_p(text + *position)) return nullptr;
  *position += 4;
  *length -= 5;
  while (*length > 0 && css_space_p(static_cast<unsigned char>(text[*position]))) {
    ++*position;
    // Both arguments have already moved when this returns null. An empty url() skips the loop and
    // gives an empty string instead.
    if (--*length == 0) return nullptr;
  }
  while (*length > 0 && css_space_p(static_cast<unsigned char>(text[*position + *length - 1])))
    --*length;
  // Testing the opening quote is enough, since the tokenizer accepts a quoted body only when it is
  // closed. Blanks inside the quotes stay.
  if (*length >= 2 && (text[*position] == '"' || text[*position] == '\'')) {
    *position += 1;
    *length -= 2;
  }
  return xstrndup(text + *position, static_cast<size_t>(*length));
}

void get_urls_css(link_context *ctx, int64_t offset, int64_t length) {
  if (offset < 0 || length < 0) return;
  css_scanner s;
  css_scanner_init(&s, ctx->text + offset, static_cast<size_t>(length));
  int token;
  while ((token = next_token(&s)) != CSSEOF) {
    // In a whole style sheet the links come in position order: those of
    // earlier tokens are final.
    if (ctx->css_document) link_flush(ctx, offset + static_cast<int64_t>(s.token_offset));
    bool import = token == IMPORT_SYM;
    if (import) {
      do token = next_token(&s);
      while (token == S);
      if (token == CSSEOF) break;
    }
    if (token != URI && !(import && token == STRING)) continue;
    int64_t position = offset + static_cast<int64_t>(s.token_offset);
    int64_t size = static_cast<int64_t>(s.token_length);
    char *link = import ? import_target(ctx->text, token, &position, &size)
                        : get_uri_string(ctx->text, &position, &size);
    if (!link) continue;
    found_link(ctx, &s, import ? "@import" : "URI", link, position, size, import);
    xfree(link);
  }
  if (opt.debug) debug_logprintf("\n");
}

urlpos *get_urls_css_text(const char *text, int64_t length, const char *file, const char *url,
                          const link_sink *sink) {
  link_context ctx;
  link_context_init(&ctx, text, url ? url : opt.base, file);
  if (sink) link_context_stream(&ctx, sink, false);
  ctx.css_document = true;
  get_urls_css(&ctx, 0, length);
  if (sink) link_flush(&ctx, INT64_MAX);
  return link_context_finish(&ctx);
}

urlpos *get_urls_css_file(const char *file, const char *url) {
  file_contents *fc = read_link_document(file);
  if (!fc) return nullptr;
  urlpos *links = get_urls_css_text(fc->content, fc->length, file, url, nullptr);
  quon_read_file_free(fc);
  return links;
}
