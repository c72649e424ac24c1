// The HTTP client: request and response heads, header parameters, HTTP
// dates, Content-Disposition, the persistent connection, one exchange and
// the retry loop with time-stamping.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "exits.h"
#include "retr.h"

struct parsed_url;
struct iri;

// ---------------------------------------------------------------------------
// Request and response heads

// Which parts of a request header the request frees.
enum header_ownership {
  OWNS_NOTHING = 0,
  OWNS_NAME = 1,
  OWNS_VALUE = 2,
  OWNS_BOTH = 3
};

struct request_header {
  char *name;
  char *value;
  int ownership;
};

struct http_request {
  const char *method;  // borrowed
  char *target;        // owned
  request_header *headers;
  int count;
  int capacity;
};

struct http_response {
  const char *head_text;  // borrowed: the caller frees it after resp_free
  const char **lines;     // null for an empty (HTTP/0.9) head
};

http_request *request_new(const char *method, char *target);
const char *request_method(const http_request *req);
void request_set_header(http_request *req, char *name, char *value,
                        int ownership);
void request_set_user_header(http_request *req, const char *line);
bool request_remove_header(http_request *req, const char *name);
// The request as it goes on the wire; a new NUL-terminated string whose
// length is stored in *length when LENGTH is not null.
char *request_text(const http_request *req, size_t *length);
// The same text with the values of Authorization and Proxy-Authorization
// left out ("Authorization: " and the line end), for the debug log.
char *request_text_redacted(const http_request *req);
int request_send(const http_request *req, int fd, FILE *warc_copy);
void request_free(http_request *req);
void release_header(request_header *hdr);
int body_file_send(int fd, const char *file_name, int64_t promised_size,
                   FILE *warc_copy);

char *read_http_response_head(int fd);
const char *response_head_terminator(const char *start, const char *peeked,
                                     int peeked_length);
// Whether HEAD ends with its empty line (a head cut short by the peer does
// not).
bool response_head_complete_p(const char *head);
http_response *resp_new(const char *head_text);
int resp_header_locate(const http_response *resp, const char *name, int start,
                       const char **begin, const char **end);
bool resp_header_get(const http_response *resp, const char *name,
                     const char **begin, const char **end);
bool resp_header_copy(const http_response *resp, const char *name,
                      char *buffer, int size);
char *resp_header_strdup(const http_response *resp, const char *name);
// A copy of the located value [begin, end) with every fold (a line break and
// the blanks after it) made one blank, so that no CR or LF goes on into a
// file name, a cookie or a later request.
char *header_value_copy(const char *begin, const char *end);
int resp_status(const http_response *resp, char **message);
void resp_free(http_response *resp);
void print_server_response(const http_response *resp, const char *prefix);
void print_response_line(const char *prefix, const char *begin,
                         const char *end);
bool parse_content_range(const char *text, int64_t *first, int64_t *last,
                         int64_t *complete_length);

// ---------------------------------------------------------------------------
// Header parameters, HTTP dates and Content-Disposition

struct param_token {
  const char *b;  // first character
  const char *e;  // one past the last
};

enum {
  PARAM_NAME_PLAIN = 0,
  PARAM_NAME_SECTION = 1,
  PARAM_NAME_EXTENDED = 2
};

bool extract_param(const char **source, param_token *name, param_token *value,
                   char separator);
int modify_param_name(param_token *name);
void modify_param_value(param_token *value, int form);
bool parse_content_disposition(const char *header, char **filename);
void append_value_to_filename(char **filename, const param_token *value);
time_t http_atotm(const char *time_string);
bool check_end(const char *p);

// ---------------------------------------------------------------------------
// Persistent connection

enum {
  NTLM_NONE = 0,
  NTLM_START = 1,
  NTLM_CHALLENGED = 2,
  NTLM_ANSWERED = 3
};

// NTLM handshake state of one connection.
struct ntlm_context {
  int state;
  unsigned char nonce[8];
};

struct persistent_connection {
  int socket;
  char *host;
  int port;
  bool ssl;
  bool authorized;
  ntlm_context ntlm;
};

extern persistent_connection pconn;
extern bool pconn_active;

void register_persistent(const char *host, int port, int fd, bool ssl);
void invalidate_persistent();
bool persistent_available_p(const char *host, int port, bool ssl,
                            bool *host_lookup_failed);
bool skip_short_body(int fd, int64_t length, bool chunked);

// ---------------------------------------------------------------------------
// One exchange and the retry loop

// What one exchange finds out about its answer.  Every exchange begins by
// making it empty (hstat_try_reset); the loop reads it afterwards.
struct hstat_try {
  // Bytes of the document in the local file: the resume offset plus what
  // this exchange wrote; 0 after an answer whose body is not kept.
  int64_t length;
  // The expected final size (body length plus range start); -1: unknown.
  int64_t expected_length;
  // The body reader's result: -1 until a body was read, 0 after an answer
  // whose body is not kept.
  int body_result;
  char *read_error;      // error text of a failed body read, owned
  char *location;        // Location of the final answer, owned, or null
  char *last_modified;   // Last-Modified of the final answer, owned, or null
  char *error_text;      // reason phrase for messages, owned
  int status_code;       // status of the final answer
  // The reason phrase as parsed (maybe empty), owned; the proxy's after a
  // CONNECT until the server's answer replaces it.
  char *status_message;
  int64_t bytes_read;    // body bytes read from the socket by the last read
  double download_time;  // seconds the last body read took
  bool range_sent;       // the request carried a Range header
};

