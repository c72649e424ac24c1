// Accept and reject rules for file names, directories and URLs.
#include <fnmatch.h>
#include <regex.h>
#include <strings.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>

#include "log.h"
#include "options.h"
#include "utils.h"

namespace {
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int match_pattern(const char *pattern, const char *s, int flags) {
  return opt.ignorecase ? fnmatch_nocase(pattern, s, flags) : fnmatch(pattern, s, flags);
}
}  // namespace

bool has_wildcards_p(const char *s) { return strpbrk(s, "*?[]") != nullptr; }

const char *suffix(const char *name) {
  const char *dot = strrchr(name, '.');
  if (!dot || strchr(dot + 1, '/')) return nullptr;
  return dot + 1;
}

bool has_html_suffix_p(const char *name) {
  const char *s = suffix(name);
  if (!s || !*s) return false;
  return strcasecmp(s, "html") == 0 || strcasecmp(s, "htm") == 0 || strcasecmp(s + 1, "html") == 0;
}

bool match_tail(const char *s, const char *tail, bool fold_case) {
  size_t slen = strlen(s), tlen = strlen(tail);
  if (tlen > slen) return false;
  const char *end = s + slen - tlen;
  return fold_case ? strcasecmp(end, tail) == 0 : strcmp(end, tail) == 0;
}

int fnmatch_nocase(const char *pattern, const char *s, int flags) {
  char *p = xstrdup_lower(pattern);
  char *t = xstrdup_lower(s);
  int result = fnmatch(p, t, flags);
  xfree(p);
  xfree(t);
  return result;
}

bool in_acclist(char *const *list, const char *name) {
  for (; list && *list; ++list) {
    const char *entry = *list;
    if (has_wildcards_p(entry) ? match_pattern(entry, name, 0) == 0
                               : match_tail(name, entry, opt.ignorecase))
      return true;
  }
  return false;
}

bool acceptable(const char *name) {
  if (opt.outputdocument && strcmp(name, opt.outputdocument) == 0) return true;
  const char *base = strrchr(name, '/');
  base = base ? base + 1 : name;
  if (opt.accept) {
    if (!in_acclist(opt.accept, base)) return false;
    return !opt.reject || !in_acclist(opt.reject, base);
  }
  if (opt.reject) return !in_acclist(opt.reject, base);
  return true;
}

bool subdir_p(const char *d1, const char *d2) {
  if (!*d1) return true;
  for (; *d1; ++d1, ++d2) {
    if (!*d2) return false;
    if (opt.ignorecase ? ascii_lower(*d1) != ascii_lower(*d2) : *d1 != *d2) return false;
  }
  return *d2 == '\0' || *d2 == '/';
}

bool dir_matches_p(char *const *list, const char *directory) {
  for (; list && *list; ++list) {
    const char *entry = *list;
    if (*entry == '/') ++entry;
    if (has_wildcards_p(entry) ? match_pattern(entry, directory, FNM_PATHNAME) == 0
                               : subdir_p(entry, directory))
      return true;
  }
  return false;
}

bool accdir(const char *directory) {
  if (*directory == '/') ++directory;
  if (opt.includedirectories && !dir_matches_p(opt.includedirectories, directory)) return false;
  if (opt.excludedirectories && dir_matches_p(opt.excludedirectories, directory)) return false;
  return true;
}

bool accept_url(const char *url) {
  if (opt.accept_regex_compiled && opt.regex_match_fn(opt.accept_regex_compiled, url) != 1)
    return false;
  if (opt.reject_regex_compiled && opt.regex_match_fn(opt.reject_regex_compiled, url) != 0)
    return false;
  return true;
}

void *compile_posix_regex(const char *pattern) {
  regex_t *regex = xnew0<regex_t>();
  int err = regcomp(regex, pattern, REG_EXTENDED | REG_NOSUB);
  if (err == 0) return regex;
  size_t size = regerror(err, regex, nullptr, 0);
  char *text = static_cast<char *>(xmalloc(size));
  regerror(err, regex, text, size);
  fprintf(stderr, _("Invalid regular expression %s, %s\n"), quote(pattern), text);
  xfree(text);
  xfree(regex);
  return nullptr;
}

int match_posix_regex(const void *compiled, const char *s) {
  int rc = regexec(static_cast<const regex_t *>(compiled), s, 0, nullptr, 0);
  if (rc == 0) return 1;
  if (rc == REG_NOMATCH) return 0;
  logprintf(LOG_VERBOSE, _("Error while matching %s: %d\n"), quote(s), rc);
  return -1;
}

void *compile_pcre_regex(const char *pattern) {
  int errcode;
  PCRE2_SIZE erroffset;
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   0, &errcode, &erroffset, nullptr);
  if (code) return code;
  PCRE2_UCHAR text[256];
  if (pcre2_get_error_message(errcode, text, sizeof text) < 0) text[0] = '\0';
  fprintf(stderr, _("Invalid regular expression %s, %s\n"), quote(pattern),
          reinterpret_cast<const char *>(text));
  return nullptr;
}

int match_pcre_regex(const void *compiled, const char *s) {
  // Room for ten sub-matches.
  pcre2_match_data *md = pcre2_match_data_create(10, nullptr);
  if (!md) memory_exhausted();
  int rc = pcre2_match(static_cast<const pcre2_code *>(compiled), reinterpret_cast<PCRE2_SPTR>(s),
                       strlen(s), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  if (rc >= 0) return 1;
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  logprintf(LOG_VERBOSE, _("Error while matching %s: %d\n"), quote(s), rc);
  return -1;
}
