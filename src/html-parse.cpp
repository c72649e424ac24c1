// The HTML tag scanner.
//
// One pass over the document: '<' is found with a byte search, names and
// values are copied into a pool that starts in fixed storage and moves to
// the heap only when a tag outgrows it, and the open-tag stack points into
// the document instead of copying names.
//
// Malformed markup makes the scanner back a tag out and resume just after
// its '<', so the bytes of a failed tag or declaration may be looked at
// again by the tags that start inside it.  To stay linear on hostile input,
// the positions from which a tag's attributes or a declaration were seen to
// fail are remembered for the rest of the call, one bit per byte of the
// document: whatever reaches such a position again fails at once, as it
// would have after the same walk.  A walk that fails is walked once more to
// set its bits, so nothing is kept for the walks that succeed.

#include "html-parse.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hash.h"
#include "utils.h"

namespace {

#define SCAN_ASSERT(cond) QUON_ASSERT("html-parse", cond)

// ---------------------------------------------------------------------------
// Character classes.  Bytes from 0x80 up belong to none.

enum : unsigned char { CC_NAME = 1, CC_SPACE = 2 };

struct class_table {
  unsigned char cls[256];
  constexpr class_table() : cls() {
    for (int c = 0x21; c <= 0x7E; ++c)
      if (c != '/' && c != '<' && c != '=' && c != '>')
        cls[c] = CC_NAME;
    cls[' '] = CC_SPACE;
    for (int c = 0x09; c <= 0x0D; ++c)
      cls[c] = CC_SPACE;
  }
};
constexpr class_table classes;

inline bool name_char_p(char c) {
  return classes.cls[static_cast<unsigned char>(c)] & CC_NAME;
}
inline bool space_p(char c) {
  return classes.cls[static_cast<unsigned char>(c)] & CC_SPACE;
}
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// ---------------------------------------------------------------------------
// The pool of the current tag's names and values.

constexpr int64_t POOL_INITIAL_SIZE = 256;
constexpr int ATTRS_INITIAL_SIZE = 8;

struct name_pool {
  char *contents;
  int64_t size;  // capacity
  int64_t tail;  // bytes used
  bool resized;  // contents is a heap buffer
  char *orig_contents;
  int64_t orig_size;
};

void pool_init(name_pool *p, char *storage, int64_t size) {
  p->contents = p->orig_contents = storage;
  p->size = p->orig_size = size;
  p->tail = 0;
  p->resized = false;
}

// Makes room for N more bytes.
void pool_grow(name_pool *p, int64_t n) {
  if (p->tail + n <= p->size)
    return;
  int64_t size = p->size;
  while (p->tail + n > size)
    size <<= 1;
  if (!p->resized) {
    char *heap = static_cast<char *>(xmalloc(size));
    memcpy(heap, p->orig_contents, p->orig_size);
    p->contents = heap;
    p->resized = true;
  } else {
    p->contents = static_cast<char *>(xrealloc(p->contents, size));
  }
  p->size = size;
}

void pool_release(name_pool *p) {
  if (p->resized)
    xfree(p->contents);
  p->contents = p->orig_contents;
  p->size = p->orig_size;
  p->resized = false;
  p->tail = 0;
}

// ---------------------------------------------------------------------------
// Character references in attribute values.

bool alnum_p(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// *PTR is at a '&'.  The decoded byte, with *PTR moved past the reference,
// or -1 with *PTR left alone.
int decode_entity(const char **ptr, const char *end) {
  const char *p = *ptr + 1;
  if (p == end)
    return -1;
  if (*p == '#') {
    ++p;
    int base = 10;
    if (p < end && *p == 'x') {
      base = 16;
      ++p;
    }
    int value = 0;
    int digits = 0;
    while (p < end) {
      int d = hex_digit_value(*p);
      if (d < 0 || d >= base)
        break;
      value = value * base + d;
      ++digits;
      ++p;
      if (value > 255)
        break;
    }
    if (digits == 0 || value < 1 || value > 127)
      return -1;
    if (p < end && *p == ';')
      ++p;
    *ptr = p;
    return value;
  }
  static const struct {
    const char *name;
    int len;
    char value;
  } named[] = {{"amp", 3, '&'},
               {"apos", 4, '\''},
               {"gt", 2, '>'},
               {"lt", 2, '<'},
               {"quot", 4, '"'}};
  for (const auto &n : named) {
    if (end - p < n.len || memcmp(p, n.name, n.len) != 0)
      continue;
    const char *after = p + n.len;
    if (after < end && alnum_p(*after))
      return -1;
    if (after < end && *after == ';')
      ++after;
    *ptr = after;
    return n.value;
  }
  return -1;
}

enum { COPY_LOWERCASE = 1, COPY_DECODE_ENTITIES = 2, COPY_TRIM_BLANKS = 4 };

// Appends the processed range [BEG, END) and a NUL to the pool.
void convert_and_copy(name_pool *pool, const char *beg, const char *end,
                      int flags) {
  if (flags & COPY_TRIM_BLANKS) {
    while (beg < end && space_p(*beg))
      ++beg;
    while (end > beg && space_p(end[-1]))
      --end;
  }
  int64_t start = pool->tail;
  if (flags & COPY_DECODE_ENTITIES) {
    bool drop_newlines = flags & COPY_TRIM_BLANKS;
    pool_grow(pool, end - beg);
    char *to = pool->contents + pool->tail;
    for (const char *from = beg; from < end;) {
      if (*from == '&') {
        const char *ptr = from;
        int c = decode_entity(&ptr, end);
        if (c != -1) {
          *to++ = static_cast<char>(c);
          from = ptr;
        } else {
          *to++ = *from++;
        }
      } else if (drop_newlines && (*from == '\n' || *from == '\r')) {
        ++from;
      } else {
        *to++ = *from++;
      }
    }
    SCAN_ASSERT(to - (pool->contents + pool->tail) <= end - beg);
    pool->tail = to - pool->contents;
  } else {
    pool_grow(pool, end - beg);
    memcpy(pool->contents + pool->tail, beg, end - beg);
    pool->tail += end - beg;
  }
  pool_grow(pool, 1);
  pool->contents[pool->tail++] = '\0';
  if (flags & COPY_LOWERCASE)
    for (char *c = pool->contents + start; *c; ++c)
      *c = lower(*c);
}

// ---------------------------------------------------------------------------
// The open-tag stack.  Entries live from oldest to newest and point into the
// document for their names; each links to the next older entry of the same
// name.  An open-addressing table holds the newest entry of every name on
// the stack, so that finding it does not walk the stack; the table keeps no
// names of its own, it reads them in the document through the entries.

struct tag_stack_entry {
  const char *name_begin;      // the name in the document; it runs on while
                               // there are name characters
  const char *contents_begin;  // just after the start tag, or null
  int64_t older_same;          // next older entry of this name, or -1
};

// The entries, in chunks that never move, so that a deep stack grows
// without copying.
struct entry_chunks {
  static constexpr int CHUNK_BITS = 9;
  static constexpr int64_t CHUNK = int64_t{1} << CHUNK_BITS;
  std::vector<std::unique_ptr<tag_stack_entry[]>> chunks;
  int64_t count = 0;

  tag_stack_entry &operator[](int64_t i) {
    return chunks[i >> CHUNK_BITS][i & (CHUNK - 1)];
  }
  const tag_stack_entry &operator[](int64_t i) const {
    return chunks[i >> CHUNK_BITS][i & (CHUNK - 1)];
  }
  int64_t size() const { return count; }
  const tag_stack_entry &back() const { return (*this)[count - 1]; }
  void push_back(const tag_stack_entry &e) {
    if (count == static_cast<int64_t>(chunks.size()) * CHUNK)
      chunks.emplace_back(new tag_stack_entry[CHUNK]);
    (*this)[count++] = e;
  }
  void pop_back() { --count; }  // the chunk stays for the next push
};

// A slot holds the index of the newest entry of a name above the low bits
// of the name's hash, which spare most comparisons of names; or one of:
constexpr int64_t SLOT_EMPTY = -1;
constexpr int64_t SLOT_REMOVED = -2;
constexpr int SLOT_HASH_BITS = 20;
constexpr int64_t SLOT_HASH_MASK = (int64_t{1} << SLOT_HASH_BITS) - 1;

int64_t slot_value(int64_t index, uint64_t hash) {
  return (index << SLOT_HASH_BITS) |
         static_cast<int64_t>(hash & SLOT_HASH_MASK);
}

struct tag_stack {
  const char *end;  // of the document
  entry_chunks entries;
  std::vector<int64_t> slots;  // newest entry of a name, or SLOT_*
  int64_t slots_used = 0;      // slots not SLOT_EMPTY
};

const char *name_end_of(const tag_stack *st, const char *beg) {
  while (beg < st->end && name_char_p(*beg))
    ++beg;
  return beg;
}

uint64_t name_hash(const char *beg, const char *end) {
  uint64_t h = 14695981039346656037ull;
  for (; beg < end; ++beg)
    h = (h ^ static_cast<unsigned char>(lower(*beg))) * 1099511628211ull;
  return h;
}

// Whether entry INDEX is named [BEG, END), ASCII case ignored.
bool entry_named(const tag_stack *st, int64_t index, const char *beg,
                 const char *end) {
  const char *q = st->entries[index].name_begin;
  for (; beg < end; ++beg, ++q)
    if (q == st->end || lower(*q) != lower(*beg))
      return false;
  return q == st->end || !name_char_p(*q);
}

// The slot of the name [BEG, END): the one holding its newest entry, or
// else the empty slot where the probe ended, and in *REUSABLE the first
// removed slot passed on the way (or the empty one).
size_t find_slot(const tag_stack *st, uint64_t hash, const char *beg,
                 const char *end, size_t *reusable = nullptr) {
  size_t mask = st->slots.size() - 1;
  size_t i = hash & mask;
  size_t removed = SIZE_MAX;
  for (;; i = (i + 1) & mask) {
    int64_t v = st->slots[i];
    if (v == SLOT_EMPTY)
      break;
    if (v == SLOT_REMOVED) {
      if (removed == SIZE_MAX)
        removed = i;
    } else if ((v & SLOT_HASH_MASK) == (hash & SLOT_HASH_MASK) &&
               entry_named(st, v >> SLOT_HASH_BITS, beg, end)) {
      break;
    }
  }
  if (reusable)
    *reusable = st->slots[i] == SLOT_EMPTY && removed != SIZE_MAX ? removed : i;
  return i;
}

// Makes room for one more name: the table is rebuilt, at twice the names
// it holds, when three quarters of it are used.
void reserve_slot(tag_stack *st) {
  if (!st->slots.empty() &&
      (st->slots_used + 1) * 4 <= static_cast<int64_t>(st->slots.size()) * 3)
    return;
  int64_t live = 0;
  for (int64_t v : st->slots)
    live += v >= 0;
  size_t size = 16;
  while (static_cast<int64_t>(size) < (live + 1) * 2)
    size <<= 1;
  std::vector<int64_t> old = std::move(st->slots);
  st->slots.assign(size, SLOT_EMPTY);
  st->slots_used = live;
  for (int64_t v : old) {
    if (v < 0)
      continue;
    const char *beg = st->entries[v >> SLOT_HASH_BITS].name_begin;
    const char *end = name_end_of(st, beg);
    st->slots[find_slot(st, name_hash(beg, end), beg, end)] = v;
  }
}

// Appends an entry for the name [BEG, END); returns its index.
int64_t tagstack_push(tag_stack *st, const char *beg, const char *end) {
  reserve_slot(st);
  uint64_t hash = name_hash(beg, end);
  size_t slot;
  size_t found = find_slot(st, hash, beg, end, &slot);
  int64_t older =
      st->slots[found] >= 0 ? st->slots[found] >> SLOT_HASH_BITS : -1;
  if (older >= 0)
    slot = found;
  else if (st->slots[slot] == SLOT_EMPTY)
    ++st->slots_used;
  int64_t index = st->entries.size();
  st->entries.push_back({beg, nullptr, older});
  st->slots[slot] = slot_value(index, hash);
  return index;
}

// The newest entry of the name [BEG, END), ASCII case ignored, or -1.
int64_t tagstack_find(const tag_stack *st, const char *beg, const char *end) {
  if (st->slots.empty())
    return -1;
  int64_t v = st->slots[find_slot(st, name_hash(beg, end), beg, end)];
  return v >= 0 ? v >> SLOT_HASH_BITS : -1;
}

// Removes entry INDEX and every newer one.
void tagstack_pop(tag_stack *st, int64_t index) {
  while (st->entries.size() > index) {
    // The last entry is the newest of its name: its slot holds its index.
    int64_t last = st->entries.size() - 1;
    const tag_stack_entry &e = st->entries.back();
    size_t mask = st->slots.size() - 1;
    uint64_t hash = name_hash(e.name_begin, name_end_of(st, e.name_begin));
    size_t slot = hash & mask;
    while (st->slots[slot] != slot_value(last, hash))
      slot = (slot + 1) & mask;
    st->slots[slot] =
        e.older_same >= 0 ? slot_value(e.older_same, hash) : SLOT_REMOVED;
    st->entries.pop_back();
  }
}

// ---------------------------------------------------------------------------
// Positions of the document, one bit each, allocated on first use.

struct position_bits {
  std::vector<uint64_t> words;

  bool test(int64_t off) const {
    return !words.empty() && ((words[off >> 6] >> (off & 63)) & 1);
  }
  void set(int64_t off, int64_t doc_size) {
    if (words.empty())
      words.assign(static_cast<size_t>(doc_size >> 6) + 1, 0);
    words[off >> 6] |= uint64_t{1} << (off & 63);
  }
};

// ---------------------------------------------------------------------------
// The scanner state of one call.

struct scanner {
  const char *text;
  const char *end;
  int flags;
  const hash_table *allowed_tags;
  const hash_table *allowed_attributes;
  html_tag_callback callback;
  void *arg;

  char pool_storage[POOL_INITIAL_SIZE];
  name_pool pool;

  html_attr attrs_storage[ATTRS_INITIAL_SIZE];
  html_attr *attrs;
  int64_t attrs_capacity;
  int attr_count;

  tag_stack stack;

  // No "-->" begins at or after this position (null: not known).
  const char *no_comment_end_from;
  // Attribute starts from which a tag was seen to back out.
  position_bits failed_attr_starts;
  // Each '<' that a declaration seen to back out crossed inside a comment,
  // a string in double quotes or one in single quotes.
  position_bits failed_decl_points[3];

  std::vector<char> name_buffer;  // name_allowed's temporary
};

void scanner_init(scanner *s, const char *text, int64_t size, int flags,
                  html_tag_callback callback, void *arg,
                  const hash_table *allowed_tags,
                  const hash_table *allowed_attributes) {
  s->text = text;
  s->end = text + size;
  s->flags = flags;
  s->allowed_tags = allowed_tags;
  s->allowed_attributes = allowed_attributes;
  s->callback = callback;
  s->arg = arg;
  s->stack.end = s->end;
  pool_init(&s->pool, s->pool_storage, POOL_INITIAL_SIZE);
  s->attrs = s->attrs_storage;
  s->attrs_capacity = ATTRS_INITIAL_SIZE;
  s->attr_count = 0;
  s->no_comment_end_from = nullptr;
}

void scanner_release(scanner *s) {
  pool_release(&s->pool);
  if (s->attrs != s->attrs_storage)
    xfree(s->attrs);
  s->attrs = s->attrs_storage;
}

// Whether the name [BEG, END) is a key of SET; a null set allows all.
bool name_allowed(scanner *s, const hash_table *set, const char *beg,
                  const char *end) {
  if (!set)
    return true;
  std::vector<char> &buf = s->name_buffer;
  buf.resize(end - beg + 1);
  for (int64_t i = 0; i < end - beg; ++i)
    buf[i] = lower(beg[i]);
  buf[end - beg] = '\0';
  return hash_table_contains(set, buf.data());
}

const char *skip_space(const char *p, const char *end) {
  while (p < end && space_p(*p))
    ++p;
  return p;
}

// The position after the first "-->" that begins at or after BEG, or null.
const char *find_comment_end(scanner *s, const char *beg) {
  if (s->no_comment_end_from && beg >= s->no_comment_end_from)
    return nullptr;
  const char *end = s->end;
  for (const char *g = beg + 2; g < end;) {
    g = static_cast<const char *>(memchr(g, '>', end - g));
    if (!g)
      break;
    if (g[-1] == '-' && g[-2] == '-')
      return g + 1;
    ++g;
  }
  s->no_comment_end_from = beg;
  return nullptr;
}

// ---------------------------------------------------------------------------
// SGML declarations.

enum decl_state {
  D_BANG,
  D_DEFAULT,
  D_DCLNAME,
  D_DASH1,
  D_DASH2,
  D_COMMENT,
  D_DASH3,
  D_DASH4,
  D_QUOTE1,
  D_IN_QUOTE,
  D_QUOTE2
};

enum { DECL_IN_COMMENT, DECL_IN_DOUBLE_QUOTE, DECL_IN_SINGLE_QUOTE };

// A '<' crossed in a comment or quoted string (KIND): true when a
// declaration that crossed it in the same state backed out before.  MARKING
// records the point instead.
bool decl_point_failed(scanner *s, const char *p, int kind, bool marking) {
  position_bits &bits = s->failed_decl_points[kind];
  if (bits.test(p - s->text))
    return true;
  if (marking)
    bits.set(p - s->text, s->end - s->text);
  return false;
}

// BEGIN is the '!' of "<!"; returns where scanning resumes: after the '<'
// or '>' that ends the declaration, or just after the '!' when it backs out.
// MARKING: the walk of a declaration known to back out, noting its points.
const char *walk_declaration(scanner *s, const char *begin, bool marking) {
  const char *last = s->end - 1;
  const char *p = begin;
  decl_state state = D_BANG;
  char quote_char = 0;
  for (;;) {
    if (p == last)
      break;  // back out
    char ch = *p;
    switch (state) {
    case D_BANG:
      if (ch != '!')
        goto back_out;
      ++p;
      state = D_DEFAULT;
      break;
    case D_DEFAULT:
      if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n')
        ++p;
      else if (ch == '"' || ch == '\'')
        state = D_QUOTE1;
      else if (ch == '-')
        state = D_DASH1;
      else if (ch == '<' || ch == '>')
        return p + 1;
      else if (name_char_p(ch))
        state = D_DCLNAME;
      else
        goto back_out;
      break;
    case D_DCLNAME:
      if (ch == '-')
        state = D_DASH1;
      else if (name_char_p(ch))
        ++p;
      else
        state = D_DEFAULT;
      break;
    case D_DASH1:
      SCAN_ASSERT(ch == '-');
      ++p;
      state = D_DASH2;
      break;
    case D_DASH2:
      if (ch != '-')
        goto back_out;
      ++p;
      state = D_COMMENT;
      break;
    case D_COMMENT:
      if (ch == '-') {
        state = D_DASH3;
      } else {
        if (ch == '<' && decl_point_failed(s, p, DECL_IN_COMMENT, marking))
          goto back_out;
        ++p;
      }
      break;
    case D_DASH3:
      SCAN_ASSERT(ch == '-');
      ++p;
      state = D_DASH4;
      break;
    case D_DASH4:
      if (ch == '-') {
        ++p;
        state = D_DEFAULT;
      } else {
        state = D_COMMENT;
      }
      break;
    case D_QUOTE1:
      SCAN_ASSERT(ch == '\'' || ch == 0x22);
      quote_char = ch;
      ++p;
      state = D_IN_QUOTE;
      break;
    case D_IN_QUOTE:
      if (ch == quote_char) {
        state = D_QUOTE2;
      } else {
        if (ch == '<' &&
            decl_point_failed(s, p,
                              quote_char == '"' ? DECL_IN_DOUBLE_QUOTE
                                                : DECL_IN_SINGLE_QUOTE,
                              marking))
          goto back_out;
        ++p;
      }
      break;
    case D_QUOTE2:
      SCAN_ASSERT(ch == quote_char);
      ++p;
      state = D_DEFAULT;
      break;
    }
  }
back_out:
  if (!marking)
    walk_declaration(s, begin, true);
  return begin + 1;
}

const char *advance_declaration(scanner *s, const char *begin) {
  return walk_declaration(s, begin, false);
}

// TAG_START is a '<' followed by '!': skips the comment or declaration.
// Where scanning resumes, or null at the end of the text.
const char *skip_markup_declaration(scanner *s, const char *tag_start) {
  const char *bang = tag_start + 1;
  const char *resume;
  if (!(s->flags & SCAN_STRICT_COMMENTS) && s->end - bang >= 3 &&
      bang[1] == '-' && bang[2] == '-') {
    const char *after = find_comment_end(s, bang + 3);
    resume = after ? after : tag_start + 1;
  } else {
    resume = advance_declaration(s, bang);
  }
  return resume == s->end ? nullptr : resume;
}

// ---------------------------------------------------------------------------
// Tags.

enum tag_outcome {
  TAG_TEXT_END,  // the text ended inside the tag: the scan ends
  TAG_BACK_OUT,  // not a tag: resume just after its '<'
  TAG_DROPPED,   // an unterminated quoted value: resume at `at`
  TAG_ENDED      // complete; `at` is its '>' or the '<' that ends it
};

struct tag_result {
  tag_outcome outcome;
  const char *at;
};

// Records one attribute in the pool and the attribute array.
void record_attr(scanner *s, const char *name_beg, const char *name_end,
                 const char *value_beg, const char *value_end,
                 const char *raw_beg, const char *raw_end, int copy) {
  if (s->attr_count == s->attrs_capacity) {
    int64_t capacity = s->attrs_capacity * 2;
    if (s->attrs == s->attrs_storage) {
      html_attr *heap =
          static_cast<html_attr *>(xmalloc(capacity * sizeof(html_attr)));
      memcpy(heap, s->attrs_storage, sizeof s->attrs_storage);
      s->attrs = heap;
    } else {
      s->attrs = static_cast<html_attr *>(
          xrealloc(s->attrs, capacity * sizeof(html_attr)));
    }
    s->attrs_capacity = capacity;
  }
  html_attr *a = &s->attrs[s->attr_count];
  a->name_pool_index = s->pool.tail;
  convert_and_copy(&s->pool, name_beg, name_end, COPY_LOWERCASE);
  a->value_pool_index = s->pool.tail;
  convert_and_copy(&s->pool, value_beg, value_end, copy);
  a->value_raw_begin = raw_beg;
  a->value_raw_size = raw_end - raw_beg;
  ++s->attr_count;
}

// The closing quote of the quoted value whose opening quote is at OPEN.
// A value that holds a LF before its closing quote ends at the first '<' or
// '>' before that quote instead, if there is one (TAG_DROPPED).
tag_result find_closing_quote(const char *open, const char *end) {
  const char *beg = open + 1;
  const char *close =
      static_cast<const char *>(memchr(beg, *open, end - beg));
  const char *limit = close ? close : end;
  if (memchr(beg, '\n', limit - beg)) {
    for (const char *p = beg; p < limit; ++p)
      if (*p == '<' || *p == '>')
        return {TAG_DROPPED, p};
  }
  if (!close)
    return {TAG_TEXT_END, nullptr};
  return {TAG_ENDED, close};
}

// Whether the attribute loop was seen to fail from P before.  MARKING
// records P instead.
bool attr_start_failed(scanner *s, const char *p, bool marking) {
  if (s->failed_attr_starts.test(p - s->text))
    return true;
  if (marking)
    s->failed_attr_starts.set(p - s->text, s->end - s->text);
  return false;
}

// The attributes of a start tag, from P (after the name and its white
// space) to the end of the tag.  MARKING: the walk of a tag known to back
// out, noting where its attributes start and recording none.
tag_result parse_attrs(scanner *s, const char *p, bool interesting,
                       bool marking) {
  const char *end = s->end;
  for (;;) {
    p = skip_space(p, end);
    if (p == end)
      return {TAG_TEXT_END, nullptr};
    if (attr_start_failed(s, p, marking))
      return {TAG_BACK_OUT, nullptr};
    if (*p == '/') {  // as in <br />
      p = skip_space(p + 1, end);
      if (p == end)
        return {TAG_TEXT_END, nullptr};
      if (*p != '<' && *p != '>')
        return {TAG_BACK_OUT, nullptr};
    }
    if (*p == '<' || *p == '>')
      return {TAG_ENDED, p};

    const char *name_beg = p;
    while (p < end && name_char_p(*p))
      ++p;
    if (p == end)
      return {TAG_TEXT_END, nullptr};
    if (p == name_beg)
      return {TAG_BACK_OUT, nullptr};
    const char *name_end = p;
    p = skip_space(p, end);
    if (p == end)
      return {TAG_TEXT_END, nullptr};

    const char *value_beg, *value_end, *raw_beg, *raw_end;
    int copy = COPY_LOWERCASE;
    if (name_char_p(*p) || *p == '/' || *p == '<' || *p == '>') {
      // Minimized, as in <ul compact>: the value is the name.
      value_beg = raw_beg = name_beg;
      value_end = raw_end = name_end;
    } else if (*p == '=') {
      p = skip_space(p + 1, end);
      if (p == end)
        return {TAG_TEXT_END, nullptr};
      if (*p == '"' || *p == '\'') {
        tag_result q = find_closing_quote(p, end);
        if (q.outcome != TAG_ENDED)
          return q;
        raw_beg = p;
        value_beg = p + 1;
        value_end = q.at;
        p = raw_end = q.at + 1;
        if (p == end)
          return {TAG_TEXT_END, nullptr};
        copy = COPY_DECODE_ENTITIES;
        if (s->flags & SCAN_TRIM_VALUES)
          copy |= COPY_TRIM_BLANKS;
      } else {
        value_beg = p;
        while (p < end && !space_p(*p) && *p != '<' && *p != '>')
          ++p;
        if (p == end)
          return {TAG_TEXT_END, nullptr};
        if (p == value_beg)
          return {TAG_BACK_OUT, nullptr};
        value_end = p;
        raw_beg = value_beg;
        raw_end = value_end;
        copy = COPY_DECODE_ENTITIES;
      }
    } else {
      return {TAG_BACK_OUT, nullptr};
    }

    if (interesting && !marking &&
        name_allowed(s, s->allowed_attributes, name_beg, name_end))
      record_attr(s, name_beg, name_end, value_beg, value_end, raw_beg,
                  raw_end, copy);
  }
}

// Reports a complete interesting tag that ended at P.
void report_tag(scanner *s, const char *tag_start, const char *p,
                bool end_tag, const char *name_beg, const char *name_end) {
  html_tag tag;
  tag.name = s->pool.contents;
  tag.end_tag = end_tag;
  tag.attr_count = s->attr_count;
  tag.attrs = s->attrs;
  for (int i = 0; i < s->attr_count; ++i) {
    s->attrs[i].name = s->pool.contents + s->attrs[i].name_pool_index;
    s->attrs[i].value = s->pool.contents + s->attrs[i].value_pool_index;
  }
  tag.start_position = tag_start;
  tag.end_position = p + 1;
  tag.contents_begin = tag.contents_end = nullptr;
  if (end_tag) {
    int64_t open = tagstack_find(&s->stack, name_beg, name_end);
    if (open >= 0) {
      const char *contents = s->stack.entries[open].contents_begin;
      if (contents) {
        tag.contents_begin = contents;
        tag.contents_end = tag_start;
      }
      tagstack_pop(&s->stack, open);
    }
  }
  s->callback(&tag, s->arg);
}

// TAG_START is a '<'.  Where the main loop goes on, or null when the scan
// ends.
const char *scan_tag(scanner *s, const char *tag_start) {
  const char *end = s->end;
  const char *p = tag_start + 1;
  if (p == end)
    return nullptr;
  if (*p == '!')
    return skip_markup_declaration(s, tag_start);

  s->pool.tail = 0;
  s->attr_count = 0;
  bool end_tag = false;
  if (*p == '/') {
    end_tag = true;
    if (++p == end)
      return nullptr;
  }
  const char *name_beg = p;
  while (p < end && name_char_p(*p))
    ++p;
  if (p == end)
    return nullptr;
  if (p == name_beg)
    return p;
  const char *name_end = p;
  p = skip_space(p, end);
  if (p == end)
    return nullptr;

  int64_t entry = end_tag ? -1 : tagstack_push(&s->stack, name_beg, name_end);
  if (end_tag && *p != '<' && *p != '>')
    return tag_start + 1;  // end tags take no attributes

  bool interesting = name_allowed(s, s->allowed_tags, name_beg, name_end);
  if (interesting)
    convert_and_copy(&s->pool, name_beg, name_end, COPY_LOWERCASE);

  tag_result r = end_tag ? tag_result{TAG_ENDED, p}
                         : parse_attrs(s, p, interesting, false);
  switch (r.outcome) {
  case TAG_TEXT_END:
    return nullptr;
  case TAG_BACK_OUT:
    parse_attrs(s, p, false, true);  // note where it failed
    return tag_start + 1;
  case TAG_DROPPED:
    return r.at;
  case TAG_ENDED:
    break;
  }
  p = r.at;
  if (entry >= 0)
    s->stack.entries[entry].contents_begin = p + 1;
  if (!interesting)
    return p + 1;
  report_tag(s, tag_start, p, end_tag, name_beg, name_end);
  return *p == '<' ? p : p + 1;
}

}  // namespace

void map_html_tags(const char *text, int64_t size, html_tag_callback callback,
                   void *arg, int flags, const hash_table *allowed_tags,
                   const hash_table *allowed_attributes) {
  if (size <= 0)
    return;
  scanner s;
  scanner_init(&s, text, size, flags, callback, arg, allowed_tags,
               allowed_attributes);
  const char *p = text;
  while (p && p < s.end) {
    const char *lt = static_cast<const char *>(memchr(p, '<', s.end - p));
    if (!lt)
      break;
    p = scan_tag(&s, lt);
  }
  scanner_release(&s);
}
