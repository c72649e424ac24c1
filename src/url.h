// URLs: parsing, printing, escaping, paths, joining, comparison and the
// local file names derived from them.
#pragma once

struct iri;

// Scheme indices of parsed_url.scheme.
enum {
  SCHEME_HTTP = 0,
  SCHEME_HTTPS = 1,
  SCHEME_FTP = 2,
  SCHEME_INVALID = 3
};

// Flag bits of a scheme row.
enum {
  SCHEME_DISABLED = 1,
  SCHEME_HAS_PARAMS = 2,
  SCHEME_HAS_QUERY = 4,
  SCHEME_HAS_FRAGMENT = 8
};

struct scheme_data {
  const char* name;    // also the protocol directory of local names
  const char* prefix;  // "http://" ...
  int default_port;
  int flags;
};

// One row per scheme index, then a sentinel row of nulls.
extern scheme_data supported_schemes[];

// URL parse codes; url_error gives their texts.
enum {
  PARSE_OK = 0,
  PARSE_UNSUPPORTED_SCHEME = 1,
  PARSE_MISSING_SCHEME = 2,
  PARSE_INVALID_HOST_NAME = 3,
  PARSE_BAD_PORT_NUMBER = 4,
  PARSE_INVALID_USER_NAME = 5,
  PARSE_UNTERMINATED_IPV6_ADDRESS = 6,
  PARSE_IPV6_NOT_SUPPORTED = 7,
  PARSE_INVALID_IPV6_ADDRESS = 8
};

// Credential printing modes of url_string.
enum {
  AUTH_SHOW = 0,
  AUTH_MASK_PASSWORD = 1,
  AUTH_HIDE = 2
};

// A parsed URL; every string is heap memory owned by the record and
// released by url_free.
struct parsed_url {
  char* url;       // canonical text, never with a fragment
  int scheme;      // SCHEME_HTTP, SCHEME_HTTPS or SCHEME_FTP
  char* host;      // lower-cased, escapes decoded; never empty
  int port;        // explicit or the scheme's default
  char* path;      // without the leading '/', still escaped; never null
  char* params;    // after ';' (FTP only), or null
  char* query;     // after '?' (HTTP/HTTPS only), or null
  char* fragment;  // after '#', or null
  char* dir;       // decoded part of path before its last '/'
  char* file;      // decoded part of path after its last '/'
  char* user;      // decoded user name, or null
  char* passwd;    // decoded password ("" after a bare ':'), or null
};

// Parsing and printing.
parsed_url* url_parse(const char* text, int* error, iri* i, bool percent_encode);
char* url_error(const char* text, int code);
char* url_string(const parsed_url* u, int mode);

// A copy of TEXT, which need not parse, fit for a log line: the password
// of "scheme://user:password@host..." is written as "*password*".
char* url_mask_password_text(const char* text);
// A copy of TEXT without the credentials written before its host, the
// rest as written.
char* url_text_without_credentials(const char* text);

// Schemes.
int url_scheme(const char* text);
bool url_has_scheme(const char* text);
bool url_valid_scheme(const char* text);
int scheme_default_port(int scheme);
void scheme_disable(int scheme);
char* rewrite_shorthand_url(const char* text);

// Percent-encoding.  The pass-through escapers return their argument itself
// when nothing needs escaping; release the result only when it differs.
char* url_unescape(char* s);
char* url_escape(const char* s);
char* url_escape_unsafe_and_reserved(const char* s);
char* url_escape_allow_passthrough(const char* s);
char* reencode_escapes(const char* s);
bool char_needs_escaping(const char* p);

// Paths.
bool path_simplify(int scheme, char* path);
void split_path(const char* path, char** dir, char** file);
char* url_full_path(const parsed_url* u);
void url_set_dir(parsed_url* u, const char* dir);
void url_set_file(parsed_url* u, const char* file);
void url_free(parsed_url* u);

// Joining and comparison.
char* uri_merge(const char* base, const char* link);
bool schemes_are_similar_p(int a, int b);
bool are_urls_equal(const char* u1, const char* u2);

// Local file names.
char* url_file_name(const parsed_url* u, const char* replacement);
int mkalldirs(const char* path);
