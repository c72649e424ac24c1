// TLS through OpenSSL: the client context, the handshake, the TLS
// transport of a socket, and the certificate check.
//
// Every wait runs on a non-blocking socket with a poll deadline, so a time-out
// never leaves OpenSSL in the middle of a call; the library's error queue is
// emptied before each operation, so the errors reported belong to it.

#include "openssl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "connect.h"
#include "host.h"
#include "log.h"
#include "options.h"
#include "utils.h"

#include <libintl.h>
#ifndef _
#define _(s) gettext(s)
#endif

namespace {

#define TLS_ASSERT(cond) QUON_ASSERT("openssl", cond)

// The one client context, made by the first successful ssl_init.
SSL_CTX *ssl_ctx;

// Transport context of one TLS socket.
struct tls_connection {
  SSL *conn = nullptr;
  std::string last_error;  // the text openssl_errstr returned last
  // A failure met after a read had already brought data: told by the next
  // read (its result and errno), with its text kept in last_error.
  bool failure_deferred = false;
  int deferred_result = 0;
  int deferred_errno = 0;
  bool error_text_kept = false;  // openssl_errstr answers last_error
};

const char PFS_CIPHERS[] = "HIGH:MEDIUM:!RC4:!SRP:!PSK:!RSA:!aNULL@STRENGTH";

double monotonic_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The deadline SECONDS from now; negative (none) for 0.
double deadline_after(double seconds) {
  return seconds > 0 ? monotonic_now() + seconds : -1;
}

// Waits for FD until DEADLINE (negative: none).  > 0 ready, 0 time ran out,
// -1 error.
int wait_until(int fd, int wait_bits, double deadline) {
  double left = -1;
  if (deadline >= 0) {
    left = deadline - monotonic_now();
    if (left < 0)
      left = 0;
  }
  return select_fd(fd, left, wait_bits);
}

int key_type_to_ssl_type(int type) {
  switch (type) {
    case 0:
      return SSL_FILETYPE_PEM;
    case 1:
      return SSL_FILETYPE_ASN1;
    default:
      assertion_failed("openssl", "type == 0 || type == 1");
  }
}

void print_errors() {
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    logprintf(LOG_NOT_QUIET, "OpenSSL: %s\n", buf);
  }
}

void init_prng() {
  if (RAND_status())
    return;
  char namebuf[256];
  const char *file = opt.randomfile;
  if (!file || !*file)
    file = RAND_file_name(namebuf, sizeof namebuf);
  if (file && *file)
    RAND_load_file(file, 16384);
}

// Set when OpenSSL asked for the passphrase of an encrypted key.  The run is
// unattended: the answer is always no, never a prompt on the terminal.
bool passphrase_asked;

int refuse_passphrase(char *, int, int, void *) {
  passphrase_asked = true;
  return -1;
}

// One TLS read, peek or write, waiting on the non-blocking socket as the
// library asks, up to the read time-out for the whole operation.
enum tls_op { TLS_READ, TLS_PEEK, TLS_WRITE };

int tls_io(int fd, tls_connection *c, tls_op op, void *buf, int size) {
  double deadline = deadline_after(opt.readtimeout);
  for (;;) {
    ERR_clear_error();
    int rc;
    switch (op) {
      case TLS_READ:
        rc = SSL_read(c->conn, buf, size);
        break;
      case TLS_PEEK:
        rc = SSL_peek(c->conn, buf, size);
        break;
      default:
        rc = SSL_write(c->conn, buf, size);
        break;
    }
    if (rc > 0)
      return rc;
    int err = SSL_get_error(c->conn, rc);
    switch (err) {
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: {
        int ready =
            wait_until(fd, err == SSL_ERROR_WANT_READ ? WAIT_READ : WAIT_WRITE, deadline);
        if (ready == 0) {
          errno = ETIMEDOUT;
          return -1;
        }
        if (ready < 0)
          return -1;
        continue;
      }
      case SSL_ERROR_SYSCALL:
        if (errno == EINTR)
          continue;
        return rc < 0 ? rc : -1;
      default:
        // A TLS protocol failure: the system has nothing to say, so errno
        // must not be left at whatever an earlier call put there (0 would
        // read as an end of data).  The library's queue holds the reason.
        errno = EPROTO;
        return rc < 0 ? rc : -1;
    }
  }
}

