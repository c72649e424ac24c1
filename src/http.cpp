// The HTTP client: sending requests, reading heads, the persistent
// connection, one exchange (gethttp) and the retry loop (http_loop).

#include "http.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "connect.h"
#include "convert.h"
#include "cookies.h"
#include "exits.h"
#include "host.h"
#include "iri.h"
#include "log.h"
#include "netrc.h"
#include "openssl.h"
#include "options.h"
#include "recur.h"
#include "retr.h"
#include "spider.h"
#include "url.h"
#include "utils.h"
#include "version.h"
#include "warc.h"

// ---------------------------------------------------------------------------
// Writing requests and reading heads

int request_send(const http_request *req, int fd, FILE *warc_copy) {
  size_t size;
  char *text = request_text(req, &size);
  if (opt.debug) {
    char *shown = request_text_redacted(req);
    debug_logprintf("\n---request begin---\n%s---request end---\n", shown);
    xfree(shown);
  }
  int write_error = fd_write(fd, text, static_cast<int>(size), -1);
  if (write_error < 0) {
    logprintf(LOG_VERBOSE, _("Failed writing HTTP request: %s.\n"),
              fd_errstr(fd));
  } else if (warc_copy) {
    if (fwrite(text, 1, size, warc_copy) != size) write_error = -2;
  }
  xfree(text);
  return write_error;
}

int body_file_send(int fd, const char *file_name, int64_t promised_size,
                   FILE *warc_copy) {
  static char chunk[8192];
  int64_t written = 0;
  if (opt.debug) debug_logprintf("[writing BODY file %s ... ", file_name);
  FILE *fp = fopen(file_name, "rb");
  if (!fp) return -1;
  while (written < promised_size) {
    size_t length = fread(chunk, 1, sizeof chunk, fp);
    if (length == 0) break;
    int64_t towrite = promised_size - written;
    if (towrite > static_cast<int64_t>(length)) towrite = length;
    if (fd_write(fd, chunk, static_cast<int>(towrite), -1) < 0) {
      int saved = errno;
      fclose(fp);
      errno = saved;
      return -1;
    }
    if (warc_copy &&
        fwrite(chunk, 1, towrite, warc_copy) != static_cast<size_t>(towrite)) {
      fclose(fp);
      return -2;
    }
    written += towrite;
  }
  fclose(fp);
  if (written < promised_size) {
    errno = EINVAL;
    return -1;
  }
  if (opt.debug) debug_logprintf("done]\n");
  return 0;
}

char *read_http_response_head(int fd) {
  return fd_read_hunk(fd, response_head_terminator, 512, 65536);
}

// ---------------------------------------------------------------------------
// The persistent connection

persistent_connection pconn;
bool pconn_active;

void invalidate_persistent() {
  debug_logprintf("Disabling further reuse of socket %d.\n", pconn.socket);
  pconn_active = false;
  fd_close(pconn.socket);
  xfree(pconn.host);
  memset(&pconn, 0, sizeof pconn);
}

void register_persistent(const char *host, int port, int fd, bool ssl) {
  if (pconn_active) {
    if (pconn.socket == fd) return;
    invalidate_persistent();
  }
  pconn_active = true;
  pconn.socket = fd;
  pconn.host = xstrdup(host);
  pconn.port = port;
  pconn.ssl = ssl;
  pconn.authorized = false;
  debug_logprintf("Registered socket %d for persistent reuse.\n", fd);
}

bool persistent_available_p(const char *host, int port, bool ssl,
                            bool *host_lookup_failed) {
  if (!pconn_active) return false;
  if (ssl != pconn.ssl) return false;
  if (port != pconn.port) return false;
  if (strcasecmp(host, pconn.host) != 0) {
    if (ssl) return false;
    ip_address ip;
    if (!socket_ip_address(pconn.socket, &ip, SOCKET_SIDE_PEER)) {
      invalidate_persistent();
      return false;
    }
    address_list *al = lookup_host(host, 0);
    if (!al) {
      *host_lookup_failed = true;
      return false;
    }
    bool found = address_list_contains(al, &ip);
    address_list_release(al);
    if (!found) return false;
  }
  // Over TLS, bytes the library has read ahead are pending data too.
  if (!test_socket_open(pconn.socket) ||
      (pconn.ssl && ssl_input_pending(pconn.socket))) {
    invalidate_persistent();
    return false;
  }
  return true;
}

bool skip_short_body(int fd, int64_t length, bool chunked) {
  constexpr int64_t SKIP_SIZE = 512, SKIP_THRESHOLD = 4096;
  char dlbuf[SKIP_SIZE + 1];
  dlbuf[SKIP_SIZE] = '\0';
  int64_t remaining_chunk_size = 0;
  int64_t skipped = 0;
  if (length > SKIP_THRESHOLD) return false;
  while (length > 0 || chunked) {
    if (chunked) {
      // The same strict reading of the coding as the body reader's: what
      // that one would refuse is not taken here either.
      if (remaining_chunk_size == 0) {
        if (read_chunk_size(fd, nullptr, &remaining_chunk_size) < 0)
          return false;
        if (remaining_chunk_size == 0) {
          if (read_chunk_trailer(fd, nullptr) < 0) return false;
          break;
        }
      }
      length = remaining_chunk_size < SKIP_SIZE ? remaining_chunk_size
                                                : SKIP_SIZE;
    }
    debug_logprintf("Skipping %s bytes of body: [",
                    number_to_static_string(length));
    int want = static_cast<int>(length < SKIP_SIZE ? length : SKIP_SIZE);
    int ret = fd_read(fd, dlbuf, want, -1);
    if (ret <= 0) {
      debug_logprintf("] aborting (%s).\n",
                      ret < 0 ? fd_errstr(fd) : "EOF received");
      return false;
    }
    length -= ret;
    skipped += ret;
    if (chunked) {
      // A chunked body is no more welcome to run on than a long one.
      if (skipped > SKIP_THRESHOLD) {
        debug_logprintf("] aborting (longer than %s bytes).\n",
                        number_to_static_string(SKIP_THRESHOLD));
        return false;
      }
      remaining_chunk_size -= ret;
      if (remaining_chunk_size == 0 && read_chunk_end(fd, nullptr) < 0)
        return false;
    }
    debug_logprintf("%.*s", ret, dlbuf);
  }
  debug_logprintf("] done.\n");
  return true;
}

// ---------------------------------------------------------------------------
// One exchange

void get_file_flags(const char *file, int *dt) {
  logprintf(LOG_VERBOSE, _("File %s already there; not retrieving.\n\n"),
            quote(escnonprint(file)));
  *dt |= DOC_RETRIEVED;
  if (has_html_suffix_p(file)) *dt |= DOC_IS_HTML;
}

void hstat_try_reset(hstat_try *t) {
  xfree(t->read_error);
  xfree(t->location);
  xfree(t->last_modified);
  xfree(t->error_text);
  xfree(t->status_message);
  *t = hstat_try{};
  t->expected_length = -1;
  t->body_result = -1;
}

void free_hstat(hstat *hs) {
  hstat_try_reset(hs);
  xfree(hs->local_file);
  xfree(hs->compare_file);
  hs->local_file = hs->compare_file = nullptr;
  forget_version(hs);
}

void forget_version(hstat_url *hs) {
  xfree(hs->version_etag);
  xfree(hs->version_last_modified);
  hs->version_etag = hs->version_last_modified = nullptr;
  hs->version_known = false;
  hs->version_length = -1;
}

namespace {

// The archive copy of an exchange (archive_copy, retr.h) passes through
// these points, in this order:
//   - send_request: the request as sent and its body go to the copy's
//     file, and the payload offset is where the body starts;
//   - read_response_body: archive_response_begin writes the answer's head
//     and sets the payload offset past it, fd_read_body copies the body as
//     transferred, and a failed read discards the copy;
//   - skip_body: an answer whose body is not kept is read into the copy
//     instead of being skipped.
// The copy's file and its records are the archive writer's: warc_init
// starts archiving, and until it can, no exchange has a file and these
// points pass everything by.

// Starts the response's copy: the head goes first, and the payload begins
// after it.
retrieval_status archive_response_begin(archive_copy *archive,
                                        const char *head_text) {
  if (!archive || !archive->file) return RS_OK;
  size_t n = strlen(head_text);
  if (fwrite(head_text, 1, n, archive->file) != n) {
    archive_copy_discard(archive);
    return RS_WARC_TMP_WRITE_FAILED;
  }
  archive->payload_offset = static_cast<int64_t>(n);
  warc_tempfile_mark_payload(archive->file);
  return RS_OK;
}

// Ends the response's copy with its record, once the body was read to its
// end.  The writer takes the file over.
retrieval_status archive_response_end(const hstat *hs, const char *url_text,
                                      archive_copy *archive,
                                      const char *content_type,
                                      int status_code) {
  if (!archive || !archive->file) return RS_BODY_COMPLETE;
  FILE *copy = archive->file;
  archive->file = nullptr;
  bool ok = warc_write_response_record(
      url_text, archive->date, archive->record_id,
      archive->has_peer ? &archive->peer : nullptr, copy,
      archive->payload_offset, content_type, status_code, hs->location);
  return ok ? RS_BODY_COMPLETE : RS_WARC_RECORD_FAILED;
}

}  // namespace

