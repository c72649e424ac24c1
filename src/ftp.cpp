// The FTP client: one try on a control connection (getftp), the retry
// loop of one file or listing, the ".listing" file, and the entry point.

#include "ftp.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fnmatch.h>
#include <initializer_list>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "connect.h"
#include "convert.h"
#include "exits.h"
#include "ftp-basic.h"
#include "ftp-ls.h"
#include "host.h"
#include "log.h"
#include "netrc.h"
#include "options.h"
#include "retr.h"
#include "url.h"
#include "utils.h"
#include "warc.h"

// ---------------------------------------------------------------------------
// The connection record.

ftp_connection::~ftp_connection() {
  close_control();
  xfree(initial_dir);
  xfree(target);
}

void ftp_connection::close_control() {
  if (control_socket >= 0)
    fd_close(control_socket);
  control_socket = -1;
}

void ftp_connection::commands_for_try() {
  if (status & ST_STANDALONE) {
    cmd = DO_RETR | DO_KEEP_CONTROL_OPEN;
    if (!connected())
      cmd |= DO_LOGIN | DO_CWD;
    return;
  }
  cmd = connected() ? cmd & ~DO_LOGIN : cmd | DO_LOGIN;
  cmd = (status & ST_CWD_DONE) ? cmd & ~DO_CWD : cmd | DO_CWD;
}

void ftp_connection::note_try_ended() {
  status = connected() ? status | ST_CWD_DONE : status & ~ST_CWD_DONE;
}

void ftp_connection::commands_for_listing() {
  status &= ~ST_STANDALONE;
  cmd = (cmd | DO_LIST | DO_KEEP_CONTROL_OPEN) & ~DO_RETR;
}

void ftp_connection::commands_for_walk() {
  status &= ~ST_STANDALONE;
  cmd |= DO_RETR | DO_KEEP_CONTROL_OPEN;
  // No longer standalone: LOGIN and CWD follow the connection's state.
  commands_for_try();
}

namespace {

// A socket closed with fd_close when it goes out of scope.
class socket_holder {
 public:
  socket_holder() = default;
  socket_holder(const socket_holder &) = delete;
  socket_holder &operator=(const socket_holder &) = delete;
  ~socket_holder() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0)
      fd_close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The local file a nested retrieval writes (a listing, an entry of one):
// it stands in the record's target for the scope's lifetime; on every exit
// the record's own name comes back and whatever name the nested retrieval
// left there is freed.
class target_scope {
 public:
  target_scope(ftp_connection *con, char *name) : con_(con), kept_(con->target) {
    con->target = name;
  }
  target_scope(const target_scope &) = delete;
  target_scope &operator=(const target_scope &) = delete;
  ~target_scope() {
    xfree(con_->target);
    con_->target = kept_;
  }

 private:
  ftp_connection *con_;
  char *kept_;
};

// The URL's file part, or its directory, changed for a nested retrieval
// and put back on every exit.
class url_part_scope {
 public:
  using setter = void (*)(parsed_url *, const char *);
  url_part_scope(parsed_url *u, char *parsed_url::*part, setter set,
                 const char *value)
      : u_(u), set_(set), kept_(xstrdup(u->*part)) {
    set(u, value);
  }
  url_part_scope(const url_part_scope &) = delete;
  url_part_scope &operator=(const url_part_scope &) = delete;
  ~url_part_scope() {
    set_(u_, kept_);
    xfree(kept_);
  }

 private:
  parsed_url *u_;
  setter set_;
  char *kept_;
};

// Most data connections refused in active mode (from another address than
// the server's) before the try gives up.
constexpr int FOREIGN_DATA_CONNECTIONS_MAX = 16;

// The state of one try.
struct ftp_try {
  parsed_url *u;
  ftp_connection *con;             // its cmd bits are this try's steps
  int64_t passed_expected_bytes;   // the listed size, 0 when unknown
  int64_t restart_offset;
  int64_t *written;                // bytes in the local file
  FILE *warc_copy;
  const char *user = nullptr;
  const char *passwd = nullptr;
  // The control connection of this try; the record holds it too when the
  // try keeps it open, otherwise the try closes it when it ends.
  int csock = -1;
  socket_holder data;              // the data connection
  socket_holder listener;          // the listening socket of active mode
  int64_t expected_bytes = 0;
  bool size_asked = false;         // SIZE ran on this try
  bool rest_failed = false;
  bool list_a_used = false;
  int64_t list_a_bytes = 0;        // bytes of the "LIST -a" pass
  int64_t pass_bytes = 0;          // bytes read by the last data pass

  ftp_try(parsed_url *url, ftp_connection *c, int64_t passed, int64_t restart,
          int64_t *w, FILE *warc)
      : u(url), con(c), passed_expected_bytes(passed),
        restart_offset(restart), written(w), warc_copy(warc) {}
  ftp_try(const ftp_try &) = delete;
  ftp_try &operator=(const ftp_try &) = delete;
  ~ftp_try() { drop_control(); }

  // This try is done with the control connection: closed unless the
  // record keeps it.
  void drop_control() {
    if (csock >= 0 && csock != con->control_socket)
      fd_close(csock);
    csock = -1;
  }