// The text of the library's error queue into C->last_error; false when the
// queue is empty.
bool take_error_text(tls_connection *c) {
  unsigned long code = ERR_get_error();
  if (code == 0)
    return false;
  c->last_error.clear();
  do {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!c->last_error.empty())
      c->last_error += "; ";
    c->last_error += buf;
  } while ((code = ERR_get_error()) != 0);
  return true;
}

// More records that are already here, into BUF, without waiting: their
// bytes.  A failure is kept for the next read, which tells it.
int read_more_now(tls_connection *c, char *buf, int size) {
  int got = 0;
  while (got < size) {
    ERR_clear_error();
    int rc = SSL_read(c->conn, buf + got, size - got);
    if (rc > 0) {
      got += rc;
      continue;
    }
    int err = SSL_get_error(c->conn, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
        (err == SSL_ERROR_SYSCALL && errno == EINTR))
      break;  // nothing more without a wait
    c->failure_deferred = true;
    c->deferred_result = err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    c->deferred_errno = err == SSL_ERROR_ZERO_RETURN  ? 0
                        : err == SSL_ERROR_SYSCALL ? errno
                                                   : EPROTO;
    if (take_error_text(c))
      c->error_text_kept = true;
    break;
  }
  return got;
}

// A read as large as the caller's buffer: the first record waits as
// tls_io does, the records that follow it at once join it.
int openssl_read(int fd, char *buf, int bufsize, void *arg) {
  tls_connection *c = static_cast<tls_connection *>(arg);
  if (c->failure_deferred) {
    c->failure_deferred = false;
    errno = c->deferred_errno;
    return c->deferred_result;
  }
  c->error_text_kept = false;
  int n = tls_io(fd, c, TLS_READ, buf, bufsize);
  if (n > 0 && n < bufsize)
    n += read_more_now(c, buf + n, bufsize - n);
  return n;
}

int openssl_write(int fd, const char *buf, int count, void *arg) {
  return tls_io(fd, static_cast<tls_connection *>(arg), TLS_WRITE, const_cast<char *>(buf),
                count);
}

// Bytes the library holds (decrypted, or read ahead from the socket and
// not yet decrypted), or a failure the last read kept back: input there to
// be read at once.
bool input_held(const tls_connection *c) {
  return SSL_has_pending(c->conn) || c->failure_deferred;
}

int openssl_poll(int fd, double timeout, int wait_bits, void *arg) {
  tls_connection *c = static_cast<tls_connection *>(arg);
  if (timeout == 0)
    return 1;
  if (input_held(c))
    return 1;
  return select_fd(fd, timeout, wait_bits);
}

int openssl_peek(int fd, char *buf, int bufsize, void *arg) {
  tls_connection *c = static_cast<tls_connection *>(arg);
  if (c->failure_deferred) {
    errno = c->deferred_errno;
    return c->deferred_result;
  }
  return tls_io(fd, c, TLS_PEEK, buf, bufsize);
}

const char *openssl_errstr(int, void *arg) {
  tls_connection *c = static_cast<tls_connection *>(arg);
  if (take_error_text(c) || c->error_text_kept)
    return c->last_error.c_str();
  return nullptr;
}

void openssl_close(int fd, void *arg) {
  tls_connection *c = static_cast<tls_connection *>(arg);
  uintptr_t handle = reinterpret_cast<uintptr_t>(c->conn);
  ERR_clear_error();
  SSL_shutdown(c->conn);
  SSL_free(c->conn);
  ERR_clear_error();
  delete c;
  close(fd);
  debug_logprintf("Closed %d/SSL 0x%0*lx\n", fd, 16, static_cast<unsigned long>(handle));
}

const transport_ops openssl_transport = {
    openssl_read, openssl_write, openssl_poll, openssl_peek, openssl_errstr, openssl_close,
};

