// Link extraction from HTML documents and plain URL lists.
#include "html-url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "css-url.h"
#include "exits.h"
#include "hash.h"
#include "html-parse.h"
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

// A link text met before in the document, with what became of it.
struct repeat_entry {
  std::string text;
  uint64_t document = 0;  // the pass it belongs to; 0 for none
  unsigned base_generation = 0;
  unsigned flags = 0;
  int64_t min_position = 0;  // smallest position of a record made for it
  long tag = 0;              // the sink's tag, or NO_RECORD
};

// Where a style element's contents begin, and where its end tag, which
// hands them to the CSS extractor, stands.
struct style_range {
  int64_t contents_begin;
  int64_t end_tag;
};

// The state of a sink context.
struct link_stream {
  static constexpr long NO_RECORD = -1;
  static constexpr size_t REPEAT_SLOTS = 4096;
  static constexpr size_t REPEAT_TEXT_MAX = 2048;  // longer texts are not kept

  bool hold_all = false;  // nothing reaches the sink before the end
  bool begun = false;     // the sink's begin hook has run
  // Closed style elements in the order of their end tags, and the
  // smallest contents_begin from each one on.
  std::vector<style_range> styles;
  std::vector<int64_t> styles_min;
  size_t next_style = 0;
  uint64_t document = 0;  // this pass's number among all passes of the run
};

// The cache of link texts, shared by the passes one after another (each
// entry tells the pass it belongs to), so that a pass over a small
// document costs nothing to set up.
std::vector<repeat_entry> repeat_cache;
uint64_t passes_so_far;

int64_t link_stream_min_size = 4 << 20;

