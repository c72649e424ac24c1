// A forgiving single-pass scanner of HTML tags.  It builds no tree: it
// finds each tag in document order, lowercases tag and attribute names,
// decodes character references in attribute values and hands every tag to a
// callback.  Comments and SGML declarations are skipped; markup that does
// not parse as a tag is text, and scanning resumes just after its '<'.
#pragma once

#include <cstdint>

struct hash_table;

// One attribute of a reported tag.
struct html_attr {
  char *name;   // lowercased, NUL-terminated, in the scanner's pool
  char *value;  // decoded (see map_html_tags), NUL-terminated, in the pool

  // The raw value in the document: from the opening quote of a quoted
  // value, the first byte of an unquoted one, or the name of a minimized
  // attribute (<ul compact>); the size covers the quotes.
  const char *value_raw_begin;
  int64_t value_raw_size;

  // Offsets of name and value in the pool while the tag is parsed (the
  // pool may move); name and value are set from them once it is complete.
  int64_t name_pool_index;
  int64_t value_pool_index;
};

// One reported tag; valid only while the callback runs.
struct html_tag {
  char *name;      // lowercased, NUL-terminated
  int end_tag;     // 1 for </name>, else 0
  int attr_count;  // recorded attributes, in document order
  html_attr *attrs;

  const char *start_position;  // the tag's '<'
  const char *end_position;    // just after the '>' (or the '<' of the next
                               // tag) that ended it

  // For an end tag whose start tag was found open with its end known: the
  // text from just after the start tag to this tag's '<'.  Else both null.
  const char *contents_begin;
  const char *contents_end;
};

// Scanner flags.
enum {
  // "<!" always starts an SGML declaration, "<!--" too.
  SCAN_STRICT_COMMENTS = 1,
  // Quoted values are trimmed of white space at both ends and lose their
  // CR and LF bytes.
  SCAN_TRIM_VALUES = 2
};

using html_tag_callback = void (*)(html_tag *tag, void *arg);

// Scans SIZE bytes of TEXT (need not be NUL-terminated) and calls
// CALLBACK(tag, ARG) once per reported tag, in document order.
//
// ALLOWED_TAGS and ALLOWED_ATTRIBUTES are string-keyed hash tables whose keys
// are the names to keep (make_nocase_string_hash_table; lookups are made with
// lowercased names), or null for every name.  A tag whose name is not
// allowed is parsed, so that scanning stays in step, but not reported; an
// attribute whose name is not allowed is parsed and skipped.
//
// Time and memory are linear in SIZE, also on malformed input.
void map_html_tags(const char *text, int64_t size, html_tag_callback callback,
                   void *arg, int flags, const hash_table *allowed_tags,
                   const hash_table *allowed_attributes);