  bool has(int cmd_bit) const { return con->has(cmd_bit); }
  void close_control() {
    drop_control();
    con->close_control();
  }
  void close_all() {
    close_control();
    data.reset();
    listener.reset();
  }
};

// The "==> " step messages and their "done." texts stand in for the wire
// lines, which the serverresponse setting shows instead.
bool steps_shown() { return !opt.serverresponse; }

void step_done(const char *text) {
  if (steps_shown())
    logputs(LOG_VERBOSE, text);
}

// Ends the try: the control connection (and every other socket) closed,
// MESSAGE on the log, STATUS returned.
retrieval_status close_and_return(ftp_try &t, retrieval_status status,
                                  const char *message) {
  logputs(LOG_VERBOSE, "\n");
  logputs(LOG_NOT_QUIET, message);
  t.close_all();
  return status;
}

// The two failures every exchange can end with.
retrieval_status exchange_failure(ftp_try &t, retrieval_status err) {
  if (err == RS_REQUEST_WRITE_FAILED)
    return close_and_return(t, err,
                            _("Write failed, closing control connection.\n"));
  return close_and_return(
      t, err, _("Error in server response, closing control connection.\n"));
}

bool exchange_failure_p(int err) {
  return err == RS_FTP_READ_ERROR || err == RS_REQUEST_WRITE_FAILED;
}

// The user and password of the login: the URL's, then .netrc, then the
// settings, then the anonymous login.
void choose_credentials(ftp_try &t) {
  t.user = t.u->user;
  t.passwd = t.u->passwd;
  search_netrc(t.u->host, &t.user, &t.passwd, true);
  if (!t.user)
    t.user = opt.ftpuser ? opt.ftpuser : opt.user;
  if (!t.user)
    t.user = "anonymous";
  if (!t.passwd)
    t.passwd = opt.ftppassword ? opt.ftppassword : opt.password;
  if (!t.passwd)
    t.passwd = opt.ftpanonpassword ? opt.ftpanonpassword : "";
}

retrieval_status connect_and_login(ftp_try &t) {
  const parsed_url *peer = t.con->proxy ? t.con->proxy : t.u;
  int fd = connect_to_host(peer->host, peer->port);
  if (fd == CONNECT_HOST_ERROR)
    return RS_HOST_ERROR;
  if (fd < 0)
    return retryable_socket_connect_error(errno) ? RS_CONNECT_ERROR
                                                 : RS_CONNECT_IMPOSSIBLE;
  t.csock = fd;
  t.con->control_socket = t.has(DO_KEEP_CONTROL_OPEN) ? fd : -1;

  logprintf(LOG_VERBOSE, _("Logging in as %s ... "), escnonprint(t.user));
  if (opt.serverresponse)
    logputs(LOG_ALWAYS, "\n");
  char *login = t.con->proxy ? concat_strings(t.user, "@", t.u->host, nullptr)
                             : xstrdup(t.user);
  retrieval_status err = ftp_login(fd, login, t.passwd);
  xfree(login);
  switch (err) {
    case RS_FTP_OK:
      break;
    case RS_FTP_SERVER_ERROR:
      return close_and_return(t, err, _("Error in server greeting.\n"));
    case RS_FTP_LOGIN_REFUSED:
      return close_and_return(t, err, _("The server refuses login.\n"));
    case RS_FTP_LOGIN_INCORRECT:
      return close_and_return(t, err, _("Login incorrect.\n"));
    default:
      return exchange_failure(t, err);
  }
  step_done(_("Logged in!\n"));
  return RS_OK;
}

retrieval_status system_type(ftp_try &t) {
  ftp_connection *con = t.con;
  if (steps_shown())
    logputs(LOG_VERBOSE, "==> SYST ... ");
  retrieval_status err = ftp_syst(t.csock, &con->server_type, &con->unix_flavour);
  if (exchange_failure_p(err))
    return exchange_failure(t, err);
  if (err == RS_FTP_SERVER_ERROR) {
    logputs(LOG_VERBOSE, "\n");
    logputs(LOG_NOT_QUIET, _("Server error, can't determine system type.\n"));
  } else {
    step_done(_("done.    "));
  }
  if (con->server_type == SERVER_VMS) {
    debug_logprintf(
        "\nVMS: I know it and I will use \"LIST\" as standard list command\n");
    con->status |= ST_LIST_DECIDED | ST_NO_LIST_A;
  } else if (con->server_type == SERVER_UNIX &&
             con->unix_flavour == UNIX_MULTINET) {
    debug_logprintf("\nUNIX MultiNet: I know it and I will use \"LIST\" as "
                    "standard list command\n");
    con->status |= ST_LIST_DECIDED | ST_NO_LIST_A;
  } else if (con->server_type == SERVER_UNIX &&
             con->unix_flavour == UNIX_TYPE_L8) {
    debug_logprintf("\nUNIX TYPE L8: I know it and I will use \"LIST -a\" as "
                    "standard list command\n");
    con->status |= ST_LIST_DECIDED | ST_NO_LIST;
  }
  return RS_OK;
}

retrieval_status working_directory(ftp_try &t) {
  if (steps_shown())
    logputs(LOG_VERBOSE, "==> PWD ... ");
  retrieval_status err = ftp_pwd(t.csock, &t.con->initial_dir);
  if (exchange_failure_p(err))
    return exchange_failure(t, err);
  if (err == RS_FTP_SERVER_ERROR) {
    xfree(t.con->initial_dir);
    t.con->initial_dir = xstrdup("/");
  }
  step_done(_("done.\n"));
  return RS_OK;
}

retrieval_status transfer_type(ftp_try &t) {
  char type = ftp_process_type(t.u->params);
  if (steps_shown())
    logprintf(LOG_VERBOSE, "==> TYPE %c ... ", type);
  retrieval_status err = ftp_type(t.csock, type);
  if (exchange_failure_p(err))
    return exchange_failure(t, err);
  if (err == RS_FTP_UNKNOWN_TYPE) {
    logputs(LOG_VERBOSE, "\n");
    logprintf(LOG_NOT_QUIET,
              _("Unknown type `%c', closing control connection.\n"), type);
    t.close_all();
    return err;
  }
  step_done(_("done.  "));
  return RS_OK;
}

using try_step = retrieval_status (*)(ftp_try &);

// Runs STEPS in turn until one answers other than RS_OK, and answers that.
retrieval_status run_steps(ftp_try &t, std::initializer_list<try_step> steps) {
  for (try_step step : steps) {
    retrieval_status err = step(t);
    if (err != RS_OK)
      return err;
  }
  return RS_OK;
}

// A new control connection: connect, log in, then SYST, PWD and TYPE.
retrieval_status login_steps(ftp_try &t) {
  return run_steps(t, {connect_and_login, system_type, working_directory,
                       transfer_type});
}

// The directory CWD goes to: a relative one is made absolute from the
// initial directory, except where the server's own forms rule.
char *cwd_target(const ftp_try &t) {
  const ftp_connection *con = t.con;
  const char *dir = t.u->dir;
  bool drive = dir[0] && dir[1] == ':' &&
               ((dir[0] >= 'a' && dir[0] <= 'z') || (dir[0] >= 'A' && dir[0] <= 'Z'));
  if (dir[0] == '/' || (drive && con->server_type != SERVER_UNIX) ||
      con->server_type == SERVER_OS400 || con->server_type == SERVER_VMS ||
      !con->initial_dir)
    return xstrdup(dir);
  std::string pwd = con->initial_dir;
  while (!pwd.empty() && pwd.back() == '/')
    pwd.pop_back();
  char *target = concat_strings(pwd.c_str(), "/", dir, nullptr);
  debug_logprintf("Prepended initial PWD to relative path:\n");
  debug_logprintf("   pwd: '%s'\n   old: '%s'\n  new: '%s'\n", con->initial_dir,
                  dir, target);
  return target;
}

retrieval_status change_directory(ftp_try &t) {
  if (!t.has(DO_CWD)) {
    logputs(LOG_VERBOSE, _("==> CWD not required.\n"));
    return RS_OK;
  }
  if (!*t.u->dir) {
    logputs(LOG_VERBOSE, _("==> CWD not needed.\n"));
    return RS_OK;
  }
  debug_logprintf("changing working directory\n");
  char *target = cwd_target(t);
  int first = 1, last = 1;
  if (t.con->server_type == SERVER_VMS) {
    if (target[0] != '/') {
      first = 0;
      debug_logprintf("Using two-step CWD for relative path.\n");
    }
    if (strchr(target, '/')) {
      last = 2;
      debug_logprintf("Using extra \"CWD []\" step for VMS server.\n");
    }
  }
  retrieval_status err = RS_FTP_OK;
  for (int n = first; n <= last && err == RS_FTP_OK; ++n) {
    const char *sent = n == 0 ? t.con->initial_dir : n == 1 ? target : "[]";
    if (!sent)
      sent = "/";
    if (steps_shown())
      logprintf(LOG_VERBOSE, "==> CWD (%d) %s ... ", n, escnonprint(target));
    err = ftp_cwd(t.csock, sent);
    if (exchange_failure_p(err)) {
      err = exchange_failure(t, err);
    } else if (err == RS_FTP_NO_SUCH_FILE) {
      logputs(LOG_VERBOSE, "\n");
      logprintf(LOG_NOT_QUIET, _("No such directory %s.\n\n"), quote(escnonprint(t.u->dir)));
      t.close_all();
    } else {
      step_done(_("done.\n"));
    }
  }
  xfree(target);
  return err == RS_FTP_OK ? RS_OK : err;
}

retrieval_status ask_size(ftp_try &t) {
  if (!t.has(DO_RETR) || t.passed_expected_bytes)
    return RS_OK;
  if (opt.verbose && steps_shown())
    logprintf(LOG_VERBOSE, "==> SIZE %s ... ", escnonprint(t.u->file));
  retrieval_status err = ftp_size(t.csock, t.u->file, &t.expected_bytes);
  if (err == RS_REQUEST_WRITE_FAILED)
    return exchange_failure(t, err);
  if (err != RS_FTP_OK)
    return close_and_return(
        t, err, _("Error in server response, closing control connection.\n"));
  t.size_asked = true;
  if (steps_shown()) {
    if (t.expected_bytes)
      logprintf(LOG_VERBOSE, "%s\n", number_to_static_string(t.expected_bytes));
    else
      logputs(LOG_VERBOSE, _("done.\n"));
  }
  return RS_OK;
}

// The server's address on the control connection: where data connections
// go to and come from.
bool control_peer(const ftp_try &t, ip_address *peer) {
  return socket_ip_address(t.csock, peer, SOCKET_SIDE_PEER);
}

// Passive mode; RS_OK with the data connection open, RS_FTP_NO_PASV
// when the caller is to fall back to PORT, or a result that ends the try.
retrieval_status passive_connection(ftp_try &t) {
  ip_address named{};
  int port = 0;
  retrieval_status err = ftp_do_pasv(t.csock, &named, &port);
  if (exchange_failure_p(err))
    return exchange_failure(t, err);
  if (err == RS_FTP_NO_PASV || err == RS_FTP_BAD_PASV_REPLY) {
    logputs(LOG_VERBOSE, "\n");
    logputs(LOG_NOT_QUIET, err == RS_FTP_NO_PASV
                               ? _("Cannot initiate PASV transfer.\n")
                               : _("Cannot parse PASV response.\n"));
    return RS_FTP_NO_PASV;
  }
  // The data connection goes to the server the control connection talks
  // to, whatever address the reply names: a reply cannot send the client
  // to a third host.
  ip_address addr = named;
  ip_address peer{};
  if (control_peer(t, &peer) && memcmp(peer.ipv4_addr, named.ipv4_addr, 4) != 0) {
    char shown[32];
    snprintf(shown, sizeof shown, "%s", print_address(&named));
    logprintf(LOG_VERBOSE,
              _("The passive reply names %s; connecting to the server's %s "
                "instead.\n"),
              shown, print_address(&peer));
    addr = peer;
  }
  debug_logprintf("trying to connect to %s port %d\n", print_address(&addr), port);
  int fd = connect_to_ip(&addr, port, nullptr);
  if (fd < 0) {
    int saved = errno;
    t.close_control();
    logprintf(LOG_VERBOSE, _("couldn't connect to %s port %d: %s\n"),
              print_address(&addr), port, strerror(saved));
    return retryable_socket_connect_error(saved) ? RS_CONNECT_ERROR
                                                 : RS_CONNECT_IMPOSSIBLE;
  }
  t.data.reset(fd);
  step_done(_("done.    "));
  return RS_OK;
}

retrieval_status active_listener(ftp_try &t) {
  int listen_fd = -1;
  retrieval_status err = ftp_do_port(t.csock, &listen_fd);
  if (exchange_failure_p(err))
    return exchange_failure(t, err);
  if (err == RS_FTP_SYSTEM_ERROR) {
    logputs(LOG_VERBOSE, "\n");
    logprintf(LOG_NOT_QUIET, _("Bind error (%s).\n"), strerror(errno));
    return err;
  }
  if (err == RS_FTP_PORT_ERROR)
    return close_and_return(t, err, _("Invalid PORT.\n"));
  t.listener.reset(listen_fd);
  step_done(_("done.    "));
  return RS_OK;
}

// A data connection (passive) or a listening socket (active).
retrieval_status data_connection(ftp_try &t) {
  t.data.reset();
  t.listener.reset();
  if (opt.passiveftp) {
    retrieval_status err = passive_connection(t);
    if (err != RS_FTP_NO_PASV)
      return err;
  }
  return active_listener(t);
}

retrieval_status restart_position(ftp_try &t) {
  if (!t.has(DO_RETR) || !t.restart_offset)
    return RS_OK;
  if (steps_shown())
    logprintf(LOG_VERBOSE, "==> REST %s ... ",
              number_to_static_string(t.restart_offset));
  retrieval_status err = ftp_rest(t.csock, t.restart_offset);
  if (exchange_failure_p(err))
    return exchange_failure(t, err);
  if (err == RS_FTP_REST_FAILED) {
    logputs(LOG_VERBOSE, _("\nREST failed, starting from scratch.\n"));
    t.rest_failed = true;
    return RS_OK;
  }
  step_done(_("done.    "));
  return RS_OK;
}

// The reply to RETR or LIST: a missing file keeps the control connection
// (MISSING names NAME); on success the size the reply announces is taken
// when SIZE did not run.
retrieval_status transfer_started(ftp_try &t, retrieval_status err,
                                  const char *missing, const char *name) {
  if (exchange_failure_p(err))
    return exchange_failure(t, err);
  if (err == RS_FTP_NO_SUCH_FILE) {
    logputs(LOG_VERBOSE, "\n");
    logprintf(LOG_NOT_QUIET, missing, quote(escnonprint(name)));
    t.data.reset();
    t.listener.reset();
    return err;
  }
  step_done(_("done.\n"));
  if (!t.size_asked)
    t.expected_bytes = ftp_expected_bytes(ftp_last_respline);
  return RS_OK;
}

retrieval_status start_retr(ftp_try &t) {
  if (opt.verbose && steps_shown()) {
    if (t.restart_offset)
      logputs(LOG_VERBOSE, "\n");
    logprintf(LOG_VERBOSE, "==> RETR %s ... ", escnonprint(t.u->file));
  }
  retrieval_status err = ftp_retr(t.csock, t.u->file);
  return transfer_started(t, err, _("No such file %s.\n\n"), t.u->file);
}

retrieval_status start_list(ftp_try &t) {
  if (steps_shown())
    logputs(LOG_VERBOSE, "==> LIST ... ");
  retrieval_status err = ftp_list(t.csock, nullptr, t.con->status & ST_NO_LIST_A,
                     t.con->status & ST_NO_LIST, &t.list_a_used);
  return transfer_started(t, err, _("No such file or directory %s.\n\n"), ".");
}

// Spider mode: the file is looked up in its directory's listing instead of
// being retrieved.
retrieval_status spider_lookup(ftp_try &t) {
  ftp_connection *con = t.con;
  fileinfo *list = nullptr;
  // The listing runs its own tries on the record's control connection.
  t.drop_control();
  retrieval_status err = ftp_get_listing(t.u, con, &list);
  con->commands_after_spider_listing();
  retrieval_status result = RS_BODY_COMPLETE;
  if (err == RS_OK) {
    bool found = false;
    for (const fileinfo *f = list; f && !found; f = f->next)
      found = strcmp(f->name, t.u->file) == 0;
    logputs(LOG_VERBOSE, "\n");
    if (found) {
      logprintf(LOG_NOT_QUIET, _("File %s exists.\n"), quote(escnonprint(t.u->file)));
    } else {
      logprintf(LOG_NOT_QUIET, _("No such file %s.\n"), quote(escnonprint(t.u->file)));
      // A missing file is as missing as it would be without spider mode.
      result = RS_FTP_NO_SUCH_FILE;
    }
  }
  freefileinfo(list);
  t.close_all();
  return result;
}

// Active mode: the server's connection to the listening socket, from the
// server's own address only.
retrieval_status accept_data_connection(ftp_try &t) {
  ip_address peer{};
  bool known = control_peer(t, &peer);
  for (int refused = 0;; ++refused) {
    int fd = accept_connection(t.listener.get());
    if (fd < 0) {
      logprintf(LOG_NOT_QUIET, "accept: %s\n", strerror(errno));
      t.listener.reset();
      return RS_CONNECT_ERROR;
    }
    ip_address from{};
    if (!known || (socket_ip_address(fd, &from, SOCKET_SIDE_PEER) &&
                   memcmp(from.ipv4_addr, peer.ipv4_addr, 4) == 0)) {
      t.data.reset(fd);
      return RS_OK;
    }
    logprintf(LOG_VERBOSE, _("Refused a data connection from %s.\n"),
              print_address(&from));
    fd_close(fd);
    if (refused + 1 >= FOREIGN_DATA_CONNECTIONS_MAX) {
      logprintf(LOG_NOT_QUIET, "accept: %s\n", strerror(ECONNREFUSED));
      t.listener.reset();
      return RS_CONNECT_ERROR;
    }
  }
}

// The listing just written, echoed with the server's replies.
void echo_listing(const char *name) {
  mkalldirs(name);
  FILE *fp = fopen(name, "r");
  if (!fp) {
    logprintf(LOG_ALWAYS, "%s: %s\n", escnonprint(name), strerror(errno));
    return;
  }
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, fp)) >= 0) {
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
      line[--n] = '\0';
    logprintf(LOG_ALWAYS, "%s\n", escnonprint(line));
  }
  free(line);
  fclose(fp);
}

