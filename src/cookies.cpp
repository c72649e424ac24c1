// The cookie jar.  Cookies live in chains, one per domain, newest first; the
// chains hang off a case-insensitive hash table keyed by the domain, whose
// cell order is the order of the saved file.

#include "cookies.h"

#include <libpsl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "exits.h"
#include "hash.h"
#include "http.h"
#include "log.h"
#include "options.h"
#include "utils.h"

cookie_jar *quon_cookie_jar;
time_t cookies_now;

namespace {

bool cookies_loaded_p;

inline bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// A control character that must never travel in a Cookie header: everything
// below a blank except the tab.
const char *find_control(const char *b, const char *e) {
  for (const char *p = b; p < e; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 && *p != '\t') return p;
  return nullptr;
}

bool cookie_expired_p(const cookie_record *c) {
  return c->expiry_time != 0 && c->expiry_time < cookies_now;
}

// A number of seconds as a time value, clamped to the range of time_t and
// with its fraction cut off.  NaN is not a time.
bool double_to_time(double d, time_t *t) {
  if (std::isnan(d)) return false;
  d = std::trunc(d);
  if (d >= static_cast<double>(std::numeric_limits<time_t>::max()))
    *t = std::numeric_limits<time_t>::max();
  else if (d <= static_cast<double>(std::numeric_limits<time_t>::min()))
    *t = std::numeric_limits<time_t>::min();
  else
    *t = static_cast<time_t>(d);
  return true;
}

// Reads a floating-point number at the start of [b, e) the way "%lf" does.
bool read_double(const char *b, const char *e, double *d) {
  std::string text(b, e);
  char *end;
  errno = 0;
  *d = strtod(text.c_str(), &end);
  return end != text.c_str();
}

// The name of a parameter as written, up to white space, '=' or ';' (the
// shared parameter reader cuts names at a '*', which a cookie name may hold).
const char *raw_name_end(const char *b) {
  while (*b && !ascii_space(*b) && *b != '=' && *b != ';') ++b;
  return b;
}

// Where the value of a parameter begins in the text, quote included:
// after the '=' and any white space following it.
const char *raw_value_begin(const char *name_end) {
  const char *p = name_end;
  while (ascii_space(*p)) ++p;
  if (*p == '=') ++p;
  while (ascii_space(*p)) ++p;
  return p;
}

bool token_is(const param_token &t, const char *word) {
  size_t n = strlen(word);
  return static_cast<size_t>(t.e - t.b) == n && strncasecmp(t.b, word, n) == 0;
}

// The Set-Cookie text for a message, with the cookie's own value hidden:
// every byte of it becomes '*', so positions still point where they did.
std::string masked_set_cookie(const char *set_cookie, const char *value_b,
                              const char *value_e) {
  std::string shown(set_cookie);
  if (!value_b) {
    // The cookie itself did not read: hide everything after its '='.
    const char *eq = strchr(set_cookie, '=');
    const char *semi = strchr(set_cookie, ';');
    if (!eq || (semi && semi < eq)) return shown;
    value_b = eq + 1;
    value_e = set_cookie + shown.size();
  }
  for (const char *p = value_b; p < value_e; ++p)
    shown[p - set_cookie] = '*';
  return shown;
}

const psl_ctx_t *public_suffixes() {
  static const psl_ctx_t *psl = psl_latest(nullptr);
  return psl;
}

// The domain is one under which anybody may register names (co.uk,
// github.io, ...): a cookie for it would go to all those sites.  Only the
// listed suffixes count: an unlisted top-level name such as a local host
// name is left to the label rules.
bool public_suffix_p(const char *domain) {
  const psl_ctx_t *psl = public_suffixes();
  if (!psl || numeric_address_p(domain)) return false;
  std::string d(domain);
  while (!d.empty() && d.back() == '.') d.pop_back();
  for (char &c : d)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return psl_is_public_suffix2(psl, d.c_str(),
                               PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

const char *const generic_top_level_domains[] = {
    ".com", ".edu", ".net", ".org", ".gov", ".mil", ".int",
};

}  // namespace

struct cookie_index {
  std::unordered_map<std::string, cookie_record *> by_key;
};

namespace {

// The key of a cookie in the index: what makes two cookies match.
std::string index_key(const cookie_record *c) {
  std::string key(c->domain);
  for (char &ch : key)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  key += '\0';
  key += c->path;
  key += '\0';
  key += c->name;
  key += '\0';
  key += std::to_string(c->port);
  return key;
}

// The stored cookie with the same domain, path, name and port, or null.
cookie_record *find_matching_cookie(cookie_jar *jar,
                                    const cookie_record *cookie) {
  auto it = jar->index->by_key.find(index_key(cookie));
  return it == jar->index->by_key.end() ? nullptr : it->second;
}

// Takes a stored cookie out of its chain's links and out of the index; the
// chain's head in the table is the caller's business.
void unlink_cookie(cookie_jar *jar, cookie_record *victim) {
  if (victim->prev) victim->prev->next = victim->next;
  if (victim->next) victim->next->prev = victim->prev;
  jar->index->by_key.erase(index_key(victim));
}

}  // namespace

// ---------------------------------------------------------------------------
// The jar

cookie_record *cookie_new() {
  cookie_record *c = xnew0<cookie_record>();
  c->port = -1;
  return c;
}

void delete_cookie(cookie_record *cookie) {
  xfree(cookie->domain);
  xfree(cookie->path);
  xfree(cookie->name);
  xfree(cookie->value);
  xfree(cookie);
}

cookie_jar *cookie_jar_new() {
  cookie_jar *jar = xnew0<cookie_jar>();
  jar->chains = make_nocase_string_hash_table(0);
  jar->index = new cookie_index;
  return jar;
}

void cookie_jar_delete(cookie_jar *jar) {
  hash_table_iterator iter;
  for (hash_table_iterate(jar->chains, &iter); hash_table_iter_next(&iter);) {
    cookie_record *c = static_cast<cookie_record *>(iter.value);
    while (c) {
      cookie_record *next = c->next;
      delete_cookie(c);
      c = next;
    }
    xfree(iter.key);
  }
  hash_table_destroy(jar->chains);
  delete jar->index;
  xfree(jar);
}

void store_cookie(cookie_jar *jar, cookie_record *cookie) {
  char *key;
  cookie_record *head;
  if (hash_table_get_pair(jar->chains, cookie->domain, &key, &head)) {
    // The key stays even when its only cookie is replaced, so the chain
    // keeps its place in the table.
    if (cookie_record *victim = find_matching_cookie(jar, cookie)) {
      if (victim == head) head = victim->next;
      unlink_cookie(jar, victim);
      delete_cookie(victim);
      debug_logprintf("Deleted old cookie (to be replaced.)\n");
    }
    cookie->next = head;
  } else {
    cookie->next = nullptr;
    key = xstrdup(cookie->domain);
  }
  cookie->prev = nullptr;
  if (cookie->next) cookie->next->prev = cookie;
  hash_table_put(jar->chains, key, cookie);
  jar->index->by_key[index_key(cookie)] = cookie;
  debug_logprintf("\nStored cookie %s %d%s %s <%s> <%s> [expiry %s] %s %s\n",
                  cookie->domain, cookie->port,
                  cookie->port == -1 ? " (ANY)" : "", cookie->path,
                  cookie->permanent ? "permanent" : "session",
                  cookie->secure ? "secure" : "insecure",
                  cookie->expiry_time ? datetime_str(cookie->expiry_time)
                                      : "none",
                  cookie->name, cookie->value);
}

void discard_matching_cookie(cookie_jar *jar, const cookie_record *cookie) {
  if (!hash_table_count(jar->chains)) return;
  cookie_record *victim = find_matching_cookie(jar, cookie);
  if (!victim) return;
  if (!victim->prev) {
    char *key = nullptr;
    hash_table_get_pair(jar->chains, cookie->domain, &key,
                        static_cast<cookie_record **>(nullptr));
    if (victim->next) {
      hash_table_put(jar->chains, key, victim->next);
    } else {
      hash_table_remove(jar->chains, key);
      xfree(key);
    }
  }
  unlink_cookie(jar, victim);
  delete_cookie(victim);
  debug_logprintf("Discarded old cookie.\n");
}

// ---------------------------------------------------------------------------
// Set-Cookie

cookie_record *parse_set_cookie(const char *set_cookie, bool silent) {
  cookie_record *cookie = cookie_new();
  const char *p = set_cookie;
  const char *error_at = nullptr;
  const char *value_b = nullptr, *value_e = nullptr;
  param_token name, value;

  // The cookie itself.
  if (!extract_param(&p, &name, &value, ';') || !value.b) {
    error_at = p;
    goto error;
  }
  name.e = raw_name_end(name.b);
  value_b = raw_value_begin(name.e);
  // A quoted value keeps its quotes.
  value_e = *value_b == '"' ? value.e + 1 : value.e;
  if (const char *bad = find_control(name.b, name.e)) {
    error_at = bad;
    goto error;
  }
  if (const char *bad = find_control(value_b, value_e)) {
    error_at = bad;
    goto error;
  }
  cookie->name = strdupdelim(name.b, name.e);
  cookie->value = strdupdelim(value_b, value_e);

  // The attributes.
  while (extract_param(&p, &name, &value, ';')) {
    name.e = raw_name_end(name.b);
    bool has_value = value.b && value.b != value.e;
    if (token_is(name, "domain")) {
      if (!has_value) {
        error_at = p;
        goto error;
      }
      const char *b = value.b;
      if (*b == '.') ++b;
      xfree(cookie->domain);
      cookie->domain = strdupdelim(b, value.e);
    } else if (token_is(name, "path")) {
      if (!has_value) {
        error_at = p;
        goto error;
      }
      xfree(cookie->path);
      cookie->path = strdupdelim(value.b, value.e);
    } else if (token_is(name, "expires")) {
      if (!has_value) {
        error_at = p;
        goto error;
      }
      std::string date(value.b, value.e);
      time_t when = http_atotm(date.c_str());
      if (when != static_cast<time_t>(-1)) {
        cookie->permanent = true;
        cookie->expiry_time = when;
        if (when < cookies_now) cookie->discard_requested = true;
      }
    } else if (token_is(name, "max-age")) {
      double age;
      time_t secs;
      if (!has_value || !read_double(value.b, value.e, &age) || age == -1 ||
          !double_to_time(age, &secs)) {
        error_at = p;
        goto error;
      }
      cookie->permanent = true;
      if (secs > 0 && cookies_now > std::numeric_limits<time_t>::max() - secs)
        cookie->expiry_time = std::numeric_limits<time_t>::max();
      else if (secs < 0 &&
               cookies_now < std::numeric_limits<time_t>::min() - secs)
        cookie->expiry_time = std::numeric_limits<time_t>::min();
      else
        cookie->expiry_time = cookies_now + secs;
      if (age == 0) cookie->discard_requested = true;
    } else if (token_is(name, "secure")) {
      cookie->secure = true;
    }
  }
  if (*p) {
    error_at = p;
    goto error;
  }
  return cookie;

error:
  if (!silent) {
    // The value may be a session token: it stays out of the log.
    std::string shown = masked_set_cookie(set_cookie, value_b, value_e);
    logprintf(LOG_NOT_QUIET, _("Syntax error in Set-Cookie: %s at position %d.\n"),
              escnonprint(shown.c_str()),
              static_cast<int>(error_at - set_cookie));
  }
  delete_cookie(cookie);
  return nullptr;
}

bool numeric_address_p(const char *text) {
  const char *p = text;
  for (int run = 0; run < 4; ++run) {
    if (run > 0) {
      if (*p != '.') return false;
      ++p;
    }
    if (!(*p >= '0' && *p <= '9')) return false;
    while (*p >= '0' && *p <= '9') ++p;
  }
  return *p == '\0';
}

bool check_domain_match(const char *domain, const char *host) {
  bool ok = false;
  debug_logprintf("cdm: 1");
  do {
    if (numeric_address_p(domain)) {
      ok = strcmp(domain, host) == 0;
      break;
    }
    debug_logprintf(" 2");
    if (strcasecmp(domain, host) == 0) {
      ok = true;
      break;
    }
    debug_logprintf(" 3");
    if (!match_tail(host, domain, true)) break;
    debug_logprintf(" 4");
    // Count the labels: an empty one refuses the domain, a trailing dot
    // ends the count.
    const char *p = domain;
    if (*p == '.') ++p;
    int labels = 0;
    size_t first_label = 0;
    bool empty_label = false;
    while (*p) {
      const char *start = p;
      while (*p && *p != '.') ++p;
      if (p == start) {
        empty_label = true;
        break;
      }
      if (labels == 0) first_label = p - start;
      ++labels;
      if (*p == '.') ++p;
    }
    if (empty_label || labels < 2) break;
    debug_logprintf(" 5");
    if (labels == 2) {
      bool generic = false;
      for (const char *tld : generic_top_level_domains)
        if (match_tail(domain, tld, true)) generic = true;
      if (!generic && first_label <= 3) break;
    }
    debug_logprintf(" 6");
    size_t dlen = strlen(domain), hlen = strlen(host);
    if (domain[0] != '.' && dlen < hlen && host[hlen - dlen - 1] != '.') break;
    debug_logprintf(" 7");
    ok = true;
    debug_logprintf(" 8");
  } while (false);
  debug_logprintf("\n");
  return ok;
}

bool check_path_match(const char *cookie_path, const char *path) {
  return strncmp(path, cookie_path, strlen(cookie_path)) == 0;
}

void cookie_handle_set_cookie(cookie_jar *jar, const char *host, int port,
                              const char *path, const char *set_cookie) {
  cookies_now = time(nullptr);
  size_t size = strlen(set_cookie);
  if (size > cookie_size_max) {
    debug_logprintf("Ignoring a cookie of %zu bytes.\n", size);
    return;
  }
  std::string request_path = std::string("/") + path;

  cookie_record *cookie = parse_set_cookie(set_cookie, false);
  if (!cookie) return;

  if (!cookie->domain) {
    cookie->domain = xstrdup(host);
    cookie->domain_exact = true;
    if (port != 80 && port != 443) cookie->port = port;
  } else if (!check_domain_match(cookie->domain, host) ||
             public_suffix_p(cookie->domain)) {
    logprintf(LOG_NOT_QUIET, _("Cookie coming from %s attempted to set domain to "),
              escnonprint(host));
    logprintf(LOG_NOT_QUIET, _("%s\n"), escnonprint(cookie->domain));
    delete_cookie(cookie);
    return;
  }

  if (!cookie->path) {
    size_t slash = request_path.rfind('/');
    cookie->path = xstrndup(request_path.data(), slash + 1);
  } else if (!check_path_match(cookie->path, request_path.c_str())) {
    debug_logprintf("Attempt to fake the path: %s, %s\n", cookie->path,
                    request_path.c_str());
    delete_cookie(cookie);
    return;
  }

  if (cookie->discard_requested) {
    discard_matching_cookie(jar, cookie);
    delete_cookie(cookie);
    return;
  }
  store_cookie(jar, cookie);
}

// ---------------------------------------------------------------------------
// The Cookie header

namespace {

struct candidate {
  const cookie_record *cookie;
  size_t domain_goodness;
  size_t path_goodness;
};

bool cookie_matches_url(const cookie_record *c, const char *host, int port,
                        const char *path, bool secure) {
  if (cookie_expired_p(c)) return false;
  if (c->secure && !secure) return false;
  if (c->port != -1 && c->port != port) return false;
  if (c->domain_exact && strcasecmp(c->domain, host) != 0) return false;
  return check_path_match(c->path, path);
}

// The chains that may hold cookies for `host`: the host itself, then each
// parent domain down to (not including) the last label.
int find_chains_of_host(cookie_jar *jar, const char *host,
                        std::vector<cookie_record *> *chains) {
  if (!hash_table_count(jar->chains)) return 0;
  if (cookie_record *c =
          static_cast<cookie_record *>(hash_table_get(jar->chains, host)))
    chains->push_back(c);
  if (!numeric_address_p(host)) {
    const char *last_dot = strrchr(host, '.');
    for (const char *p = strchr(host, '.'); p && p < last_dot;
         p = strchr(p + 1, '.'))
      if (cookie_record *c =
              static_cast<cookie_record *>(hash_table_get(jar->chains, p + 1)))
        chains->push_back(c);
  }
  return static_cast<int>(chains->size());
}

}  // namespace

char *cookie_header(cookie_jar *jar, const char *host, int port,
                    const char *path, bool secure) {
  if (!jar) return nullptr;
  std::string request_path = std::string("/") + path;
  std::vector<cookie_record *> chains;
  if (!find_chains_of_host(jar, host, &chains)) return nullptr;
  cookies_now = time(nullptr);

  std::vector<candidate> found;
  for (const cookie_record *chain : chains)
    for (const cookie_record *c = chain; c; c = c->next)
      if (cookie_matches_url(c, host, port, request_path.c_str(), secure))
        found.push_back({c, strlen(c->domain), strlen(c->path) + 1});
  if (found.empty()) return nullptr;

  // One of each name and value.
  std::stable_sort(found.begin(), found.end(),
                   [](const candidate &a, const candidate &b) {
                     int r = strcmp(a.cookie->name, b.cookie->name);
                     if (r) return r < 0;
                     return strcmp(a.cookie->value, b.cookie->value) < 0;
                   });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const candidate &a, const candidate &b) {
                            return strcmp(a.cookie->name, b.cookie->name) ==
                                       0 &&
                                   strcmp(a.cookie->value, b.cookie->value) ==
                                       0;
                          }),
              found.end());
  // The most specific first.
  std::stable_sort(found.begin(), found.end(),
                   [](const candidate &a, const candidate &b) {
                     if (a.domain_goodness != b.domain_goodness)
                       return a.domain_goodness > b.domain_goodness;
                     return a.path_goodness > b.path_goodness;
                   });

  std::string header;
  for (const candidate &c : found) {
    size_t name = strlen(c.cookie->name), value = strlen(c.cookie->value);
    size_t separator = header.empty() ? 0 : 2;
    if (header.size() + separator + name + 1 + value > cookie_header_max)
      continue;
    if (separator) header += "; ";
    header.append(c.cookie->name, name);
    header += '=';
    header.append(c.cookie->value, value);
  }
  if (header.empty()) return nullptr;
  return xstrdup(header.c_str());
}

