// The cookie jar.  Cookies are not kept yet: no Set-Cookie is stored and
// no Cookie header is sent.

#include "cookies.h"

#include "log.h"
#include "options.h"

struct cookie_jar {
  int unused;
};

cookie_jar *quon_cookie_jar;

cookie_jar *cookie_jar_new() {
  static cookie_jar jar;
  return &jar;
}

void cookie_handle_set_cookie(cookie_jar *, const char *, int, const char *,
                              const char *) {}

char *cookie_header(cookie_jar *, const char *, int, const char *, bool) {
  return nullptr;
}

void load_cookies() {
  if (!quon_cookie_jar) quon_cookie_jar = cookie_jar_new();
  static bool told;
  if (opt.loadcookies && !told) {
    told = true;
    logputs(LOG_NOT_QUIET, _("Loading cookies is not supported yet.\n"));
  }
}

void save_cookies() {
  if (quon_cookie_jar && opt.savecookies)
    logputs(LOG_NOT_QUIET, _("Saving cookies is not supported yet.\n"));
}

void cookie_jar_load(cookie_jar *, const char *) {}
void cookie_jar_save(cookie_jar *, const char *) {}
void cookie_jar_delete(cookie_jar *) {}