// Whether the list command is to be tried again on this try: "LIST -a"
// and "LIST" are compared by the bytes they give until the choice is final.
bool another_list_pass(ftp_try &t) {
  int &status = t.con->status;
  if (!t.has(DO_LIST) || (status & ST_LIST_DECIDED))
    return false;
  int64_t bytes = t.pass_bytes;
  if (!(status & ST_NO_LIST_A)) {
    if (t.list_a_used) {
      t.list_a_bytes = bytes;
      status |= ST_NO_LIST_A;
      return true;
    }
    status |= ST_LIST_DECIDED | ST_NO_LIST_A;
    debug_logprintf("\"LIST -a\" failed: I will use \"LIST\" as standard list "
                    "command\n");
    return false;
  }
  if (bytes > t.list_a_bytes) {
    status |= ST_LIST_DECIDED;
    debug_logprintf("LIST returned more data than \"LIST -a\": I will use "
                    "\"LIST\" as standard list command\n");
    return false;
  }
  if (bytes < t.list_a_bytes) {
    status = (status | ST_LIST_DECIDED | ST_NO_LIST) & ~ST_NO_LIST_A;
    debug_logprintf("LIST returned less data than \"LIST -a\": I will use "
                    "\"LIST -a\" as standard list command\n");
    return true;
  }
  if (bytes == 0) {
    status &= ~ST_NO_LIST_A;
    return false;
  }
  status = (status | ST_LIST_DECIDED | ST_NO_LIST) & ~ST_NO_LIST_A;
  debug_logprintf("LIST returned the same amount of data of \"LIST -a\": I "
                  "will use \"LIST -a\" as standard list command\n");
  return false;
}