// The checks of the certificate's names against HOST.
void check_names(X509 *cert, const char *host, const char *severity, bool *success) {
  ASN1_OCTET_STRING *ip = a2i_IPADDRESS(host);
  bool host_is_ip = ip != nullptr;
  ASN1_OCTET_STRING_free(ip);

  // Entries of the kind that counts for this host: IP addresses for an
  // address, DNS names otherwise.
  int wanted = host_is_ip ? GEN_IPADD : GEN_DNS;
  int seen = 0;
  GENERAL_NAMES *sans =
      static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); i++)
      if (sk_GENERAL_NAME_value(sans, i)->type == wanted)
        ++seen;
    GENERAL_NAMES_free(sans);
  }

  if (seen > 0) {
    int match = host_is_ip ? X509_check_ip_asc(cert, host, 0)
                           : X509_check_host(cert, host, strlen(host), 0, nullptr);
    if (match != 1) {
      logprintf(LOG_NOT_QUIET,
                _("%s: no certificate subject alternative name matches\n"
                  "\trequested host name %s.\n"),
                severity, quote(host));
      *success = false;
    }
    return;
  }

  // No entry that counts: the subject's common name stands in.
  X509_NAME *subject = X509_get_subject_name(cert);
  char common_name[256] = "";
  int stored_length = 0;
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index >= 0) {
    ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    stored_length = ASN1_STRING_length(data);
    int n = stored_length < 255 ? stored_length : 255;
    memcpy(common_name, ASN1_STRING_get0_data(data), static_cast<size_t>(n));
    common_name[n] = '\0';
  }

  if (static_cast<int>(strlen(common_name)) != stored_length) {
    logprintf(LOG_NOT_QUIET,
              _("    %s: certificate common name is invalid (contains a NUL character).\n"
                "    This may be an indication that the host is not who it claims to be\n"
                "    (that is, it is not the real %s).\n"),
              severity, quote(host));
    *success = false;
    return;
  }

  bool match = host_is_ip ? strcasecmp(common_name, host) == 0
                          : X509_check_host(cert, host, strlen(host), 0, nullptr) == 1;
  if (!match) {
    logprintf(LOG_NOT_QUIET,
              _("    %s: certificate common name %s doesn't match requested host name %s.\n"),
              severity, quote(common_name), quote(host));
    *success = false;
  }
}

// Whether the file PATH can be opened for reading (a directory cannot).
// When it cannot, logs FORMAT (a translated text) with the quoted name and
// the system's error.
bool file_readable_p(const char *path, const char *format) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  int error = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (fd >= 0) close(fd);
  if (error) logprintf(LOG_NOT_QUIET, format, quote(path), strerror(error));
  return error == 0;
}

// The library's reason for the newest error in its queue.
const char *last_error_reason() {
  const char *reason = ERR_reason_error_string(ERR_peek_last_error());
  return reason ? reason : "unknown error";
}

// The system's bundle of trusted issuers, read on the first look-up that
// nothing else answers: parsing its hundred and more certificates takes
// longer than a whole small download, and a run that trusts a server
// through its hashed directory or through the user's CA file never needs
// it.  Once read, its certificates are in the store like any other.
struct lazy_bundle {
  std::string file;
  bool read = false;
};

// The issuer or revocation list of NAME from the store, into RET the way
// the library's own look-ups hand one over: the store keeps the reference.
int found_in_store(X509_LOOKUP *lookup, X509_LOOKUP_TYPE type, const X509_NAME *name,
                   X509_OBJECT *ret) {
  X509_STORE *store = X509_LOOKUP_get_store(lookup);
  if (!X509_STORE_lock(store))
    return 0;
  X509_OBJECT *found = X509_OBJECT_retrieve_by_subject(
      X509_STORE_get0_objects(store), type, const_cast<X509_NAME *>(name));
  int ok = 0;
  if (found && type == X509_LU_X509) {
    X509 *cert = X509_OBJECT_get0_X509(found);
    ok = X509_OBJECT_set1_X509(ret, cert);
    if (ok) X509_free(cert);
  } else if (found && type == X509_LU_CRL) {
    X509_CRL *crl = X509_OBJECT_get0_X509_CRL(found);
    ok = X509_OBJECT_set1_X509_CRL(ret, crl);
    if (ok) X509_CRL_free(crl);
  }
  X509_STORE_unlock(store);
  return ok;
}