// ---------------------------------------------------------------------------
// The cookie file

namespace {

// One tab-terminated, non-empty field at *p; *p moves past the tab.
bool next_field(char **p, char **b, char **e) {
  char *tab = strchr(*p, '\t');
  if (!tab || tab == *p) return false;
  *b = *p;
  *e = tab;
  *p = tab + 1;
  return true;
}

// A cookie from one line of the cookie file, or null for a comment, a
// malformed line or a cookie that has expired.
cookie_record *parse_cookie_line(char *line) {
  char *p = line;
  while (ascii_space(*p)) ++p;
  if (!*p || *p == '#') return nullptr;

  char *b[6], *e[6];
  for (int i = 0; i < 6; ++i)
    if (!next_field(&p, &b[i], &e[i])) return nullptr;
  char *value_b = p;
  char *value_e = p + strlen(p);
  if (value_e > value_b && value_e[-1] == '\n') --value_e;
  if (value_e > value_b && value_e[-1] == '\r') --value_e;
  // A control character would end the request line it is sent in.
  if (find_control(b[5], e[5]) || find_control(value_b, value_e))
    return nullptr;
  if (static_cast<size_t>((e[5] - b[5]) + (value_e - value_b)) >
      cookie_size_max)
    return nullptr;

  // Field 1: the domain, maybe with a port.
  char *domain_b = b[0], *domain_e = e[0];
  if (*domain_b == '.') ++domain_b;
  int port = -1;
  if (char *colon = static_cast<char *>(
          memchr(domain_b, ':', domain_e - domain_b))) {
    bool digits = true;
    long n = 0;
    for (char *q = colon + 1; q < domain_e; ++q) {
      if (*q < '0' || *q > '9') {
        digits = false;
        break;
      }
      n = std::min(n * 10 + (*q - '0'), static_cast<long>(INT_MAX));
    }
    if (digits) {
      if (n) port = static_cast<int>(n);
      domain_e = colon;
    }
  }
  if (domain_b == domain_e) return nullptr;

  // Field 5: the expiry; what does not read counts as past.
  double expiry = static_cast<double>(cookies_now) - 1;
  double read;
  if (read_double(b[4], e[4], &read)) expiry = read;
  time_t expiry_time = 0;
  bool permanent = false;
  if (expiry != 0) {
    if (!double_to_time(expiry, &expiry_time) || expiry_time < cookies_now)
      return nullptr;
    permanent = true;
  }

  cookie_record *c = cookie_new();
  c->domain = strdupdelim(domain_b, domain_e);
  c->port = port;
  c->domain_exact = !(e[1] - b[1] == 4 && memcmp(b[1], "TRUE", 4) == 0);
  c->path = strdupdelim(b[2], e[2]);
  c->secure = e[3] - b[3] == 4 && memcmp(b[3], "TRUE", 4) == 0;
  c->permanent = permanent;
  c->expiry_time = expiry_time;
  c->name = strdupdelim(b[5], e[5]);
  c->value = strdupdelim(value_b, value_e);
  return c;
}

bool write_cookie_lines(cookie_jar *jar, FILE *fp) {
  hash_table_iterator iter;
  for (hash_table_iterate(jar->chains, &iter); hash_table_iter_next(&iter);) {
    const char *domain = static_cast<const char *>(iter.key);
    for (const cookie_record *c = static_cast<const cookie_record *>(iter.value);
         c; c = c->next) {
      if (!c->permanent && !opt.keepsessioncookies) continue;
      if (cookie_expired_p(c)) continue;
      fputs(c->domain_exact ? "" : ".", fp);
      fputs(domain, fp);
      if (c->port != -1) fprintf(fp, ":%d", c->port);
      fprintf(fp, "\t%s\t%s\t%s\t%.0f\t%s\t%s\n",
              c->domain_exact ? "FALSE" : "TRUE", c->path,
              c->secure ? "TRUE" : "FALSE",
              static_cast<double>(c->expiry_time), c->name, c->value);
      if (ferror(fp)) return false;
    }
  }
  return true;
}

}  // namespace