// The end of a transfer, once the data has been read: the final reply.
// RS_BODY_COMPLETE, or RS_FTP_TRANSFER_INTERRUPTED.
retrieval_status final_reply(ftp_try &t, int body_result, const char *tms, const char *rate) {
  t.data.reset();
  char *line = nullptr;
  retrieval_status err = ftp_response(t.csock, &line);
  if (err != RS_FTP_OK) {
    if (body_result != -1)
      logprintf(LOG_NOT_QUIET, "%s (%s) - ", tms, rate);
    logputs(LOG_NOT_QUIET, _("Control connection closed.\n"));
    t.close_control();
    return RS_FTP_TRANSFER_INTERRUPTED;
  }
  bool positive = line[0] == '2';
  xfree(line);
  if (!positive) {
    if (body_result != -1)
      logprintf(LOG_NOT_QUIET, "%s (%s) - ", tms, rate);
    logputs(LOG_NOT_QUIET, _("Data transfer aborted.\n"));
    return RS_FTP_TRANSFER_INTERRUPTED;
  }
  if (body_result == -1)
    return RS_FTP_TRANSFER_INTERRUPTED;
  return RS_BODY_COMPLETE;
}

// The size of the whole remote file a retrieval can be checked against:
// the listing's, else what SIZE or the RETR reply announced; 0 when none is
// known or the transfer is not binary (only binary transfers keep sizes).
int64_t announced_total(const ftp_try &t) {
  if (!t.has(DO_RETR) || ftp_process_type(t.u->params) != 'I')
    return 0;
  return t.passed_expected_bytes ? t.passed_expected_bytes : t.expected_bytes;
}

// Whether a retrieved file's data ended before the announced size.
bool retrieval_short_p(const ftp_try &t) {
  int64_t total = announced_total(t);
  return total > 0 && *t.written < total;
}

// A resumed transfer that brought more than the rest of the file: the
// server did not start where REST asked (most often it sent the file from
// its start), so the local file now holds a wrong concatenation.  It is
// cut back to nothing, and the next try fetches the whole file.
retrieval_status resume_not_honoured(ftp_try &t) {
  int64_t total = announced_total(t);
  if (!t.restart_offset || total <= 0 || *t.written <= total)
    return RS_BODY_COMPLETE;
  if (opt.outputdocument) {
    logprintf(LOG_NOT_QUIET,
              _("The server did not resume at byte %s; the output document "
                "cannot start over.\n"),
              number_to_static_string(t.restart_offset));
    return RS_FTP_REST_FAILED;
  }
  logprintf(LOG_NOT_QUIET, _("The server did not resume at byte %s; starting over.\n"),
            number_to_static_string(t.restart_offset));
  int fd = open(t.con->target, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0)
    logprintf(LOG_NOT_QUIET, "%s: %s\n", t.con->target, strerror(errno));
  if (fd >= 0)
    close(fd);
  *t.written = 0;
  return RS_FTP_REST_FAILED;
}

// Data past the announced size of a file fetched from its start: kept (a
// listing's size is only advisory), and said once.
void note_data_past_size(const ftp_try &t) {
  int64_t total = announced_total(t);
  if (t.restart_offset || total <= 0 || *t.written <= total)
    return;
  logprintf(LOG_VERBOSE, _("The server sent %s bytes; it announced %s.\n"),
            number_to_static_string(*t.written),
            number_to_static_string(total));
}

// The "Length:" line; a listed size is the one the transfer expects.
void announce_length(ftp_try &t) {
  if (t.passed_expected_bytes) {
    print_length(t.passed_expected_bytes, t.restart_offset, true);
    t.expected_bytes = t.passed_expected_bytes;
  } else if (t.expected_bytes) {
    print_length(t.expected_bytes, t.restart_offset, false);
  }
}

// A transfer the server ended well, held against the announced size: data
// cut short is resumed, a resume that was not honoured starts over, data
// past the size is kept.
retrieval_status check_retrieved_size(ftp_try &t, const char *tms,
                                      const char *rate) {
  if (retrieval_short_p(t)) {
    logprintf(LOG_NOT_QUIET, _("%s (%s) - Data connection closed at byte %s. "),
              tms, rate, number_to_static_string(*t.written));
    logprintf(LOG_NOT_QUIET, _("Expected %s bytes.\n"),
              number_to_static_string(t.expected_bytes));
    return RS_FTP_TRANSFER_INTERRUPTED;
  }
  retrieval_status err = resume_not_honoured(t);
  note_data_past_size(t);
  return err;
}

// The local file and the data, up to the final reply.
retrieval_status receive_data(ftp_try &t) {
  ftp_connection *con = t.con;
  bool listing = t.has(DO_LIST);
  local_stream out;
  int64_t offset = listing ? 0 : t.restart_offset;
  retrieval_status err = local_stream_open(con->target, offset, !listing, &out);
  if (err != RS_OK) {
    t.close_all();
    return err;
  }
  announce_length(t);
  int64_t toread = t.expected_bytes ? t.expected_bytes - offset : 0;
  if (toread < 0)
    toread = 0;
  int flags = t.rest_failed && t.restart_offset ? READ_BODY_SKIP_START : 0;
  int64_t rd = 0, wr = 0;
  int res = fd_read_body(t.data.get(), out.fp, toread, offset, &rd, &wr,
                         &con->transfer_time, flags, t.warc_copy);
  *t.written += wr;
  t.pass_bytes = rd;
  char tms[32];
  snprintf(tms, sizeof tms, "%s", datetime_str(time(nullptr)));
  char rate[32];
  snprintf(rate, sizeof rate, "%s", retr_rate(rd, con->transfer_time));
  add_download_time(con->transfer_time);
  t.listener.reset();
  local_stream_close(&out);

  if (res == -2 || res == -3) {
    logprintf(LOG_NOT_QUIET, _("%s: %s, closing control connection.\n"),
              con->target, strerror(errno));
    t.close_control();
    t.data.reset();
    return res == -2 ? RS_LOCAL_WRITE_FAILED : RS_WARC_TMP_WRITE_FAILED;
  }
  if (res == -1) {
    logprintf(LOG_NOT_QUIET, _("%s (%s) - Data connection: %s; "), tms, rate,
              fd_errstr(t.data.get()));
    if (opt.serverresponse)
      logputs(LOG_ALWAYS, "\n");
  }
  err = final_reply(t, res, tms, rate);
  if (err != RS_BODY_COMPLETE)
    return err;
  err = check_retrieved_size(t, tms, rate);
  if (!t.has(DO_KEEP_CONTROL_OPEN))
    t.close_control();
  if (err == RS_BODY_COMPLETE && listing && opt.serverresponse)
    echo_listing(con->target);
  return err;
}