int lazy_bundle_by_subject(X509_LOOKUP *lookup, X509_LOOKUP_TYPE type,
                           const X509_NAME *name, X509_OBJECT *ret) {
  lazy_bundle *bundle = static_cast<lazy_bundle *>(X509_LOOKUP_get_method_data(lookup));
  if (!bundle || bundle->read)
    return 0;
  bundle->read = true;
  // A bundle that is missing or partly broken only trusts fewer issuers,
  // as when it is read up front.
  ERR_set_mark();
  X509_load_cert_crl_file(lookup, bundle->file.c_str(), X509_FILETYPE_PEM);
  ERR_pop_to_mark();
  return found_in_store(lookup, type, name, ret);
}

void lazy_bundle_free(X509_LOOKUP *lookup) {
  delete static_cast<lazy_bundle *>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD *lazy_bundle_method() {
  static X509_LOOKUP_METHOD *method;
  if (!method) {
    method = X509_LOOKUP_meth_new("system CA bundle, read on demand");
    if (!method)
      return nullptr;
    X509_LOOKUP_meth_set_get_by_subject(method, lazy_bundle_by_subject);
    X509_LOOKUP_meth_set_free(method, lazy_bundle_free);
  }
  return method;
}

// The library's default locations, trusting what its own default set-up
// trusts: the hashed directory and the store there, each looked up by
// issuer name, and the bundle file, which the environment may name as it
// may name the directory.  Only the bundle is read later than the library
// would read it.
void add_default_locations(X509_STORE *store) {
  X509_LOOKUP *dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (dir)
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  X509_LOOKUP *uri = X509_STORE_add_lookup(store, X509_LOOKUP_store());
  if (uri)
    X509_LOOKUP_add_store(uri, nullptr);
  X509_LOOKUP_METHOD *method = lazy_bundle_method();
  X509_LOOKUP *file = method ? X509_STORE_add_lookup(store, method) : nullptr;
  if (!file) {
    // Without the look-up of our own, the bundle is read now.
    X509_LOOKUP *eager = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (eager)
      X509_LOOKUP_load_file(eager, nullptr, X509_FILETYPE_DEFAULT);
    return;
  }
  const char *named = secure_getenv(X509_get_default_cert_file_env());
  lazy_bundle *bundle = new lazy_bundle;
  bundle->file = named ? named : X509_get_default_cert_file();
  X509_LOOKUP_set_method_data(file, bundle);
}

// The trusted issuers: the library's default locations, then the CA file
// and directory the user named.  One that cannot be used only means fewer
// trusted issuers, so it is a warning and the run goes on; the check of the
// server's certificate then says what it could not verify.
void load_ca_locations() {
  add_default_locations(SSL_CTX_get_cert_store(ssl_ctx));
  ERR_clear_error();
  if (opt.cacertificate &&
      file_readable_p(opt.cacertificate,
                      _("WARNING: cannot read CA certificate file %s (%s).\n")) &&
      !SSL_CTX_load_verify_file(ssl_ctx, opt.cacertificate))
    logprintf(LOG_NOT_QUIET, _("WARNING: cannot load CA certificate file %s (%s).\n"),
              quote(opt.cacertificate), last_error_reason());
  if (opt.cadirectory) {
    // The library reads the directory only when it looks up an issuer, and
    // says nothing of one that is not there.
    DIR *dir = opendir(opt.cadirectory);
    if (!dir) {
      logprintf(LOG_NOT_QUIET, _("WARNING: cannot read CA certificate directory %s (%s).\n"),
                quote(opt.cadirectory), strerror(errno));
    } else {
      closedir(dir);
      SSL_CTX_load_verify_dir(ssl_ctx, opt.cadirectory);
    }
  }
  // Their errors must not surface in later messages.
  ERR_clear_error();
}

}  // namespace