// What lasts for all tries of one URL: set by the loop, or by the first
// exchange that learns it, and kept from try to try.
struct hstat_url {
  // Where the next exchange resumes, set by the loop before each try; an
  // answer whose body is not kept sets it to 0.
  int64_t resume_offset;
  const char *referer;  // borrowed, or null
  char *local_file;     // owned; null until the loop or an exchange names it
  bool name_settled;    // the name was checked against existing files
  bool timestamp_checked;  // the loop made its time-stamping comparison
  // The file time-stamping compares with (owned, or null), its size and
  // modification time.
  char *compare_file;
  int64_t compare_size;
  time_t compare_mtime;
  int range_errors;  // range errors this URL has met (see http_loop)
  // The version of the document the local file holds data of, from the
  // answer that data came from in this run: its ETag and Last-Modified
  // (owned, or null) and complete length (-1: unknown).  A resumed try
  // whose answer names another version starts the file over.
  bool version_known;
  char *version_etag;
  char *version_last_modified;
  int64_t version_length;
  bool start_over;  // the next try asks for the whole document again
  // The local name was free when it was chosen and this URL has not
  // created it yet: the first open creates it exclusively.
  bool local_file_fresh;
  // The name was settled without a look at the file system (a file there
  // changes nothing) and this URL has not opened it yet: the first open
  // creates it, or opens it where it stands when it is taken.
  bool local_file_unlooked;
  // Credentials and the user's Authorization and Cookie header lines go
  // only to the server of the URL the user asked for.
  bool foreign_host;
};

// The record the retry loop keeps for one URL (all zero when it begins).
struct hstat : hstat_try, hstat_url {};

// Frees the texts of the per-try part and makes it empty: length 0,
// expected length -1, body result -1.
void hstat_try_reset(hstat_try *t);

retrieval_status gethttp(const parsed_url *u, hstat *hs, int *dt,
                         const parsed_url *proxy, iri *i, int count);
// Reads the body of an answer into FP (the local stream, or null when the
// body goes only to the archive copy) and into ARCHIVE's file when there is
// one.  CONTLEN is the body length (-1: unknown), CONTRANGE the first byte
// of a Content-Range (0: none).  URL_TEXT (the URL without credentials),
// CONTENT_TYPE (without parameters, or null) and STATUS_CODE describe the
// answer in its archive record; HEAD_TEXT is its head.  RS_BODY_COMPLETE,
// also after a failed read (read_error tells it), RS_LOCAL_WRITE_FAILED or
// RS_WARC_TMP_WRITE_FAILED.
retrieval_status read_response_body(hstat *hs, int sock, FILE *fp,
                                    int64_t contlen, int64_t contrange,
                                    bool chunked, const char *url_text,
                                    archive_copy *archive,
                                    const char *content_type, int status_code,
                                    const char *head_text);
void get_file_flags(const char *file, int *dt);
void free_hstat(hstat *hs);
// Frees the noted version of the document and marks it unknown.
void forget_version(hstat_url *hs);
void ensure_extension(hstat *hs, const char *ext, int *dt);
retrieval_status http_loop(const parsed_url *u, const parsed_url *original_url,
                           char **newloc, char **local_file,
                           const char *referer, int *dt,
                           const parsed_url *proxy, iri *i);

// ---------------------------------------------------------------------------
// Authentication

struct http_request;
struct parsed_url;

// Whether one WWW-Authenticate value names Basic, Digest or NTLM.
bool known_authentication_scheme_p(const char *hdrbeg, const char *hdrend);
// The Authorization value answering challenge AU, or null.  *FINISHED is set
// when no further challenge can be answered; *AUTH_ERR (preset to RS_OK by
// the caller) receives RS_AUTH_ATTR_MISSING or RS_AUTH_ATTR_UNSUPPORTED.
char *create_authorization_line(const char *au, const char *user,
                                const char *passwd, const char *method,
                                const char *path, bool *finished,
                                retrieval_status *auth_err);
char *basic_authentication_encode(const char *user, const char *passwd);
char *digest_authentication_encode(const char *au, const char *user,
                                   const char *passwd, const char *method,
                                   const char *path, retrieval_status *auth_err);
// Whether create_authorization_line can answer AU, a challenge that
// known_authentication_scheme_p accepted: false for a Digest challenge whose
// algorithm or quality of protection is not supported or that lacks realm
// or nonce.  Nothing is logged.  Among several challenges the first
// answerable one is the one to take; when none is, the first known one, so
// that its answer fails with its own message.
bool authentication_challenge_answerable_p(const char *au);
// The hex response of a Digest answer: with QOP null the plain form of
// RFC 2617 (no qop, no cnonce), else the "auth" form with nc 00000001.
// SESS selects MD5-sess.  False when MD5 is not available.
bool digest_response(char out[33], const char *user, const char *realm,
                     const char *passwd, const char *method, const char *path,
                     const char *nonce, const char *cnonce, const char *qop,
                     bool sess);
// The servers that asked for Basic credentials, each named by scheme, host
// and port, so that a challenge over one scheme or port never makes the
// credentials go out pre-emptively over another.
bool maybe_send_basic_creds(const parsed_url *u, const char *user,
                            const char *passwd, http_request *req);
void register_basic_auth_host(const parsed_url *u);
// Forgets every server registered (as at start-up).
void basic_auth_hosts_reset();
void dump_hash(char *buf, const unsigned char *hash);

// End of the authentication declarations.