// One pass over a data connection: once for a file, up to three times for
// a listing whose list command is not decided yet.
retrieval_status transfer_pass(ftp_try &t) {
  retrieval_status err =
      run_steps(t, {data_connection, restart_position,
                    t.has(DO_RETR) ? start_retr : start_list});
  if (err != RS_OK)
    return err;
  if (t.passed_expected_bytes && t.restart_offset && t.expected_bytes &&
      t.expected_bytes == t.passed_expected_bytes - t.restart_offset) {
    debug_logprintf("Lying FTP server found, adjusting.\n");
    t.expected_bytes = t.passed_expected_bytes;
  }
  if (!t.data.open()) {
    err = accept_data_connection(t);
    if (err != RS_OK)
      return err;
  }
  return receive_data(t);
}

}  // namespace

retrieval_status ftp_do_pasv(int fd, ip_address *addr, int *port) {
  if (steps_shown())
    logputs(LOG_VERBOSE, "==> PASV ... ");
  return ftp_pasv(fd, addr, port);
}

retrieval_status ftp_do_port(int fd, int *listen_fd) {
  if (steps_shown())
    logputs(LOG_VERBOSE, "==> PORT ... ");
  return ftp_port(fd, listen_fd);
}

int64_t ftp_expected_bytes(const char *line) {
  const char *s = line;
  for (;;) {
    s = strchr(s, '(');
    if (!s)
      return 0;
    ++s;
    char *end;
    errno = 0;
    long long n = strtoll(s, &end, 10);
    if (end == s || errno)
      continue;
    s = end;
    while (*s && (*s == ' ' || (*s >= '\t' && *s <= '\r')))
      ++s;
    if (!*s)
      return 0;
    if (strncasecmp(s, "byte", 4) == 0)
      return n < 0 ? 0 : n;
  }
}

void print_length(int64_t size, int64_t start, bool authoritative) {
  logprintf(LOG_VERBOSE, _("Length: %s"), number_to_static_string(size));
  if (size >= 1024)
    logprintf(LOG_VERBOSE, " (%s)", human_readable(size));
  if (start > 0 && start <= size) {
    if (size - start < 1024)
      logprintf(LOG_VERBOSE, _(", %s remaining"),
                number_to_static_string(size - start));
    else
      logprintf(LOG_VERBOSE, _(", %s (%s) remaining"),
                number_to_static_string(size - start),
                human_readable(size - start));
  }
  logputs(LOG_VERBOSE, authoritative ? "\n" : _(" (unauthoritative)\n"));
}

namespace {

// What the local part of a resumed file is worth against the size SIZE or
// the listing gave: RS_BODY_COMPLETE when it is the whole file already;
// longer than the file, it is no part of it and the file is fetched from
// its start; otherwise RS_OK, and the try resumes.
retrieval_status weigh_local_part(ftp_try &t) {
  if (!t.has(DO_RETR) || t.restart_offset <= 0)
    return RS_OK;
  if (t.size_asked && t.restart_offset == t.expected_bytes) {
    logputs(LOG_VERBOSE, _("File has already been retrieved.\n"));
    t.close_control();
    return RS_BODY_COMPLETE;
  }
  int64_t total = announced_total(t);
  if (total > 0 && t.restart_offset > total) {
    logputs(LOG_VERBOSE,
            _("The local file is longer than the remote one; retrieving it "
              "anew.\n"));
    t.restart_offset = 0;
    *t.written = 0;
  }
  return RS_OK;
}

}  // namespace

retrieval_status getftp(parsed_url *u, int64_t passed_expected_bytes,
                        int64_t *written, int64_t restart_offset,
                        ftp_connection *con, FILE *warc_copy) {
  ftp_try t(u, con, passed_expected_bytes, restart_offset, written, warc_copy);
  *written = restart_offset;
  con->transfer_time = 0;
  choose_credentials(t);
  retrieval_status err = RS_OK;
  if (t.has(DO_LOGIN))
    err = login_steps(t);
  else
    t.csock = con->control_socket;
  if (err == RS_OK)
    err = change_directory(t);
  if (err == RS_OK)
    err = ask_size(t);
  if (err == RS_OK)
    err = weigh_local_part(t);
  if (err != RS_OK)
    return err;
  if (t.has(DO_RETR) && opt.spider)
    return spider_lookup(t);
  if (!t.has(DO_RETR | DO_LIST))
    return RS_BODY_COMPLETE;
  do {
    err = transfer_pass(t);
  } while (err == RS_BODY_COMPLETE && another_list_pass(t));
  return err;
}

namespace {

// The state of one ftp_loop_internal call.
struct ftp_file_loop {
  parsed_url *u;
  fileinfo *entry;
  ftp_connection *con;
  const char *local_file = nullptr;  // the name shown and registered
  FILE *warc_tmp = nullptr;          // the archive copy of the data
  bool warc_has_peer = false;
  ip_address warc_peer{};
  int64_t length = 0;                // bytes in the local file
  int64_t restval = 0;               // where this try resumed
  int try_number = 0;
  bool retrieving = false;           // the last try had DO_RETR