namespace {

bool ascii_space_p(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
int ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : static_cast<unsigned char>(c); }
// Whether the N bytes at A and B are equal, ASCII case ignored.
bool strncasecmp_ascii(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// The list of a context, kept sorted by position.

// Links nearly always arrive in document order and go to the tail.  The
// first one that does not makes the position index, which from then on
// finds the place of each further record.
void insert_link(link_context *ctx, urlpos *rec) {
  if (!ctx->head) {
    ctx->head = ctx->tail = rec;
    if (ctx->order) ctx->order->by_position.emplace(rec->position, rec);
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

void set_link_flags(urlpos *rec, unsigned flags) {
  rec->link_convert_only = (flags & LF_CONVERT_ONLY) != 0;
  rec->link_relative = (flags & LF_RELATIVE) != 0;
  rec->link_complete = (flags & LF_COMPLETE) != 0;
  rec->link_base = (flags & LF_BASE) != 0;
  rec->link_requisite = (flags & LF_REQUISITE) != 0;
  rec->link_in_css = (flags & LF_IN_CSS) != 0;
  rec->link_expect_html = (flags & LF_EXPECT_HTML) != 0;
  rec->link_expect_css = (flags & LF_EXPECT_CSS) != 0;
  rec->link_refresh = (flags & LF_REFRESH) != 0;
}

// The cache slot of a link text; null when repeats are not looked for
// (no sink, the debug setting, which shows every link, no base, where a
// link may be reported as unresolvable each time it occurs, or a text too
// long to keep).
repeat_entry *repeat_slot(link_context *ctx, const char *link, unsigned flags) {
  if (!ctx->stream || opt.debug || (flags & LF_CONVERT_ONLY) ||
      !(ctx->base || ctx->parent_base) || strlen(link) > link_stream::REPEAT_TEXT_MAX)
    return nullptr;
  std::vector<repeat_entry> &slots = repeat_cache;
  if (slots.empty()) slots.resize(link_stream::REPEAT_SLOTS);
  size_t h = std::hash<std::string_view>()(link);
  h ^= (ctx->base_generation * 0x9e3779b97f4a7c15ULL) ^ (flags * 0xff51afd7ed558ccdULL);
  return &slots[h % link_stream::REPEAT_SLOTS];
}

bool repeat_matches(const repeat_entry *e, const link_context *ctx, const char *link,
                    unsigned flags) {
  return e->document == ctx->stream->document && e->base_generation == ctx->base_generation &&
         e->flags == flags && e->text == link;
}

// A further occurrence of a link text found in E: true when it is dealt
// with (taken by the sink or dropped), false when it needs a record.
bool handle_repeat(repeat_entry *e, link_context *ctx, const link_occurrence &occ, bool *made) {
  *made = false;
  if (e->tag == link_stream::NO_RECORD) return true;
  const link_sink *sink = ctx->sink;
  if (sink->again) {
    sink->again(e->tag, occ, sink->arg);
    *made = true;
    return true;
  }
  // In position order an earlier record of the same text is judged first,
  // and whatever it decides makes this one refused: it needs no record.
  return e->min_position < occ.position;
}

// Hands REC to the list (true) or to the sink (false).  An in-order sink
// gets it from the list once it is final.
bool deliver_link(link_context *ctx, urlpos *rec, repeat_entry *e) {
  if (!ctx->sink || ctx->sink->in_order) {
    insert_link(ctx, rec);
    if (e) e->min_position = std::min(e->min_position, rec->position);
    return !ctx->sink;
  }
  long tag = ctx->sink->take(rec, ctx->sink->arg);
  if (e) e->tag = tag < 0 ? link_stream::NO_RECORD : tag;
  return false;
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


// ---------------------------------------------------------------------------
// The tags and attributes that hold links.

using tag_handler = void (*)(int tagid, html_tag *tag, link_context *ctx);

void tag_find_urls(int tagid, html_tag *tag, link_context *ctx);
void tag_handle_base(int tagid, html_tag *tag, link_context *ctx);
void tag_handle_form(int tagid, html_tag *tag, link_context *ctx);
void tag_handle_link(int tagid, html_tag *tag, link_context *ctx);
void tag_handle_meta(int tagid, html_tag *tag, link_context *ctx);

enum {
  TAG_A, TAG_APPLET, TAG_AREA, TAG_BASE, TAG_BGSOUND, TAG_BODY, TAG_EMBED, TAG_FIG,
  TAG_FORM, TAG_FRAME, TAG_IFRAME, TAG_IMG, TAG_INPUT, TAG_LAYER, TAG_LINK, TAG_META,
  TAG_OBJECT, TAG_OVERLAY, TAG_SCRIPT, TAG_TABLE, TAG_TD, TAG_TH, TAG_VIDEO, TAG_AUDIO,
  TAG_SOURCE
};

struct known_tag {
  int tagid;
  const char *name;
  tag_handler handler;
};

const known_tag known_tags[] = {
    {TAG_A, "a", tag_find_urls},
    {TAG_APPLET, "applet", tag_find_urls},
    {TAG_AREA, "area", tag_find_urls},
    {TAG_BASE, "base", tag_handle_base},
    {TAG_BGSOUND, "bgsound", tag_find_urls},
    {TAG_BODY, "body", tag_find_urls},
    {TAG_EMBED, "embed", tag_find_urls},
    {TAG_FIG, "fig", tag_find_urls},
    {TAG_FORM, "form", tag_handle_form},
    {TAG_FRAME, "frame", tag_find_urls},
    {TAG_IFRAME, "iframe", tag_find_urls},
    {TAG_IMG, "img", tag_find_urls},
    {TAG_INPUT, "input", tag_find_urls},
    {TAG_LAYER, "layer", tag_find_urls},
    {TAG_LINK, "link", tag_handle_link},
    {TAG_META, "meta", tag_handle_meta},
    {TAG_OBJECT, "object", tag_find_urls},
    {TAG_OVERLAY, "overlay", tag_find_urls},
    {TAG_SCRIPT, "script", tag_find_urls},
    {TAG_TABLE, "table", tag_find_urls},
    {TAG_TD, "td", tag_find_urls},
    {TAG_TH, "th", tag_find_urls},
    {TAG_VIDEO, "video", tag_find_urls},
    {TAG_AUDIO, "audio", tag_find_urls},
    {TAG_SOURCE, "source", tag_find_urls},
};

enum { ATTR_REQUISITE = 1, ATTR_EXPECT_HTML = 2 };

struct tag_url_attribute {
  int tagid;
  const char *attr_name;
  int flags;
};

// The rows of one tag stand together, in tag order.
const tag_url_attribute tag_url_attributes[] = {
    {TAG_A, "href", ATTR_EXPECT_HTML},
    {TAG_APPLET, "code", ATTR_REQUISITE},
    {TAG_AREA, "href", ATTR_EXPECT_HTML},
    {TAG_BGSOUND, "src", ATTR_REQUISITE},
    {TAG_BODY, "background", ATTR_REQUISITE},
    {TAG_EMBED, "href", ATTR_EXPECT_HTML},
    {TAG_EMBED, "src", ATTR_REQUISITE | ATTR_EXPECT_HTML},
    {TAG_FIG, "src", ATTR_REQUISITE},
    {TAG_FRAME, "src", ATTR_REQUISITE | ATTR_EXPECT_HTML},
    {TAG_IFRAME, "src", ATTR_REQUISITE | ATTR_EXPECT_HTML},
    {TAG_IMG, "href", ATTR_REQUISITE},
    {TAG_IMG, "lowsrc", ATTR_REQUISITE},
    {TAG_IMG, "src", ATTR_REQUISITE},
    {TAG_INPUT, "src", ATTR_REQUISITE},
    {TAG_LAYER, "src", ATTR_REQUISITE | ATTR_EXPECT_HTML},
    {TAG_OBJECT, "data", ATTR_REQUISITE},
    {TAG_OVERLAY, "src", ATTR_REQUISITE | ATTR_EXPECT_HTML},
    {TAG_SCRIPT, "src", ATTR_REQUISITE},
    {TAG_TABLE, "background", ATTR_REQUISITE},
    {TAG_TD, "background", ATTR_REQUISITE},
    {TAG_TH, "background", ATTR_REQUISITE},
    {TAG_VIDEO, "src", ATTR_REQUISITE},
    {TAG_VIDEO, "poster", ATTR_REQUISITE},
    {TAG_AUDIO, "src", ATTR_REQUISITE},
    {TAG_AUDIO, "poster", ATTR_REQUISITE},
    {TAG_SOURCE, "src", ATTR_REQUISITE},
};

// The further attributes the handlers read.
const char *const additional_attributes[] = {"rel",     "type",   "http-equiv", "name",
                                             "content", "action", "style"};

// Built on first use, kept for the run.
hash_table *interesting_tags;        // tag name -> its known_tags row
hash_table *interesting_attributes;  // attribute names the scanner records
// The charset of the content-type meta element of the document being read.
char *meta_charset;

bool names_equal(const char *a, const char *b) { return string_cmp_nocase(a, b) != 0; }

void init_interesting() {
  interesting_tags = make_nocase_string_hash_table(static_cast<int>(std::size(known_tags)));
  for (const known_tag &t : known_tags) hash_table_put(interesting_tags, t.name, &t);
  for (char **p = opt.ignoretags; p && *p; ++p) hash_table_remove(interesting_tags, *p);
  if (opt.followtags) {
    hash_table *kept = make_nocase_string_hash_table(static_cast<int>(std::size(known_tags)));
    for (char **p = opt.followtags; *p; ++p) {
      auto *t = static_cast<const known_tag *>(hash_table_get(interesting_tags, *p));
      if (t) hash_table_put(kept, t->name, t);
    }
    hash_table_destroy(interesting_tags);
    interesting_tags = kept;
  }
  interesting_attributes = make_nocase_string_hash_table(16);
  for (const char *name : additional_attributes) hash_table_put(interesting_attributes, name, name);
  for (const tag_url_attribute &a : tag_url_attributes)
    hash_table_put(interesting_attributes, a.attr_name, a.attr_name);
}

int64_t offset_in(const link_context *ctx, const char *p) { return p - ctx->text; }

// Index of the first attribute of TAG named NAME (ASCII case ignored), or -1.
int find_attr_index(const html_tag *tag, const char *name) {
  for (int i = 0; i < tag->attr_count; ++i)
    if (names_equal(tag->attrs[i].name, name)) return i;
  return -1;
}

// Whether ATTR was written without a value (<a href>).  The raw text of such
// an attribute is its own name; that of a value with the same text (<a
// href=href>) stands after the name and '=', blanks allowed around it.
// Such a value is only the name again, so it names no link.
bool minimized_attr_p(const html_tag *tag, const html_attr *attr) {
  size_t n = strlen(attr->name);
  if (attr->value_raw_size < 0 || static_cast<size_t>(attr->value_raw_size) != n) return false;
  if (!strncasecmp_ascii(attr->value_raw_begin, attr->name, n)) return false;
  const char *start = tag->start_position, *p = attr->value_raw_begin;
  while (p > start && ascii_space_p(static_cast<unsigned char>(p[-1]))) --p;
  if (p == start || p[-1] != '=') return true;
  --p;
  while (p > start && ascii_space_p(static_cast<unsigned char>(p[-1]))) --p;
  return !(static_cast<size_t>(p - start) > n && strncasecmp_ascii(p - n, attr->name, n));
}

// The attribute NAME of TAG when it holds a link value, else null.
const html_attr *url_attr(const html_tag *tag, const char *name) {
  int i = find_attr_index(tag, name);
  if (i < 0 || minimized_attr_p(tag, &tag->attrs[i])) return nullptr;
  return &tag->attrs[i];
}

bool append_attr_url(const html_attr *attr, unsigned flags, link_context *ctx) {
  return append_link(attr->value, offset_in(ctx, attr->value_raw_begin), attr->value_raw_size,
                     flags, 0, ctx);
}

void tag_find_urls(int tagid, html_tag *tag, link_context *ctx) {
  int first = -1;
  const int rows = static_cast<int>(std::size(tag_url_attributes));
  for (int j = 0; j < rows; ++j)
    if (tag_url_attributes[j].tagid == tagid) {
      first = j;
      break;
    }
  assert(first != -1);
  for (int i = 0; i < tag->attr_count; ++i) {
    const html_attr *attr = &tag->attrs[i];
    for (int j = first; j < rows && tag_url_attributes[j].tagid == tagid; ++j) {
      if (!names_equal(attr->name, tag_url_attributes[j].attr_name)) continue;
      if (minimized_attr_p(tag, attr)) continue;
      int row = tag_url_attributes[j].flags;
      append_attr_url(attr, ((row & ATTR_REQUISITE) ? LF_REQUISITE : 0) |
                                ((row & ATTR_EXPECT_HTML) ? LF_EXPECT_HTML : 0),
                      ctx);
    }
  }
}

void tag_handle_base(int, html_tag *tag, link_context *ctx) {
  const html_attr *href = url_attr(tag, "href");
  if (!href) return;
  if (!append_attr_url(href, LF_CONVERT_ONLY | LF_BASE, ctx)) return;
  xfree(ctx->base);
  ctx->base = ctx->parent_base ? uri_merge(ctx->parent_base, href->value) : xstrdup(href->value);
  ++ctx->base_generation;
}

void tag_handle_form(int, html_tag *tag, link_context *ctx) {
  const html_attr *action = url_attr(tag, "action");
  if (!action) return;
  append_attr_url(action, LF_CONVERT_ONLY, ctx);
}

void tag_handle_link(int, html_tag *tag, link_context *ctx) {
  const html_attr *href = url_attr(tag, "href");
  if (!href) return;
  unsigned flags = 0;
  if (const char *rel = find_attr(tag, "rel", nullptr)) {
    if (names_equal(rel, "stylesheet")) {
      flags = LF_REQUISITE | LF_EXPECT_CSS;
    } else if (names_equal(rel, "shortcut icon")) {
      flags = LF_REQUISITE;
    } else {
      const char *type = find_attr(tag, "type", nullptr);
      if (!type || names_equal(type, "text/html")) flags = LF_EXPECT_HTML;
    }
  }
  append_attr_url(href, flags, ctx);
}

// "N; URL=target": the delay and the target of a refresh, or null.  A
// target in one pair of matching quotes is taken without them.
char *refresh_target(const char *content, int *timeout) {
  const char *p = content;
  int delay = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    delay = delay > (INT_MAX - (*p - '0')) / 10 ? INT_MAX : delay * 10 + (*p - '0');
  if (*p++ != ';') return nullptr;
  while (ascii_space_p(static_cast<unsigned char>(*p))) ++p;
  if (ascii_lower(p[0]) != 'u' || ascii_lower(p[1]) != 'r' || ascii_lower(p[2]) != 'l' ||
      p[3] != '=')
    return nullptr;
  p += 4;
  while (ascii_space_p(static_cast<unsigned char>(*p))) ++p;
  *timeout = delay;
  size_t n = strlen(p);
  if (n >= 2 && (p[0] == '"' || p[0] == '\'') && p[n - 1] == p[0]) return xstrndup(p + 1, n - 2);
  return xstrdup(p);
}

void meta_refresh(html_tag *tag, link_context *ctx) {
  int i = find_attr_index(tag, "content");
  if (i < 0) return;
  const html_attr *content = &tag->attrs[i];
  int timeout = 0;
  char *target = refresh_target(content->value, &timeout);
  if (!target) return;
  append_link(target, offset_in(ctx, content->value_raw_begin), content->value_raw_size,
              LF_REFRESH | LF_EXPECT_HTML, timeout, ctx);
  xfree(target);
}

// Whether the content of a robots meta element says nofollow.
bool robots_nofollow_p(const char *content) {
  static const char blanks[] = " \f\n\r\t\v";
  if (names_equal(content, "none")) return true;
  for (const char *item = content; item;) {
    item += strspn(item, blanks);
    size_t n = strcspn(item, ", \f\n\r\t\v");
    if (n == 8 && strncasecmp_ascii(item, "nofollow", 8)) return true;
    item = strchr(item, ',');
    if (item) ++item;
  }
  return false;
}

bool meta_refresh_p(const html_tag *tag) {
  const char *http_equiv = find_attr(tag, "http-equiv", nullptr);
  return http_equiv && names_equal(http_equiv, "refresh");
}

// What a meta element other than a refresh says about the document: its
// charset, or robots nofollow.
void meta_notes(html_tag *tag, link_context *ctx) {
  const char *name = find_attr(tag, "name", nullptr);
  const char *http_equiv = find_attr(tag, "http-equiv", nullptr);
  if (http_equiv && names_equal(http_equiv, "content-type")) {
    const char *content = find_attr(tag, "content", nullptr);
    if (!content) return;
    if (char *charset = parse_charset(content)) {
      xfree(meta_charset);
      meta_charset = charset;
    }
  } else if (name && names_equal(name, "robots")) {
    const char *content = find_attr(tag, "content", nullptr);
    if (content && robots_nofollow_p(content)) ctx->nofollow = true;
  }
}

void tag_handle_meta(int, html_tag *tag, link_context *ctx) {
  if (meta_refresh_p(tag))
    meta_refresh(tag, ctx);
  else
    meta_notes(tag, ctx);
}

void check_style_attr(html_tag *tag, link_context *ctx) {
  int i = find_attr_index(tag, "style");
  if (i < 0) return;
  const html_attr *style = &tag->attrs[i];
  int64_t offset = offset_in(ctx, style->value_raw_begin);
  int64_t length = style->value_raw_size;
  if (length > 0 && (style->value_raw_begin[0] == '"' || style->value_raw_begin[0] == '\'')) {
    offset += 1;
    length -= 2;
  }
  if (length > 0) get_urls_css(ctx, offset, length);
}

bool style_contents_p(const html_tag *tag) {
  return tag->end_tag && names_equal(tag->name, "style") && tag->contents_begin &&
         tag->contents_end && tag->contents_end >= tag->contents_begin;
}

// The records below this position are final when TAG is reported: the
// links of TAG and of later tags lie at or after its start, and those of a
// style element not yet closed at or after its contents.
int64_t final_below(link_context *ctx, const html_tag *tag) {
  link_stream *st = ctx->stream;
  int64_t at = offset_in(ctx, tag->start_position);
  while (st->next_style < st->styles.size() && st->styles[st->next_style].end_tag < at)
    ++st->next_style;
  if (st->next_style < st->styles.size()) at = std::min(at, st->styles_min[st->next_style]);
  return at;
}

void collect_tags_mapper(html_tag *tag, void *arg) {
  auto *ctx = static_cast<link_context *>(arg);
  if (ctx->stream && !ctx->stream->hold_all) link_flush(ctx, final_below(ctx, tag));
  if (auto *t = static_cast<const known_tag *>(hash_table_get(interesting_tags, tag->name)))
    t->handler(t->tagid, tag, ctx);
  check_style_attr(tag, ctx);
  if (style_contents_p(tag))
    get_urls_css(ctx, offset_in(ctx, tag->contents_begin), tag->contents_end - tag->contents_begin);
}

// A first pass over a document read while its links flow to a sink: the
// robots nofollow and the charset of its meta elements, and its closed
// style elements, are known before the first link is handed on.
void prepass_mapper(html_tag *tag, void *arg) {
  auto *ctx = static_cast<link_context *>(arg);
  auto *t = static_cast<const known_tag *>(hash_table_get(interesting_tags, tag->name));
  if (t && t->handler == tag_handle_meta && !meta_refresh_p(tag)) meta_notes(tag, ctx);
  if (style_contents_p(tag))
    ctx->stream->styles.push_back(
        {offset_in(ctx, tag->contents_begin), offset_in(ctx, tag->start_position)});
}

// Whether the text may hold a meta or style element at all: their tags
// begin "<meta", "<style" or "</style" (case ignored).
bool meta_or_style_p(const char *text, int64_t length) {
  const char *p = text, *end = text + length;
  while ((p = static_cast<const char *>(memchr(p, '<', static_cast<size_t>(end - p))))) {
    ++p;
    const char *q = p < end && *p == '/' ? p + 1 : p;
    if (end - q >= 4 && strncasecmp_ascii(q, "meta", 4) && q == p) return true;
    if (end - q >= 5 && strncasecmp_ascii(q, "style", 5)) return true;
  }
  return false;
}

hash_table *prepass_attributes;  // the attributes the first pass reads

void run_prepass(link_context *ctx, int64_t length, int flags) {
  if (!meta_or_style_p(ctx->text, length)) return;
  if (!prepass_attributes) {
    prepass_attributes = make_nocase_string_hash_table(4);
    for (const char *name : {"name", "http-equiv", "content"})
      hash_table_put(prepass_attributes, name, name);
  }
  map_html_tags(ctx->text, length, prepass_mapper, ctx, flags, nullptr, prepass_attributes);
  link_stream *st = ctx->stream;
  st->styles_min.resize(st->styles.size());
  int64_t low = INT64_MAX;
  for (size_t k = st->styles.size(); k-- > 0;)
    st->styles_min[k] = low = std::min(low, st->styles[k].contents_begin);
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
  delete ctx->stream;
  ctx->base = nullptr;
  ctx->order = nullptr;
  ctx->stream = nullptr;
  ctx->head = ctx->tail = nullptr;
  return head;
}

file_contents *load_link_document(const char *file, unsigned *mode) {
  const int64_t small = 256 * 1024;
  bool is_stdin = strcmp(file, "-") == 0;
  struct stat st;
  int fd = is_stdin ? -1 : open(file, O_RDONLY | O_CLOEXEC);
  if (!is_stdin && fd < 0) return nullptr;
  bool known = fd >= 0 && fstat(fd, &st) == 0;
  if (mode && known) {
    *mode = st.st_mode & 07777;
  } else if (mode) {
    *mode = 0666 & ~process_umask();
  }
  if (!known || !S_ISREG(st.st_mode) || st.st_size > small) {
    if (fd >= 0) close(fd);
    return quon_read_file(file);
  }
  file_contents *fc = xnew0<file_contents>();
  fc->content = static_cast<char *>(xmalloc(static_cast<size_t>(st.st_size) + 1));
  int64_t length = 0;
  while (length < st.st_size) {
    ssize_t n = read(fd, fc->content + length, static_cast<size_t>(st.st_size - length));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      quon_read_file_free(fc);
      errno = err;
      return nullptr;
    }
    if (n == 0) break;
    length += n;
  }
  close(fd);
  fc->length = length;
  return fc;
}

file_contents *read_link_document(const char *file, unsigned *mode) {
  file_contents *fc = load_link_document(file, mode);
  if (!fc) {
    logprintf(LOG_NOT_QUIET, "%s: %s\n", file, strerror(errno));
    return nullptr;
  }
  if (opt.debug)
    debug_logprintf("Loaded %s (size %s).\n", file, number_to_static_string(fc->length));
  return fc;
}

namespace {

// Resolves LINK and hands its record on; the record when it went to the
// list (null otherwise).  *DEALT says the link was dealt with.
urlpos *add_link(const char *link, const link_occurrence &where, link_context *ctx, bool *dealt) {
  *dealt = false;
  bool has_scheme = url_has_scheme(link);
  unsigned flags = where.flags & ~(LF_RELATIVE | LF_COMPLETE);
  if (has_scheme)
    flags |= LF_COMPLETE;
  else if (link[0] != '/')
    flags |= LF_RELATIVE;
  link_occurrence occ = where;
  occ.flags = flags;

  repeat_entry *e = repeat_slot(ctx, link, flags);
  if (e && repeat_matches(e, ctx, link, flags)) {
    if (handle_repeat(e, ctx, occ, dealt)) return nullptr;
  } else if (e) {
    e->text = link;
    e->document = ctx->stream->document;
    e->base_generation = ctx->base_generation;
    e->flags = flags;
    e->min_position = INT64_MAX;
    e->tag = 0;
  }

  parsed_url *u = resolve_link(link, has_scheme, ctx);
  if (!u) {
    if (e) e->tag = link_stream::NO_RECORD;
    return nullptr;
  }
  if (opt.debug) debug_logprintf("appending %s to urlpos.\n", u->url);

  urlpos *rec = xnew0<urlpos>();
  rec->url = u;
  rec->position = occ.position;
  rec->size = occ.size;
  rec->refresh_timeout = occ.refresh_timeout;
  set_link_flags(rec, flags);
  *dealt = true;
  return deliver_link(ctx, rec, e) ? rec : nullptr;
}

}  // namespace

bool append_link(const char *link, int64_t position, int64_t size, unsigned flags,
                 int refresh_timeout, link_context *ctx) {
  bool dealt;
  add_link(link, {position, size, flags, refresh_timeout}, ctx, &dealt);
  return dealt;
}

urlpos *append_url(const char *link, int64_t position, int64_t size, link_context *ctx) {
  bool dealt;
  return add_link(link, {position, size, 0, 0}, ctx, &dealt);
}

unsigned link_flags_of(const urlpos *rec) {
  return (rec->link_convert_only ? LF_CONVERT_ONLY : 0) | (rec->link_relative ? LF_RELATIVE : 0) |
         (rec->link_complete ? LF_COMPLETE : 0) | (rec->link_base ? LF_BASE : 0) |
         (rec->link_requisite ? LF_REQUISITE : 0) | (rec->link_in_css ? LF_IN_CSS : 0) |
         (rec->link_expect_html ? LF_EXPECT_HTML : 0) |
         (rec->link_expect_css ? LF_EXPECT_CSS : 0) | (rec->link_refresh ? LF_REFRESH : 0);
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

const char *find_attr(const html_tag *tag, const char *name, int *index) {
  int i = find_attr_index(tag, name);
  if (i < 0) return nullptr;
  if (index) *index = i;
  return tag->attrs[i].value;
}

void cleanup_html_url() {
  hash_table_destroy(interesting_tags);
  hash_table_destroy(interesting_attributes);
  interesting_tags = interesting_attributes = nullptr;
  xfree(meta_charset);
  meta_charset = nullptr;
  hash_table_destroy(prepass_attributes);
  prepass_attributes = nullptr;
}

void link_context_stream(link_context *ctx, const link_sink *sink, bool hold_all) {
  ctx->sink = sink;
  ctx->stream = new link_stream;
  ctx->stream->document = ++passes_so_far;
  ctx->stream->hold_all = sink->in_order && (hold_all || opt.debug);
}

void link_flush(link_context *ctx, int64_t limit) {
  link_stream *st = ctx->stream;
  if (!st || !ctx->sink->in_order) return;
  if (st->hold_all && limit != INT64_MAX) return;
  if (!st->begun) {
    st->begun = true;
    if (ctx->sink->begin) ctx->sink->begin(ctx->nofollow, ctx->sink->arg);
  }
  while (ctx->head && ctx->head->position < limit) {
    urlpos *rec = ctx->head;
    ctx->head = rec->next;
    if (!ctx->head) ctx->tail = nullptr;
    rec->next = nullptr;
    if (ctx->order) {
      auto range = ctx->order->by_position.equal_range(rec->position);
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == rec) {
          ctx->order->by_position.erase(it);
          break;
        }
    }
    ctx->sink->take(rec, ctx->sink->arg);
  }
}

urlpos *get_urls_html_text(const char *text, int64_t length, const char *file, const char *url,
                           bool *nofollow, iri *i, const link_sink *sink) {
  link_context ctx;
  link_context_init(&ctx, text, url ? url : opt.base, file);
  xfree(meta_charset);
  meta_charset = nullptr;
  if (!interesting_tags) init_interesting();

  int flags = SCAN_TRIM_VALUES | (opt.strictcomments ? SCAN_STRICT_COMMENTS : 0);
  if (sink) {
    link_context_stream(&ctx, sink, length < link_stream_min_size);
    if (sink->in_order && !ctx.stream->hold_all) {
      run_prepass(&ctx, length, flags);
      if (i && meta_charset) set_content_encoding(i, meta_charset);
    }
  }
  map_html_tags(text, length, collect_tags_mapper, &ctx, flags, nullptr, interesting_attributes);

  if (i && meta_charset) set_content_encoding(i, meta_charset);
  if (opt.debug) debug_logprintf("no-follow in %s: %d\n", file, ctx.nofollow ? 1 : 0);
  if (nofollow) *nofollow = ctx.nofollow;
  if (sink) link_flush(&ctx, INT64_MAX);
  return link_context_finish(&ctx);
}

urlpos *get_urls_html(const char *file, const char *url, bool *nofollow, iri *i) {
  file_contents *fc = read_link_document(file);
  if (!fc) return nullptr;
  urlpos *links = get_urls_html_text(fc->content, fc->length, file, url, nofollow, i, nullptr);
  quon_read_file_free(fc);
  return links;
}