retrieval_status read_response_body(hstat *hs, int sock, FILE *fp,
                                    int64_t contlen, int64_t contrange,
                                    bool chunked, const char *url_text,
                                    archive_copy *archive,
                                    const char *content_type, int status_code,
                                    const char *head_text) {
  retrieval_status begun = archive_response_begin(archive, head_text);
  if (begun != RS_OK) return begun;
  FILE *copy = archive ? archive->file : nullptr;
  if (fp && opt.saveheaders && hs->resume_offset == 0)
    fwrite(head_text, 1, strlen(head_text), fp);
  int flags = 0;
  if (contlen != -1) flags |= READ_BODY_EXACT;
  if (fp && hs->resume_offset > 0 && contrange == 0)
    flags |= READ_BODY_SKIP_START | READ_BODY_ARCHIVE_SKIPPED;
  if (chunked) flags |= READ_BODY_CHUNKED;
  // A body that reaches the local file unchanged is archived from it.
  if (copy && fp && fp != stdout && !chunked && !(flags & READ_BODY_SKIP_START))
    warc_tempfile_borrow_payload(copy, fp, contlen);
  hs->length = hs->resume_offset;
  hs->bytes_read = 0;
  hs->body_result = fd_read_body(sock, fp, contlen != -1 ? contlen : 0,
                                 hs->resume_offset, &hs->bytes_read,
                                 &hs->length, &hs->download_time, flags, copy);
  if (hs->body_result >= 0)
    return archive_response_end(hs, url_text, archive, content_type,
                                status_code);
  if (archive) archive_copy_discard(archive);
  if (hs->body_result == -2) return RS_LOCAL_WRITE_FAILED;
  if (hs->body_result == -3) return RS_WARC_TMP_WRITE_FAILED;
  xfree(hs->read_error);
  hs->read_error = xstrdup(fd_errstr(sock));
  return RS_BODY_COMPLETE;
}

namespace {

const char *const host_header_formats[] = {"%s", "[%s]", "%s:%d", "[%s]:%d"};

// Whether a user header line names a header that carries credentials or
// cookies: those go only to the server the user named.
bool private_user_header_p(const char *line) {
  const char *colon = strchr(line, ':');
  if (!colon) return false;
  size_t n = colon - line;
  return (n == 13 && strncasecmp(line, "Authorization", 13) == 0) ||
         (n == 6 && strncasecmp(line, "Cookie", 6) == 0);
}

// The challenge names SCHEME (any case), followed by white space or its end.
bool challenge_is(const char *challenge, const char *scheme) {
  size_t n = strlen(scheme);
  return strncasecmp(challenge, scheme, n) == 0 &&
         (challenge[n] == '\0' || challenge[n] == ' ' || challenge[n] == '\t' ||
          challenge[n] == '\r' || challenge[n] == '\n');
}

// The complete length of a "bytes */N" value (a 416 answer), or -1.
int64_t unsatisfied_range_length(const char *text) {
  const char *p = text;
  if (strncasecmp(p, "bytes", 5) == 0) {
    p += 5;
    if (*p == ':') ++p;
    while (*p == ' ' || *p == '\t') ++p;
  }
  if (*p != '*' || p[1] != '/') return -1;
  p += 2;
  if (*p < '0' || *p > '9') return -1;
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (v > (INT64_MAX - (*p - '0')) / 10) return -1;
    v = v * 10 + (*p - '0');
  }
  return v;
}

// Interim (1xx) heads read before a final one.
constexpr int MAX_INTERIM_HEADS = 32;

// One gethttp call: its arguments, what it holds (released on every way
// out) and what it has learnt so far.  The destructor is the connection's
// guard: a socket still held when the exchange ends is closed; one that
// is to serve again is handed to the persistent connection by
// finish_connection first.
struct exchange {
  const parsed_url *u;
  hstat *hs;
  int *dt;
  const parsed_url *proxy;
  iri *i;

  http_request *req = nullptr;
  http_response *resp = nullptr;
  char *head = nullptr;
  char *message = nullptr;    // reason phrase of the head being handled
  char *type = nullptr;       // Content-Type without its parameters
  char *proxyauth = nullptr;  // Proxy-Authorization kept for a CONNECT
  int statcode = -1;

  // The connection: to the proxy when there is one, until a tunnel makes
  // it a connection to the server.
  int sock = -1;
  const char *conn_host = nullptr;
  int conn_port = 0;
  bool using_ssl = false;
  bool reused = false;
  // A reused connection that answers with something other than an HTTP
  // head is not trusted: the request goes again on a new connection.
  bool fresh_connection_only = false;
  bool reconnect = false;
  bool keep_alive_allowed;
  bool keep_alive = false;
  bool head_only;

  // Credentials and the state of authentication.
  const char *user = nullptr;
  const char *passwd = nullptr;
  bool basic_sent = false;
  bool auth_finished = false;
  bool ntlm_answered = false;

  int64_t body_data_size = 0;  // of the request

  // The answer's body.
  int64_t contlen = -1;   // body length, -1 when unknown
  int64_t contrange = 0;  // first byte of a Content-Range
  int64_t complete_length = -1;
  bool have_range = false;
  bool chunked = false;

  archive_copy archive;

  exchange(const parsed_url *u_, hstat *hs_, int *dt_, const parsed_url *p,
           iri *i_)
      : u(u_), hs(hs_), dt(dt_), proxy(p), i(i_),
        keep_alive_allowed(opt.httpkeepalive && !opt.ignorelength),
        head_only((*dt_ & DOC_HEAD_ONLY) != 0) {}
  exchange(const exchange &) = delete;
  exchange &operator=(const exchange &) = delete;

  void drop_response() {
    resp_free(resp);
    resp = nullptr;
    xfree(head);
    head = nullptr;
    xfree(message);
    message = nullptr;
  }
  // Closing the connection: the persistent one is dropped as such.
  void close_connection() {
    if (sock < 0) return;
    if (pconn_active && sock == pconn.socket)
      invalidate_persistent();
    else
      fd_close(sock);
    sock = -1;
  }
  // Finishing the connection: it stays (registered as the persistent one)
  // while keep-alive is on, else it is closed.
  void finish_connection() {
    if (keep_alive)
      sock = -1;
    else
      close_connection();
  }
  ~exchange() {
    close_connection();
    drop_response();
    request_free(req);
    xfree(type);
    xfree(proxyauth);
    archive_copy_discard(&archive);
  }
};

// The program's own User-Agent, the user's, or none for an empty setting.
void set_user_agent(http_request *req) {
  if (!opt.useragent)
    request_set_header(req, const_cast<char *>("User-Agent"),
                       aprintf("Quon/%s (%s)", version_string, system_tag),
                       OWNS_VALUE);
  else if (*opt.useragent)
    request_set_header(req, const_cast<char *>("User-Agent"), opt.useragent,
                       OWNS_NOTHING);
}

// Logs a status line that cannot be parsed.
void log_malformed_status(int status) {
  logprintf(LOG_VERBOSE, "%d\n", status);
  logprintf(LOG_NOT_QUIET, _("%s ERROR %d: %s.\n"), datetime_str(time(nullptr)),
            status, escnonprint(_("Malformed status line")));
}

void set_header(http_request *req, const char *name, const char *value) {
  request_set_header(req, const_cast<char *>(name), const_cast<char *>(value),
                     OWNS_NOTHING);
}

// TLS set-up, then the per-exchange part of the record.
retrieval_status exchange_begin(exchange &x) {
  if (x.u->scheme == SCHEME_HTTPS && !ssl_init()) {
    scheme_disable(SCHEME_HTTPS);
    logprintf(LOG_NOT_QUIET, _("Disabling SSL due to encountered errors.\n"));
    return RS_TLS_INIT_FAILED;
  }
  hstat_try_reset(x.hs);
  return RS_OK;
}

// The credentials.  Those from the settings and .netrc are the
// user's for the server the user named; a redirection elsewhere gets none
// of them.
void find_credentials(exchange &x) {
  const parsed_url *u = x.u;
  x.user = u->user;
  x.passwd = u->passwd;
  if (!x.hs->foreign_host) {
    search_netrc(u->host, &x.user, &x.passwd, false);
    if (!x.user) x.user = opt.httpuser ? opt.httpuser : opt.user;
    if (!x.passwd)
      x.passwd = opt.httppassword ? opt.httppassword : opt.password;
  }
  if (x.user && x.passwd && (!u->user || opt.authnochallenge))
    x.basic_sent = maybe_send_basic_creds(u, x.user, x.passwd, x.req);
}

