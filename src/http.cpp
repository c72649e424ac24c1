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
#include "main.h"
#include "netrc.h"
#include "openssl.h"
#include "options.h"
#include "retr.h"
#include "spider.h"
#include "url.h"
#include "utils.h"
#include "version.h"

// ---------------------------------------------------------------------------
// Writing requests and reading heads

int request_send(const http_request *req, int fd, FILE *warc_copy) {
  size_t size;
  char *text = request_text(req, &size);
  if (opt.debug) {
    bool secret = false;
    for (int i = 0; i < req->count && !secret; ++i)
      secret = strcasecmp(req->headers[i].name, "Authorization") == 0 ||
               strcasecmp(req->headers[i].name, "Proxy-Authorization") == 0;
    if (!secret) {
      debug_logprintf("\n---request begin---\n%s---request end---\n", text);
    } else {
      // A copy without the credential values.
      http_request shown = *req;
      shown.headers = static_cast<request_header *>(
          xmalloc(sizeof(request_header) * (req->count ? req->count : 1)));
      for (int i = 0; i < req->count; ++i) {
        shown.headers[i] = req->headers[i];
        if (strcasecmp(req->headers[i].name, "Authorization") == 0 ||
            strcasecmp(req->headers[i].name, "Proxy-Authorization") == 0)
          shown.headers[i].value = const_cast<char *>("");
      }
      char *copy = request_text(&shown, nullptr);
      debug_logprintf("\n---request begin---\n%s---request end---\n", copy);
      xfree(copy);
      xfree(shown.headers);
    }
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
  if (!test_socket_open(pconn.socket)) {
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
      if (remaining_chunk_size == 0) {
        char *line = fd_read_line(fd);
        if (!line) break;
        remaining_chunk_size = strtol(line, nullptr, 16);
        xfree(line);
        if (remaining_chunk_size < 0) return false;
        if (remaining_chunk_size == 0) {
          // The last chunk: trailer fields up to the empty line that ends
          // the body, a few of them at the most.
          for (int trailers = 0;; ++trailers) {
            char *last = fd_read_line(fd);
            if (!last) break;
            bool empty = last[0] == '\n' || (last[0] == '\r' && last[1] == '\n');
            xfree(last);
            if (empty) break;
            if (trailers >= 16) return false;
          }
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
      if (remaining_chunk_size == 0) {
        char *line = fd_read_line(fd);
        if (!line) return false;
        xfree(line);
      }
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
            quote(file));
  *dt |= DOC_RETRIEVED;
  if (has_html_suffix_p(file)) *dt |= DOC_IS_HTML;
}

void free_hstat(hstat *hs) {
  xfree(hs->location);
  xfree(hs->last_modified);
  xfree(hs->error_text);
  xfree(hs->read_error);
  xfree(hs->local_file);
  xfree(hs->compare_file);
  xfree(hs->status_message);
  hs->location = hs->last_modified = hs->error_text = hs->read_error =
      hs->local_file = hs->compare_file = hs->status_message = nullptr;
}

int read_response_body(hstat *hs, int sock, FILE *fp, int64_t contlen,
                       int64_t contrange, bool chunked, const char *url_text,
                       const char *warc_date, const char *warc_request_id,
                       const void *warc_address, const char *content_type,
                       int status_code, const char *head_text) {
  (void)url_text;
  (void)warc_date;
  (void)warc_request_id;
  (void)warc_address;
  (void)content_type;
  (void)status_code;
  if (fp && opt.saveheaders && hs->resume_offset == 0)
    fwrite(head_text, 1, strlen(head_text), fp);
  int flags = 0;
  if (contlen != -1) flags |= READ_BODY_EXACT;
  if (fp && hs->resume_offset > 0 && contrange == 0)
    flags |= READ_BODY_SKIP_START;
  if (chunked) flags |= READ_BODY_CHUNKED;
  hs->length = hs->resume_offset;
  hs->bytes_read = 0;
  hs->body_result = fd_read_body(sock, fp, contlen != -1 ? contlen : 0,
                                 hs->resume_offset, &hs->bytes_read,
                                 &hs->length, &hs->download_time, flags,
                                 nullptr);
  if (hs->body_result >= 0) return RS_BODY_COMPLETE;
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

// What one gethttp call holds; released on every way out.
struct exchange {
  http_request *req = nullptr;
  http_response *resp = nullptr;
  char *head = nullptr;
  char *type = nullptr;
  char *proxyauth = nullptr;
  int sock = -1;

  void drop_response() {
    resp_free(resp);
    resp = nullptr;
    xfree(head);
    head = nullptr;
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
  ~exchange() {
    drop_response();
    request_free(req);
    xfree(type);
    xfree(proxyauth);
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

}  // namespace

int gethttp(const parsed_url *u, hstat *hs, int *dt, const parsed_url *proxy,
            iri *i, int count) {
  (void)count;
  exchange x;
  bool keep_alive_allowed = opt.httpkeepalive && !opt.ignorelength;
  bool head_only = (*dt & DOC_HEAD_ONLY) != 0;
  bool basic_auth_finished = false;
  bool auth_finished = false;
  bool ntlm_seen = false;
  bool using_ssl = false;
  int64_t contlen = -1, contrange = 0;
  bool chunked = false;
  bool keep_alive = false;

  // 1. TLS set-up, then the per-exchange part of the record.
  if (u->scheme == SCHEME_HTTPS && !ssl_init()) {
    scheme_disable(SCHEME_HTTPS);
    logprintf(LOG_NOT_QUIET, _("Disabling SSL due to encountered errors.\n"));
    return RS_TLS_INIT_FAILED;
  }
  hs->length = 0;
  hs->expected_length = -1;
  hs->body_result = -1;
  hs->range_sent = false;
  xfree(hs->read_error);
  xfree(hs->location);
  xfree(hs->last_modified);
  xfree(hs->error_text);
  xfree(hs->status_message);
  hs->read_error = hs->location = hs->last_modified = hs->error_text =
      hs->status_message = nullptr;

  // 2-3. Method and target.
  const char *meth = head_only ? "HEAD" : opt.method ? opt.method : "GET";
  char *target;
  if (proxy && u->scheme != SCHEME_HTTPS)
    target = url_string(u, AUTH_HIDE);
  else
    target = url_full_path(u);
  x.req = request_new(meth, target);

  // 4. Headers.
  request_set_header(x.req, const_cast<char *>("Referer"),
                     const_cast<char *>(hs->referer), OWNS_NOTHING);
  if (*dt & DOC_NO_CACHE) {
    request_set_header(x.req, const_cast<char *>("Cache-Control"),
                       const_cast<char *>("no-cache, must-revalidate"),
                       OWNS_NOTHING);
    request_set_header(x.req, const_cast<char *>("Pragma"),
                       const_cast<char *>("no-cache"), OWNS_NOTHING);
  }
  if (hs->resume_offset) {
    request_set_header(
        x.req, const_cast<char *>("Range"),
        aprintf("bytes=%s-", number_to_static_string(hs->resume_offset)),
        OWNS_VALUE);
    hs->range_sent = true;
  }
  set_user_agent(x.req);
  request_set_header(x.req, const_cast<char *>("Accept"),
                     const_cast<char *>("*/*"), OWNS_NOTHING);

  // 6. Credentials.  Those from the settings and .netrc are the user's for
  // the server the user named; a redirection elsewhere gets none of them.
  const char *user = u->user;
  const char *passwd = u->passwd;
  if (!hs->foreign_host) {
    search_netrc(u->host, &user, &passwd, false);
    if (!user) user = opt.httpuser ? opt.httpuser : opt.user;
    if (!passwd) passwd = opt.httppassword ? opt.httppassword : opt.password;
  }
  if (user && passwd && (!u->user || opt.authnochallenge))
    basic_auth_finished = maybe_send_basic_creds(u, user, passwd, x.req);

  // 7. Host.
  {
    int add_port = u->port != scheme_default_port(u->scheme);
    int add_squares = strchr(u->host, ':') != nullptr;
    request_set_header(
        x.req, const_cast<char *>("Host"),
        aprintf(host_header_formats[add_port * 2 + add_squares], u->host,
                u->port),
        OWNS_VALUE);
  }
  if (!keep_alive_allowed) {
    request_set_header(x.req, const_cast<char *>("Connection"),
                       const_cast<char *>("Close"), OWNS_NOTHING);
  } else if (!proxy) {
    request_set_header(x.req, const_cast<char *>("Connection"),
                       const_cast<char *>("Keep-Alive"), OWNS_NOTHING);
  } else {
    request_set_header(x.req, const_cast<char *>("Connection"),
                       const_cast<char *>("Close"), OWNS_NOTHING);
    request_set_header(x.req, const_cast<char *>("Proxy-Connection"),
                       const_cast<char *>("Keep-Alive"), OWNS_NOTHING);
  }

  // 8. Body.
  int64_t body_data_size = 0;
  if (opt.method && (opt.bodydata || opt.bodyfile)) {
    request_set_header(x.req, const_cast<char *>("Content-Type"),
                       const_cast<char *>("application/x-www-form-urlencoded"),
                       OWNS_NOTHING);
    if (opt.bodydata) {
      body_data_size = strlen(opt.bodydata);
    } else {
      body_data_size = file_size(opt.bodyfile);
      if (body_data_size == -1) {
        logprintf(LOG_NOT_QUIET, _("BODY data file %s missing: %s\n"),
                  quote(opt.bodyfile), strerror(errno));
        return RS_BODY_FILE_MISSING;
      }
    }
    request_set_header(x.req, const_cast<char *>("Content-Length"),
                       xstrdup(number_to_static_string(body_data_size)),
                       OWNS_VALUE);
  }

  const char *conn_host;
  int conn_port;
  int statcode = -1;
  char *message = nullptr;
  // A reused connection that answers with something other than an HTTP
  // head is not trusted: the request goes again on a new connection.
  bool fresh_connection_only = false;

retry_with_auth:
  // 10. Cookie, user headers, proxy credentials.
  {
    bool send_private = !hs->foreign_host;
    if (opt.cookies && send_private)
      request_set_header(
          x.req, const_cast<char *>("Cookie"),
          cookie_header(quon_cookie_jar, u->host, u->port, u->path,
                        u->scheme == SCHEME_HTTPS),
          OWNS_VALUE);
    for (char **h = opt.header; h && *h; ++h)
      if (send_private || !private_user_header_p(*h))
        request_set_user_header(x.req, *h);
    if (proxy) {
      const char *proxy_user, *proxy_passwd;
      if (opt.proxyuser && opt.proxypassword) {
        proxy_user = opt.proxyuser;
        proxy_passwd = opt.proxypassword;
      } else {
        proxy_user = proxy->user;
        proxy_passwd = proxy->passwd;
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
  }

reconnect:
  // 11. The connection.  It goes to the proxy when there is one, until a
  // tunnel makes it a connection to the server.
  conn_host = proxy ? proxy->host : u->host;
  conn_port = proxy ? proxy->port : u->port;
  keep_alive = keep_alive_allowed;
  x.sock = -1;
  bool reused = false;
  if (keep_alive_allowed && !fresh_connection_only) {
    bool host_lookup_failed = false;
    bool is_https = u->scheme == SCHEME_HTTPS;
    if (persistent_available_p(is_https ? u->host : conn_host,
                               is_https ? u->port : conn_port, is_https,
                               &host_lookup_failed)) {
      x.sock = pconn.socket;
      using_ssl = pconn.ssl;
      reused = true;
      logprintf(LOG_VERBOSE, _("Reusing existing connection to %s:%d.\n"),
                escnonprint_uri(pconn.host), pconn.port);
      debug_logprintf("Reusing fd %d.\n", x.sock);
      if (pconn.authorized) request_remove_header(x.req, "Authorization");
    } else if (host_lookup_failed) {
      logprintf(LOG_NOT_QUIET, _("%s: unable to resolve host address %s\n"),
                exec_name, quote(is_https ? u->host : conn_host));
      return RS_HOST_ERROR;
    }
  }
  if (x.sock < 0) {
    x.sock = connect_to_host(conn_host, conn_port);
    if (x.sock == CONNECT_HOST_ERROR) {
      x.sock = -1;
      return RS_HOST_ERROR;
    }
    if (x.sock < 0)
      return retryable_socket_connect_error(errno) ? RS_CONNECT_ERROR
                                                   : RS_CONNECT_IMPOSSIBLE;
    using_ssl = false;

    // 12. The tunnel through the proxy.
    if (proxy && u->scheme == SCHEME_HTTPS) {
      char *connect_target = aprintf("%s:%d", u->host, u->port);
      http_request *connreq = request_new("CONNECT", connect_target);
      set_user_agent(connreq);
      // A copy: a reconnection sends the tunnel request again.
      if (x.proxyauth)
        request_set_header(connreq,
                           const_cast<char *>("Proxy-Authorization"),
                           xstrdup(x.proxyauth), OWNS_VALUE);
      request_set_header(connreq, const_cast<char *>("Host"),
                         aprintf("%s:%d", u->host, u->port), OWNS_VALUE);
      int write_error = request_send(connreq, x.sock, nullptr);
      request_free(connreq);
      if (write_error < 0) {
        x.close_connection();
        return RS_REQUEST_WRITE_FAILED;
      }
      char *head = read_http_response_head(x.sock);
      if (!head) {
        logprintf(LOG_VERBOSE, _("Failed reading proxy response: %s\n"),
                  fd_errstr(x.sock));
        x.close_connection();
        return RS_RESPONSE_ERROR;
      }
      if (!*head) {
        xfree(head);
        logprintf(LOG_NOT_QUIET, _("Proxy tunneling failed: %s"), "?");
        x.close_connection();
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
        x.close_connection();
        return RS_RESPONSE_ERROR;
      }
      xfree(hs->status_message);
      hs->status_message = reason;
      if (code != 200) {
        logprintf(LOG_NOT_QUIET, _("Proxy tunneling failed: %s"),
                  reason && *reason ? escnonprint(reason) : "?");
        x.close_connection();
        return RS_TLS_CONNECT_FAILED;
      }
      conn_host = u->host;
      conn_port = u->port;
    }

    // 13. TLS.
    if (u->scheme == SCHEME_HTTPS) {
      if (!ssl_connect_quon(x.sock, u->host)) {
        fd_close(x.sock);
        x.sock = -1;
        return RS_TLS_CONNECT_FAILED;
      }
      if (!ssl_check_certificate(x.sock, u->host)) {
        fd_close(x.sock);
        x.sock = -1;
        return RS_CERT_REJECTED;
      }
      using_ssl = true;
    }
  }

  // 15. The request and its body.
  {
    int write_error = request_send(x.req, x.sock, nullptr);
    if (write_error >= 0 && body_data_size > 0) {
      if (opt.bodydata) {
        debug_logprintf("[BODY data: %s]\n", opt.bodydata);
        write_error = fd_write(x.sock, opt.bodydata,
                               static_cast<int>(body_data_size), -1);
      } else {
        write_error = body_file_send(x.sock, opt.bodyfile, body_data_size,
                                     nullptr);
      }
    }
    if (write_error < 0) {
      x.close_connection();
      return write_error == -2 ? RS_WARC_TMP_WRITE_FAILED
                               : RS_REQUEST_WRITE_FAILED;
    }
  }

  // 16.
  logprintf(LOG_VERBOSE, _("%s request sent, awaiting response... "),
            proxy ? "Proxy" : "HTTP");
  contlen = -1;
  contrange = 0;
  *dt &= ~DOC_RETRIEVED;

  // 18-19. The response head, past any 1xx heads.  A server that sends
  // nothing but interim heads is cut off after a few of them.
  for (int interim = 0;; ++interim) {
    x.head = read_http_response_head(x.sock);
    if (!x.head) {
      if (errno == 0) {
        if (reused) {
          // The kept connection was closed by the server meanwhile.
          debug_logprintf("Reused connection closed; trying a new one.\n");
          logputs(LOG_VERBOSE, "\n");
          x.close_connection();
          fresh_connection_only = true;
          goto reconnect;
        }
        logprintf(LOG_NOT_QUIET, _("No data received.\n"));
        x.close_connection();
        return RS_NO_RESPONSE;
      }
      logprintf(LOG_NOT_QUIET, _("Read error (%s) in headers.\n"),
                fd_errstr(x.sock));
      x.close_connection();
      return RS_RESPONSE_ERROR;
    }
    if (!*x.head && reused) {
      // Not an HTTP answer on a connection that spoke HTTP before: left
      // over bytes of an earlier reply, not a body of this one.
      xfree(x.head);
      x.head = nullptr;
      debug_logprintf("Reused connection gave no HTTP head; trying a new "
                      "one.\n");
      logputs(LOG_VERBOSE, "\n");
      x.close_connection();
      fresh_connection_only = true;
      goto reconnect;
    }
    if (*x.head && !response_head_complete_p(x.head)) {
      logprintf(LOG_NOT_QUIET, _("Read error (%s) in headers.\n"),
                _("connection closed before the end of the head"));
      x.close_connection();
      return RS_RESPONSE_ERROR;
    }
    debug_logprintf("\n---response begin---\n%s---response end---\n", x.head);
    x.resp = resp_new(x.head);
    xfree(message);
    message = nullptr;
    statcode = resp_status(x.resp, &message);
    if (statcode < 0) {
      xfree(message);
      log_malformed_status(statcode);
      x.close_connection();
      return RS_RESPONSE_ERROR;
    }
    if (statcode >= 100 && statcode < 200) {
      debug_logprintf("Ignoring response\n");
      xfree(message);
      message = nullptr;
      x.drop_response();
      if (interim >= MAX_INTERIM_HEADS) {
        logprintf(LOG_NOT_QUIET, _("Read error (%s) in headers.\n"),
                  _("too many interim responses"));
        x.close_connection();
        return RS_RESPONSE_ERROR;
      }
      continue;
    }
    break;
  }

  // 20.
  xfree(hs->status_message);
  hs->status_message = xstrdup(message ? message : "");
  if (!opt.serverresponse) {
    logprintf(LOG_VERBOSE, "%2d %s\n", statcode,
              escnonprint(message ? message : ""));
  } else {
    logprintf(LOG_VERBOSE, "\n");
    print_server_response(x.resp, "  ");
  }

  // 21. Length and keep-alive.
  {
    char hdrval[512];
    if (!opt.ignorelength &&
        resp_header_copy(x.resp, "Content-Length", hdrval, sizeof hdrval)) {
      errno = 0;
      char *end;
      long long parsed = strtoll(hdrval, &end, 10);
      if ((parsed == LLONG_MAX && errno == ERANGE) || parsed < 0 ||
          end == hdrval)
        contlen = -1;
      else
        contlen = parsed;
    }
    if (resp_header_copy(x.resp, "Transfer-Encoding", hdrval, sizeof hdrval) &&
        strcasecmp(hdrval, "chunked") == 0)
      chunked = true;
    else
      chunked = false;
    // Chunked coding ends the body by itself; a Content-Length beside it
    // is not to be trusted.
    if (chunked) contlen = -1;
    // These answers never have a body, whatever they announce: waiting for
    // the end of one would wait for the server to close.
    if (statcode == 204 || statcode == 304) {
      contlen = 0;
      chunked = false;
    }
    // The server closes the connection after this answer, whatever its
    // length.
    if (keep_alive &&
        resp_header_copy(x.resp, "Connection", hdrval, sizeof hdrval) &&
        strcasecmp(hdrval, "Close") == 0)
      keep_alive = false;
  }

  // 22. Cookies and keep-alive registration.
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
  if (keep_alive) register_persistent(conn_host, conn_port, x.sock, using_ssl);

  // 23. Authentication.
  if (statcode == 401) {
    if (keep_alive && !head_only && skip_short_body(x.sock, contlen, chunked)) {
      // The connection stays for the next request.
    } else {
      x.close_connection();
    }
    pconn.authorized = false;
    int auth_err = RS_OK;
    if (!auth_finished && user && passwd) {
      const char *b = nullptr, *e = nullptr;
      char *challenge = nullptr;
      for (int wapos = 0;
           (wapos = resp_header_locate(x.resp, "WWW-Authenticate", wapos, &b,
                                       &e)) != -1;
           ++wapos) {
        if (!known_authentication_scheme_p(b, e)) continue;
        // The first challenge that can be answered; failing that, the first
        // known one, whose answer then fails with its own message.
        char *candidate = header_value_copy(b, e);
        if (authentication_challenge_answerable_p(candidate)) {
          xfree(challenge);
          challenge = candidate;
          break;
        }
        if (!challenge)
          challenge = candidate;
        else
          xfree(candidate);
      }
      if (!challenge) {
        logprintf(LOG_NOT_QUIET, _("Unknown authentication scheme.\n"));
      } else if (basic_auth_finished && challenge_is(challenge, "Basic")) {
        // The credentials sent before any challenge were refused.
      } else {
        char *path = url_full_path(u);
        char *value = create_authorization_line(challenge, user, passwd,
                                                request_method(x.req), path,
                                                &auth_finished, &auth_err);
        xfree(path);
        if (auth_err == RS_OK && value) {
          request_set_header(x.req, const_cast<char *>("Authorization"), value,
                             OWNS_VALUE);
          if (challenge_is(challenge, "NTLM"))
            ntlm_seen = true;
          else if (!u->user && challenge_is(challenge, "Basic"))
            register_basic_auth_host(u);
          xfree(challenge);
          xfree(message);
          message = nullptr;
          x.drop_response();
          goto retry_with_auth;
        }
        xfree(value);
      }
      xfree(challenge);
    }
    xfree(message);
    return auth_err == RS_OK ? RS_AUTH_FAILED : auth_err;
  }

  // 24.
  if (ntlm_seen) pconn.authorized = true;

  // 25. The local name.
  if (!hs->local_file) {
    char *cd_name = nullptr;
    char hdrval[512];
    if (opt.contentdisposition &&
        resp_header_copy(x.resp, "Content-Disposition", hdrval,
                         sizeof hdrval) &&
        parse_content_disposition(hdrval, &cd_name)) {
      debug_logprintf("Parsed filename from Content-Disposition: %s\n",
                      cd_name);
      hs->local_file = url_file_name(u, cd_name);
      xfree(cd_name);
    } else {
      hs->local_file = url_file_name(u, nullptr);
    }
  }

  // 26. An existing file.
  if (!hs->name_settled && file_exists_p(hs->local_file)) {
    if (opt.noclobber && !opt.outputdocument) {
      get_file_flags(hs->local_file, dt);
      xfree(message);
      x.close_connection();
      return RS_NOT_NEEDED;
    }
    if (!opt.noclobber && !opt.alwaysrest && !opt.timestamping &&
        !opt.dirstruct && !opt.outputdocument && opt.backups <= 0) {
      char *unique = unique_name(hs->local_file, true);
      if (unique != hs->local_file) {
        xfree(hs->local_file);
        hs->local_file = unique;
      }
    }
  }
  hs->name_settled = true;

  // 27. Time-stamping data.
  if (opt.timestamping && !hs->timestamp_checked) {
    struct stat st;
    char *orig = nullptr;
    bool found = false;
    if (opt.backupconverted) {
      orig = aprintf("%s.orig", hs->local_file);
      if (stat(orig, &st) == 0) found = true;
    }
    if (!found) {
      xfree(orig);
      orig = nullptr;
      if (stat(hs->local_file, &st) == 0) {
        found = true;
        orig = xstrdup(hs->local_file);
      }
    }
    if (found) {
      xfree(hs->compare_file);
      hs->compare_file = orig;
      hs->compare_size = st.st_size;
      hs->compare_mtime = st.st_mtime;
    }
  }

  // 28.
  request_free(x.req);
  x.req = nullptr;
  hs->status_code = statcode;
  hs->error_text =
      xstrdup(message && *message ? message : _("(no description)"));
  xfree(message);
  message = nullptr;

  // 29. Content-Type.
  x.type = resp_header_strdup(x.resp, "Content-Type");
  if (x.type) {
    char *semi = strchr(x.type, ';');
    if (semi) {
      char *params = xstrdup(semi);
      char *cut = semi;
      while (cut > x.type && (cut[-1] == ' ' || cut[-1] == '\t')) --cut;
      *cut = '\0';
      if (opt.iri && !opt.remoteencoding) {
        char *charset = parse_charset(params);
        if (charset) {
          set_content_encoding(i, charset);
          xfree(charset);
        }
      }
      xfree(params);
    }
  }

  // 30.
  hs->location = resp_header_strdup(x.resp, "Location");
  hs->last_modified = resp_header_strdup(x.resp, "Last-Modified");
  int64_t complete_length = -1;
  bool have_range = false;
  {
    char hdrval[512];
    int64_t first, last, total;
    if (resp_header_copy(x.resp, "Content-Range", hdrval, sizeof hdrval)) {
      if (parse_content_range(hdrval, &first, &last, &total)) {
        contrange = first;
        have_range = true;
        if (!chunked) contlen = last - first + 1;
        complete_length = total;
      } else {
        complete_length = unsatisfied_range_length(hdrval);
      }
    }
  }

  // 31.
  if (statcode >= 200 && statcode < 300) *dt |= DOC_RETRIEVED;

  // 32. Redirections.
  if (statcode == 300 || statcode == 301 || statcode == 302 ||
      statcode == 303 || statcode == 307) {
    if (statcode == 300 && !hs->location) {
      *dt |= DOC_RETRIEVED;
    } else {
      if (hs->location)
        logprintf(LOG_VERBOSE, _("Location: %s%s\n"),
                  escnonprint_uri(hs->location), _(" [following]"));
      else
        logprintf(LOG_VERBOSE, _("Location: %s%s\n"), _("unspecified"), "");
      hs->length = 0;
      hs->body_result = 0;
      hs->resume_offset = 0;
      if (!(keep_alive && !head_only &&
            skip_short_body(x.sock, contlen, chunked)))
        x.close_connection();
      if (statcode == 307) return RS_REDIRECTED_KEEP_METHOD;
      if ((statcode == 301 || statcode == 302) && opt.method &&
          strcasecmp(opt.method, "post") != 0)
        return RS_REDIRECTED_KEEP_METHOD;
      return RS_REDIRECTED;
    }
  }

  // 33. Document kind.
  if (!x.type || strncasecmp(x.type, "text/html", 9) == 0 ||
      strncasecmp(x.type, "application/xhtml+xml", 21) == 0)
    *dt |= DOC_IS_HTML;
  else
    *dt &= ~DOC_IS_HTML;
  if (x.type && strncasecmp(x.type, "text/css", 8) == 0)
    *dt |= DOC_IS_CSS;
  else
    *dt &= ~DOC_IS_CSS;
  if (opt.adjustextension) {
    if (*dt & DOC_IS_HTML)
      ensure_extension(hs, ".html", dt);
    else if (*dt & DOC_IS_CSS)
      ensure_extension(hs, ".css", dt);
  }

  // 34. Nothing left to fetch.  A 416 says so only for a range that was
  // asked for, and, when the server names the document's length, only when
  // the local file has exactly that length: a longer one belongs to another
  // version of the document, a shorter one is not complete.
  bool fully_retrieved = false;
  if (statcode == 416) {
    fully_retrieved = hs->range_sent && (complete_length == -1 ||
                                         hs->resume_offset == complete_length);
    if (!fully_retrieved) {
      x.close_connection();
      return RS_RANGE_ERROR;
    }
  } else if (!opt.timestamping && hs->resume_offset > 0 && statcode == 200 &&
             !have_range && contlen != -1 && hs->resume_offset >= contlen) {
    fully_retrieved = true;
  }
  if (fully_retrieved) {
    logprintf(LOG_VERBOSE,
              _("\n    The file is already fully retrieved; nothing to do.\n\n"));
    hs->length = contlen;
    hs->body_result = 0;
    *dt |= DOC_RETRIEVED;
    x.close_connection();
    return RS_NOT_NEEDED;
  }

  // 35. The range was not honoured.
  if ((have_range && contrange != hs->resume_offset) ||
      (statcode == 206 && !have_range)) {
    x.close_connection();
    return RS_RANGE_ERROR;
  }

  // 36.
  hs->expected_length = contlen == -1 ? -1 : contlen + contrange;
  if (opt.verbose && (*dt & DOC_RETRIEVED)) {
    logputs(LOG_VERBOSE, _("Length: "));
    if (contlen != -1) {
      int64_t total = contlen + contrange;
      logputs(LOG_VERBOSE, number_to_static_string(total));
      if (total >= 1024)
        logprintf(LOG_VERBOSE, " (%s)", human_readable(total));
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

  // 37. No body wanted.
  if ((!(*dt & DOC_RETRIEVED) && !opt.contentonerror) || head_only) {
    hs->length = 0;
    hs->body_result = 0;
    hs->resume_offset = 0;
    if (head_only) {
      if (!keep_alive) x.close_connection();
    } else if (!(keep_alive && skip_short_body(x.sock, contlen, chunked))) {
      x.close_connection();
    }
    return RS_BODY_COMPLETE;
  }

  // 38. The body.
  FILE *fp;
  if (output_stream) {
    fp = output_stream;
  } else {
    mkalldirs(hs->local_file);
    // Backups are made only when the file is written anew: a resumed file
    // keeps its first bytes where they are.
    if (opt.backups && hs->resume_offset == 0) rotate_backups(hs->local_file);
    if (hs->resume_offset > 0) {
      fp = fopen(hs->local_file, "ab");
    } else {
      if (opt.unlink && file_exists_p(hs->local_file)) {
        if (unlink(hs->local_file) < 0) {
          logprintf(LOG_NOT_QUIET, "%s: %s\n", hs->local_file,
                    strerror(errno));
          x.close_connection();
          return RS_UNLINK_FAILED;
        }
      }
      fp = fopen(hs->local_file, "wb");
    }
    if (!fp) {
      logprintf(LOG_NOT_QUIET, "%s: %s\n", hs->local_file, strerror(errno));
      x.close_connection();
      return RS_FILE_OPEN_ERROR;
    }
  }
  if (opt.verbose)
    logprintf(LOG_NOT_QUIET, _("Saving to: %s\n"),
              strcmp(hs->local_file, "-") == 0 ? quote("STDOUT")
                                                 : quote(hs->local_file));
  int err = read_response_body(hs, x.sock, fp, contlen, contrange, chunked,
                               nullptr, nullptr, nullptr, nullptr, x.type,
                               statcode, x.head);
  if (hs->body_result >= 0) {
    if (!keep_alive) x.close_connection();
  } else {
    x.close_connection();
  }
  if (fp != output_stream) fclose(fp);
  return err;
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
  if (!opt.noclobber && !opt.alwaysrest && !opt.timestamping &&
      !opt.dirstruct && !opt.outputdocument && opt.backups <= 0) {
    for (int n = 1; file_exists_p(name); ++n)
      snprintf(name + len, ext_len + 24 + 1, ".%d%s", n, ext);
  }
  xfree(hs->local_file);
  hs->local_file = name;
  *dt |= DOC_EXT_ADDED;
}

namespace {

bool same_server_p(const parsed_url *a, const parsed_url *b) {
  return a->scheme == b->scheme && a->port == b->port &&
         strcasecmp(a->host, b->host) == 0;
}

}  // namespace

int http_loop(const parsed_url *u, const parsed_url *original_url,
              char **newloc, char **local_file, const char *referer, int *dt,
              const parsed_url *proxy, iri *i) {
  int count = 0;
  bool got_head = false;
  bool time_came_from_head = false;
  bool send_head_first = false;
  bool force_full_retrieve = false;
  time_t tmr = -1;
  int ret = RS_TRY_LIMIT_EXCEEDED;
  hstat hs;
  memset(&hs, 0, sizeof hs);
  hs.referer = referer;
  hs.foreign_host = original_url && !same_server_p(u, original_url);

  // 1.
  if (local_file && opt.outputdocument)
    *local_file = strcmp(opt.outputdocument, "-") == 0
                      ? nullptr
                      : xstrdup(opt.outputdocument);
  *newloc = nullptr;

  // 2-3.
  if (opt.cookies) load_cookies();
  if (opt.glob && has_wildcards_p(u->path))
    logputs(LOG_VERBOSE, _("Warning: wildcards not supported in HTTP.\n"));

  // 4. The local name.
  const parsed_url *name_url = opt.trustservernames || !original_url
                                   ? u
                                   : original_url;
  if (opt.outputdocument) {
    hs.local_file = xstrdup(opt.outputdocument);
  } else if (!opt.contentdisposition) {
    hs.local_file = url_file_name(name_url, nullptr);
  }

  // 5. No-clobber.
  if (hs.local_file && file_exists_p(hs.local_file) && opt.noclobber &&
      !opt.outputdocument) {
    get_file_flags(hs.local_file, dt);
    ret = RS_OK;
    goto exit;
  }

  // 6-7.
  *dt = 0;
  if (opt.spider || (opt.contentdisposition && opt.alwaysrest)) {
    send_head_first = true;
  } else if (opt.timestamping) {
    if (opt.contentdisposition) {
      send_head_first = true;
    } else {
      char *would_be = opt.outputdocument ? xstrdup(opt.outputdocument)
                                          : url_file_name(name_url, nullptr);
      send_head_first = file_exists_p(would_be);
      xfree(would_be);
    }
  }

  do {
    // 8.
    ++count;
    sleep_between_retrievals(count);
    char tms[64];
    snprintf(tms, sizeof tms, "%s", datetime_str(time(nullptr)));

    if (opt.spider && !got_head)
      logprintf(LOG_VERBOSE,
                _("Spider mode enabled. Check if remote file exists.\n"));
    if (opt.verbose) {
      char *hurl = url_string(u, AUTH_MASK_PASSWORD);
      if (count > 1) {
        char tmp[256];
        snprintf(tmp, sizeof tmp, _("(try:%2d)"), count);
        logprintf(LOG_NOT_QUIET, "--%s--  %s  %s\n", tms, tmp, hurl);
      } else {
        logprintf(LOG_NOT_QUIET, "--%s--  %s\n", tms, hurl);
      }
      xfree(hurl);
    }

    if (send_head_first && !got_head)
      *dt |= DOC_HEAD_ONLY;
    else
      *dt &= ~DOC_HEAD_ONLY;

    if (force_full_retrieve) {
      hs.resume_offset = hs.length;
    } else if (opt.alwaysrest && hs.local_file) {
      struct stat st;
      if (stat(hs.local_file, &st) == 0 && S_ISREG(st.st_mode))
        hs.resume_offset = st.st_size;
      else
        hs.resume_offset = count > 1 ? hs.length : 0;
    } else if (count > 1) {
      hs.resume_offset = hs.length;
    } else {
      hs.resume_offset = 0;
    }

    if ((proxy && count > 1) || !opt.cache)
      *dt |= DOC_NO_CACHE;
    else
      *dt &= ~DOC_NO_CACHE;

    int err = gethttp(u, &hs, dt, proxy, i, count);
    snprintf(tms, sizeof tms, "%s", datetime_str(time(nullptr)));
    if (hs.location) {
      xfree(*newloc);
      *newloc = xstrdup(hs.location);
    }

    switch (err) {
      case RS_HOST_ERROR:
      case RS_CONNECT_IMPOSSIBLE:
      case RS_BODY_FILE_MISSING:
      case RS_PROXY_INVALID:
      case RS_TLS_INIT_FAILED:
      case RS_CERT_REJECTED:
      case RS_AUTH_ATTR_UNSUPPORTED:
        ret = err;
        goto exit;
      case RS_SOCKET_ERROR:
      case RS_CONNECT_ERROR:
      case RS_FILE_EXISTS_ERROR:
      case RS_NO_RESPONSE:
      case RS_RESPONSE_ERROR:
      case RS_REQUEST_WRITE_FAILED:
      case RS_RESERVED_9:
      case RS_RESERVED_40:
        printwhat(count, opt.tries);
        continue;
      case RS_RANGE_ERROR:
        // The same range would be refused again: one repeat, then stop.
        if (++hs.range_errors >= 2) {
          logputs(LOG_VERBOSE, "\n");
          logprintf(LOG_NOT_QUIET,
                    _("Cannot resume: the server refused the range.\n"));
          ret = err;
          goto exit;
        }
        printwhat(count, opt.tries);
        continue;
      case RS_TLS_CONNECT_FAILED:
        logputs(LOG_NOT_QUIET, _("Unable to establish SSL connection.\n"));
        ret = err;
        goto exit;
      case RS_REDIRECTED:
      case RS_REDIRECTED_KEEP_METHOD:
        if (!hs.location) {
          logprintf(LOG_NOT_QUIET,
                    _("ERROR: Redirection (%d) without location.\n"),
                    hs.status_code);
          ret = RS_SERVER_STATUS_ERROR;
        } else {
          ret = err;
        }
        goto exit;
      case RS_FILE_OPEN_ERROR:
      case RS_LOCAL_WRITE_FAILED:
        logputs(LOG_VERBOSE, "\n");
        logprintf(LOG_NOT_QUIET, _("Cannot write to %s (%s).\n"),
                  quote(hs.local_file), strerror(errno));
        ret = err;
        goto exit;
      case RS_UNLINK_FAILED:
        logputs(LOG_VERBOSE, "\n");
        logprintf(LOG_NOT_QUIET, _("Cannot unlink %s (%s).\n"),
                  quote(hs.local_file), strerror(errno));
        ret = err;
        goto exit;
      case RS_NOT_NEEDED:
        ret = RS_OK;
        goto exit;
      case RS_AUTH_FAILED:
        logputs(LOG_VERBOSE, "\n");
        logputs(LOG_NOT_QUIET, _("Username/Password Authentication Failed.\n"));
        ret = err;
        goto exit;
      case RS_AUTH_ATTR_MISSING:
        logputs(LOG_VERBOSE, "\n");
        logputs(LOG_NOT_QUIET,
                _("Required attribute missing from Header received.\n"));
        ret = err;
        goto exit;
      case RS_WARC_RECORD_FAILED:
        logputs(LOG_VERBOSE, "\n");
        logputs(LOG_NOT_QUIET, _("Cannot write to WARC file.\n"));
        ret = err;
        goto exit;
      case RS_WARC_TMP_CREATE_FAILED:
      case RS_WARC_TMP_WRITE_FAILED:
        logputs(LOG_VERBOSE, "\n");
        logputs(LOG_NOT_QUIET, _("Cannot write to temporary WARC file.\n"));
        ret = err;
        goto exit;
      case RS_RESERVED_37:
        ret = err;
        goto exit;
      case RS_BODY_COMPLETE:
        break;
      default:
        abort();
    }

    // 10. Not a success.
    if (!(*dt & DOC_RETRIEVED)) {
      char *hurl = nullptr;
      if (!opt.verbose) {
        hurl = url_string(u, AUTH_MASK_PASSWORD);
        logprintf(LOG_NON_VERBOSE, "%s:\n", hurl);
      }
      if ((*dt & DOC_HEAD_ONLY) &&
          (hs.status_code == 500 || hs.status_code == 501)) {
        got_head = true;
        xfree(hurl);
        continue;
      }
      if (opt.spider && !(i && i->utf8_url)) {
        if (!hurl) hurl = url_string(u, AUTH_MASK_PASSWORD);
        nonexisting_url(hurl);
        logprintf(LOG_NOT_QUIET,
                  _("Remote file does not exist -- broken link!!!\n"));
      } else {
        logprintf(LOG_NOT_QUIET, _("%s ERROR %d: %s.\n"), tms, hs.status_code,
                  escnonprint(hs.error_text));
      }
      logputs(LOG_VERBOSE, "\n");
      xfree(hurl);
      ret = RS_SERVER_STATUS_ERROR;
      goto exit;
    }

    // 11. The first good answer.
    if (!got_head) {
      got_head = true;
      if (opt.timestamping && !hs.last_modified) {
        logputs(LOG_NOT_QUIET,
                _("Last-modified header missing -- time-stamps turned off.\n"));
      } else if (hs.last_modified) {
        tmr = http_atotm(hs.last_modified);
        if (tmr == -1)
          logputs(LOG_VERBOSE,
                  _("Last-modified header invalid -- time-stamp ignored.\n"));
        if (*dt & DOC_HEAD_ONLY) time_came_from_head = true;
      }

      if (send_head_first) {
        if (opt.timestamping) {
          if (hs.compare_file && hs.last_modified && tmr != -1) {
            if (hs.compare_mtime >= tmr) {
              if (hs.expected_length == -1 ||
                  hs.expected_length == hs.compare_size) {
                logprintf(LOG_VERBOSE,
                          _("Server file no newer than local file %s -- not "
                            "retrieving.\n\n"),
                          quote(hs.compare_file));
                ret = RS_OK;
                goto exit;
              }
              logprintf(LOG_VERBOSE,
                        _("The sizes do not match (local %s) -- "
                          "retrieving.\n"),
                        number_to_static_string(hs.compare_size));
            } else {
              force_full_retrieve = true;
              logputs(LOG_VERBOSE, _("Remote file is newer, retrieving.\n"));
            }
            logputs(LOG_VERBOSE, "\n");
          }
          hs.timestamp_checked = true;
        }
        if (opt.spider) {
          bool finished = true;
          if (opt.recursive) {
            if (*dt & DOC_IS_HTML) {
              logputs(LOG_VERBOSE,
                      _("Remote file exists and could contain links to other "
                        "resources -- retrieving.\n\n"));
              finished = false;
            } else {
              logputs(LOG_VERBOSE,
                      _("Remote file exists but does not contain any link -- "
                        "not retrieving.\n\n"));
            }
          } else if (*dt & DOC_IS_HTML) {
            logputs(LOG_VERBOSE,
                    _("Remote file exists and could contain further links,\n"
                      "but recursion is disabled -- not retrieving.\n\n"));
          } else {
            logputs(LOG_VERBOSE, _("Remote file exists.\n\n"));
          }
          if (finished) {
            char *hurl = url_string(u, AUTH_MASK_PASSWORD);
            logprintf(LOG_NON_VERBOSE, _("%s URL: %s %2d %s\n"), tms, hurl,
                      hs.status_code,
                      escnonprint(hs.status_message ? hs.status_message : ""));
            xfree(hurl);
            ret = RS_OK;
            goto exit;
          }
        }
        *dt &= ~DOC_HEAD_ONLY;
        count = 0;
        continue;
      }
    }

    // 12. The download.
    {
      if (opt.useservertimestamps && tmr != -1 &&
          (hs.length == hs.expected_length ||
           (hs.body_result == 0 && hs.expected_length == -1))) {
        const char *fl = nullptr;
        set_local_file(&fl, hs.local_file);
        if (fl) {
          time_t newtmr = -1;
          if (time_came_from_head && hs.last_modified &&
              hs.last_modified[0]) {
            newtmr = http_atotm(hs.last_modified);
            if (newtmr != -1) tmr = newtmr;
          }
          touch(fl, tmr);
        }
      }
      const char *tmrate = retr_rate(hs.bytes_read, hs.download_time);
      total_download_time += hs.download_time;
      bool to_stdout = opt.outputdocument &&
                       strcmp(opt.outputdocument, "-") == 0;

      bool complete_known = hs.length == hs.expected_length;
      bool complete_unknown = hs.body_result == 0 && hs.expected_length == -1;
      if (complete_known || complete_unknown) {
        if (*dt & DOC_RETRIEVED) {
          char *hurl = url_string(u, AUTH_MASK_PASSWORD);
          char len_text[32], exp_text[32];
          snprintf(len_text, sizeof len_text, "%s",
                   number_to_static_string(hs.length));
          snprintf(exp_text, sizeof exp_text, "%s",
                   number_to_static_string(hs.expected_length));
          if (complete_known) {
            if (to_stdout)
              logprintf(LOG_VERBOSE,
                        _("%s (%s) - written to stdout %s[%s/%s]\n\n"), tms,
                        tmrate, "", len_text, exp_text);
            else
              logprintf(LOG_VERBOSE, _("%s (%s) - %s saved [%s/%s]\n\n"), tms,
                        tmrate, quote(hs.local_file), len_text, exp_text);
            logprintf(LOG_NON_VERBOSE, "%s URL:%s [%s/%s] -> \"%s\" [%d]\n",
                      tms, hurl, len_text, exp_text, hs.local_file, count);
          } else {
            if (to_stdout)
              logprintf(LOG_VERBOSE, _("%s (%s) - written to stdout %s[%s]\n\n"),
                        tms, tmrate, "", len_text);
            else
              logprintf(LOG_VERBOSE, _("%s (%s) - %s saved [%s]\n\n"), tms,
                        tmrate, quote(hs.local_file), len_text);
            logprintf(LOG_NON_VERBOSE, "%s URL:%s [%s] -> \"%s\" [%d]\n", tms,
                      hurl, len_text, hs.local_file, count);
          }
          xfree(hurl);
        }
        ++numurls;
        total_downloaded_bytes += hs.bytes_read;
        downloaded_file(
            (*dt & DOC_EXT_ADDED) ? DL_MODE_SAVED_HTML_EXT : DL_MODE_SAVED,
            hs.local_file);
        ret = RS_OK;
        goto exit;
      }
      if (hs.body_result == 0 && hs.length < hs.expected_length) {
        logprintf(LOG_VERBOSE, _("%s (%s) - Connection closed at byte %s. "),
                  tms, tmrate, number_to_static_string(hs.length));
        printwhat(count, opt.tries);
        continue;
      }
      if (hs.body_result == 0 && hs.length > hs.expected_length) {
        if (hs.length == hs.resume_offset) {
          ret = RS_OK;
          goto exit;
        }
        // More bytes than announced: what was announced is the document,
        // the rest is not trusted.  Report it as a read error and retry.
        char len_text[32];
        snprintf(len_text, sizeof len_text, "%s",
                 number_to_static_string(hs.length));
        logprintf(LOG_VERBOSE,
                  _("%s (%s) - Read error at byte %s/%s (%s). "), tms, tmrate,
                  len_text, number_to_static_string(hs.expected_length),
                  _("more data than announced"));
        printwhat(count, opt.tries);
        continue;
      }
      const char *why =
          hs.read_error ? hs.read_error : _("unexpected end of data");
      if (hs.expected_length == -1) {
        logprintf(LOG_VERBOSE, _("%s (%s) - Read error at byte %s (%s)."), tms,
                  tmrate, number_to_static_string(hs.length), why);
      } else {
        char len_text[32];
        snprintf(len_text, sizeof len_text, "%s",
                 number_to_static_string(hs.length));
        logprintf(LOG_VERBOSE, _("%s (%s) - Read error at byte %s/%s (%s). "),
                  tms, tmrate, len_text,
                  number_to_static_string(hs.expected_length), why);
      }
      printwhat(count, opt.tries);
      continue;
    }
  } while (!opt.tries || count < opt.tries);

exit:
  if (ret == RS_OK && local_file) {
    xfree(*local_file);
    *local_file = hs.local_file ? xstrdup(hs.local_file) : nullptr;
  }
  free_hstat(&hs);
  return ret;
}
