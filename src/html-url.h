// Link extraction: the links of a saved HTML document, through the tag
// scanner, one handler per known tag and the CSS link extractor, and the
// URLs of a plain URL list.
#pragma once

#include <cstdint>

struct file_contents;
struct html_tag;
struct iri;
struct parsed_url;
struct link_order;
struct link_stream;

// How a link is rewritten by link conversion.
enum link_conversion {
  LINK_KEEP = 0,         // left unchanged
  LINK_TO_RELATIVE = 1,  // a relative path to the saved file
  LINK_TO_COMPLETE = 2,  // the link's complete URL
  LINK_BLANK_BASE = 3    // an empty value (base href)
};

// One link found in a document or read from a URL list.
struct urlpos {
  parsed_url *url;   // owned
  char *local_name;  // the local file a converted link points at, or null

  unsigned int link_convert_only : 1;  // for conversion only, never fetched
  unsigned int link_relative : 1;      // no scheme, not starting with '/'
  unsigned int link_complete : 1;      // has a scheme
  unsigned int link_base : 1;          // the href of a base element
  unsigned int link_requisite : 1;     // a page requisite
  unsigned int link_in_css : 1;        // found in CSS text
  unsigned int link_expect_html : 1;   // the target is expected to be HTML
  unsigned int link_expect_css : 1;    // the target is expected to be CSS
  unsigned int link_refresh : 1;       // taken from a meta refresh

  int refresh_timeout;     // seconds of a meta refresh
  link_conversion convert;
  int64_t position;        // byte offset of the raw link text
  int64_t size;            // byte length of the raw link text
  urlpos *next;
};

// The flags of a link as one bit set, in the order of the fields above.
enum {
  LF_CONVERT_ONLY = 1 << 0,
  LF_RELATIVE = 1 << 1,
  LF_COMPLETE = 1 << 2,
  LF_BASE = 1 << 3,
  LF_REQUISITE = 1 << 4,
  LF_IN_CSS = 1 << 5,
  LF_EXPECT_HTML = 1 << 6,
  LF_EXPECT_CSS = 1 << 7,
  LF_REFRESH = 1 << 8
};
// The flags of REC as LF_ bits.
unsigned link_flags_of(const urlpos *rec);

// One further occurrence of a link text already met in the document.
struct link_occurrence {
  int64_t position;
  int64_t size;
  unsigned flags;  // LF_ bits
  int refresh_timeout;
};

// A consumer of the links of one document that takes them one by one, so
// that no list of the whole document is built.
//
// An in-order sink gets each record once it is final, sorted by position
// exactly as the list would hold them; a further occurrence of a link text
// (same flags, same base in force) that comes after a record of it is
// dropped unparsed, since it would be judged alike (refused).
//
// Another sink gets each record as it is found.  What `take` returns is
// remembered for the link text: -1 says a further occurrence needs
// nothing; otherwise `again` receives the further occurrences with that
// tag instead of new records.
//
// Repeats are not looked for with the debug setting (every link shows in
// the debug texts) nor without a base (where an unresolvable link is
// reported each time); the cache of link texts is small, so a text may
// also be parsed again.
struct link_sink {
  long (*take)(urlpos *rec, void *arg);  // takes over REC
  void (*again)(long tag, const link_occurrence &occ, void *arg);
  // In-order sinks: called once before the first record, when the robots
  // nofollow result and the meta charset of the document are known.
  void (*begin)(bool nofollow, void *arg);
  void *arg;
  bool in_order;
};

// HTML documents of at least this size reach an in-order sink while they
// are read; smaller ones are read whole first (the order of the work is
// then exactly that of a list).
extern int64_t link_stream_min_size;

// One extraction pass over one document.
struct link_context {
  const char *text;           // the document; positions are offsets from it
  char *base;                 // set by a base element, owned; else null
  const char *parent_base;    // the document's URL or the base setting; may be null
  const char *document_file;  // the local file, for messages
  bool nofollow;              // a robots meta element said nofollow
  urlpos *head;               // the links, sorted by position
  urlpos *tail;               // the last record of the list
  link_order *order;          // position index, made when a link arrives out of order
  const link_sink *sink;      // null: the records stay in the list
  link_stream *stream;        // the sink's state while records flow to it
  unsigned base_generation;   // grows each time a base element changes `base`
  bool css_document;          // the text is a whole style sheet
};

// A context for TEXT, whose relative links resolve against PARENT_BASE.
void link_context_init(link_context *ctx, const char *text, const char *parent_base,
                       const char *document_file);
// Releases what the context owns except the list, which is returned.
urlpos *link_context_finish(link_context *ctx);

// Reads the saved document FILE for link extraction; on failure reports
// "FILE: reason" and returns null.  MODE, when given, receives the file's
// permission bits (0666 less the umask when they are not known).
file_contents *read_link_document(const char *file, unsigned *mode = nullptr);
// The same without the report (errno tells the reason).  A small file is
// read with one read, which costs less than a mapping.
file_contents *load_link_document(const char *file, unsigned *mode);

// Resolves LINK against the context's base, parses it and inserts a new
// record for it at POSITION (SIZE bytes of raw text) into the list: before
// the first record whose position is not smaller.  Null (and nothing
// inserted) when the link cannot be resolved or does not parse.
urlpos *append_url(const char *link, int64_t position, int64_t size, link_context *ctx);
// The same for a context that may have a sink: FLAGS (LF_ bits;
// LF_RELATIVE and LF_COMPLETE are found here) and REFRESH_TIMEOUT go
// into the record.  True when a record resulted or the link was a
// further occurrence that the sink took.
bool append_link(const char *link, int64_t position, int64_t size, unsigned flags,
                 int refresh_timeout, link_context *ctx);
// Makes CTX hand its records to SINK.  With HOLD_ALL (and always with the
// debug setting, whose texts then keep their order) an in-order sink gets
// them only at the end.
void link_context_stream(link_context *ctx, const link_sink *sink, bool hold_all);
// Hands the records of a sink context whose position is below LIMIT to
// the sink (all of them with INT64_MAX).
void link_flush(link_context *ctx, int64_t limit);

// The value of the first attribute of TAG named NAME (ASCII case ignored),
// or null; its index goes to INDEX when given.
const char *find_attr(const html_tag *tag, const char *name, int *index);

// The links of the saved HTML document FILE, sorted by position.  URL is the
// document's URL (null: the base setting serves).  NOFOLLOW, when given,
// receives whether a robots meta element said nofollow; IRI, when given,
// receives the charset of a content-type meta element as its content
// encoding.  Null when there are no links or the file cannot be read.
urlpos *get_urls_html(const char *file, const char *url, bool *nofollow, iri *i);
// The same for the LENGTH bytes of TEXT already in memory (FILE names the
// document in messages).  With SINK, every record goes to the sink and the
// result is null.
urlpos *get_urls_html_text(const char *text, int64_t length, const char *file, const char *url,
                           bool *nofollow, iri *i, const link_sink *sink);

// Forgets the sets of interesting tags and attributes, which the next
// get_urls_html builds again from the tag settings.
void cleanup_html_url();

// One record (holding only its URL) per valid line of the URL list FILE, in
// file order.  Invalid lines are reported and recorded as URL errors.
urlpos *get_urls_file(const char *file);
