// The CSS tokenizer and the CSS link extractor over arbitrary text.
//
// The tokens must cover the text without gaps or overlaps, each at least one
// byte long, and every link found must lie inside the text and come out in
// position order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "convert.h"
#include "css-url.h"
#include "css_.h"
#include "html-url.h"
#include "options.h"
#include "retr.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  opt.quiet = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly the input, so that reading past it is caught.
  std::string text(reinterpret_cast<const char *>(data), size);
  char *buf = static_cast<char *>(malloc(size ? size : 1));
  if (size) memcpy(buf, text.data(), size);

  css_scanner s;
  css_scanner_init(&s, buf, size);
  size_t covered = 0;
  for (;;) {
    int t = yylex(&s);
    if (s.token_offset != covered) abort();
    if (t == CSSEOF && !s.single_byte && s.token_length == 0) break;
    if (s.token_length == 0) abort();
    if (s.single_byte && (s.token_length != 1 || t != static_cast<unsigned char>(*s.token))) abort();
    if (!s.single_byte && (t < 0 || t >= CSS_TOKEN_COUNT)) abort();
    covered += s.token_length;
  }
  if (covered != size) abort();

  link_context ctx;
  link_context_init(&ctx, buf, "http://h/d/p.css", "fuzz.css");
  get_urls_css(&ctx, 0, static_cast<int64_t>(size));
  urlpos *links = link_context_finish(&ctx);
  int64_t last = -1;
  for (urlpos *p = links; p; p = p->next) {
    if (p->position < last || p->position < 0 || p->size < 0 ||
        p->position + p->size > static_cast<int64_t>(size))
      abort();
    if (!p->link_in_css || !p->link_requisite || !p->url) abort();
    last = p->position;
  }
  free_urlpos(links);
  free(buf);
  return 0;
}