// The Host and Connection headers.
void set_host_and_connection(exchange &x) {
  const parsed_url *u = x.u;
  int add_port = u->port != scheme_default_port(u->scheme);
  int add_squares = strchr(u->host, ':') != nullptr;
  request_set_header(x.req, const_cast<char *>("Host"),
                     aprintf(host_header_formats[add_port * 2 + add_squares],
                             u->host, u->port),
                     OWNS_VALUE);
  if (!x.keep_alive_allowed) {
    set_header(x.req, "Connection", "Close");
  } else if (!x.proxy) {
    set_header(x.req, "Connection", "Keep-Alive");
  } else {
    set_header(x.req, "Connection", "Close");
    set_header(x.req, "Proxy-Connection", "Keep-Alive");
  }
}

// The request body's headers and size.
retrieval_status set_body_headers(exchange &x) {
  if (!opt.method || !(opt.bodydata || opt.bodyfile)) return RS_OK;
  set_header(x.req, "Content-Type", "application/x-www-form-urlencoded");
  if (opt.bodydata) {
    x.body_data_size = strlen(opt.bodydata);
  } else {
    x.body_data_size = file_size(opt.bodyfile);
    if (x.body_data_size == -1) {
      logprintf(LOG_NOT_QUIET, _("BODY data file %s missing: %s\n"),
                quote(opt.bodyfile), strerror(errno));
      return RS_BODY_FILE_MISSING;
    }
  }
  request_set_header(x.req, const_cast<char *>("Content-Length"),
                     xstrdup(number_to_static_string(x.body_data_size)),
                     OWNS_VALUE);
  return RS_OK;
}

// The request up to what every sending adds.
retrieval_status build_request(exchange &x) {
  const parsed_url *u = x.u;
  const char *meth = x.head_only ? "HEAD" : opt.method ? opt.method : "GET";
  // A proxy gets the whole URL as its canonical text has it (scheme letter
  // case and port as written), less the credentials.
  char *target = x.proxy && u->scheme != SCHEME_HTTPS ? url_text_without_credentials(u->url)
                                                      : url_full_path(u);
  x.req = request_new(meth, target);

  set_header(x.req, "Referer", x.hs->referer);
  if (*x.dt & DOC_NO_CACHE) {
    set_header(x.req, "Cache-Control", "no-cache, must-revalidate");
    set_header(x.req, "Pragma", "no-cache");
  }
  if (x.hs->resume_offset) {
    request_set_header(
        x.req, const_cast<char *>("Range"),
        aprintf("bytes=%s-", number_to_static_string(x.hs->resume_offset)),
        OWNS_VALUE);
    x.hs->range_sent = true;
  }
  set_user_agent(x.req);
  set_header(x.req, "Accept", "*/*");
  find_credentials(x);
  set_host_and_connection(x);
  return set_body_headers(x);
}

// Cookie, the user's headers and the proxy's credentials, added
// at every sending.
void add_sending_headers(exchange &x) {
  const parsed_url *u = x.u;
  bool send_private = !x.hs->foreign_host;
  if (opt.cookies && send_private)
    request_set_header(x.req, const_cast<char *>("Cookie"),
                       cookie_header(quon_cookie_jar, u->host, u->port, u->path,
                                     u->scheme == SCHEME_HTTPS),
                       OWNS_VALUE);
  for (char **h = opt.header; h && *h; ++h)
    if (send_private || !private_user_header_p(*h))
      request_set_user_header(x.req, *h);
  if (!x.proxy) return;
  const char *proxy_user, *proxy_passwd;
  if (opt.proxyuser && opt.proxypassword) {
    proxy_user = opt.proxyuser;
    proxy_passwd = opt.proxypassword;
  } else {
    proxy_user = x.proxy->user;
    proxy_passwd = x.proxy->passwd;
  }
  xfree(x.proxyauth);
  x.proxyauth = nullptr;
  if (proxy_user && proxy_passwd) {
    char *auth = basic_authentication_encode(proxy_user, proxy_passwd);
    if (u->scheme != SCHEME_HTTPS)
      request_set_header(x.req, const_cast<char *>("Proxy-Authorization"),
                         auth, OWNS_VALUE);
    else
      x.proxyauth = auth;
  }
}

// The persistent connection when it serves.
retrieval_status reuse_connection(exchange &x) {
  const parsed_url *u = x.u;
  bool host_lookup_failed = false;
  bool is_https = u->scheme == SCHEME_HTTPS;
  const char *host = is_https ? u->host : x.conn_host;
  if (persistent_available_p(host, is_https ? u->port : x.conn_port, is_https,
                             &host_lookup_failed)) {
    x.sock = pconn.socket;
    x.using_ssl = pconn.ssl;
    x.reused = true;
    logprintf(LOG_VERBOSE, _("Reusing existing connection to %s:%d.\n"),
              escnonprint_uri(pconn.host), pconn.port);
    debug_logprintf("Reusing fd %d.\n", x.sock);
    if (pconn.authorized) request_remove_header(x.req, "Authorization");
  } else if (host_lookup_failed) {
    logprintf(LOG_NOT_QUIET, _("%s: unable to resolve host address %s\n"),
              exec_name, quote(host));
    return RS_HOST_ERROR;
  }
  return RS_OK;
}

// The proxy's refusal of a tunnel, REASON shown as it came, on a line of
// its own: the loop's "Unable to establish SSL connection." follows it.
void log_tunnel_refused(const char *reason) {
  logprintf(LOG_NOT_QUIET, _("Proxy tunneling failed: %s"),
            reason && *reason ? escnonprint(reason) : "?");
  logputs(LOG_NOT_QUIET, "\n");
}

// The CONNECT tunnel through the proxy for an HTTPS URL.
retrieval_status open_tunnel(exchange &x) {
  const parsed_url *u = x.u;
  http_request *connreq =
      request_new("CONNECT", aprintf("%s:%d", u->host, u->port));
  set_user_agent(connreq);
  // A copy: a reconnection sends the tunnel request again.
  if (x.proxyauth)
    request_set_header(connreq, const_cast<char *>("Proxy-Authorization"),
                       xstrdup(x.proxyauth), OWNS_VALUE);
  request_set_header(connreq, const_cast<char *>("Host"),
                     aprintf("%s:%d", u->host, u->port), OWNS_VALUE);
  int write_error = request_send(connreq, x.sock, nullptr);
  request_free(connreq);
  if (write_error < 0) return RS_REQUEST_WRITE_FAILED;
  char *head = read_http_response_head(x.sock);
  if (!head) {
    logprintf(LOG_VERBOSE, _("Failed reading proxy response: %s\n"),
              fd_errstr(x.sock));
    return RS_RESPONSE_ERROR;
  }
  if (!*head) {
    xfree(head);
    log_tunnel_refused(nullptr);
    return RS_TLS_CONNECT_FAILED;
  }
  debug_logprintf("proxy responded with: [%s]\n", head);
  http_response *resp = resp_new(head);
  char *reason = nullptr;
  int code = resp_status(resp, &reason);
  resp_free(resp);
  xfree(head);
  if (code < 0) {
    xfree(reason);
    log_malformed_status(code);
    return RS_RESPONSE_ERROR;
  }
  xfree(x.hs->status_message);
  x.hs->status_message = reason;
  if (code != 200) {
    log_tunnel_refused(reason);
    return RS_TLS_CONNECT_FAILED;
  }
  x.conn_host = u->host;
  x.conn_port = u->port;
  return RS_OK;
}

// A connection to send on, reused or new, with the tunnel
// and the TLS handshake a new one needs.
retrieval_status open_connection(exchange &x) {
  const parsed_url *u = x.u;
  x.conn_host = x.proxy ? x.proxy->host : u->host;
  x.conn_port = x.proxy ? x.proxy->port : u->port;
  x.keep_alive = x.keep_alive_allowed;
  x.sock = -1;
  x.reused = false;
  if (x.keep_alive_allowed && !x.fresh_connection_only) {
    retrieval_status r = reuse_connection(x);
    if (r != RS_OK || x.sock >= 0) return r;
  }
  int sock = connect_to_host(x.conn_host, x.conn_port);
  if (sock == CONNECT_HOST_ERROR) return RS_HOST_ERROR;
  if (sock < 0)
    return retryable_socket_connect_error(errno) ? RS_CONNECT_ERROR
                                                 : RS_CONNECT_IMPOSSIBLE;
  x.sock = sock;
  x.using_ssl = false;
  if (x.proxy && u->scheme == SCHEME_HTTPS) {
    retrieval_status r = open_tunnel(x);
    if (r != RS_OK) return r;
  }
  if (u->scheme == SCHEME_HTTPS) {
    if (!ssl_connect_quon(x.sock, u->host)) return RS_TLS_CONNECT_FAILED;
    if (!ssl_check_certificate(x.sock, u->host)) return RS_CERT_REJECTED;
    x.using_ssl = true;
  }
  return RS_OK;
}

