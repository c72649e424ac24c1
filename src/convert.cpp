// The registries of downloaded files, and link conversion.

#include "convert.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "css-url.h"
#include "hash.h"
#include "html-url.h"
#include "iri.h"
#include "log.h"
#include "options.h"
#include "ptimer.h"
#include "retr.h"
#include "url.h"
#include "utils.h"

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

const char *dl_file_of_url(const char *url) {
  return dl_url_file_map
             ? static_cast<const char *>(hash_table_get(dl_url_file_map, url))
             : nullptr;
}

// Whether dl_url_file_map maps URL to FILE.
static bool url_maps_to(const char *url, const char *file) {
  const char *mapped = dl_file_of_url(url);
  return mapped && strcmp(mapped, file) == 0;
}

const char *dl_url_of_file(const char *file) {
  return dl_file_url_map
             ? static_cast<const char *>(hash_table_get(dl_file_url_map, file))
             : nullptr;
}

bool downloaded_html_p(const char *file) {
  return downloaded_html_set && string_set_contains(downloaded_html_set, file);
}

bool downloaded_css_p(const char *file) {
  return downloaded_css_set && string_set_contains(downloaded_css_set, file);
}

void register_download(const char *url, const char *file) {
  ensure_maps();
  const char *old_url = dl_url_of_file(file);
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
  const char *file = dl_file_of_url(to);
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

// ---------------------------------------------------------------------
// Link conversion.

// The documents already backed up in this run.
static string_set *converted_files;

// The output of one document's conversion: a temporary file beside the
// document, renamed over it once every byte is written.  The bytes are
// gathered in a buffer and written in large pieces.
struct conversion_out {
  int fd = -1;
  char *tmp_name = nullptr;
  std::string pending;
  bool failed = false;  // a write failed; errno of the first failure kept
  int error = 0;
};

static const size_t OUT_PIECE = 64 * 1024;

// Writes the LEFT bytes at P to the temporary file; a failure is kept.
static void out_write_all(conversion_out *out, const char *p, size_t left) {
  while (left > 0 && !out->failed) {
    ssize_t n = write(out->fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      out->failed = true;
      out->error = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

static void out_flush(conversion_out *out) {
  out_write_all(out, out->pending.data(), out->pending.size());
  out->pending.clear();
}

static void out_write(conversion_out *out, const char *p, size_t n) {
  if (out->failed || n == 0)
    return;
  if (out->pending.size() + n > OUT_PIECE) {
    out_flush(out);
    if (n >= OUT_PIECE) {
      out_write_all(out, p, n);
      return;
    }
  }
  out->pending.append(p, n);
}

static void out_puts(conversion_out *out, const char *s) {
  out_write(out, s, strlen(s));
}

// Finds the fragment of the attribute value [BEGIN, BEGIN+SIZE): from the
// first '#' not directly after '&' (a character reference) to the end.
static bool find_fragment(const char *begin, int64_t size,
                          const char **frag_begin, const char **frag_end) {
  const char *end = begin + size;
  bool saw_amp = false;
  for (const char *p = begin; p < end; ++p) {
    if (*p == '&') {
      saw_amp = true;
    } else if (*p == '#' && !saw_amp) {
      *frag_begin = p;
      *frag_end = end;
      return true;
    } else {
      saw_amp = false;
    }
  }
  return false;
}

// Writes NEW_TEXT in place of the raw CSS text at P; returns the position
// after the raw text.
static const char *replace_plain(const char *p, int64_t size,
                                 conversion_out *out, const char *new_text) {
  out_puts(out, new_text);
  return p + size;
}

// Writes NEW_TEXT, quoted, in place of the raw attribute value at P, with
// the old value's fragment; returns the position after the raw value.
static const char *replace_attr(const char *p, int64_t size,
                                conversion_out *out, const char *new_text) {
  const char *end = p + size;
  char quote_char = '"';
  const char *value = p;
  int64_t value_size = size;
  if (size > 0 && (*p == '"' || *p == '\'')) {
    quote_char = *p;
    value = p + 1;
    value_size = size >= 2 ? size - 2 : 0;
  }
  out_write(out, &quote_char, 1);
  out_puts(out, new_text);
  const char *frag_begin;
  const char *frag_end;
  if (find_fragment(value, value_size, &frag_begin, &frag_end))
    out_write(out, frag_begin, static_cast<size_t>(frag_end - frag_begin));
  out_write(out, &quote_char, 1);
  return end;
}

// The content attribute of a meta refresh: "SECONDS; URL=NEW_TEXT".
static const char *replace_attr_refresh_hack(const char *p, int64_t size,
                                             conversion_out *out,
                                             const char *new_text,
                                             int seconds) {
  char *content = aprintf("%d; URL=%s", seconds, new_text);
  const char *res = replace_attr(p, size, out, content);
  xfree(content);
  return res;
}

char *construct_relative(const char *base_file, const char *link_file) {
  // The common directory part ends at the last '/' of the common start.
  size_t common = 0;
  for (size_t i = 0; base_file[i] && base_file[i] == link_file[i]; ++i)
    if (base_file[i] == '/')
      common = i + 1;
  base_file += common;
  link_file += common;

  int basedirs = 0;
  for (const char *b = base_file; *b; ++b)
    if (*b == '/')
      ++basedirs;
  size_t link_len = strlen(link_file);
  char *res = static_cast<char *>(xmalloc(3 * basedirs + link_len + 1));
  char *out = res;
  for (int i = 0; i < basedirs; ++i) {
    memcpy(out, "../", 3);
    out += 3;
  }
  memcpy(out, link_file, link_len + 1);
  return res;
}

// The escape written for byte C of a local name inside a link, or null.
static const char *local_escape_of(char c, bool in_css) {
  switch (c) {
  case '#':
    return "%23";
  case '%':
    return "%25";
  case ';':
    return "%3B";
  case '?':
    return opt.adjustextension ? "%3F" : nullptr;
  default:
    break;
  }
  if (!in_css)
    return nullptr;
  // Bytes that would end or break an unquoted url(...).
  switch (c) {
  case ' ':
    return "%20";
  case '"':
    return "%22";
  case '\'':
    return "%27";
  case '(':
    return "%28";
  case ')':
    return "%29";
  case '\\':
    return "%5C";
  default:
    return nullptr;
  }
}

char *local_quote_string(const char *file, bool in_css) {
  std::string quoted;
  quoted.reserve(strlen(file));
  for (const char *p = file; *p; ++p) {
    const char *esc = local_escape_of(*p, in_css);
    if (esc)
      quoted += esc;
    else
      quoted += *p;
  }
  return in_css ? xstrdup(quoted.c_str()) : html_quote_string(quoted.c_str());
}

// The ".orig" name of FILE saved in MODE.
static std::string backup_name_of(const char *file, downloaded_file_mode mode) {
  std::string name(file);
  if (mode == DL_MODE_SAVED_HTML_EXT) {
    // The appended extension gives way to "orig", the dot stays.
    for (const char *ext : {".html", ".css"}) {
      size_t n = strlen(ext);
      if (name.size() > n && name.compare(name.size() - n, n, ext) == 0)
        return name.substr(0, name.size() - n + 1) + "orig";
    }
  }
  return name + ".orig";
}

// Moves FILE to its ".orig" name, once per run.
static void write_backup_file(const char *file, downloaded_file_mode mode) {
  if (!converted_files)
    converted_files = make_string_hash_table(0);
  if (string_set_contains(converted_files, file))
    return;
  std::string backup = backup_name_of(file, mode);
  if (rename(file, backup.c_str()) != 0)
    logprintf(LOG_NOT_QUIET, _("Cannot back up %s as %s: %s\n"), file,
              backup.c_str(), strerror(errno));
  string_set_add(converted_files, file);
}


// Opens a new temporary file in the directory of FILE with the permission
// bits MODE (those of the original, which the converted document keeps).
static bool open_conversion_out(const char *file, mode_t mode,
                                conversion_out *out) {
  static unsigned long serial;
  // Conversion runs at the end of the run, long after any detach into the
  // background: the process id is asked once.
  static const std::string pid = std::to_string(getpid());
  const char *slash = strrchr(file, '/');
  std::string dir = slash ? std::string(file, slash + 1 - file) : "";
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = dir + ".quon-convert-" + pid + "-" +
                       std::to_string(++serial);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST)
      continue;
    if (fd < 0)
      return false;
    if ((mode & ~process_umask()) != mode)
      fchmod(fd, mode);
    out->fd = fd;
    out->tmp_name = xstrdup(name.c_str());
    return true;
  }
  errno = EEXIST;
  return false;
}

// Closes OUT; true when every byte reached the file.
static bool close_conversion_out(conversion_out *out) {
  out_flush(out);
  if (close(out->fd) != 0 && !out->failed) {
    out->failed = true;
    out->error = errno;
  }
  out->fd = -1;
  return !out->failed;
}

// Puts the text written to TMP in place of FILE.  A rename over an existing
// file makes ext4 write the new file's data out before the rename (its guard
// for programs that replace files without syncing them), and that write is
// most of what converting a small document costs.  Exchanging the two names
// and then removing the old text leaves FILE whole at every moment without
// it.  Where the file system cannot exchange names, or FILE is gone, a plain
// rename.  Returns 0, or -1 with errno set.
static int replace_document(const char *tmp, const char *file) {
  if (renameat2(AT_FDCWD, tmp, AT_FDCWD, file, RENAME_EXCHANGE) != 0)
    return rename(tmp, file);
  if (unlink(tmp) == 0)
    return 0;
  // Something other than a file took the document's name (a directory):
  // put the names back and fail as a rename over it would.
  int error = errno;
  renameat2(AT_FDCWD, tmp, AT_FDCWD, file, RENAME_EXCHANGE);
  errno = error;
  return -1;
}

static void discard_conversion_out(conversion_out *out) {
  if (out->fd >= 0)
    close(out->fd);
  out->fd = -1;
  if (out->tmp_name) {
    unlink(out->tmp_name);
    xfree(out->tmp_name);
  }
}

// The text written for a link converted to its complete URL; a password
// never goes into a document.
static char *complete_url_text(const urlpos *link) {
  if (link->url->passwd)
    return url_string(link->url, AUTH_HIDE);
  return xstrdup(link->url->url);
}

// One distinct URL that links of a document are converted for.
struct link_target {
  std::string url;       // the link's canonical URL text
  std::string local;     // the saved file (LINK_TO_RELATIVE), else empty
  std::string complete;  // the complete URL written (LINK_TO_COMPLETE)
  std::string rel;       // relative path from the document, made on first use
  std::string text[2];   // what is written, in HTML and in CSS, made on first use
  bool made[2] = {false, false};
};

// One link to rewrite: its place in the document and what it becomes.
struct link_edit {
  int64_t position;
  int64_t size;
  uint32_t target;  // index into the document's targets (none for a base)
  uint32_t seq;     // arrival order: among equal positions the newest first
  int32_t refresh_timeout;
  uint8_t convert;  // link_conversion
  bool in_css;
  bool refresh;
};

// The rewriting of one document: the distinct targets and the edits.
struct document_edits {
  std::vector<link_target> targets;
  std::unordered_map<std::string, uint32_t> target_of;  // by URL text
  std::deque<link_edit> edits;
  bool sorted = true;  // the edits arrived in ascending position order
  bool in_list_order = false;  // they arrived in the order of a link list
  bool converts = false;  // some edit is other than LINK_KEEP
};

static const uint32_t NO_TARGET = UINT32_MAX;

static void add_edit(document_edits *doc, uint32_t target, link_conversion kind,
                     const link_occurrence &occ) {
  if (!doc->edits.empty() && doc->edits.back().position >= occ.position)
    doc->sorted = false;
  link_edit e;
  e.position = occ.position;
  e.size = occ.size;
  e.target = target;
  e.seq = static_cast<uint32_t>(doc->edits.size());
  e.refresh_timeout = occ.refresh_timeout;
  e.convert = static_cast<uint8_t>(kind);
  e.in_css = (occ.flags & LF_IN_CSS) != 0;
  e.refresh = (occ.flags & LF_REFRESH) != 0;
  doc->edits.push_back(e);
  if (kind != LINK_KEEP)
    doc->converts = true;
}

// The conversion of a link with FLAGS to TARGET.
static link_conversion conversion_of(const link_target &t, unsigned flags) {
  if (!t.local.empty())
    return LINK_TO_RELATIVE;
  return (flags & LF_COMPLETE) ? LINK_KEEP : LINK_TO_COMPLETE;
}

static uint32_t new_target(document_edits *doc, const urlpos *rec,
                           const char *local) {
  link_target t;
  t.url = rec->url->url;
  if (local) {
    t.local = local;
  } else {
    char *whole = complete_url_text(rec);
    t.complete = whole;
    xfree(whole);
  }
  doc->targets.push_back(std::move(t));
  uint32_t index = static_cast<uint32_t>(doc->targets.size() - 1);
  doc->target_of.emplace(rec->url->url, index);
  return index;
}

// The saved file of the link REC points at, looked up by its URL parsed
// anew; false when that URL does not parse.
static bool saved_file_of_link(const urlpos *rec, const char **local,
                               std::string *reparsed) {
  iri *pi = iri_new();
  set_uri_encoding(pi, opt.localencoding, true);
  int err = 0;
  parsed_url *u = url_parse(rec->url->url, &err, pi, true);
  iri_free(pi);
  if (!u)
    return false;
  *local = dl_file_of_url(u->url);
  *reparsed = u->url;
  url_free(u);
  return true;
}

static void log_choice(const std::string &reparsed, const std::string &local) {
  if (!local.empty())
    debug_logprintf("will convert url %s to local %s\n", reparsed.c_str(),
                    local.c_str());
  else
    debug_logprintf("will convert url %s to complete\n", reparsed.c_str());
}

// Chooses the conversion of one link record and keeps an edit for it when
// it changes the document (with the debug setting, every link is kept, to
// be named as skipped).  The result is the target, or -1.
static long take_link_for_conversion(urlpos *rec, void *arg) {
  auto *doc = static_cast<document_edits *>(arg);
  link_occurrence occ{rec->position, rec->size, link_flags_of(rec),
                      rec->refresh_timeout};
  long result = -1;
  if (rec->link_base) {
    add_edit(doc, NO_TARGET, LINK_BLANK_BASE, occ);
  } else {
    const char *local = nullptr;
    std::string reparsed;
    if (saved_file_of_link(rec, &local, &reparsed)) {
      log_choice(reparsed, local ? local : "");
      auto found = doc->target_of.find(rec->url->url);
      uint32_t t = found != doc->target_of.end() ? found->second : NO_TARGET;
      if (t == NO_TARGET && local)
        t = new_target(doc, rec, local);
      link_conversion kind =
          local ? LINK_TO_RELATIVE
                : (rec->link_complete ? LINK_KEEP : LINK_TO_COMPLETE);
      if (t == NO_TARGET && (kind != LINK_KEEP || opt.debug))
        t = new_target(doc, rec, nullptr);
      if (t != NO_TARGET) {
        add_edit(doc, t, conversion_of(doc->targets[t], occ.flags), occ);
        result = t;
      }
    } else if (opt.debug) {
      add_edit(doc, new_target(doc, rec, nullptr), LINK_KEEP, occ);
    }
  }
  rec->next = nullptr;
  free_urlpos(rec);
  return result;
}

static void again_link_for_conversion(long tag, const link_occurrence &occ,
                                      void *arg) {
  auto *doc = static_cast<document_edits *>(arg);
  auto t = static_cast<uint32_t>(tag);
  add_edit(doc, t, conversion_of(doc->targets[t], occ.flags), occ);
}

// The edits of a list of records whose `convert` and `local_name` are set.
static void edits_of_list(document_edits *doc, const urlpos *links) {
  for (const urlpos *l = links; l; l = l->next) {
    link_occurrence occ{l->position, l->size, link_flags_of(l),
                        l->refresh_timeout};
    uint32_t t = NO_TARGET;
    if (l->convert != LINK_BLANK_BASE) {
      doc->targets.emplace_back();
      link_target &target = doc->targets.back();
      target.url = l->url->url;
      if (l->convert == LINK_TO_RELATIVE && l->local_name)
        target.local = l->local_name;
      char *whole = complete_url_text(l);
      target.complete = whole;
      xfree(whole);
      t = static_cast<uint32_t>(doc->targets.size() - 1);
    }
    link_conversion kind = l->convert;
    if (kind == LINK_TO_RELATIVE && !l->local_name)
      kind = LINK_KEEP;
    add_edit(doc, t, kind, occ);
  }
}

// The edits in position order, the newest first among equal positions.
static void sort_edits(document_edits *doc) {
  if (doc->sorted || doc->in_list_order)
    return;
  std::sort(doc->edits.begin(), doc->edits.end(),
            [](const link_edit &a, const link_edit &b) {
              return a.position != b.position ? a.position < b.position
                                              : a.seq > b.seq;
            });
}

// What is written for an edit of TARGET.
static const std::string &replacement_text(const char *file, link_target &t,
                                           const link_edit &e) {
  int css = e.in_css ? 1 : 0;
  if (t.made[css])
    return t.text[css];
  char *text;
  if (e.convert == LINK_TO_RELATIVE) {
    if (t.rel.empty()) {
      char *rel = construct_relative(file, t.local.c_str());
      t.rel = rel;
      xfree(rel);
    }
    text = local_quote_string(t.rel.c_str(), e.in_css);
  } else {
    text = e.in_css ? xstrdup(t.complete.c_str())
                    : html_quote_string(t.complete.c_str());
  }
  t.text[css] = text;
  t.made[css] = true;
  xfree(text);
  return t.text[css];
}

struct conversion_counts {
  int to_file = 0;
  int to_url = 0;
};

// Writes the replacement of one edit whose raw text starts at P.
static const char *write_replacement(const char *file, document_edits *doc,
                                     const link_edit &e, const char *p,
                                     conversion_out *out,
                                     conversion_counts *counts) {
  if (e.convert == LINK_BLANK_BASE)
    return replace_attr(p, e.size, out, "");
  link_target &t = doc->targets[e.target];
  const std::string &text = replacement_text(file, t, e);
  if (e.in_css)
    p = replace_plain(p, e.size, out, text.c_str());
  else if (e.refresh)
    p = replace_attr_refresh_hack(p, e.size, out, text.c_str(),
                                  e.refresh_timeout);
  else
    p = replace_attr(p, e.size, out, text.c_str());
  if (e.convert == LINK_TO_RELATIVE) {
    debug_logprintf("TO_RELATIVE: %s to %s at position %lld in %s.\n",
                    t.url.c_str(), t.rel.c_str(),
                    static_cast<long long>(e.position), file);
    ++counts->to_file;
  } else {
    debug_logprintf("TO_COMPLETE: <something> to %s at position %lld in %s.\n",
                    t.url.c_str(), static_cast<long long>(e.position), file);
    ++counts->to_url;
  }
  return p;
}

// Copies FC to OUT with every edit of DOC made.
static void write_converted(const char *file, const file_contents *fc,
                            document_edits *doc, conversion_out *out,
                            conversion_counts *counts) {
  const char *text = fc->content;
  const char *end = text + fc->length;
  const char *p = text;
  for (const link_edit &e : doc->edits) {
    int64_t pos = e.position;
    if (pos >= fc->length) {
      debug_logprintf("Something strange is going on.  Please investigate.");
      break;
    }
    if (e.convert == LINK_KEEP) {
      debug_logprintf("Skipping %s at position %lld.\n",
                      doc->targets[e.target].url.c_str(),
                      static_cast<long long>(pos));
      continue;
    }
    // A record that overlaps the text already written, or one that runs
    // past the end, cannot be replaced.
    if (text + pos < p || e.size < 0 || pos + e.size > fc->length) {
      debug_logprintf("Skipping %s at position %lld: overlaps.\n",
                      e.target == NO_TARGET
                          ? ""
                          : doc->targets[e.target].url.c_str(),
                      static_cast<long long>(pos));
      continue;
    }
    out_write(out, p, static_cast<size_t>(text + pos - p));
    p = write_replacement(file, doc, e, text + pos, out, counts);
  }
  if (p < end)
    out_write(out, p, static_cast<size_t>(end - p));
}

// Rewrites FILE, whose text FC holds, after the edits of DOC; false when
// the document could not be rewritten.
static bool convert_document(const char *file, const file_contents *fc,
                             mode_t mode, document_edits *doc) {
  logprintf(LOG_VERBOSE, _("Converting %s... "), file);
  if (!doc->converts) {
    logprintf(LOG_VERBOSE, _("nothing to do.\n"));
    return true;
  }
  sort_edits(doc);
  conversion_out out;
  if (!open_conversion_out(file, mode, &out)) {
    logprintf(LOG_NOT_QUIET, _("Cannot convert links in %s: %s\n"), file,
              strerror(errno));
    return false;
  }
  conversion_counts counts;
  write_converted(file, fc, doc, &out, &counts);
  if (!close_conversion_out(&out)) {
    logprintf(LOG_NOT_QUIET, _("Cannot convert links in %s: %s\n"), file,
              strerror(out.error));
    discard_conversion_out(&out);
    return false;
  }
  if (opt.backupconverted) {
    downloaded_file_mode mode = downloaded_file(DL_MODE_QUERY, file);
    if (mode != DL_MODE_NONE)
      write_backup_file(file, mode);
  }
  if (replace_document(out.tmp_name, file) != 0) {
    logprintf(LOG_NOT_QUIET, _("Cannot convert links in %s: %s\n"), file,
              strerror(errno));
    discard_conversion_out(&out);
    return false;
  }
  xfree(out.tmp_name);
  logprintf(LOG_VERBOSE, "%d-%d\n", counts.to_file, counts.to_url);
  return true;
}

static bool links_need_conversion(const urlpos *links) {
  for (const urlpos *l = links; l; l = l->next)
    if (l->convert != LINK_KEEP)
      return true;
  return false;
}

bool convert_links(const char *file, urlpos *links) {
  if (!links_need_conversion(links)) {
    logprintf(LOG_VERBOSE, _("Converting %s... "), file);
    logprintf(LOG_VERBOSE, _("nothing to do.\n"));
    return true;
  }
  unsigned mode = 0;
  file_contents *fc = load_link_document(file, &mode);
  if (!fc) {
    logprintf(LOG_VERBOSE, _("Converting %s... "), file);
    logprintf(LOG_NOT_QUIET, _("Cannot convert links in %s: %s\n"), file,
              strerror(errno));
    return false;
  }
  document_edits doc;
  doc.in_list_order = true;
  edits_of_list(&doc, links);
  bool converted = convert_document(file, fc, mode, &doc);
  quon_read_file_free(fc);
  return converted;
}

// Reads the document FILE saved for URL once: its links are found and
// judged as they are met, and only those that change it are kept.
static bool convert_saved_document(const char *file, const char *url,
                                   bool is_css) {
  unsigned mode = 0;
  file_contents *fc = read_link_document(file, &mode);
  document_edits doc;
  doc.in_list_order = opt.debug;
  if (fc) {
    // With the debug setting the records come in position order once the
    // document is read (no repeat is dropped then), so that the debug texts
    // keep their order.
    const link_sink sink{take_link_for_conversion, again_link_for_conversion,
                         nullptr, &doc, opt.debug};
    if (is_css)
      get_urls_css_text(fc->content, fc->length, file, url, &sink);
    else
      get_urls_html_text(fc->content, fc->length, file, url, nullptr, nullptr,
                         &sink);
  }
  bool converted = convert_document(file, fc, mode, &doc);
  if (fc)
    quon_read_file_free(fc);
  return converted;
}

// *COUNT grows by the documents converted, *FAILED by those that could not
// be.
static void convert_links_in_hashtable(hash_table *set, bool is_css,
                                       int *count, int *failed) {
  if (!set || hash_table_count(set) == 0)
    return;
  std::vector<char *> files(static_cast<size_t>(hash_table_count(set)));
  string_set_to_array(set, files.data());
  for (char *file : files) {
    const char *url = dl_url_of_file(file);
    if (!url) {
      debug_logprintf("Apparently %s has been removed.\n", file);
      continue;
    }
    debug_logprintf("Scanning %s (from %s)\n", file, url);
    if (convert_saved_document(file, url, is_css))
      ++*count;
    else
      ++*failed;
  }
}

void convert_all_links() {
  ptimer *timer = ptimer_new();
  int count = 0;
  int failed = 0;
  convert_links_in_hashtable(downloaded_html_set, false, &count, &failed);
  convert_links_in_hashtable(downloaded_css_set, true, &count, &failed);
  // A document left unconverted is a local file the run failed to write.
  if (failed)
    inform_exit_status(RS_LOCAL_WRITE_FAILED);
  double secs = ptimer_measure(timer);
  logprintf(LOG_VERBOSE, _("Converted %d files in %s seconds.\n"), count,
            print_decimal(secs));
  ptimer_destroy(timer);
}
