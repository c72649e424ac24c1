// The registries of downloaded files, and link conversion.

#include "convert.h"

#include <cstring>

#include "hash.h"
#include "log.h"
#include "utils.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include <libintl.h>
#ifndef _
#define _(s) gettext(s)
#endif

hash_table *dl_file_url_map;
hash_table *dl_url_file_map;
hash_table *downloaded_html_set;
hash_table *downloaded_css_set;

// local file -> downloaded_file_mode, stored as the address of one of the
// constants below since table values are pointers.
static hash_table *downloaded_files_hash;

static void ensure_maps() {
  if (!dl_file_url_map)
    dl_file_url_map = make_string_hash_table(0);
  if (!dl_url_file_map)
    dl_url_file_map = make_string_hash_table(0);
}

// True when A and B are equal or differ only by a trailing "/" or
// "/index.html" of the longer one.
static bool match_except_index(const char *a, const char *b) {
  size_t i = 0;
  while (a[i] && b[i] && a[i] == b[i])
    ++i;
  if (!a[i] && !b[i])
    return true;
  if (i == 0)
    return false;  // nothing in common
  if (a[i] && b[i])
    return false;  // they differ before either ends

  const char *lng = a[i] ? a : b;
  const char *rest = lng + i;
  if (*rest != '/')
    --rest;  // take in the last byte of the common part
  return strcmp(rest, "/") == 0 || strcmp(rest, "/index.html") == 0;
}

// Local file -> the URLs that dl_url_file_map maps to it, kept in step with
// that table, so that a file's URLs are dropped without a walk over every
// URL of the run.
static std::unordered_map<std::string, std::unordered_set<std::string>>
    urls_by_file;

// Maps URL, which has no entry, to FILE.
static void url_map_add(const char *url, const char *file) {
  hash_table_put(dl_url_file_map, xstrdup(url), xstrdup(file));
  urls_by_file[file].insert(url);
}

// Drops the entry of URL in dl_url_file_map, if there is one.
static void url_map_remove(const char *url) {
  char *old_url = nullptr;
  char *old_file = nullptr;
  if (!hash_table_get_pair(dl_url_file_map, url, &old_url, &old_file))
    return;
  auto it = urls_by_file.find(old_file);
  if (it != urls_by_file.end()) {
    it->second.erase(url);
    if (it->second.empty())
      urls_by_file.erase(it);
  }
  hash_table_remove(dl_url_file_map, url);
  xfree(old_url);
  xfree(old_file);
}

// Removes every URL -> FILE entry of dl_url_file_map.
static void dissociate_urls_from_file(const char *file) {
  auto it = urls_by_file.find(file);
  if (it == urls_by_file.end())
    return;
  std::unordered_set<std::string> urls = std::move(it->second);
  urls_by_file.erase(it);
  for (const std::string &url : urls) {
    char *old_url = nullptr;
    char *old_file = nullptr;
    if (hash_table_get_pair(dl_url_file_map, url.c_str(), &old_url,
                            &old_file)) {
      hash_table_remove(dl_url_file_map, url.c_str());
      xfree(old_url);
      xfree(old_file);
    }
  }
}

// Drops FILE's entry of dl_file_url_map and every URL mapped to FILE.
static void forget_file(const char *file) {
  char *old_file = nullptr;
  char *old_url = nullptr;
  if (!hash_table_get_pair(dl_file_url_map, file, &old_file, &old_url))
    return;
  hash_table_remove(dl_file_url_map, file);
  xfree(old_file);
  xfree(old_url);
  dissociate_urls_from_file(file);
}

// Whether dl_url_file_map maps URL to FILE.
static bool url_maps_to(const char *url, const char *file) {
  const char *mapped =
      static_cast<const char *>(hash_table_get(dl_url_file_map, url));
  return mapped && strcmp(mapped, file) == 0;
}

void register_download(const char *url, const char *file) {
  ensure_maps();
  const char *old_url =
      static_cast<const char *>(hash_table_get(dl_file_url_map, file));
  bool keep_file_entry = false;
  if (old_url) {
    if (strcmp(url, old_url) == 0) {
      if (url_maps_to(url, file))
        return;  // the same pair once more
      // The URL was saved as another file since, or its entry went with
      // that file: it maps to this file again.
      keep_file_entry = true;
    } else if (match_except_index(url, old_url) &&
               !hash_table_contains(dl_url_file_map, url)) {
      // "http://h/d/" and "http://h/d/index.html": the file keeps its URL.
      keep_file_entry = true;
    } else {
      forget_file(file);
    }
  }
  if (!keep_file_entry)
    hash_table_put(dl_file_url_map, xstrdup(file), xstrdup(url));

  url_map_remove(url);
  url_map_add(url, file);
}

void register_redirection(const char *from, const char *to) {
  ensure_maps();
  const char *file =
      static_cast<const char *>(hash_table_get(dl_url_file_map, to));
  if (!file)
    return;  // the target was never registered: nothing to map to
  if (!hash_table_contains(dl_url_file_map, from))
    url_map_add(from, file);
}

void register_delete_file(const char *file) {
  ensure_maps();
  forget_file(file);
}

void register_html(const char *file) {
  if (!downloaded_html_set)
    downloaded_html_set = make_string_hash_table(0);
  string_set_add(downloaded_html_set, file);
}

void register_css(const char *file) {
  if (!downloaded_css_set)
    downloaded_css_set = make_string_hash_table(0);
  string_set_add(downloaded_css_set, file);
}

static const int mode_values[] = {DL_MODE_NONE, DL_MODE_SAVED,
                                  DL_MODE_SAVED_HTML_EXT, DL_MODE_QUERY};

downloaded_file_mode downloaded_file(downloaded_file_mode mode,
                                     const char *file) {
  if (mode == DL_MODE_QUERY) {
    if (!downloaded_files_hash)
      return DL_MODE_NONE;
    const int *stored =
        static_cast<const int *>(hash_table_get(downloaded_files_hash, file));
    return stored ? static_cast<downloaded_file_mode>(*stored) : DL_MODE_NONE;
  }
  if (!downloaded_files_hash)
    downloaded_files_hash = make_string_hash_table(0);
  const int *stored =
      static_cast<const int *>(hash_table_get(downloaded_files_hash, file));
  if (stored)
    return static_cast<downloaded_file_mode>(*stored);
  hash_table_put(downloaded_files_hash, xstrdup(file), &mode_values[mode]);
  return DL_MODE_NONE;
}

// The entity written for byte C, or null when C stays as it is.
static const char *html_entity_of(char c) {
  switch (c) {
  case '&':
    return "&amp;";
  case '<':
    return "&lt;";
  case '>':
    return "&gt;";
  case '"':
    return "&quot;";
  case ' ':
    return "&#32;";
  default:
    return nullptr;
  }
}

char *html_quote_string(const char *text) {
  size_t len = 0;
  for (const char *p = text; *p; ++p) {
    const char *ent = html_entity_of(*p);
    len += ent ? strlen(ent) : 1;
  }
  char *res = static_cast<char *>(xmalloc(len + 1));
  char *out = res;
  for (const char *p = text; *p; ++p) {
    const char *ent = html_entity_of(*p);
    if (ent) {
      size_t n = strlen(ent);
      memcpy(out, ent, n);
      out += n;
    } else {
      *out++ = *p;
    }
  }
  *out = '\0';
  return res;
}

void convert_all_links() {
  logputs(LOG_NOT_QUIET, _("Converting links is not supported yet.\n"));
}