// The request and its body.
retrieval_status send_request(exchange &x) {
  FILE *copy = x.archive.file;
  int write_error = request_send(x.req, x.sock, copy);
  if (write_error >= 0 && x.body_data_size > 0) {
    if (copy) x.archive.payload_offset = ftello(copy);
    if (opt.bodydata) {
      debug_logprintf("[BODY data: %s]\n", opt.bodydata);
      write_error = fd_write(x.sock, opt.bodydata,
                             static_cast<int>(x.body_data_size), -1);
      if (write_error >= 0 && copy &&
          fwrite(opt.bodydata, 1, x.body_data_size, copy) !=
              static_cast<size_t>(x.body_data_size))
        write_error = -2;
    } else {
      write_error =
          body_file_send(x.sock, opt.bodyfile, x.body_data_size, copy);
    }
  }
  if (write_error < 0) {
    archive_copy_discard(&x.archive);
    return write_error == -2 ? RS_WARC_TMP_WRITE_FAILED
                             : RS_REQUEST_WRITE_FAILED;
  }
  logprintf(LOG_VERBOSE, _("%s request sent, awaiting response... "),
            x.proxy ? "Proxy" : "HTTP");
  x.contlen = -1;
  x.contrange = 0;
  *x.dt &= ~DOC_RETRIEVED;
  return RS_OK;
}

// The request's archive copy, on the connection it goes out on.
// A copy left by an earlier sending (a dead reused connection) is dropped.
retrieval_status archive_request_begin(exchange &x) {
  archive_copy_discard(&x.archive);
  if (!opt.warcfile) return RS_OK;
  x.archive.file = warc_tempfile();
  if (!x.archive.file) return RS_WARC_TMP_CREATE_FAILED;
  // Through a proxy the records carry no address.
  if (!x.proxy)
    x.archive.has_peer =
        socket_ip_address(x.sock, &x.archive.peer, SOCKET_SIDE_PEER);
  return RS_OK;
}

// The request record, with the date and id that the response
// record repeats; then the response's copy is opened.
retrieval_status archive_request_record(exchange &x) {
  if (!x.archive.file) return RS_OK;
  warc_timestamp(x.archive.date);
  warc_uuid_str(x.archive.record_id);
  char *target = url_string(x.u, AUTH_HIDE);
  FILE *copy = x.archive.file;
  x.archive.file = nullptr;
  bool ok = warc_write_request_record(
      target, x.archive.date, x.archive.record_id,
      x.archive.has_peer ? &x.archive.peer : nullptr, copy,
      x.archive.payload_offset);
  xfree(target);
  if (!ok) return RS_WARC_RECORD_FAILED;
  x.archive.file = warc_tempfile();
  x.archive.payload_offset = -1;
  return x.archive.file ? RS_OK : RS_WARC_TMP_CREATE_FAILED;
}

// The target of the archive records of X: the URL without credentials; null
// when nothing is archived.  A new string.
char *archive_target(const exchange &x) {
  return x.archive.file ? url_string(x.u, AUTH_HIDE) : nullptr;
}

// A reused connection that gave no usable head: the server closed it
// meanwhile, or it held bytes left over from an earlier reply.  The
// request goes again on a new connection.
void retry_on_fresh_connection(exchange &x, const char *why) {
  debug_logprintf("%s", why);
  logputs(LOG_VERBOSE, "\n");
  x.close_connection();
  x.fresh_connection_only = true;
  x.reconnect = true;
}

// One response head.  RS_OK with x.resp and x.statcode
// set, or with x.reconnect set when a new connection is to be tried.
retrieval_status read_one_head(exchange &x) {
  x.head = read_http_response_head(x.sock);
  if (!x.head) {
    if (errno == 0) {
      if (x.reused) {
        retry_on_fresh_connection(
            x, "Reused connection closed; trying a new one.\n");
        return RS_OK;
      }
      logprintf(LOG_NOT_QUIET, _("No data received.\n"));
      return RS_NO_RESPONSE;
    }
    logprintf(LOG_NOT_QUIET, _("Read error (%s) in headers.\n"),
              fd_errstr(x.sock));
    return RS_RESPONSE_ERROR;
  }
  if (!*x.head && x.reused) {
    // Not an HTTP answer on a connection that spoke HTTP before: left over
    // bytes of an earlier reply, not a body of this one.
    xfree(x.head);
    x.head = nullptr;
    retry_on_fresh_connection(
        x, "Reused connection gave no HTTP head; trying a new one.\n");
    return RS_OK;
  }
  if (*x.head && !response_head_complete_p(x.head)) {
    logprintf(LOG_NOT_QUIET, _("Read error (%s) in headers.\n"),
              _("connection closed before the end of the head"));
    return RS_RESPONSE_ERROR;
  }
  debug_logprintf("\n---response begin---\n%s---response end---\n", x.head);
  x.resp = resp_new(x.head);
  x.statcode = resp_status(x.resp, &x.message);
  if (x.statcode < 0) {
    log_malformed_status(x.statcode);
    return RS_RESPONSE_ERROR;
  }
  return RS_OK;
}

// The final head, past any 1xx heads.  A server that sends
// nothing but interim heads is cut off after a few of them.
retrieval_status read_final_head(exchange &x) {
  for (int interim = 0;; ++interim) {
    retrieval_status r = read_one_head(x);
    if (r != RS_OK || x.reconnect) return r;
    if (x.statcode < 100 || x.statcode >= 200) break;
    debug_logprintf("Ignoring response\n");
    x.drop_response();
    if (interim >= MAX_INTERIM_HEADS) {
      logprintf(LOG_NOT_QUIET, _("Read error (%s) in headers.\n"),
                _("too many interim responses"));
      return RS_RESPONSE_ERROR;
    }
  }
  const char *reason = x.message ? x.message : "";
  xfree(x.hs->status_message);
  x.hs->status_message = xstrdup(reason);
  if (!opt.serverresponse) {
    logprintf(LOG_VERBOSE, "%2d %s\n", x.statcode, escnonprint(reason));
  } else {
    logprintf(LOG_VERBOSE, "\n");
    print_server_response(x.resp, "  ");
  }
  return RS_OK;
}

// Sends the request (again after an answered challenge) and
// reads the final head, on a new connection when a reused one proves dead.
retrieval_status send_and_read_head(exchange &x) {
  add_sending_headers(x);
  for (;;) {
    x.reconnect = false;
    retrieval_status r = open_connection(x);
    if (r == RS_OK) r = archive_request_begin(x);
    if (r == RS_OK) r = send_request(x);
    if (r == RS_OK) r = archive_request_record(x);
    if (r == RS_OK) r = read_final_head(x);
    if (r != RS_OK || !x.reconnect) return r;
  }
}

// The body's length and coding, and whether the connection can
// serve again.
void read_length_and_keep_alive(exchange &x) {
  char hdrval[512];
  if (!opt.ignorelength &&
      resp_header_copy(x.resp, "Content-Length", hdrval, sizeof hdrval)) {
    errno = 0;
    char *end;
    long long parsed = strtoll(hdrval, &end, 10);
    if ((parsed == LLONG_MAX && errno == ERANGE) || parsed < 0 || end == hdrval)
      x.contlen = -1;
    else
      x.contlen = parsed;
  }
  x.chunked =
      resp_header_copy(x.resp, "Transfer-Encoding", hdrval, sizeof hdrval) &&
      strcasecmp(hdrval, "chunked") == 0;
  // Chunked coding ends the body by itself; a Content-Length beside it is
  // not to be trusted.
  if (x.chunked) x.contlen = -1;
  // These answers never have a body, whatever they announce: waiting for
  // the end of one would wait for the server to close.
  if (x.statcode == 204 || x.statcode == 304) {
    x.contlen = 0;
    x.chunked = false;
  }
  // The server closes the connection after this answer, whatever its
  // length.
  if (x.keep_alive &&
      resp_header_copy(x.resp, "Connection", hdrval, sizeof hdrval) &&
      strcasecmp(hdrval, "Close") == 0)
    x.keep_alive = false;
}

// Set-Cookie, and the connection registered for reuse.
void take_cookies_and_register(exchange &x) {
  const parsed_url *u = x.u;
  if (opt.cookies) {
    const char *b, *e;
    for (int scpos = 0, taken = 0;
         taken < cookies_per_response_max &&
         (scpos = resp_header_locate(x.resp, "Set-Cookie", scpos, &b, &e)) !=
             -1;
         ++scpos, ++taken) {
      char *value = header_value_copy(b, e);
      cookie_handle_set_cookie(quon_cookie_jar, u->host, u->port, u->path,
                               value);
      xfree(value);
    }
  }
  if (x.keep_alive)
    register_persistent(x.conn_host, x.conn_port, x.sock, x.using_ssl);
}

// What the loop reads of an answer whose body is not kept: nothing in the
// file, a complete read, and no offset to resume from.
void body_not_kept(hstat *hs) {
  hs->length = 0;
  hs->body_result = 0;
  hs->resume_offset = 0;
}

