// The registries of downloaded files (which URL was saved as which local
// file, which files are HTML or CSS documents, how each was saved), and
// the conversion of links for offline browsing.  The link records
// (`urlpos`) come from link extraction (html-url.h).
#pragma once

#include <cstdint>

#include "html-url.h"

struct parsed_url;
struct hash_table;

// How a local file was saved in this run.
enum downloaded_file_mode {
  DL_MODE_NONE = 0,            // not saved in this run
  DL_MODE_SAVED = 1,           // saved under its own name
  DL_MODE_SAVED_HTML_EXT = 2,  // saved with ".html" or ".css" appended
  DL_MODE_QUERY = 3            // argument only: look the stored mode up
};

// The registries; each is null until its first use.  Keys and values are
// copies owned by the registry.
extern hash_table *dl_file_url_map;       // local file -> URL
extern hash_table *dl_url_file_map;       // URL -> local file
extern hash_table *downloaded_html_set;   // string set of HTML files
extern hash_table *downloaded_css_set;    // string set of CSS files

// Lookups: the local file saved for URL in this run, the URL that FILE was
// saved for (null when none), whether FILE was saved as an HTML or a CSS
// document.
const char *dl_file_of_url(const char *url);
const char *dl_url_of_file(const char *file);
bool downloaded_html_p(const char *file);
bool downloaded_css_p(const char *file);

// Records that URL was saved as FILE.
void register_download(const char *url, const char *file);
// Maps FROM to the file already registered for TO.
void register_redirection(const char *from, const char *to);
// Forgets a local file that was deleted.
void register_delete_file(const char *file);
void register_html(const char *file);
void register_css(const char *file);

// With DL_MODE_QUERY, the stored mode of FILE (DL_MODE_NONE when none).
// Otherwise the first mode recorded for FILE stays and is returned; when
// there was none, MODE is recorded and DL_MODE_NONE returned.
downloaded_file_mode downloaded_file(downloaded_file_mode mode,
                                     const char *file);

// Rewrites the links of every saved document for offline browsing.  A
// document that cannot be rewritten is left out of the count and records
// a local-file error for the exit status; one that cannot be read has
// nothing to do.
void convert_all_links();

// Rewrites the document FILE after the `convert` field of each record of
// LINKS (sorted by position).  The new text goes to a temporary file
// beside FILE that replaces it only once it is completely written, so a
// failure leaves the document as it was.  False when the document could
// not be converted (after the message).
bool convert_links(const char *file, urlpos *links);

// The relative path from the directory of BASE_FILE to LINK_FILE.
char *construct_relative(const char *base_file, const char *link_file);

// A local file name made safe as a link: '#', '%', ';' (and '?' with
// adjustextension) percent-encoded; in CSS also the bytes that would break
// url(...); in HTML then quoted with html_quote_string.
char *local_quote_string(const char *file, bool in_css);

// TEXT made safe inside an HTML attribute value: '&', '<', '>', '"' and the
// blank become "&amp;", "&lt;", "&gt;", "&quot;" and "&#32;"; every other
// byte stays.  A new string of exactly the needed length.
char *html_quote_string(const char *text);
