// Link extraction from HTML documents and plain URL lists.
#include "html-url.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>

#include "convert.h"
#include "exits.h"
#include "hash.h"
#include "iri.h"
#include "log.h"
#include "options.h"
#include "url.h"
#include "utils.h"

// Records by position, in list order (among equal positions the newest
// first), so that a link arriving out of order finds its place in
// logarithmic time.
struct link_order {
  std::multimap<int64_t, urlpos *> by_position;
};

namespace {

bool ascii_space_p(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ---------------------------------------------------------------------------
// The list of a context, kept sorted by position.

// Links nearly always arrive in document order and go to the tail.  The
// first one that does not makes the position index, which from then on
// finds the place of each further record.
void insert_link(link_context *ctx, urlpos *rec) {
  if (!ctx->head) {
    ctx->head = ctx->tail = rec;
    return;
  }
  if (ctx->tail->position < rec->position) {
    ctx->tail->next = rec;
    ctx->tail = rec;
    if (ctx->order) ctx->order->by_position.emplace_hint(ctx->order->by_position.end(),
                                                         rec->position, rec);
    return;
  }
  if (!ctx->order) {
    ctx->order = new link_order;
    for (urlpos *p = ctx->head; p; p = p->next)
      ctx->order->by_position.emplace_hint(ctx->order->by_position.end(), p->position, p);
  }
  auto &index = ctx->order->by_position;
  auto place = index.lower_bound(rec->position);
  if (place == index.begin()) {
    rec->next = ctx->head;
    ctx->head = rec;
  } else {
    urlpos *prev = std::prev(place)->second;
    rec->next = prev->next;
    prev->next = rec;
  }
  if (!rec->next) ctx->tail = rec;
  index.emplace_hint(place, rec->position, rec);
}

// The iri a link of a document is parsed with.
iri *link_iri() {
  iri *i = iri_new();
  set_uri_encoding(i, opt.localencoding, true);
  i->utf8_url = true;
  return i;
}

parsed_url *parse_link(const char *text) {
  iri *i = link_iri();
  parsed_url *u = url_parse(text, nullptr, i, false);
  iri_free(i);
  return u;
}

// The parsed URL of LINK resolved against the context's base, or null.
parsed_url *resolve_link(const char *link, bool has_scheme, const link_context *ctx) {
  const char *base = ctx->base ? ctx->base : ctx->parent_base;
  if (!base) {
    if (opt.debug) debug_logprintf("%s: no base, merge will use \"%s\".\n", ctx->document_file, link);
    if (!has_scheme) {
      logprintf(LOG_NOT_QUIET, _("%s: Cannot resolve incomplete link %s.\n"), ctx->document_file,
                link);
      return nullptr;
    }
    parsed_url *u = parse_link(link);
    if (!u && opt.debug) debug_logprintf("%s: link \"%s\" doesn't parse.\n", ctx->document_file, link);
    return u;
  }
  char *merged = uri_merge(base, link);
  if (opt.debug) debug_logprintf("%s: merge(%s, %s) -> %s\n", ctx->document_file, base, link, merged);
  parsed_url *u = parse_link(merged);
  if (!u && opt.debug)
    debug_logprintf("%s: merged link \"%s\" doesn't parse.\n", ctx->document_file, merged);
  xfree(merged);
  return u;
}

// ---------------------------------------------------------------------------
// Plain URL lists.

// The URL text of one line of a list (already trimmed and not empty).
char *list_line_url(const char *begin, const char *end) {
  char *text = strdupdelim(begin, end);
  if (opt.base) {
    char *merged = uri_merge(opt.base, text);
    xfree(text);
    text = merged;
  }
  if (char *completed = rewrite_shorthand_url(text)) {
    xfree(text);
    text = completed;
  }
  return text;
}

void report_invalid_line(const char *file, const char *text, int code) {
  char *masked = url_mask_password_text(text);
  char *reason = url_error(text, code);
  logprintf(LOG_NOT_QUIET, _("%s: Invalid URL %s: %s\n"), file, masked, reason);
  xfree(reason);
  xfree(masked);
  inform_exit_status(RS_URL_INVALID);
}

}  // namespace

// ---------------------------------------------------------------------------

void link_context_init(link_context *ctx, const char *text, const char *parent_base,
                       const char *document_file) {
  memset(ctx, 0, sizeof *ctx);
  ctx->text = text;
  ctx->parent_base = parent_base;
  ctx->document_file = document_file;
}

urlpos *link_context_finish(link_context *ctx) {
  urlpos *head = ctx->head;
  xfree(ctx->base);
  delete ctx->order;
  ctx->base = nullptr;
  ctx->order = nullptr;
  ctx->head = ctx->tail = nullptr;
  return head;
}

file_contents *read_link_document(const char *file) {
  file_contents *fc = quon_read_file(file);
  if (!fc) {
    logprintf(LOG_NOT_QUIET, "%s: %s\n", file, strerror(errno));
    return nullptr;
  }
  if (opt.debug)
    debug_logprintf("Loaded %s (size %s).\n", file, number_to_static_string(fc->length));
  return fc;
}

urlpos *append_url(const char *link, int64_t position, int64_t size, link_context *ctx) {
  bool has_scheme = url_has_scheme(link);
  parsed_url *u = resolve_link(link, has_scheme, ctx);
  if (!u) return nullptr;
  if (opt.debug) debug_logprintf("appending %s to urlpos.\n", u->url);

  urlpos *rec = xnew0<urlpos>();
  rec->url = u;
  rec->position = position;
  rec->size = size;
  if (has_scheme)
    rec->link_complete = 1;
  else if (link[0] != '/')
    rec->link_relative = 1;
  insert_link(ctx, rec);
  return rec;
}

urlpos *get_urls_file(const char *file) {
  file_contents *fc = read_link_document(file);
  if (!fc) return nullptr;

  urlpos *head = nullptr, *tail = nullptr;
  const char *text = fc->content, *end = text + fc->length;
  while (text < end) {
    const char *eol = static_cast<const char *>(memchr(text, '\n', static_cast<size_t>(end - text)));
    const char *line_end = eol ? eol + 1 : end;
    const char *b = text, *e = line_end;
    text = line_end;
    while (b < e && ascii_space_p(static_cast<unsigned char>(*b))) ++b;
    while (e > b && ascii_space_p(static_cast<unsigned char>(e[-1]))) --e;
    if (b == e) continue;

    char *url_text = list_line_url(b, e);
    int code = PARSE_OK;
    parsed_url *u = url_parse(url_text, &code, nullptr, false);
    if (!u) {
      report_invalid_line(file, url_text, code);
      xfree(url_text);
      continue;
    }
    xfree(url_text);
    urlpos *rec = xnew0<urlpos>();
    rec->url = u;
    (tail ? tail->next : head) = rec;
    tail = rec;
  }
  quon_read_file_free(fc);
  return head;
}