// The body of an answer that is not kept (a challenge, a redirection, an
// error page, a HEAD answer's none).  With an archive copy it is read into
// the copy; otherwise a short one is read and dropped so that the
// connection serves again, and a longer one costs the connection.  After
// a HEAD request nothing is read: the connection stays when KEEP_AFTER_HEAD
// and keep-alive allow.
retrieval_status skip_body(exchange &x, bool keep_after_head) {
  if (x.archive.file) {
    char *target = archive_target(x);
    retrieval_status r = read_response_body(
        x.hs, x.sock, nullptr, x.head_only ? 0 : x.contlen, x.contrange,
        x.head_only ? false : x.chunked, target, &x.archive, x.type,
        x.statcode, x.head);
    xfree(target);
    if (r != RS_BODY_COMPLETE) return r;
    if (x.hs->body_result < 0) return RS_BODY_COMPLETE;
    x.finish_connection();
    return RS_OK;
  }
  bool keep = x.head_only
                  ? keep_after_head && x.keep_alive
                  : x.keep_alive && skip_short_body(x.sock, x.contlen, x.chunked);
  if (keep)
    x.finish_connection();
  else
    x.close_connection();
  return RS_OK;
}

// The challenge of a 401 answer to take: the first one that can be
// answered; failing that, the first known one, whose answer then fails
// with its own message.  Null when none is known.
char *choose_challenge(const http_response *resp) {
  const char *b = nullptr, *e = nullptr;
  char *challenge = nullptr;
  for (int wapos = 0;
       (wapos = resp_header_locate(resp, "WWW-Authenticate", wapos, &b, &e)) !=
       -1;
       ++wapos) {
    if (!known_authentication_scheme_p(b, e)) continue;
    char *candidate = header_value_copy(b, e);
    if (authentication_challenge_answerable_p(candidate)) {
      xfree(challenge);
      return candidate;
    }
    if (!challenge)
      challenge = candidate;
    else
      xfree(candidate);
  }
  return challenge;
}

// The answer to a 401.  RS_OK when the request is to go again
// with the Authorization header set; otherwise the result of the exchange.
retrieval_status answer_challenge(exchange &x) {
  retrieval_status skipped = skip_body(x, false);
  if (skipped != RS_OK) return skipped;
  pconn.authorized = false;
  retrieval_status auth_err = RS_OK;
  char *challenge = nullptr;
  if (!x.auth_finished && x.user && x.passwd) {
    challenge = choose_challenge(x.resp);
    if (!challenge) {
      logprintf(LOG_NOT_QUIET, _("Unknown authentication scheme.\n"));
    } else if (x.basic_sent && challenge_is(challenge, "Basic")) {
      // The credentials sent before any challenge were refused.
    } else {
      char *path = url_full_path(x.u);
      char *value = create_authorization_line(challenge, x.user, x.passwd,
                                              request_method(x.req), path,
                                              &x.auth_finished, &auth_err);
      xfree(path);
      if (auth_err == RS_OK && value) {
        request_set_header(x.req, const_cast<char *>("Authorization"), value,
                           OWNS_VALUE);
        if (challenge_is(challenge, "NTLM"))
          x.ntlm_answered = true;
        else if (!x.u->user && challenge_is(challenge, "Basic"))
          register_basic_auth_host(x.u);
        xfree(challenge);
        x.drop_response();
        return RS_OK;
      }
      xfree(value);
    }
  }
  xfree(challenge);
  return auth_err == RS_OK ? RS_AUTH_FAILED : auth_err;
}

// Whether the local name is looked up before its body is read: where a
// file of that name stops the download (no-clobber) or moves it to a
// numbered name, and where a HEAD settles the name for a later exchange.
// Otherwise a file there is overwritten anyway, and the body's file is
// opened where the name stands (created when missing, never through a
// symbolic link): the open is the look.
bool local_name_looked_up_p(int dt) {
  return (opt.noclobber && !opt.outputdocument) || unique_local_names_p() ||
         (dt & DOC_HEAD_ONLY);
}

// The local name, when the loop left it to the answer.
void name_local_file(exchange &x) {
  hstat *hs = x.hs;
  if (hs->local_file) return;
  char *cd_name = nullptr;
  char hdrval[512];
  if (opt.contentdisposition &&
      resp_header_copy(x.resp, "Content-Disposition", hdrval, sizeof hdrval) &&
      parse_content_disposition(hdrval, &cd_name)) {
    debug_logprintf("Parsed filename from Content-Disposition: %s\n",
                    cd_name);
    hs->local_file = url_file_name(x.u, cd_name);
    xfree(cd_name);
  } else {
    hs->local_file = url_file_name(x.u, nullptr);
  }
}

// The local name settled against existing files, and the
// data time-stamping compares with.
retrieval_status settle_local_file(exchange &x) {
  hstat *hs = x.hs;
  if (x.ntlm_answered) pconn.authorized = true;
  name_local_file(x);
  // A symbolic link takes the name too, also one that leads nowhere.
  bool look = !hs->name_settled && local_name_looked_up_p(*x.dt);
  bool taken = look && file_entry_exists_p(hs->local_file);
  if (taken) {
    if (opt.noclobber && !opt.outputdocument) {
      get_file_flags(hs->local_file, x.dt);
      return RS_NOT_NEEDED;
    }
    if (unique_local_names_p()) {
      char *unique = unique_name(hs->local_file, true);
      if (unique != hs->local_file) {
        // The numbered name was found free.
        xfree(hs->local_file);
        hs->local_file = unique;
        taken = false;
      }
    }
  }
  if (!hs->name_settled) {
    hs->local_file_fresh = look && !taken;
    hs->local_file_unlooked = !look;
  }
  hs->name_settled = true;
  if (opt.timestamping && !hs->timestamp_checked) {
    timestamp_local found;
    if (timestamp_local_lookup(hs->local_file, &found)) {
      xfree(hs->compare_file);
      hs->compare_file = found.file;
      hs->compare_size = found.size;
      hs->compare_mtime = found.mtime;
    }
  }
  return RS_OK;
}

// The Content-Type without its parameters; a charset among them
// goes to the URL's character-set context.
void read_content_type(exchange &x) {
  x.type = resp_header_strdup(x.resp, "Content-Type");
  if (!x.type) return;
  char *semi = strchr(x.type, ';');
  if (!semi) return;
  char *params = xstrdup(semi);
  char *cut = semi;
  while (cut > x.type && (cut[-1] == ' ' || cut[-1] == '\t')) --cut;
  *cut = '\0';
  if (opt.iri && !opt.remoteencoding) {
    char *charset = parse_charset(params);
    if (charset) {
      set_content_encoding(x.i, charset);
      xfree(charset);
    }
  }
  xfree(params);
}

// What the final answer says, into the record.
void note_response(exchange &x) {
  hstat *hs = x.hs;
  request_free(x.req);
  x.req = nullptr;
  hs->status_code = x.statcode;
  hs->error_text =
      xstrdup(x.message && *x.message ? x.message : _("(no description)"));
  read_content_type(x);
  hs->location = resp_header_strdup(x.resp, "Location");
  hs->last_modified = resp_header_strdup(x.resp, "Last-Modified");
  char hdrval[512];
  int64_t first, last, total;
  if (resp_header_copy(x.resp, "Content-Range", hdrval, sizeof hdrval)) {
    if (parse_content_range(hdrval, &first, &last, &total)) {
      x.contrange = first;
      x.have_range = true;
      if (!x.chunked) x.contlen = last - first + 1;
      x.complete_length = total;
    } else {
      x.complete_length = unsatisfied_range_length(hdrval);
    }
  }
  if (x.statcode >= 200 && x.statcode < 300) *x.dt |= DOC_RETRIEVED;
}

// A redirection.  RS_OK when the answer is no redirection (a 300
// without Location is a document), else the redirection's result.
retrieval_status follow_redirection(exchange &x) {
  hstat *hs = x.hs;
  int code = x.statcode;
  if (code != 300 && code != 301 && code != 302 && code != 303 && code != 307)
    return RS_OK;
  if (code == 300 && !hs->location) {
    *x.dt |= DOC_RETRIEVED;
    return RS_OK;
  }
  if (hs->location)
    logprintf(LOG_VERBOSE, _("Location: %s%s\n"),
              escnonprint_uri(hs->location), _(" [following]"));
  else
    logprintf(LOG_VERBOSE, _("Location: %s%s\n"), _("unspecified"), "");
  body_not_kept(hs);
  retrieval_status skipped = skip_body(x, false);
  if (skipped != RS_OK) return skipped;
  if (code == 307) return RS_REDIRECTED_KEEP_METHOD;
  if ((code == 301 || code == 302) && opt.method &&
      strcasecmp(opt.method, "post") != 0)
    return RS_REDIRECTED_KEEP_METHOD;
  return RS_REDIRECTED;
}

// HTML, CSS or neither, and the extension that goes with it.
void classify_document(exchange &x) {
  int *dt = x.dt;
  const char *type = x.type;
  if (!type || strncasecmp(type, "text/html", 9) == 0 ||
      strncasecmp(type, "application/xhtml+xml", 21) == 0)
    *dt |= DOC_IS_HTML;
  else
    *dt &= ~DOC_IS_HTML;
  if (type && strncasecmp(type, "text/css", 8) == 0)
    *dt |= DOC_IS_CSS;
  else
    *dt &= ~DOC_IS_CSS;
  if (opt.adjustextension) {
    if (*dt & DOC_IS_HTML)
      ensure_extension(x.hs, ".html", dt);
    else if (*dt & DOC_IS_CSS)
      ensure_extension(x.hs, ".css", dt);
  }
}