  ~ftp_file_loop() { close_warc(); }
  void close_warc() {
    if (warc_tmp)
      fclose(warc_tmp);
    warc_tmp = nullptr;
  }
};

bool listing_p(const ftp_connection *con) {
  return con->has(DO_LIST) && !con->has(DO_RETR);
}

// The temporary file of the archive copy, made once per call.
bool open_warc_copy(ftp_file_loop &l) {
  if (!opt.warcfile || !l.con->has(DO_RETR) || l.warc_tmp)
    return true;
  l.warc_tmp = warc_tempfile();
  if (!l.warc_tmp)
    return false;
  l.warc_has_peer = !l.con->proxy && l.con->control_socket >= 0 &&
                    socket_ip_address(l.con->control_socket, &l.warc_peer,
                                      SOCKET_SIDE_PEER);
  return true;
}

void log_try_start(const ftp_file_loop &l) {
  if (!opt.verbose)
    return;
  char *hurl = url_string(l.u, AUTH_MASK_PASSWORD);
  char tries[64];
  if (l.try_number > 1)
    snprintf(tries, sizeof tries, _("(try:%2d)"), l.try_number);
  else
    snprintf(tries, sizeof tries, "        ");
  logprintf(LOG_VERBOSE, "--%s--  %s\n  %s => %s\n", datetime_str(time(nullptr)),
            hurl, tries, quote(escnonprint(l.local_file)));
  xfree(hurl);
}

enum try_action { TRY_STOP, TRY_RETRY, TRY_SUCCESS };

try_action react_to(const ftp_file_loop &l, int err) {
  switch (err) {
    case RS_BODY_COMPLETE:
      return TRY_SUCCESS;
    case RS_CONNECT_ERROR:
    case RS_FTP_LOGIN_REFUSED:
    case RS_FTP_PORT_ERROR:
    case RS_FTP_SYSTEM_ERROR:
    case RS_FTP_UNKNOWN_TYPE:
    case RS_FTP_READ_ERROR:
    case RS_FTP_SERVER_ERROR:
    case RS_REQUEST_WRITE_FAILED:
      return TRY_RETRY;
    case RS_FTP_REST_FAILED:
      // The file was cut back and the next try fetches it whole; the
      // output document cannot be cut back.
      return opt.outputdocument ? TRY_STOP : TRY_RETRY;
    case RS_FTP_TRANSFER_INTERRUPTED:
      return l.entry && l.length == l.entry->size ? TRY_SUCCESS : TRY_RETRY;
    default:
      return TRY_STOP;
  }
}

// The resource record of a retrieved file.  Only a try that
// fetched the whole file from its start has the whole file in the copy.
retrieval_status archive_file(ftp_file_loop &l) {
  if (!l.warc_tmp)
    return RS_OK;
  FILE *copy = l.warc_tmp;
  l.warc_tmp = nullptr;
  if (!l.retrieving || l.restval != 0 || opt.spider) {
    fclose(copy);
    return RS_OK;
  }
  char *target = url_string(l.u, AUTH_HIDE);
  bool ok = warc_write_resource_record(nullptr, target, nullptr, nullptr,
                                       l.warc_has_peer ? &l.warc_peer : nullptr,
                                       nullptr, copy, -1);
  xfree(target);
  return ok ? RS_OK : RS_WARC_RECORD_FAILED;
}

// The run totals, and the removal asked by delete-after.
void count_and_delete(const ftp_file_loop &l, bool listing) {
  if (listing) {
    if (!opt.removelisting)
      count_download(l.length);
    return;
  }
  if (opt.spider)
    return;
  count_download(l.length);
  if (opt.deleteafter && !input_file_url(opt.input)) {
    debug_logprintf("Removing file due to --delete-after in ftp_loop_internal():\n");
    logprintf(LOG_VERBOSE, _("Removing %s.\n"), l.local_file);
    if (unlink(l.local_file))
      logprintf(LOG_NOT_QUIET, "unlink: %s\n", strerror(errno));
  }
}

// After a successful try: the saved lines, the archive record, the totals.
retrieval_status try_succeeded(ftp_file_loop &l, bool listing) {
  ftp_connection *con = l.con;
  char tms[32];
  snprintf(tms, sizeof tms, "%s", datetime_str(time(nullptr)));
  char rate[32] = "";
  if (!opt.spider)
    snprintf(rate, sizeof rate, "%s",
             retr_rate(l.length - l.restval, con->transfer_time));
  downloaded_file(DL_MODE_SAVED, l.local_file);
  if (con->status & ST_STANDALONE)
    con->close_control();
  if (!opt.spider) {
    char *hurl = url_string(l.u, AUTH_MASK_PASSWORD);
    log_saved_lines(saved_report{tms, rate, l.local_file, hurl, l.length, -1,
                                 l.try_number, true});
    xfree(hurl);
  }
  retrieval_status err = archive_file(l);
  if (err != RS_OK)
    return err;
  count_and_delete(l, listing);
  return RS_OK;
}

}  // namespace

namespace {

// The file the tries write: a listing keeps the name its caller set in the
// record; a file gets its local name, and is shown and registered under
// the output document's name when there is one.
void name_local_file(ftp_file_loop &l) {
  ftp_connection *con = l.con;
  if (!l.entry && con->target) {
    l.local_file = con->target;
    return;
  }
  xfree(con->target);
  con->target = url_file_name(l.u, nullptr);
  l.local_file = opt.outputdocument ? opt.outputdocument : con->target;
}

// Whether the control connection stays open after the tries is the
// caller's choice: the tries of a standalone file set it for themselves,
// and it is put back on every exit.
class keep_control_scope {
 public:
  explicit keep_control_scope(ftp_connection *con)
      : con_(con), keep_(con->has(DO_KEEP_CONTROL_OPEN)) {}
  keep_control_scope(const keep_control_scope &) = delete;
  keep_control_scope &operator=(const keep_control_scope &) = delete;
  ~keep_control_scope() { con_->set_keep_control_open(keep_); }

 private:
  ftp_connection *con_;
  bool keep_;
};

// A try that fetches the file from its start archives only its own data:
// what earlier tries left in the copy goes with a new temporary file.
bool fresh_warc_copy(ftp_file_loop &l) {
  if (!l.warc_tmp || l.restval != 0 || ftello(l.warc_tmp) <= 0)
    return true;
  fclose(l.warc_tmp);
  l.warc_tmp = warc_tempfile();
  return l.warc_tmp != nullptr;
}

// One try of the loop: its steps, its resume offset and its start line.
retrieval_status run_try(ftp_file_loop &l) {
  ftp_connection *con = l.con;
  con->commands_for_try();
  if (!open_warc_copy(l))
    return RS_WARC_TMP_CREATE_FAILED;
  l.restval = con->has(DO_LIST)
                  ? 0
                  : resume_offset_for(con->target, l.try_number, l.length);
  if (!fresh_warc_copy(l))
    return RS_WARC_TMP_CREATE_FAILED;
  log_try_start(l);
  l.retrieving = con->has(DO_RETR);
  int64_t size = l.entry && l.entry->type != FILE_SYMLINK ? l.entry->size : 0;
  retrieval_status err = getftp(l.u, size, &l.length, l.restval, con, l.warc_tmp);
  // A try that started the file over leaves less than it resumed from.
  if (l.length < l.restval)
    l.restval = 0;
  con->note_try_ended();
  return err;
}

}  // namespace

retrieval_status ftp_loop_internal(parsed_url *u, fileinfo *entry,
                                   ftp_connection *con, char **local_file) {
  ftp_file_loop l{u, entry, con};
  name_local_file(l);
  bool listing = listing_p(con);
  if (opt.noclobber && !opt.outputdocument && file_exists_p(con->target) &&
      !listing) {
    logprintf(LOG_VERBOSE, _("File %s already there; not retrieving.\n"),
              quote(escnonprint(con->target)));
    return RS_OK;
  }
  remove_link(con->target);
  con->forget_for_standalone();
  keep_control_scope keep(con);

  for (l.try_number = 1;; ++l.try_number) {
    sleep_between_retrievals(l.try_number);
    retrieval_status err = run_try(l);
    try_action action = react_to(l, err);
    if (action == TRY_STOP)
      return err;
    if (action == TRY_SUCCESS) {
      err = try_succeeded(l, listing);
      if (err == RS_OK && local_file)
        *local_file = xstrdup(l.local_file);
      return err;
    }
    printwhat(l.try_number, opt.tries);
    if (opt.tries && l.try_number >= opt.tries)
      break;
  }
  if (con->status & ST_STANDALONE)
    con->close_control();
  return RS_TRY_LIMIT_EXCEEDED;
}

retrieval_status ftp_get_listing(parsed_url *u, ftp_connection *con,
                                 fileinfo **list) {
  *list = nullptr;
  con->commands_for_listing();
  char *local = url_file_name(u, nullptr);
  char *listing = file_merge(local, ".listing");
  xfree(local);
  debug_logprintf(_("Using %s as listing tmp file.\n"), quote(listing));
  retrieval_status err;
  {
    target_scope scope(con, xstrdup(listing));
    err = ftp_loop_internal(u, nullptr, con, nullptr);
  }
  if (err == RS_OK) {
    *list = ftp_parse_ls(listing, con->server_type);
    if (opt.removelisting) {
      if (unlink(listing))
        logprintf(LOG_NOT_QUIET, "unlink: %s\n", strerror(errno));
      else
        logprintf(LOG_VERBOSE, _("Removed %s.\n"), quote(escnonprint(listing)));
    }
  }
  xfree(listing);
  con->commands_after_listing();
  return err;
}

