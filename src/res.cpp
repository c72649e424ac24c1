// robots.txt: the rules of each crawled host.  A host's file is fetched
// once per run through the retrieval driver, reduced to the path rules that
// apply to this program, and kept per host and port until exit.

#include "res.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "exits.h"
#include "hash.h"
#include "iri.h"
#include "log.h"
#include "options.h"
#include "retr.h"
#include "url.h"
#include "utils.h"

namespace {

bool robots_space_p(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

bool field_char_p(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-';
}

// The state of one parse.
struct parse_state {
  robot_specs *specs;
  int line_no = 1;
  int record_rules = 0;  // rule lines since the last User-agent line
  bool applies = false;  // the current User-agent applies to this program
  bool exact = false;    // ... and names it
  bool found_exact = false;
};

void add_path(robot_specs *specs, const char *begin, const char *end,
              bool allowed, bool exact) {
  if (begin < end && *begin == '/')
    ++begin;
  if (specs->rule_count == specs->capacity) {
    specs->capacity = specs->capacity ? specs->capacity * 2 : 1;
    specs->rules = static_cast<robot_path_rule *>(xrealloc(
        specs->rules, sizeof(robot_path_rule) * specs->capacity));
  }
  robot_path_rule &r = specs->rules[specs->rule_count++];
  r.path = strdupdelim(begin, end);
  r.allowed = allowed;
  r.exact_agent = exact;
}

// "*" applies to everyone; the program's own name (any case, nothing more)
// applies exactly.
void match_user_agent(const char *value, size_t length, bool *applies,
                      bool *exact) {
  *applies = false;
  *exact = false;
  if (length == 1 && *value == '*') {
    *applies = true;
  } else if (length == 4 && strncasecmp(value, "quon", 4) == 0) {
    *applies = true;
    *exact = true;
  }
}

// The content of a line without its comment and surrounding white space:
// [*begin, *end).  False for a line with nothing to read.
bool line_content(const char **begin, const char **end) {
  const char *p = *begin;
  const char *e = *end;
  while (p < e && robots_space_p(*p))
    ++p;
  if (p == e || *p == '#')
    return false;
  // A '#' starts a comment only at the start or after white space.
  for (const char *q = p + 1; q < e; ++q)
    if (*q == '#' && robots_space_p(q[-1])) {
      e = q;
      break;
    }
  while (e > p && robots_space_p(e[-1]))
    --e;
  *begin = p;
  *end = e;
  return true;
}

void handle_field(parse_state &st, const char *name, size_t name_len,
                  const char *value, const char *value_end) {
  auto is = [&](const char *field) {
    return name_len == strlen(field) && strncasecmp(name, field, name_len) == 0;
  };
  if (is("user-agent")) {
    // Consecutive User-agent lines form one record: once one applies, the
    // rest are not looked at.
    if (st.record_rules > 0 || !st.applies)
      match_user_agent(value, value_end - value, &st.applies, &st.exact);
    if (st.exact)
      st.found_exact = true;
    st.record_rules = 0;
  } else if (is("allow")) {
    if (st.applies)
      add_path(st.specs, value, value_end, true, st.exact);
    ++st.record_rules;
  } else if (is("disallow")) {
    // A Disallow without a value allows everything.
    if (st.applies)
      add_path(st.specs, value, value_end, value == value_end, st.exact);
    ++st.record_rules;
  } else {
    debug_logprintf("Ignoring unknown field at line %d\n", st.line_no);
  }
}

void parse_line(parse_state &st, const char *begin, const char *end) {
  if (!line_content(&begin, &end))
    return;
  const char *p = begin;
  while (p < end && field_char_p(*p))
    ++p;
  const char *name_end = p;
  while (p < end && robots_space_p(*p))
    ++p;
  if (name_end == begin || p == end || *p != ':') {
    debug_logprintf("Ignoring malformed line %d\n", st.line_no);
    return;
  }
  ++p;
  while (p < end && robots_space_p(*p))
    ++p;
  handle_field(st, begin, name_end - begin, p, end);
}

// When some record named this program, only its rules count.
void prune_non_exact(robot_specs *specs) {
  int j = 0;
  for (int i = 0; i < specs->rule_count; ++i) {
    if (specs->rules[i].exact_agent)
      specs->rules[j++] = specs->rules[i];
    else
      xfree(specs->rules[i].path);
  }
  specs->rule_count = j;
}

void trim_to_count(robot_specs *specs) {
  if (specs->rule_count == specs->capacity)
    return;
  specs->capacity = specs->rule_count;
  if (specs->rule_count == 0) {
    xfree(specs->rules);
    specs->rules = nullptr;
  } else {
    specs->rules = static_cast<robot_path_rule *>(xrealloc(
        specs->rules, sizeof(robot_path_rule) * specs->capacity));
  }
}

// The byte at P (a "%XX" escape counts as the byte it encodes, except an
// encoded '/'), and in *LEN how many characters it took.
char path_byte(const char *p, int *len) {
  if (*p == '%') {
    int byte = hex_pair_value(p + 1);
    if (byte >= 0) {
      char c = static_cast<char>(byte);
      if (c != '/') {
        *len = 3;
        return c;
      }
    }
  }
  *len = 1;
  return *p;
}

// Whether the rule path is a leading part of the URL path.
bool matches(const char *rule_path, const char *url_path) {
  const char *r = rule_path;
  const char *u = url_path;
  for (;;) {
    if (!*r)
      return true;
    if (!*u)
      return false;
    int rlen, ulen;
    if (path_byte(r, &rlen) != path_byte(u, &ulen))
      return false;
    r += rlen;
    u += ulen;
  }
}

hash_table *registered_specs;

std::string specs_key(const char *host, int port) {
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

robot_specs *res_parse(const char *text, int length) {
  parse_state st;
  st.specs = xnew0<robot_specs>();
  const char *p = text;
  const char *end = text + (length > 0 ? length : 0);
  while (p < end) {
    const char *eol = static_cast<const char *>(memchr(p, '\n', end - p));
    const char *next = eol ? eol + 1 : end;
    parse_line(st, p, next);
    ++st.line_no;
    p = next;
  }
  if (st.found_exact)
    prune_non_exact(st.specs);
  trim_to_count(st.specs);
  return st.specs;
}

robot_specs *res_parse_from_file(const char *file) {
  file_contents *fc = quon_read_file(file);
  if (!fc) {
    logprintf(LOG_NOT_QUIET, _("Cannot open %s: %s"), file, strerror(errno));
    return nullptr;
  }
  // A file too large for an int is cut at the limit: rules past 2 GiB are
  // not read.
  int length = fc->length > 0x7fffffff ? 0x7fffffff : static_cast<int>(fc->length);
  robot_specs *specs = res_parse(fc->content, length);
  quon_read_file_free(fc);
  return specs;
}

void free_specs(robot_specs *specs) {
  if (!specs)
    return;
  for (int i = 0; i < specs->rule_count; ++i)
    xfree(specs->rules[i].path);
  xfree(specs->rules);
  xfree(specs);
}

void res_register_specs(const char *host, int port, robot_specs *specs) {
  std::string key = specs_key(host, port);
  if (!registered_specs)
    registered_specs = make_nocase_string_hash_table(0);
  char *old_key = nullptr;
  robot_specs *old = nullptr;
  if (hash_table_get_pair(registered_specs, key.c_str(), &old_key, &old)) {
    free_specs(old);
    hash_table_put(registered_specs, old_key, specs);
  } else {
    hash_table_put(registered_specs, xstrdup(key.c_str()), specs);
  }
}

robot_specs *res_get_specs(const char *host, int port) {
  if (!registered_specs)
    return nullptr;
  std::string key = specs_key(host, port);
  return static_cast<robot_specs *>(
      hash_table_get(registered_specs, key.c_str()));
}

bool res_match_path(const robot_specs *specs, const char *path) {
  if (!specs)
    return true;
  for (int i = 0; i < specs->rule_count; ++i) {
    const robot_path_rule &r = specs->rules[i];
    if (matches(r.path, path)) {
      debug_logprintf("%s path %s because of rule %s.\n",
                      r.allowed ? "Allowing" : "Rejecting", path,
                      quote(r.path));
      return r.allowed;
    }
  }
  return true;
}

bool res_retrieve_file(const char *url, char **file, iri *i) {
  *file = nullptr;
  char *robots_url = uri_merge(url, "/robots.txt");
  iri *ri = iri_new();
  set_uri_encoding(ri, i ? i->uri_encoding : nullptr, false);
  ri->utf8_url = false;

  logputs(LOG_VERBOSE, _("Loading robots.txt; please ignore errors.\n"));
  // The file must really be downloaded and kept.
  bool saved_timestamping = opt.timestamping;
  bool saved_spider = opt.spider;
  opt.timestamping = false;
  opt.spider = false;

  int err = 0;
  int result;
  parsed_url *u = url_parse(robots_url, &err, ri, true);
  if (!u) {
    char *error = url_error(robots_url, err);
    logprintf(LOG_NOT_QUIET, "%s: %s.\n", robots_url, error);
    xfree(error);
    result = RS_URL_INVALID;
  } else {
    result = retrieve_url(u, robots_url, file, nullptr, nullptr, nullptr,
                          false, ri, false);
    url_free(u);
  }

  opt.timestamping = saved_timestamping;
  opt.spider = saved_spider;
  xfree(robots_url);
  iri_free(ri);

  if (result != RS_OK) {
    xfree(*file);
    *file = nullptr;
  }
  // Without a local file (the output document is standard output) there
  // is nothing to read back.
  return *file != nullptr;
}

bool is_robots_txt_url(const char *url) {
  char *robots = uri_merge(url, "/robots.txt");
  bool ret = are_urls_equal(url, robots);
  xfree(robots);
  return ret;
}

void res_cleanup() {
  if (!registered_specs)
    return;
  hash_table_iterator iter;
  for (hash_table_iterate(registered_specs, &iter);
       hash_table_iter_next(&iter);) {
    xfree(iter.key);
    free_specs(static_cast<robot_specs *>(iter.value));
  }
  hash_table_destroy(registered_specs);
  registered_specs = nullptr;
}