bool ssl_init() {
  if (ssl_ctx)
    return true;
  ERR_clear_error();

  if (opt.egdfile && *opt.egdfile) {
    logprintf(LOG_NOT_QUIET,
              _("Cannot use the entropy-gathering daemon at %s: the TLS library "
                "does not support one.\n"),
              quote(opt.egdfile));
    return false;
  }

  init_prng();
  if (!RAND_status()) {
    logprintf(LOG_NOT_QUIET, _("Could not seed PRNG; consider using --random-file.\n"));
    print_errors();
    return false;
  }

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  switch (opt.secureprotocol) {
    case 0:
    case 3:
    case 4:
      break;
    case 1:
    case 2:
      logprintf(LOG_NOT_QUIET,
                _("%s is not supported by the TLS library; choose another secure "
                  "protocol.\n"),
                opt.secureprotocol == 1 ? "SSLv2" : "SSLv3");
      return false;
    default:
      assertion_failed("openssl", "opt.secureprotocol <= 4");
  }

  ssl_ctx = SSL_CTX_new(TLS_client_method());
  if (!ssl_ctx)
    goto error;

  if (opt.secureprotocol == 3) {
    // TLS 1.0 alone, as asked; the library allows it only at the lowest
    // security level, which applies to this explicit choice only.
    SSL_CTX_set_security_level(ssl_ctx, 0);
    if (!SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_VERSION) ||
        !SSL_CTX_set_max_proto_version(ssl_ctx, TLS1_VERSION))
      goto error;
  } else if (opt.secureprotocol == 4) {
    if (!SSL_CTX_set_cipher_list(ssl_ctx, PFS_CIPHERS))
      goto error;
  }

  load_ca_locations();

  // The handshake never fails over the certificate: ssl_check_certificate
  // judges it afterwards, with better messages.
  SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_default_passwd_cb(ssl_ctx, refuse_passphrase);

  if (opt.certificate && !opt.privatekey) {
    opt.privatekey = xstrdup(opt.certificate);
    opt.privatekeytype = opt.certificatetype;
  }
  // The file is named before the library's own errors, which do not name it.
  if (opt.certificate) {
    if (!file_readable_p(opt.certificate, _("Cannot read certificate file %s (%s).\n")))
      goto error;
    if (SSL_CTX_use_certificate_file(ssl_ctx, opt.certificate,
                                     key_type_to_ssl_type(opt.certificatetype)) != 1) {
      logprintf(LOG_NOT_QUIET, _("Cannot load certificate file %s.\n"), quote(opt.certificate));
      goto error;
    }
  }
  if (opt.privatekey) {
    if (!file_readable_p(opt.privatekey, _("Cannot read private key file %s (%s).\n")))
      goto error;
    passphrase_asked = false;
    if (SSL_CTX_use_PrivateKey_file(ssl_ctx, opt.privatekey,
                                    key_type_to_ssl_type(opt.privatekeytype)) != 1) {
      if (passphrase_asked)
        logprintf(LOG_NOT_QUIET,
                  _("The private key %s is protected by a passphrase, which cannot be "
                    "asked for; use a key without one.\n"),
                  quote(opt.privatekey));
      else
        logprintf(LOG_NOT_QUIET, _("Cannot load private key file %s.\n"),
                  quote(opt.privatekey));
      goto error;
    }
  }

  SSL_CTX_set_mode(ssl_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_AUTO_RETRY |
                                SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Records are read from the socket as many as arrive at once, not a
  // header and then a body each: half the reads for a large body.
  SSL_CTX_set_read_ahead(ssl_ctx, 1);
  return true;

error:
  if (ssl_ctx) {
    SSL_CTX_free(ssl_ctx);
    ssl_ctx = nullptr;
  }
  print_errors();
  return false;
}

bool ssl_input_pending(int fd) {
  tls_connection *c = static_cast<tls_connection *>(fd_transport_context(fd));
  return input_held(c);
}

void ssl_cleanup() {
  if (ssl_ctx) {
    SSL_CTX_free(ssl_ctx);
    ssl_ctx = nullptr;
  }
}