namespace {

// A directory URL: its listing as an HTML page.  RS_OK when the page was
// written (or is not wanted).
retrieval_status write_index_page(parsed_url *u, ftp_connection *con) {
  fileinfo *list = nullptr;
  retrieval_status err = ftp_get_listing(u, con, &list);
  if (err == RS_OK && opt.htmlify && !opt.spider) {
    char *name = opt.outputdocument ? xstrdup(opt.outputdocument)
                                    : url_file_name(u, nullptr);
    int written = ftp_index(name, u, list);
    err = written == RS_FTP_OK ? RS_OK : static_cast<retrieval_status>(written);
    if (err == RS_OK && opt.verbose) {
      if (opt.outputdocument) {
        logprintf(LOG_NOT_QUIET, _("Wrote HTML-ized index to %s.\n"), quote(escnonprint(name)));
      } else {
        int64_t size = file_size(name);
        logprintf(LOG_NOT_QUIET, _("Wrote HTML-ized index to %s [%s].\n"),
                  quote(escnonprint(name)), number_to_static_string(size));
      }
    }
    xfree(name);
  }
  freefileinfo(list);
  return err;
}

// The URL's path from its last '/' on.
const char *last_path_part(const parsed_url *u) {
  const char *slash = strrchr(u->path, '/');
  return slash ? slash : u->path;
}

}  // namespace

retrieval_status ftp_loop(parsed_url *u, char **local_file, int *dt,
                          parsed_url *proxy, bool recursive, bool glob) {
  if (dt)
    *dt = 0;
  if (local_file)
    *local_file = nullptr;
  ftp_connection con(proxy);
  retrieval_status res;
  if (!*u->file && !recursive) {
    res = write_index_page(u, &con);
  } else {
    bool wild = glob && has_wildcards_p(last_path_part(u));
    if (wild || recursive || opt.timestamping || opt.preservepermissions)
      res = ftp_retrieve_glob(u, &con, wild ? GLOB_BY_PATTERN : GLOB_ONE);
    else
      res = ftp_loop_internal(u, nullptr, &con, local_file);
  }
  if (res == RS_OK && dt)
    *dt |= DOC_RETRIEVED;
  return res;
}

// ---------------------------------------------------------------------------
// The tree walk: wildcards, recursion, symbolic links, permissions and
// time-stamps, all from listings.

