// The HTML tag scanner over arbitrary bytes, with and without each flag and
// with and without name sets; every reported tag is checked against the
// document it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hash.h"
#include "html-parse.h"

namespace {

struct check_arg {
  const char *text;
  const char *end;
  const char *last_start;
  long tags;
};

bool inside(const check_arg *a, const char *p) {
  return p >= a->text && p <= a->end;
}

void check_tag(html_tag *tag, void *arg) {
  check_arg *a = static_cast<check_arg *>(arg);
  if (!inside(a, tag->start_position) || !inside(a, tag->end_position) ||
      tag->end_position <= tag->start_position || *tag->start_position != '<')
    abort();
  if (tag->start_position < a->last_start)
    abort();  // tags come in document order
  a->last_start = tag->start_position;
  if (!tag->name[0])
    abort();
  for (const char *c = tag->name; *c; ++c)
    if (*c >= 'A' && *c <= 'Z')
      abort();
  if ((tag->contents_begin == nullptr) != (tag->contents_end == nullptr))
    abort();
  if (tag->contents_begin &&
      (!tag->end_tag || !inside(a, tag->contents_begin) ||
       tag->contents_end != tag->start_position))
    abort();
  for (int i = 0; i < tag->attr_count; ++i) {
    const html_attr &at = tag->attrs[i];
    if (!inside(a, at.value_raw_begin) ||
        !inside(a, at.value_raw_begin + at.value_raw_size) ||
        at.value_raw_begin <= tag->start_position ||
        at.value_raw_begin + at.value_raw_size >= tag->end_position)
      abort();
    // A processed value is never longer than its raw text.
    if (static_cast<int64_t>(strlen(at.value)) > at.value_raw_size)
      abort();
    if (!at.name[0])
      abort();
  }
  ++a->tags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  static hash_table *tags, *attrs;
  if (!tags) {
    tags = make_nocase_string_hash_table(0);
    for (const char *n : {"a", "style", "img", "b"})
      hash_table_put(tags, n, "1");
    attrs = make_nocase_string_hash_table(0);
    for (const char *n : {"href", "src", "style", "x"})
      hash_table_put(attrs, n, "1");
  }
  // An exact-size copy, so that a read past the end is caught.
  std::vector<char> copy(data, data + size);
  const char *text = copy.data();
  for (int flags = 0; flags < 4; ++flags) {
    for (int sets = 0; sets < 2; ++sets) {
      check_arg a{text, text + size, text, 0};
      map_html_tags(text, static_cast<int64_t>(size), check_tag, &a, flags,
                    sets ? tags : nullptr, sets ? attrs : nullptr);
    }
  }
  return 0;
}