bool ssl_connect_quon(int fd, const char *hostname) {
  debug_logprintf("Initiating SSL handshake.\n");
  TLS_ASSERT(ssl_ctx != NULL);
  ERR_clear_error();
  // Bytes already read past a proxy's answer came before the handshake:
  // no server of TLS speaks first.
  if (fd_buffered(fd, nullptr) > 0) {
    debug_logprintf("Data before the TLS handshake.\n");
    return false;
  }

  int flags = -1;
  SSL *conn = SSL_new(ssl_ctx);
  if (!conn)
    goto error;
  if (!is_valid_ip_address(hostname) && !SSL_set_tlsext_host_name(conn, hostname)) {
    debug_logprintf("Failed to set TLS server-name indication.");
    goto error;
  }
  if (!SSL_set_fd(conn, fd))
    goto error;
  SSL_set_connect_state(conn);

  flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    goto error;

  {
    double deadline = deadline_after(opt.readtimeout);
    for (;;) {
      ERR_clear_error();
      int rc = SSL_connect(conn);
      if (rc > 0)
        break;
      int err = SSL_get_error(conn, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        int ready =
            wait_until(fd, err == SSL_ERROR_WANT_READ ? WAIT_READ : WAIT_WRITE, deadline);
        if (ready == 0) {
          debug_logprintf("SSL handshake timed out.\n");
          SSL_free(conn);
          ERR_clear_error();
          fcntl(fd, F_SETFL, flags);
          errno = ETIMEDOUT;
          return false;
        }
        if (ready < 0)
          goto error;
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && errno == EINTR)
        continue;
      goto error;
    }
  }
  if (!SSL_is_init_finished(conn))
    goto error;

  {
    tls_connection *c = new tls_connection;
    c->conn = conn;
    fd_register_transport(fd, &openssl_transport, c);
    debug_logprintf("Handshake successful; connected socket %d to SSL handle 0x%0*lx\n", fd,
                    16, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(conn)));
  }
  return true;

error:
  debug_logprintf("SSL handshake failed.\n");
  print_errors();
  if (conn)
    SSL_free(conn);
  if (flags >= 0)
    fcntl(fd, F_SETFL, flags);
  return false;
}

bool ssl_check_certificate(int fd, const char *host) {
  tls_connection *c = static_cast<tls_connection *>(fd_transport_context(fd));
  TLS_ASSERT(c != NULL);
  const char *severity = opt.checkcertificate ? _("ERROR") : _("WARNING");
  bool success = true;
  ERR_clear_error();

  X509 *cert = SSL_get1_peer_certificate(c->conn);
  if (!cert) {
    logprintf(LOG_NOT_QUIET, _("%s: No certificate presented by %s.\n"), severity,
              escnonprint(host));
    success = false;
  } else {
    if (opt.debug) {
      char *subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
      char *issuer = X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0);
      debug_logprintf("certificate:\n  subject: %s\n  issuer:  %s\n",
                      escnonprint(subject ? subject : ""),
                      escnonprint(issuer ? issuer : ""));
      OPENSSL_free(subject);
      OPENSSL_free(issuer);
    }

    long result = SSL_get_verify_result(c->conn);
    if (result != X509_V_OK) {
      char *issuer = X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0);
      logprintf(LOG_NOT_QUIET, _("%s: cannot verify %s's certificate, issued by %s:\n"),
                severity, escnonprint(host), quote(issuer ? issuer : ""));
      OPENSSL_free(issuer);
      switch (result) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
          logputs(LOG_NOT_QUIET, _("  Unable to locally verify the issuer's authority.\n"));
          break;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
          logputs(LOG_NOT_QUIET, _("  Self-signed certificate encountered.\n"));
          break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
          logputs(LOG_NOT_QUIET, _("  Issued certificate not yet valid.\n"));
          break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
          logputs(LOG_NOT_QUIET, _("  Issued certificate has expired.\n"));
          break;
        default:
          logprintf(LOG_NOT_QUIET, "  %s\n", X509_verify_cert_error_string(result));
          break;
      }
      success = false;
    }

    check_names(cert, host, severity, &success);

    if (success)
      debug_logprintf("X509 certificate successfully verified and matches host %s\n",
                      escnonprint(host));
    X509_free(cert);
  }

  if (opt.checkcertificate && !success)
    logprintf(LOG_NOT_QUIET, _("To connect to %s insecurely, use `--no-check-certificate'.\n"),
              escnonprint(host));
  ERR_clear_error();
  return opt.checkcertificate ? success : true;
}