namespace {

// How many ftp_retrieve_list calls are active: the depth of the walk.
int depth = 0;

// One level of the walk, for as long as one ftp_retrieve_list call runs.
class depth_scope {
 public:
  depth_scope() { ++depth; }
  depth_scope(const depth_scope &) = delete;
  depth_scope &operator=(const depth_scope &) = delete;
  ~depth_scope() { --depth; }
};

// Keeps in *KEPT the worse of two results, by the rule of the exit status:
// any failure beats success, and among failures the smaller exit class
// wins.
void keep_worse(retrieval_status *kept, retrieval_status err) {
  int old_class = get_status_for_err(*kept);
  int new_class = get_status_for_err(err);
  if (new_class == EXIT_OK)
    return;
  if (old_class == EXIT_OK || old_class == EXIT_UNKNOWN ||
      (new_class != EXIT_UNKNOWN && new_class < old_class))
    *kept = err;
}

// Whether a symbolic link at LOCAL_NAME (a name under the download
// directory) with the relative TARGET resolves inside the download tree:
// the target climbs with leading ".." no higher than the link's own
// directory depth and then only descends.
bool link_target_inside_p(const char *local_name, const char *target) {
  if (!*target || target[0] == '/')
    return false;
  const char *rel = local_name;
  const char *prefix = opt.dirprefix;
  if (prefix && strcmp(prefix, ".") != 0) {
    size_t n = strlen(prefix);
    if (strncmp(rel, prefix, n) != 0 || rel[n] != '/')
      return false;
    rel += n + 1;
  }
  int level = 0;
  for (const char *p = rel; *p; ++p)
    if (*p == '/' && p[1] && p[1] != '/')
      ++level;
  bool descending = false;
  for (const char *p = target; *p;) {
    const char *end = strchrnul(p, '/');
    size_t len = static_cast<size_t>(end - p);
    if (len == 2 && p[0] == '.' && p[1] == '.') {
      if (descending || --level < 0)
        return false;
    } else if (len && !(len == 1 && p[0] == '.')) {
      descending = true;
    }
    p = *end ? end + 1 : end;
  }
  return true;
}

// Whether time-stamping lets the entry go.  True when it is to
// be downloaded.
bool timestamping_wants(const ftp_connection *con, const fileinfo *f) {
  timestamp_local local;
  if (!timestamp_local_lookup(con->target, &local))
    return true;
  bool comparable = con->server_type == SERVER_UNIX ||
                    con->server_type == SERVER_WINNT;
  timestamp_verdict v =
      timestamp_compare(local, f->timestamp, comparable ? f->size : -1);
  bool wanted = true;
  switch (v) {
    case TS_NOT_NEWER:
      logprintf(LOG_VERBOSE,
                _("Remote file no newer than local file %s -- not retrieving.\n"),
                quote(escnonprint(local.file)));
      wanted = false;
      break;
    case TS_REMOTE_NEWER:
      logprintf(LOG_VERBOSE,
                _("Remote file is newer than local file %s -- retrieving.\n\n"),
                quote(escnonprint(local.file)));
      break;
    default:
      logprintf(LOG_VERBOSE, _("The sizes do not match (local %s) -- retrieving.\n\n"),
                number_to_static_string(local.size));
      break;
  }
  timestamp_local_free(&local);
  return wanted;
}

// A symbolic link of the listing made locally.  False when the entry is
// not to be downloaded (nothing further is done for it).
void make_local_symlink(const ftp_connection *con, const fileinfo *f,
                        bool *downloaded) {
  *downloaded = false;
  if (!f->link_target) {
    logputs(LOG_NOT_QUIET, _("Invalid name of the symlink, skipping.\n"));
    return;
  }
  if (!link_target_inside_p(con->target, f->link_target)) {
    logprintf(LOG_NOT_QUIET,
              _("Symlink %s -> %s points outside the download tree, skipping.\n"),
              quote(escnonprint(con->target)), quote(escnonprint(f->link_target)));
    return;
  }
  struct stat st;
  if (lstat(con->target, &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string have(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlink(con->target, have.data(), have.size());
    if (n >= 0 && static_cast<size_t>(n) == strlen(f->link_target) &&
        memcmp(have.data(), f->link_target, static_cast<size_t>(n)) == 0) {
      logprintf(LOG_VERBOSE, _("Already have correct symlink %s -> %s\n\n"),
                quote(escnonprint(con->target)), quote(escnonprint(f->link_target)));
      return;
    }
  }
  logprintf(LOG_VERBOSE, _("Creating symlink %s -> %s\n"), quote(escnonprint(con->target)),
            quote(escnonprint(f->link_target)));
  if (lstat(con->target, &st) == 0 && S_ISDIR(st.st_mode)) {
    // A directory stays; the link is not made in its place.
    logprintf(LOG_NOT_QUIET, "symlink: %s\n", strerror(EISDIR));
  } else if (make_local_dirs(con->target)) {
    unlink(con->target);
    if (symlink(f->link_target, con->target) == -1)
      logprintf(LOG_NOT_QUIET, "symlink: %s\n", strerror(errno));
  }
  logputs(LOG_VERBOSE, "\n");
}

// For an entry handled: permissions and time-stamp of
// the file written.
void finish_entry(const ftp_connection *con, const fileinfo *f, bool downloaded) {
  const char *actual = nullptr;
  set_local_file(&actual, con->target);
  if (!actual)
    return;
  if (downloaded && f->type == FILE_PLAIN && opt.preservepermissions) {
    if (f->perms) {
      // Masked like every file this program creates: a listing cannot
      // make a local file writable for others or set-user-id.
      chmod(actual, static_cast<mode_t>(f->perms) & 0777 & ~process_umask());
    } else {
      debug_logprintf(_("Unrecognized permissions for %s.\n"), actual);
    }
  }
  bool made_link = f->type == FILE_SYMLINK && !opt.retrsymlinks;
  if (opt.useservertimestamps && !made_link && f->timestamp != -1 &&
      downloaded && file_exists_p(con->target))
    touch(actual, f->timestamp);
  else if (f->timestamp == -1)
    logprintf(LOG_NOT_QUIET, _("%s: corrupt time-stamp.\n"), actual);
}

// One entry by its type; the entry's result.
retrieval_status retrieve_entry(parsed_url *u, fileinfo *f, ftp_connection *con,
                   bool *downloaded) {
  switch (f->type) {
    case FILE_SYMLINK:
      if (!opt.retrsymlinks) {
        make_local_symlink(con, f, downloaded);
        return RS_OK;
      }
      [[fallthrough]];
    case FILE_PLAIN:
      if (*downloaded)
        return ftp_loop_internal(u, f, con, nullptr);
      return RS_OK;
    case FILE_DIRECTORY:
      *downloaded = false;
      if (!opt.recursive)
        logprintf(LOG_NOT_QUIET, _("Skipping directory %s.\n"), quote(escnonprint(f->name)));
      return RS_OK;
    default:
      *downloaded = false;
      logprintf(LOG_NOT_QUIET, _("%s: unknown/unsupported file type.\n"),
                quote(escnonprint(f->name)));
      return RS_OK;
  }
}

bool stops_the_walk_p(int err) {
  return err == RS_QUOTA_REACHED || err == RS_HOST_ERROR ||
         err == RS_LOCAL_WRITE_FAILED || err == RS_WARC_RECORD_FAILED ||
         err == RS_WARC_TMP_CREATE_FAILED || err == RS_WARC_TMP_WRITE_FAILED;
}

}  // namespace

bool has_insecure_name_p(const char *name) {
  if (!*name || name[0] == '/' || strstr(name, "../") || strchr(name, '/'))
    return true;
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

namespace {

// One entry of a listing, under its own name: time-stamping, the entry's
// retrieval, then its permissions and time-stamp.
retrieval_status retrieve_listed_entry(parsed_url *u, fileinfo *f,
                                       ftp_connection *con) {
  url_part_scope file(u, &parsed_url::file, url_set_file, f->name);
  target_scope target(con, url_file_name(u, nullptr));
  bool downloaded = true;
  if (opt.timestamping && f->type == FILE_PLAIN)
    downloaded = timestamping_wants(con, f);
  retrieval_status err = retrieve_entry(u, f, con, &downloaded);
  finish_entry(con, f, downloaded);
  return err;
}

}  // namespace

retrieval_status ftp_retrieve_list(parsed_url *u, fileinfo *list,
                                   ftp_connection *con) {
  depth_scope level;
  if (opt.reclevel != -1 && depth > opt.reclevel) {
    debug_logprintf(_("Recursion depth %d exceeded max. depth %d.\n"), depth,
                    opt.reclevel);
    return RS_RECURSION_LIMIT;
  }
  con->commands_for_walk();

  retrieval_status result = RS_OK;
  for (fileinfo *f = list; f; f = f->next) {
    if (quota_exceeded_p())
      return RS_QUOTA_REACHED;
    retrieval_status err = retrieve_listed_entry(u, f, con);
    keep_worse(&result, err);
    if (stops_the_walk_p(err)) {
      result = err;
      break;
    }
    con->commands_for_next_entry();
  }
  if (opt.recursive && (opt.reclevel == -1 || depth < opt.reclevel))
    keep_worse(&result, ftp_retrieve_dirs(u, list, con));
  else if (opt.recursive)
    debug_logprintf(_("Will not retrieve dirs since depth is %d (max %d).\n"),
                    depth, opt.reclevel);
  return result;
}

retrieval_status ftp_retrieve_dirs(parsed_url *u, fileinfo *list,
                                   ftp_connection *con) {
  retrieval_status result = RS_OK;
  for (fileinfo *f = list; f; f = f->next) {
    if (quota_exceeded_p())
      break;
    if (f->type != FILE_DIRECTORY)
      continue;
    const char *odir = u->dir;
    char *newdir = (!*odir || strcmp(odir, "/") == 0)
                       ? concat_strings(odir, f->name, nullptr)
                       : concat_strings(odir, "/", f->name, nullptr);
    debug_logprintf("Composing new CWD relative to the initial directory.\n");
    debug_logprintf("  odir = '%s'\n  f->name = '%s'\n  newdir = '%s'\n\n",
                    odir, f->name, newdir);
    if (!accdir(newdir)) {
      logprintf(LOG_VERBOSE,
                _("Not descending to %s as it is excluded/not-included.\n"),
                quote(escnonprint(newdir)));
    } else {
      con->forget_directory();
      url_part_scope dir(u, &parsed_url::dir, url_set_dir, newdir);
      // A failure inside the subdirectory counts for the whole tree.
      keep_worse(&result, ftp_retrieve_glob(u, con, GLOB_ALL));
    }
    xfree(newdir);
  }
  if (quota_exceeded_p())
    return RS_QUOTA_REACHED;
  return result == RS_RECURSION_LIMIT ? RS_OK : result;
}

namespace {

// The entries of a listing that the accept rules, the name checks and the
// URL's file part let through.
// False (the list freed) on a pattern error.
bool filter_listing(const parsed_url *u, fileinfo **list, int mode) {
  for (fileinfo *f = *list; f;) {
    bool reject = (opt.accept || opt.reject) && f->type != FILE_DIRECTORY &&
                  !acceptable(f->name);
    if (!reject)
      reject = has_insecure_name_p(f->name);
    if (reject) {
      logprintf(LOG_VERBOSE, _("Rejecting %s.\n"), quote(escnonprint(f->name)));
      f = delelement(f, list);
    } else {
      f = f->next;
    }
  }
  if (!*u->file || mode == GLOB_ALL)
    return true;
  for (fileinfo *f = *list; f;) {
    bool keep;
    if (mode == GLOB_BY_PATTERN) {
      int m = opt.ignorecase ? fnmatch_nocase(u->file, f->name, 0)
                             : fnmatch(u->file, f->name, 0);
      if (m != 0 && m != FNM_NOMATCH) {
        logprintf(LOG_NOT_QUIET, _("Error matching %s against %s: %s\n"),
                  u->file, escnonprint(f->name), strerror(errno));
        freefileinfo(*list);
        *list = nullptr;
        return false;
      }
      keep = m == 0;
    } else {
      keep = opt.ignorecase ? strcasecmp(f->name, u->file) == 0
                            : strcmp(f->name, u->file) == 0;
    }
    f = keep ? f->next : delelement(f, list);
  }
  return true;
}

}  // namespace

retrieval_status ftp_retrieve_glob(parsed_url *u, ftp_connection *con, int mode) {
  con->keep_control_open();
  fileinfo *list = nullptr;
  retrieval_status res = ftp_get_listing(u, con, &list);
  if (res != RS_OK)
    return res;
  if (!filter_listing(u, &list, mode))
    return RS_BAD_PATTERN;
  if (list) {
    res = ftp_retrieve_list(u, list, con);
  } else if (mode == GLOB_BY_PATTERN) {
    logprintf(LOG_VERBOSE, _("No matches on pattern %s.\n"), quote(escnonprint(u->file)));
  } else if (mode == GLOB_ONE && *u->file) {
    // A file the listing does not show is tried on its own; a directory
    // with nothing (left) in it has nothing to retrieve.
    con->begin_standalone();
    return ftp_loop_internal(u, nullptr, con, nullptr);
  }
  freefileinfo(list);
  if (quota_exceeded_p())
    return RS_QUOTA_REACHED;
  return res;
}