void cookie_jar_load(cookie_jar *jar, const char *file) {
  FILE *fp = fopen(file, "r");
  if (!fp) {
    logprintf(LOG_NOT_QUIET, _("Cannot open cookies file %s: %s\n"),
              quote(file), strerror(errno));
    return;
  }
  cookies_now = time(nullptr);
  char *line = nullptr;
  size_t size = 0;
  while (getline(&line, &size, fp) != -1)
    if (cookie_record *c = parse_cookie_line(line)) store_cookie(jar, c);
  free(line);
  fclose(fp);
}

bool cookie_jar_save(cookie_jar *jar, const char *file) {
  debug_logprintf("Saving cookies to %s.\n", file);
  cookies_now = time(nullptr);

  // The file is written beside the old one and renamed over it, so a
  // failed save leaves the old file whole; mkstemp makes it readable by
  // its owner only.  A symbolic link keeps pointing where it did: the file
  // it names is the one replaced.  Something that is not a plain file (a
  // device, a pipe) is written in place.
  struct stat st;
  bool in_place = stat(file, &st) == 0 && !S_ISREG(st.st_mode);
  char *target = nullptr;
  if (!in_place && lstat(file, &st) == 0 && S_ISLNK(st.st_mode))
    target = realpath(file, nullptr);
  char *temp = nullptr;
  FILE *fp;
  if (in_place) {
    fp = fopen(file, "w");
  } else {
    temp = aprintf("%s.XXXXXX", target ? target : file);
    int fd = mkstemp(temp);
    fp = fd == -1 ? nullptr : fdopen(fd, "w");
    if (!fp && fd != -1) {
      int saved = errno;
      close(fd);
      unlink(temp);
      errno = saved;
    }
    // A directory we may not write to, holding a file we may: the file is
    // rewritten where it stands, still for its owner's eyes only.
    if (!fp && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      int saved = errno;
      if (access(target ? target : file, W_OK) == 0) {
        xfree(temp);
        temp = nullptr;
        fp = fopen(file, "w");
        if (fp) fchmod(fileno(fp), 0600);
      } else {
        errno = saved;
      }
    }
  }
  if (!fp) {
    logprintf(LOG_NOT_QUIET, _("Cannot open cookies file %s: %s\n"),
              quote(file), strerror(errno));
    free(target);
    xfree(temp);
    return false;
  }

  fputs("# HTTP cookie file.\n", fp);
  fprintf(fp, "# Generated by Quon on %s.\n", datetime_str(cookies_now));
  fputs("# Edit at your own risk.\n\n", fp);
  bool ok = write_cookie_lines(jar, fp);
  if (ok && (fflush(fp) != 0 || (temp && fsync(fileno(fp)) != 0))) ok = false;
  if (!ok || ferror(fp)) {
    ok = false;
    logprintf(LOG_NOT_QUIET, _("Error writing to %s: %s\n"), quote(file),
              strerror(errno));
  }
  if (fclose(fp) != 0 && ok) {
    ok = false;
    logprintf(LOG_NOT_QUIET, _("Error closing %s: %s\n"), quote(file),
              strerror(errno));
  }
  if (temp) {
    if (ok && rename(temp, target ? target : file) != 0) {
      logprintf(LOG_NOT_QUIET, _("Error writing to %s: %s\n"), quote(file),
                strerror(errno));
      ok = false;
    }
    if (!ok) unlink(temp);
    xfree(temp);
  }
  free(target);
  debug_logprintf("Done saving cookies.\n");
  return ok;
}

void load_cookies() {
  if (!quon_cookie_jar) quon_cookie_jar = cookie_jar_new();
  if (opt.loadcookies && !cookies_loaded_p) {
    cookie_jar_load(quon_cookie_jar, opt.loadcookies);
    cookies_loaded_p = true;
  }
}

void save_cookies() {
  // A file that could not be written is a local file error of the run.
  if (quon_cookie_jar && opt.savecookies &&
      !cookie_jar_save(quon_cookie_jar, opt.savecookies))
    inform_exit_status(RS_LOCAL_WRITE_FAILED);
}