// A file already complete, or a range not honoured.
// RS_OK when the body is to be read.  A 416 says the file is complete only
// for a range that was asked for, and, when the server names the
// document's length, only when the local file has exactly that length: a
// longer one belongs to another version of the document, a shorter one is
// not complete.
retrieval_status check_range(exchange &x) {
  hstat *hs = x.hs;
  bool fully_retrieved = false;
  if (x.statcode == 416) {
    fully_retrieved = hs->range_sent && (x.complete_length == -1 ||
                                         hs->resume_offset == x.complete_length);
    if (!fully_retrieved) return RS_RANGE_ERROR;
  } else if (!opt.timestamping && hs->resume_offset > 0 && x.statcode == 200 &&
             !x.have_range && x.contlen != -1 &&
             hs->resume_offset >= x.contlen) {
    fully_retrieved = true;
  }
  if (fully_retrieved) {
    logprintf(LOG_VERBOSE,
              _("\n    The file is already fully retrieved; nothing to do.\n\n"));
    hs->length = x.contlen;
    hs->body_result = 0;
    *x.dt |= DOC_RETRIEVED;
    return RS_NOT_NEEDED;
  }
  if ((x.have_range && x.contrange != hs->resume_offset) ||
      (x.statcode == 206 && !x.have_range))
    return RS_RANGE_ERROR;
  return RS_OK;
}

// The expected length, and the "Length:" line.  A range that
// names the document's complete length expects that length: a range that
// ends before it leaves the file incomplete, to be continued from there.
void log_length(exchange &x) {
  int64_t contlen = x.contlen, contrange = x.contrange;
  int64_t total = contlen == -1 ? -1 : contlen + contrange;
  if (total != -1 && x.have_range && x.complete_length != -1)
    total = x.complete_length;
  x.hs->expected_length = total;
  if (!opt.verbose || !(*x.dt & DOC_RETRIEVED)) return;
  logputs(LOG_VERBOSE, _("Length: "));
  if (contlen != -1) {
    logputs(LOG_VERBOSE, number_to_static_string(total));
    if (total >= 1024) logprintf(LOG_VERBOSE, " (%s)", human_readable(total));
    if (contrange) {
      if (contlen >= 1024)
        logprintf(LOG_VERBOSE, _(", %s (%s) remaining"),
                  number_to_static_string(contlen), human_readable(contlen));
      else
        logprintf(LOG_VERBOSE, _(", %s remaining"),
                  number_to_static_string(contlen));
    }
  } else {
    logputs(LOG_VERBOSE, opt.ignorelength ? _("ignored") : _("unspecified"));
  }
  if (x.type)
    logprintf(LOG_VERBOSE, " [%s]\n", escnonprint(x.type));
  else
    logputs(LOG_VERBOSE, "\n");
}

// The complete length of the document an answer names: a range's complete
// length, or the body length of a whole document; -1 when unknown.
int64_t answer_complete_length(const exchange &x) {
  if (x.have_range) return x.complete_length;
  return x.statcode == 200 ? x.contlen : -1;
}

bool known_and_differ(const char *a, const char *b) {
  return a && b && strcmp(a, b) != 0;
}

// Before a body is kept: the version of the document it belongs to.  A
// resumed try whose answer names another version than the one the local
// file holds data of (another ETag, Last-Modified or complete length)
// ends with RS_RANGE_ERROR and start_over set, so that the next try asks
// for the whole document; otherwise the version is noted when none is.
retrieval_status check_same_version(exchange &x) {
  hstat *hs = x.hs;
  char *etag = resp_header_strdup(x.resp, "ETag");
  int64_t length = answer_complete_length(x);
  if (hs->resume_offset > 0 && hs->version_known &&
      (known_and_differ(hs->version_etag, etag) ||
       known_and_differ(hs->version_last_modified, hs->last_modified) ||
       (hs->version_length != -1 && length != -1 &&
        hs->version_length != length))) {
    xfree(etag);
    logputs(LOG_VERBOSE, _("The remote file has changed; starting over.\n"));
    hs->start_over = true;
    return RS_RANGE_ERROR;
  }
  if (!hs->version_known || hs->resume_offset == 0) {
    forget_version(hs);
    hs->version_known = true;
    hs->version_etag = etag;
    hs->version_last_modified =
        hs->last_modified ? xstrdup(hs->last_modified) : nullptr;
    hs->version_length = length;
  } else {
    xfree(etag);
  }
  return RS_OK;
}

// An answer whose body is not kept.
retrieval_status discard_body(exchange &x) {
  body_not_kept(x.hs);
  retrieval_status skipped = skip_body(x, true);
  return skipped != RS_OK ? skipped : RS_BODY_COMPLETE;
}

// The body into the local file (or the output document).
retrieval_status download_body(exchange &x) {
  hstat *hs = x.hs;
  local_stream out;
  // A name found free is created exclusively; one the file of an earlier
  // try or of the user holds is opened where it stands; one not looked up
  // is created, or opened where it stands when it is taken.
  retrieval_status opened;
  if (hs->resume_offset != 0 || !(hs->local_file_fresh || hs->local_file_unlooked))
    opened = local_stream_open(hs->local_file, hs->resume_offset, true, &out);
  else if (hs->local_file_fresh)
    opened = local_stream_create(&hs->local_file, true, &out);
  else
    opened = local_stream_create_or_open(hs->local_file, true, &out);
  if (opened != RS_OK) return opened;
  if (!out.output_document) hs->local_file_fresh = hs->local_file_unlooked = false;
  if (opt.verbose)
    logprintf(LOG_NOT_QUIET, _("Saving to: %s\n"),
              strcmp(hs->local_file, "-") == 0
                  ? quote("STDOUT")
                  : quote(escnonprint(hs->local_file)));
  char *target = archive_target(x);
  retrieval_status err =
      read_response_body(hs, x.sock, out.fp, x.contlen, x.contrange, x.chunked,
                         target, &x.archive, x.type, x.statcode, x.head);
  xfree(target);
  if (hs->body_result >= 0)
    x.finish_connection();
  else
    x.close_connection();
  local_stream_close(&out);
  return err;
}

// The final answer: local name, what it says, redirection or error, and
// the body.
retrieval_status handle_final_response(exchange &x) {
  retrieval_status r = settle_local_file(x);
  if (r != RS_OK) return r;
  note_response(x);
  r = follow_redirection(x);
  if (r != RS_OK) return r;
  classify_document(x);
  r = check_range(x);
  if (r != RS_OK) return r;
  log_length(x);
  if ((!(*x.dt & DOC_RETRIEVED) && !opt.contentonerror) || x.head_only)
    return discard_body(x);
  if (*x.dt & DOC_RETRIEVED) {
    r = check_same_version(x);
    if (r != RS_OK) return r;
  }
  return download_body(x);
}

}  // namespace

retrieval_status gethttp(const parsed_url *u, hstat *hs, int *dt,
                         const parsed_url *proxy, iri *i, int count) {
  (void)count;
  exchange x(u, hs, dt, proxy, i);
  retrieval_status r = exchange_begin(x);
  if (r == RS_OK) r = build_request(x);
  if (r != RS_OK) return r;
  for (;;) {
    r = send_and_read_head(x);
    if (r != RS_OK) return r;
    read_length_and_keep_alive(x);
    take_cookies_and_register(x);
    if (x.statcode != 401) break;
    r = answer_challenge(x);
    if (r != RS_OK) return r;
  }
  return handle_final_response(x);
}

// ---------------------------------------------------------------------------
// The retry loop

void ensure_extension(hstat *hs, const char *ext, int *dt) {
  char *last_period = strrchr(hs->local_file, '.');
  size_t len = strlen(hs->local_file);
  if (last_period &&
      (strcasecmp(last_period, ext) == 0 ||
       (strcmp(ext, ".html") == 0 && strcasecmp(last_period, ".htm") == 0)))
    return;
  size_t ext_len = strlen(ext);
  char *name = static_cast<char *>(xmalloc(len + ext_len + 24 + 1));
  memcpy(name, hs->local_file, len);
  strcpy(name + len, ext);
  bool found_free = false;
  if (unique_local_names_p()) {
    for (int n = 1; file_entry_exists_p(name); ++n)
      snprintf(name + len, ext_len + 24 + 1, ".%d%s", n, ext);
    found_free = true;
  }
  xfree(hs->local_file);
  hs->local_file = name;
  bool look = !found_free && local_name_looked_up_p(*dt);
  hs->local_file_fresh = found_free || (look && !file_entry_exists_p(name));
  hs->local_file_unlooked = !found_free && !look;
  *dt |= DOC_EXT_ADDED;
}

