// Link extraction: the links of a saved HTML document, through the tag
// scanner, one handler per known tag and the CSS link extractor, and the
// URLs of a plain URL list.
#pragma once

#include <cstdint>

struct file_contents;
struct html_tag;
struct iri;
struct urlpos;
struct link_order;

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
};

// A context for TEXT, whose relative links resolve against PARENT_BASE.
void link_context_init(link_context *ctx, const char *text, const char *parent_base,
                       const char *document_file);
// Releases what the context owns except the list, which is returned.
urlpos *link_context_finish(link_context *ctx);

// Reads the saved document FILE for link extraction; on failure reports
// "FILE: reason" and returns null.
file_contents *read_link_document(const char *file);

// Resolves LINK against the context's base, parses it and inserts a new
// record for it at POSITION (SIZE bytes of raw text) into the list: before
// the first record whose position is not smaller.  Null (and nothing
// inserted) when the link cannot be resolved or does not parse.
urlpos *append_url(const char *link, int64_t position, int64_t size, link_context *ctx);

// The value of the first attribute of TAG named NAME (ASCII case ignored),
// or null; its index goes to INDEX when given.
const char *find_attr(const html_tag *tag, const char *name, int *index);

// The links of the saved HTML document FILE, sorted by position.  URL is the
// document's URL (null: the base setting serves).  NOFOLLOW, when given,
// receives whether a robots meta element said nofollow; IRI, when given,
// receives the charset of a content-type meta element as its content
// encoding.  Null when there are no links or the file cannot be read.
urlpos *get_urls_html(const char *file, const char *url, bool *nofollow, iri *i);

// Forgets the sets of interesting tags and attributes, which the next
// get_urls_html builds again from the tag settings.
void cleanup_html_url();

// One record (holding only its URL) per valid line of the URL list FILE, in
// file order.  Invalid lines are reported and recorded as URL errors.
urlpos *get_urls_file(const char *file);
