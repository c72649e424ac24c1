// The cookie jar: cookies set by servers during the run and those of the
// cookie file, the Cookie header of a request, and the cookie file of seven
// tab-separated columns.
#pragma once

#include <cstddef>
#include <ctime>

struct hash_table;

// One cookie.
struct cookie_record {
  char *domain;  // without a leading '.'; also the key of its chain
  int port;      // -1: any port
  char *path;    // path prefix the cookie applies to
  bool discard_requested;  // it only asks to remove a stored one
  bool secure;             // sent over HTTPS only
  bool domain_exact;       // sent to the exact host only
  bool permanent;          // it has an expiry time
  time_t expiry_time;      // 0 for a session cookie
  char *name;
  char *value;  // as received, surrounding quotes kept
  cookie_record *next;  // next older cookie of the same domain
  cookie_record *prev;  // next newer one; null for the chain's head
};

struct cookie_index;

struct cookie_jar {
  // Domain (owned copy, any letter case) -> newest cookie_record of the
  // domain.  A key is present only while its chain is not empty.
  hash_table *chains;
  // Every stored cookie by domain (letter case ignored), path, name and
  // port, so that a cookie is replaced without walking its chain.
  cookie_index *index;
};

// Limits against floods: the Set-Cookie fields taken from one response,
// the length of one cookie (a longer Set-Cookie value, or a cookie file
// line whose name and value are longer together, is ignored) and the
// length of the Cookie value sent (cookies that would pass it stay out).
constexpr int cookies_per_response_max = 50;
constexpr size_t cookie_size_max = 4096;
constexpr size_t cookie_header_max = 8192;

// The jar of the run; made by load_cookies on the first HTTP retrieval
// while cookies are on.
extern cookie_jar *quon_cookie_jar;
// The jar clock: set to the current time by every jar operation that
// meets expiry.
extern time_t cookies_now;

cookie_jar *cookie_jar_new();
// Frees every chain key, every cookie and the jar.
void cookie_jar_delete(cookie_jar *jar);

// Applies one Set-Cookie value received from `host`:`port` for the URL path
// `path` (without its leading '/').
void cookie_handle_set_cookie(cookie_jar *jar, const char *host, int port,
                              const char *path, const char *set_cookie);
// The Cookie header value for a request (a new string), or null when no
// cookie applies.  `path` is without its leading '/'.
char *cookie_header(cookie_jar *jar, const char *host, int port,
                    const char *path, bool secure);

// Makes the jar when missing and reads the loadcookies file once per run.
void load_cookies();
// Writes the jar to the savecookies file when the jar exists; a failure is
// recorded as a local write failure of the run.
void save_cookies();
void cookie_jar_load(cookie_jar *jar, const char *file);
// False when the file could not be written (the failure is logged and the
// old file stays as it was).
bool cookie_jar_save(cookie_jar *jar, const char *file);

// Parts of the jar, visible for the tests.
cookie_record *cookie_new();
void delete_cookie(cookie_record *cookie);
// A new cookie from a Set-Cookie value, or null on a syntax error (logged
// unless `silent`).
cookie_record *parse_set_cookie(const char *set_cookie, bool silent);
// Replaces a matching cookie or adds the cookie; the jar takes it over.
void store_cookie(cookie_jar *jar, cookie_record *cookie);
// Removes the stored cookie matching `cookie` (which is left alone).
void discard_matching_cookie(cookie_jar *jar, const cookie_record *cookie);
bool check_domain_match(const char *domain, const char *host);
bool check_path_match(const char *cookie_path, const char *path);
// Four runs of decimal digits separated by single dots.
bool numeric_address_p(const char *text);