namespace {

bool same_server_p(const parsed_url *a, const parsed_url *b) {
  return a->scheme == b->scheme && a->port == b->port &&
         strcasecmp(a->host, b->host) == 0;
}

// One http_loop call: its arguments and what lasts from pass to pass.
struct url_retrieval {
  const parsed_url *u;
  const parsed_url *name_url;  // the URL the local name comes from
  int *dt;
  const parsed_url *proxy;
  iri *i;
  hstat hs{};
  int count = 0;  // the try counter
  bool got_head = false;
  bool time_came_from_head = false;
  bool send_head_first = false;
  bool force_full_retrieve = false;
  time_t tmr = -1;  // the remote time, -1 while unknown
  char tms[64] = "";  // date text of the current pass

  ~url_retrieval() { free_hstat(&hs); }
  void take_date() {
    snprintf(tms, sizeof tms, "%s", datetime_str(time(nullptr)));
  }
};

// What a pass leads to.
enum pass_outcome {
  PASS_STOP,   // the call returns its result
  PASS_AGAIN,  // the next pass
  PASS_GO_ON   // the answer is handled further
};

// Whether the first request of the URL is a HEAD.  Without
// Content-Disposition the local name is known by now.
bool head_first_p(const url_retrieval &r) {
  if (opt.spider || (opt.contentdisposition && opt.alwaysrest)) return true;
  if (!opt.timestamping) return false;
  if (opt.contentdisposition) return true;
  return file_exists_p(r.hs.local_file);
}

// Before the exchange: the header line of the try, the request's
// flags and the offset it resumes from.
void prepare_try(url_retrieval &r) {
  if (opt.spider && !r.got_head)
    logprintf(LOG_VERBOSE,
              _("Spider mode enabled. Check if remote file exists.\n"));
  if (opt.verbose) {
    char *hurl = url_string(r.u, AUTH_MASK_PASSWORD);
    if (r.count > 1) {
      char tmp[256];
      snprintf(tmp, sizeof tmp, _("(try:%2d)"), r.count);
      logprintf(LOG_NOT_QUIET, "--%s--  %s  %s\n", r.tms, tmp, hurl);
    } else {
      logprintf(LOG_NOT_QUIET, "--%s--  %s\n", r.tms, hurl);
    }
    xfree(hurl);
  }
  int *dt = r.dt;
  if (r.send_head_first && !r.got_head)
    *dt |= DOC_HEAD_ONLY;
  else
    *dt &= ~DOC_HEAD_ONLY;
  if (r.hs.start_over) {
    r.hs.start_over = false;
    r.hs.resume_offset = 0;
    forget_version(&r.hs);
  } else {
    r.hs.resume_offset =
        r.force_full_retrieve
            ? r.hs.length
            : resume_offset_for(r.hs.local_file, r.count, r.hs.length);
  }
  if ((r.proxy && r.count > 1) || !opt.cache)
    *dt |= DOC_NO_CACHE;
  else
    *dt &= ~DOC_NO_CACHE;
}

// Logs "\n" at LOG_VERBOSE and TEXT at LOG_NOT_QUIET: the stop messages.
void log_stop(const char *text) {
  logputs(LOG_VERBOSE, "\n");
  logputs(LOG_NOT_QUIET, text);
}

// The stop message of a local file that failed, FORMAT naming the file and
// the system's reason (taken before anything else can change errno).
void log_local_file_stop(const char *format, const char *file) {
  const char *why = strerror(errno);
  logputs(LOG_VERBOSE, "\n");
  logprintf(LOG_NOT_QUIET, format, quote(escnonprint(file)), why);
}

// The table of a try's results: stop, try again or go on.  *RET receives
// the result a stop returns (the step functions below say the same of
// theirs; a pass that tries again leaves the loop's result as it was).
pass_outcome act_on_result(url_retrieval &r, retrieval_status err,
                           retrieval_status *ret) {
  *ret = err;
  switch (err) {
    case RS_HOST_ERROR:
    case RS_CONNECT_IMPOSSIBLE:
    case RS_BODY_FILE_MISSING:
    case RS_PROXY_INVALID:
    case RS_TLS_INIT_FAILED:
    case RS_CERT_REJECTED:
    case RS_AUTH_ATTR_UNSUPPORTED:
    case RS_RESERVED_37:
      return PASS_STOP;
    case RS_SOCKET_ERROR:
    case RS_CONNECT_ERROR:
    case RS_FILE_EXISTS_ERROR:
    case RS_NO_RESPONSE:
    case RS_RESPONSE_ERROR:
    case RS_REQUEST_WRITE_FAILED:
    case RS_RESERVED_9:
    case RS_RESERVED_40:
      printwhat(r.count, opt.tries);
      return PASS_AGAIN;
    case RS_RANGE_ERROR:
      // The same range would be refused again: one repeat, then stop.  A
      // file that starts over asks for no range.
      if (!r.hs.start_over && ++r.hs.range_errors >= 2) {
        log_stop(_("Cannot resume: the server refused the range.\n"));
        return PASS_STOP;
      }
      printwhat(r.count, opt.tries);
      return PASS_AGAIN;
    case RS_TLS_CONNECT_FAILED:
      logputs(LOG_NOT_QUIET, _("Unable to establish SSL connection.\n"));
      return PASS_STOP;
    case RS_REDIRECTED:
    case RS_REDIRECTED_KEEP_METHOD:
      if (!r.hs.location) {
        logprintf(LOG_NOT_QUIET,
                  _("ERROR: Redirection (%d) without location.\n"),
                  r.hs.status_code);
        *ret = RS_SERVER_STATUS_ERROR;
      }
      return PASS_STOP;
    case RS_FILE_OPEN_ERROR:
    case RS_LOCAL_WRITE_FAILED:
      log_local_file_stop(_("Cannot write to %s (%s).\n"), r.hs.local_file);
      return PASS_STOP;
    case RS_UNLINK_FAILED:
      log_local_file_stop(_("Cannot unlink %s (%s).\n"), r.hs.local_file);
      return PASS_STOP;
    case RS_NOT_NEEDED:
      *ret = RS_OK;
      return PASS_STOP;
    case RS_AUTH_FAILED:
      log_stop(_("Username/Password Authentication Failed.\n"));
      return PASS_STOP;
    case RS_AUTH_ATTR_MISSING:
      log_stop(_("Required attribute missing from Header received.\n"));
      return PASS_STOP;
    case RS_WARC_RECORD_FAILED:
      log_stop(_("Cannot write to WARC file.\n"));
      return PASS_STOP;
    case RS_WARC_TMP_CREATE_FAILED:
    case RS_WARC_TMP_WRITE_FAILED:
      log_stop(_("Cannot write to temporary WARC file.\n"));
      return PASS_STOP;
    case RS_BODY_COMPLETE:
      return PASS_GO_ON;
    default:
      abort();
  }
}

// An answer that is not a success.
pass_outcome not_retrieved(url_retrieval &r, retrieval_status *ret) {
  char *hurl = nullptr;
  if (!opt.verbose) {
    hurl = url_string(r.u, AUTH_MASK_PASSWORD);
    logprintf(LOG_NON_VERBOSE, "%s:\n", hurl);
  }
  if ((*r.dt & DOC_HEAD_ONLY) &&
      (r.hs.status_code == 500 || r.hs.status_code == 501)) {
    r.got_head = true;
    xfree(hurl);
    return PASS_AGAIN;
  }
  if (opt.spider && !(r.i && r.i->utf8_url)) {
    if (!hurl) hurl = url_string(r.u, AUTH_MASK_PASSWORD);
    nonexisting_url(hurl);
    logprintf(LOG_NOT_QUIET,
              _("Remote file does not exist -- broken link!!!\n"));
  } else {
    logprintf(LOG_NOT_QUIET, _("%s ERROR %d: %s.\n"), r.tms, r.hs.status_code,
              escnonprint(r.hs.error_text));
  }
  logputs(LOG_VERBOSE, "\n");
  xfree(hurl);
  *ret = RS_SERVER_STATUS_ERROR;
  return PASS_STOP;
}

// The remote time from the first good answer.
void take_remote_time(url_retrieval &r) {
  const hstat &hs = r.hs;
  if (opt.timestamping && !hs.last_modified) {
    logputs(LOG_NOT_QUIET,
            _("Last-modified header missing -- time-stamps turned off.\n"));
  } else if (hs.last_modified) {
    r.tmr = http_atotm(hs.last_modified);
    if (r.tmr == -1)
      logputs(LOG_VERBOSE,
              _("Last-modified header invalid -- time-stamp ignored.\n"));
    if (*r.dt & DOC_HEAD_ONLY) r.time_came_from_head = true;
  }
}

// The time-stamping verdict after the HEAD.  PASS_STOP when
// the local file is as new as the remote one.
pass_outcome timestamp_verdict_of_head(url_retrieval &r) {
  hstat &hs = r.hs;
  if (hs.compare_file && hs.last_modified && r.tmr != -1) {
    timestamp_local local;
    local.size = hs.compare_size;
    local.mtime = hs.compare_mtime;
    switch (timestamp_compare(local, r.tmr, hs.expected_length)) {
      case TS_NOT_NEWER:
        logprintf(LOG_VERBOSE,
                  _("Server file no newer than local file %s -- not "
                    "retrieving.\n\n"),
                  quote(escnonprint(hs.compare_file)));
        return PASS_STOP;
      case TS_NOT_NEWER_SIZES_DIFFER:
        logprintf(LOG_VERBOSE,
                  _("The sizes do not match (local %s) -- retrieving.\n"),
                  number_to_static_string(hs.compare_size));
        break;
      case TS_REMOTE_NEWER:
      case TS_REMOTE_NEWER_SIZES_DIFFER:
        r.force_full_retrieve = true;
        logputs(LOG_VERBOSE, _("Remote file is newer, retrieving.\n"));
        break;
    }
    logputs(LOG_VERBOSE, "\n");
  }
  hs.timestamp_checked = true;
  return PASS_GO_ON;
}

// The spider's verdict after the HEAD.  PASS_STOP when the
// URL is done.
pass_outcome spider_verdict(url_retrieval &r) {
  bool finished = true;
  bool html = (*r.dt & DOC_IS_HTML) != 0;
  if (opt.recursive) {
    if (html) {
      logputs(LOG_VERBOSE,
              _("Remote file exists and could contain links to other "
                "resources -- retrieving.\n\n"));
      finished = false;
    } else {
      logputs(LOG_VERBOSE,
              _("Remote file exists but does not contain any link -- "
                "not retrieving.\n\n"));
    }
  } else if (html) {
    logputs(LOG_VERBOSE,
            _("Remote file exists and could contain further links,\n"
              "but recursion is disabled -- not retrieving.\n\n"));
  } else {
    logputs(LOG_VERBOSE, _("Remote file exists.\n\n"));
  }
  if (!finished) return PASS_GO_ON;
  char *hurl = url_string(r.u, AUTH_MASK_PASSWORD);
  logprintf(LOG_NON_VERBOSE, _("%s URL: %s %2d %s\n"), r.tms, hurl,
            r.hs.status_code,
            escnonprint(r.hs.status_message ? r.hs.status_message : ""));
  xfree(hurl);
  return PASS_STOP;
}

// The first good answer of the URL.  PASS_GO_ON when it was the
// download itself.
pass_outcome first_answer(url_retrieval &r, retrieval_status *ret) {
  r.got_head = true;
  take_remote_time(r);
  if (!r.send_head_first) return PASS_GO_ON;
  *ret = RS_OK;
  if (opt.timestamping && timestamp_verdict_of_head(r) == PASS_STOP)
    return PASS_STOP;
  if (opt.spider && spider_verdict(r) == PASS_STOP) return PASS_STOP;
  *r.dt &= ~DOC_HEAD_ONLY;
  r.count = 0;
  return PASS_AGAIN;
}

// The server's time on a complete file.
void set_server_time(url_retrieval &r) {
  const hstat &hs = r.hs;
  if (!opt.useservertimestamps || r.tmr == -1) return;
  if (hs.length != hs.expected_length &&
      !(hs.body_result == 0 && hs.expected_length == -1))
    return;
  if (r.time_came_from_head && hs.last_modified && hs.last_modified[0]) {
    time_t newtmr = http_atotm(hs.last_modified);
    if (newtmr != -1) r.tmr = newtmr;
  }
  touch_local_file(hs.local_file, r.tmr);
}

// The download's outcome.
pass_outcome download_outcome(url_retrieval &r, retrieval_status *ret) {
  const hstat &hs = r.hs;
  set_server_time(r);
  const char *tmrate = retr_rate(hs.bytes_read, hs.download_time);
  add_download_time(hs.download_time);

  bool complete_known = hs.length == hs.expected_length;
  bool complete_unknown = hs.body_result == 0 && hs.expected_length == -1;
  *ret = RS_OK;
  if (complete_known || complete_unknown) {
    if (*r.dt & DOC_RETRIEVED) {
      char *hurl = url_string(r.u, AUTH_MASK_PASSWORD);
      log_saved_lines(saved_report{r.tms, tmrate, hs.local_file, hurl,
                                   hs.length,
                                   complete_known ? hs.expected_length : -1,
                                   r.count, false});
      xfree(hurl);
    }
    count_download(hs.bytes_read);
    downloaded_file(
        (*r.dt & DOC_EXT_ADDED) ? DL_MODE_SAVED_HTML_EXT : DL_MODE_SAVED,
        hs.local_file);
    return PASS_STOP;
  }
  char len_text[32];
  snprintf(len_text, sizeof len_text, "%s", number_to_static_string(hs.length));
  if (hs.body_result == 0 && hs.length < hs.expected_length) {
    logprintf(LOG_VERBOSE, _("%s (%s) - Connection closed at byte %s. "),
              r.tms, tmrate, len_text);
  } else if (hs.body_result == 0 && hs.length > hs.expected_length) {
    if (hs.length == hs.resume_offset) return PASS_STOP;
    // More bytes than announced: what was announced is the document, the
    // rest is not trusted.  Reported as a read error and tried again.
    logprintf(LOG_VERBOSE, _("%s (%s) - Read error at byte %s/%s (%s). "),
              r.tms, tmrate, len_text,
              number_to_static_string(hs.expected_length),
              _("more data than announced"));
  } else {
    const char *why =
        hs.read_error ? hs.read_error : _("unexpected end of data");
    if (hs.expected_length == -1)
      logprintf(LOG_VERBOSE, _("%s (%s) - Read error at byte %s (%s)."),
                r.tms, tmrate, len_text, why);
    else
      logprintf(LOG_VERBOSE, _("%s (%s) - Read error at byte %s/%s (%s). "),
                r.tms, tmrate, len_text,
                number_to_static_string(hs.expected_length), why);
  }
  printwhat(r.count, opt.tries);
  return PASS_AGAIN;
}

// One pass: a try of the URL and what its answer decides.
pass_outcome one_pass(url_retrieval &r, retrieval_status *ret) {
  ++r.count;
  sleep_between_retrievals(r.count);
  r.take_date();
  prepare_try(r);
  retrieval_status err = gethttp(r.u, &r.hs, r.dt, r.proxy, r.i, r.count);
  r.take_date();
  pass_outcome next = act_on_result(r, err, ret);
  if (next != PASS_GO_ON) return next;
  if (!(*r.dt & DOC_RETRIEVED)) return not_retrieved(r, ret);
  if (!r.got_head) {
    next = first_answer(r, ret);
    if (next != PASS_GO_ON) return next;
  }
  return download_outcome(r, ret);
}

}  // namespace

