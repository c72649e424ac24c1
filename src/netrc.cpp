// The .netrc reader and lookup.

#include "netrc.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log.h"
#include "options.h"
#include "utils.h"

namespace {

netrc_entry *netrc_list;
bool netrc_looked_for;

bool c_isspace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

enum class keyword { none, account, login, machine, password };

// The reader's state across lines.
struct reader {
  const char *file;
  int line = 0;
  netrc_entry *head = nullptr;
  netrc_entry **tail = &head;
  netrc_entry *current = nullptr;  // the entry being built
  keyword waiting = keyword::none;
  const char *waiting_name = nullptr;
  bool in_macdef = false;
};

// Adds the entry being built to the list when it has a login; an entry
// without one is dropped.
void finish_entry(reader &r) {
  netrc_entry *e = r.current;
  r.current = nullptr;
  if (!e) return;
  if (!e->login) {
    e->next = nullptr;
    free_netrc(e);
    return;
  }
  e->next = nullptr;
  *r.tail = e;
  r.tail = &e->next;
}

void start_entry(reader &r, char *host) {
  finish_entry(r);
  r.current = xnew0<netrc_entry>();
  r.current->host = host;
}

// The next token of [*pp, end), with backslash escapes and quotes removed,
// as a new heap string; null when the line has no token left (end of line
// or a comment).  Never reads at or past `end`.
char *next_token(const char **pp, const char *end) {
  const char *p = *pp;
  while (p < end && c_isspace(*p)) ++p;
  if (p == end || *p == '#') {
    *pp = end;
    return nullptr;
  }
  bool quoted = *p == '"';
  if (quoted) ++p;
  char *token = static_cast<char *>(xmalloc(end - p + 1));
  char *out = token;
  while (p < end) {
    char c = *p;
    if (quoted ? c == '"' : c_isspace(c)) break;
    if (c == '\\' && p + 1 < end) {
      ++p;
      c = *p;
    } else if (c == '\\') {
      ++p;  // a backslash that ends the line escapes nothing
      break;
    }
    *out++ = c;
    ++p;
  }
  *out = '\0';
  // Step over the character that ended the token (the white space after a
  // plain token); a quoted token's closing quote goes too, with the
  // character after it.
  if (p < end) ++p;
  if (quoted && p < end) ++p;
  *pp = p;
  return token;
}

void handle_token(reader &r, char *token) {
  if (r.waiting != keyword::none) {
    keyword k = r.waiting;
    r.waiting = keyword::none;
    if (k == keyword::machine) {
      start_entry(r, token);
      return;
    }
    if (!r.current) {
      fprintf(stderr,
              _("%s: %s:%d: warning: %s token appears before any machine "
                "name\n"),
              exec_name, r.file, r.line, quote(r.waiting_name));
      xfree(token);
      return;
    }
    if (k == keyword::login) {
      xfree(r.current->login);
      r.current->login = token;
    } else if (k == keyword::password) {
      xfree(r.current->password);
      r.current->password = token;
    } else {
      xfree(token);  // account: not used
    }
    return;
  }

  static const struct {
    const char *name;
    keyword k;
  } waiting_keywords[] = {{"machine", keyword::machine},
                          {"login", keyword::login},
                          {"password", keyword::password},
                          {"account", keyword::account}};
  for (const auto &w : waiting_keywords)
    if (strcmp(token, w.name) == 0) {
      r.waiting = w.k;
      r.waiting_name = w.name;
      xfree(token);
      return;
    }
  if (strcmp(token, "default") == 0) {
    start_entry(r, nullptr);
  } else if (strcmp(token, "macdef") == 0) {
    r.in_macdef = true;
  } else {
    fprintf(stderr, _("%s: %s:%d: unknown token \"%s\"\n"), exec_name, r.file,
            r.line, token);
  }
  xfree(token);
}

void parse_line(reader &r, const char *line) {
  const char *end = line + strlen(line);
  // The line end is no part of a token, not even of an unclosed quoted one.
  if (end > line && end[-1] == '\n') --end;
  if (end > line && end[-1] == '\r') --end;
  const char *p = line;
  while (p < end && c_isspace(*p)) ++p;
  if (r.in_macdef) {
    if (p == end) r.in_macdef = false;
    return;
  }
  while (p < end && !r.in_macdef) {
    char *token = next_token(&p, end);
    if (!token) break;
    handle_token(r, token);
  }
}

}  // namespace

netrc_entry *parse_netrc(const char *file) {
  FILE *fp = fopen(file, "r");
  if (!fp) {
    fprintf(stderr, _("%s: Cannot read %s (%s).\n"), exec_name, file,
            strerror(errno));
    return nullptr;
  }
  reader r;
  r.file = file;
  char *line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, fp) != -1) {
    ++r.line;
    parse_line(r, line);
  }
  // A read error (a directory, say) is reported like a file that cannot be
  // opened.
  if (ferror(fp))
    fprintf(stderr, _("%s: Cannot read %s (%s).\n"), exec_name, file,
            strerror(errno));
  free(line);
  fclose(fp);
  finish_entry(r);
  return r.head;
}

void free_netrc(netrc_entry *list) {
  while (list) {
    netrc_entry *next = list->next;
    xfree(list->host);
    xfree(list->login);
    xfree(list->password);
    xfree(list);
    list = next;
  }
}

void netrc_lookup(const netrc_entry *list, const char *host, const char **acc,
                  const char **passwd, bool slack_default) {
  if (!list || (*acc && *passwd)) return;
  const netrc_entry *e = list;
  while (e && !(e->host && strcasecmp(e->host, host) == 0)) e = e->next;
  if (e) {
    if (*acc) {
      *passwd = strcmp(e->login, *acc) == 0 ? e->password : nullptr;
    } else {
      *acc = e->login;
      if (e->password) *passwd = e->password;
    }
    return;
  }
  if (!slack_default || *acc) return;
  for (e = list; e && e->host; e = e->next) {
  }
  if (!e) return;
  *acc = e->login;
  if (!*passwd) *passwd = e->password;
}

void search_netrc(const char *host, const char **acc, const char **passwd,
                  bool slack_default) {
  if (!opt.netrc) return;
  if (!netrc_looked_for) {
    netrc_looked_for = true;
    char *home = home_dir();
    if (home) {
      char *path = aprintf("%s/.netrc", home);
      struct stat st;
      if (stat(path, &st) == 0) netrc_list = parse_netrc(path);
      xfree(path);
      xfree(home);
    }
  }
  netrc_lookup(netrc_list, host, acc, passwd, slack_default);
}
