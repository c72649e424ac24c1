// The cookie jar: cookies set by servers during the run and those of the
// cookie file, the Cookie header of a request, and the cookie file.
#pragma once

struct cookie_jar;

// The jar of the run; made by load_cookies on the first HTTP retrieval
// while cookies are on.
extern cookie_jar *quon_cookie_jar;

cookie_jar *cookie_jar_new();
void cookie_handle_set_cookie(cookie_jar *jar, const char *host, int port,
                              const char *path, const char *set_cookie);
char *cookie_header(cookie_jar *jar, const char *host, int port,
                    const char *path, bool secure);
void load_cookies();
void save_cookies();
void cookie_jar_load(cookie_jar *jar, const char *file);
void cookie_jar_save(cookie_jar *jar, const char *file);
void cookie_jar_delete(cookie_jar *jar);