retrieval_status http_loop(const parsed_url *u, const parsed_url *original_url,
                           char **newloc, char **local_file,
                           const char *referer, int *dt,
                           const parsed_url *proxy, iri *i) {
  url_retrieval r;
  r.u = u;
  r.name_url = opt.trustservernames || !original_url ? u : original_url;
  r.dt = dt;
  r.proxy = proxy;
  r.i = i;
  r.hs.referer = referer;
  const parsed_url *user_url = crawl_user_url();
  if (!user_url) user_url = original_url;
  r.hs.foreign_host = user_url && !same_server_p(u, user_url);
  retrieval_status ret = RS_TRY_LIMIT_EXCEEDED;

  // The caller learns the output document as the local file.
  if (local_file && opt.outputdocument)
    *local_file = strcmp(opt.outputdocument, "-") == 0
                      ? nullptr
                      : xstrdup(opt.outputdocument);
  *newloc = nullptr;

  if (opt.cookies) load_cookies();
  if (opt.glob && has_wildcards_p(u->path))
    logputs(LOG_VERBOSE, _("Warning: wildcards not supported in HTTP.\n"));

  // The local name; with Content-Disposition it is left to the answer.
  if (opt.outputdocument)
    r.hs.local_file = xstrdup(opt.outputdocument);
  else if (!opt.contentdisposition)
    r.hs.local_file = url_file_name(r.name_url, nullptr);

  // No-clobber.
  if (opt.noclobber && !opt.outputdocument && r.hs.local_file &&
      file_exists_p(r.hs.local_file)) {
    get_file_flags(r.hs.local_file, dt);
    ret = RS_OK;
  } else {
    // The passes, until one stops or the tries run out.
    *dt = 0;
    r.send_head_first = head_first_p(r);
    do {
      // A pass that stops sets the result; one that tries again leaves it.
      retrieval_status stop_result = RS_OK;
      pass_outcome next = one_pass(r, &stop_result);
      if (r.hs.location) {
        xfree(*newloc);
        *newloc = xstrdup(r.hs.location);
      }
      if (next == PASS_STOP) {
        ret = stop_result;
        break;
      }
    } while (!opt.tries || r.count < opt.tries);
  }

  if (ret == RS_OK && local_file) {
    xfree(*local_file);
    *local_file = r.hs.local_file ? xstrdup(r.hs.local_file) : nullptr;
  }
  return ret;
}
