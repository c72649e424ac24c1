// The FTP control connection: command lines, replies and the commands of
// the client (USER, PASS, PORT, PASV, TYPE, CWD, REST, RETR, LIST, SYST,
// PWD, SIZE).  Nothing here closes the control connection or reports an
// error; the caller does both in its own words.

#include "ftp-basic.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

#include "connect.h"
#include "exits.h"
#include "ftp-opie.h"
#include "ftp.h"
#include "host.h"
#include "log.h"
#include "options.h"
#include "retr.h"
#include "utils.h"

// Runs the client side of an FTP control connection as strict turns: a command line is built,
// logged and written, then one whole reply is read before the next command. Most commands pass
// through ftp_simple_command, which turns the first digit of the reply into a result; those that
// need the reply's text call ftp_exchange and parse the line themselves. ftp_response is the one
// place replies are read, and it copies each final line into ftp_last_respline, which the next
// reply overwrites. That buffer is shared by all connections of the process.
char ftp_last_respline[128];

namespace {

inline bool c_isdigit(unsigned char c) { return c >= '0' && c <= '9'; }

// What the log shows in place of a PASS line.
const char masked_pass_line[] = "--> PASS Turtle Power!\n\n";

// Works both on a bare command name and on a finished line, because only the first four bytes
// count. PASV differs in the fourth letter, so it is logged in full.
bool is_pass_command(const char *text) { return strncmp(text, "PASS", 4) == 0; }

// Whether LINE ends a reply: three digits and a blank.
bool final_reply_line_p(const char *line) {
  // The tests run left to right and stop at the first mismatch, so a line shorter than four
  // characters is never read past its NUL. "230-Welcome" fails on the dash and counts as a
  // continuation line.
  return c_isdigit(line[0]) && c_isdigit(line[1]) && c_isdigit(line[2]) &&
         line[3] == ' ';
}

void log_sent_line(const char *line) {
  bool secret = is_pass_command(line);
  // The two branches exclude each other, so a line is logged once even when both options are set.
  if (opt.serverresponse) {
    if (secret)
      logputs(LOG_ALWAYS, masked_pass_line);
    else
      logprintf(LOG_ALWAYS, "--> %s\n", line);
  } else if (opt.debug) {
    if (secret)
      debug_logprintf("\n%s", masked_pass_line);
    else
      debug_logprintf("\n--> %s\n", line);
  }
}

// Writes COMMAND (with VALUE) and reads the reply into *LINE.
retrieval_status ftp_exchange(int fd, const char *command, const char *value,
                              char **line) {
  char *request = ftp_request(command, value);
  int written = fd_write(fd, request, static_cast<int>(strlen(request)), -1);
  xfree(request);
  if (written < 0)
    return RS_REQUEST_WRITE_FAILED;
  return ftp_response(fd, line);
}

// The common shape of most commands: the reply's first digit OK_DIGIT
// gives RS_FTP_OK, '5' gives NO_SUCH (OTHER again for a command without a
// result of its own for it), anything else OTHER.
retrieval_status ftp_simple_command(int fd, const char *command,
                                    const char *value, char ok_digit,
                                    retrieval_status no_such,
                                    retrieval_status other) {
  char *line = nullptr;
  retrieval_status err = ftp_exchange(fd, command, value, &line);
  if (err != RS_FTP_OK)
    return err;
  retrieval_status result = other;
  if (line[0] == ok_digit)
    result = RS_FTP_OK;
  else if (line[0] == '5')
    result = no_such;
  xfree(line);
  return result;
}

// Highest sequence number of a one-time-password challenge that is
// answered; each step costs one hash.
constexpr int OTP_SEQUENCE_MAX = 9999;

// When LINE is a one-time-password challenge, its sequence number and
// seed: 1 for a challenge, 0 for none, -1 for a malformed one.
int parse_otp_challenge(const char *line, int *sequence, const char **seed) {
  static const char *const prefixes[] = {"331 s/key ", "331 opiekey "};
  const char *p = nullptr;
  for (const char *prefix : prefixes) {
    size_t n = strlen(prefix);
    // The prefix includes the blank before the number. "331 opiekey 499 ab1234 ext" leaves p at
    // "499", giving sequence 499 and the seed text "ab1234 ext".
    if (strncasecmp(line, prefix, n) == 0) {
      p = line + n;
      break;
    }
  }
  if (!p)
    return 0;
  int seq = 0;
  for (; c_isdigit(*p); ++p) {
    seq = seq * 10 + (*p - '0');
    // Checked after every digit, so seq is at most 9999 before the next multiplication and cannot
    // overflow however long the run of digits is.
    if (seq > OTP_SEQUENCE_MAX)
      return -1;
  }
  if (*p != ' ')
    return -1;
  *sequence = seq;
  *seed = p + 1;
  // The seed points into the reply line rather than at a copy, so the line must outlive its use.
  return 1;
}

// Reads an 8-bit number at *P (larger values wrap), advancing *P.
unsigned char read_octet(const char **p) {
  unsigned char v = 0;
  // The cast after each digit keeps the value modulo 256: "300" gives 44. Without any digit the
  // result is 0 and *P stays where it was.
  for (; c_isdigit(**p); ++*p)
    v = static_cast<unsigned char>(v * 10 + (**p - '0'));
  return v;
}

// The address and port of a PASV reply line, or false.
bool parse_pasv_reply(const char *line, ip_address *addr, int *port) {
  const char *s = strlen(line) >= 4 ? line + 4 : line + strlen(line);
  while (*s && !c_isdigit(*s))
    ++s;
  if (!*s)
    return false;
  unsigned char n[6];
  for (int i = 0; i < 6; ++i) {
    n[i] = read_octet(&s);
    // Only the first five numbers need a comma after them; whatever follows the sixth, such as
    // ")", is ignored.
    if (i < 5) {
      if (*s != ',')
        return false;
      ++s;
    }
  }
  addr->family = AF_INET;
  memcpy(addr->ipv4_addr, n, 4);
  *port = n[4] * 256 + n[5];
  return true;
}

}  // namespace

char *ftp_request(const char *command, const char *value) {
  char *line;
  if (value) {
    char *clean = nullptr;
    // A line break inside the value would end the command early and make the server read the rest
    // as another command. The copy is made only when needed, and the caller's string is never
    // changed.
    if (strpbrk(value, "\r\n")) {
      clean = xstrdup(value);
      for (char *p = clean; *p; ++p)
        if (*p == '\r' || *p == '\n')
          *p = ' ';
      if (opt.debug) {
        // The password stays out of the log here too.
        bool secret = is_pass_command(command);
        const char *before = secret ? "Turtle Power!" : escnonprint(value);
        const char *after = secret ? "Turtle Power!" : escnonprint(clean);
        debug_logprintf("\nDetected newlines in %s \"%s\"; changing to %s \"%s\"\n",
                        command, before, command, after);
      }
      value = clean;
    }
    line = concat_strings(command, " ", value, "\r\n", nullptr);
    // Must come after the concatenation, since value may point at this copy.
    xfree(clean);
  } else {
    line = concat_strings(command, "\r\n", nullptr);
  }
  log_sent_line(line);
  return line;
}

retrieval_status ftp_response(int fd, char **out) {
  size_t total = 0;
  for (;;) {
    char *line = fd_read_line(fd);
    if (!line)
      return RS_FTP_READ_ERROR;
    size_t len = strlen(line);
    total += len;
    if (len && line[len - 1] == '\n')
      line[--len] = '\0';
    if (len && line[len - 1] == '\r')
      line[--len] = '\0';
    if (opt.serverresponse)
      logprintf(LOG_NOT_QUIET, "%s\n", escnonprint(line));
    else
      debug_logprintf("%s\n", escnonprint(line));
    if (final_reply_line_p(line)) {
      strncpy(ftp_last_respline, line, sizeof ftp_last_respline - 1);
      ftp_last_respline[sizeof ftp_last_respline - 1] = '\0';
      *out = line;
      return RS_FTP_OK;
    }
    xfree(line);
    if (total > FTP_RESPONSE_MAX) {
      debug_logprintf("Reply longer than %lu bytes.\n",
                      static_cast<unsigned long>(FTP_RESPONSE_MAX));
      return RS_FTP_READ_ERROR;
    }
  }
}

char ftp_process_type(const char *params) {
  if (params && strncasecmp(params, "type=", 5) == 0 && params[5] != '\0') {
    unsigned char c = static_cast<unsigned char>(params[5]);
    // Only ASCII letters change, whatever the locale; any other character is passed on as it is.
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return 'I';
}

void ip_address_to_port_repr(const ip_address *addr, int port, char *buf,
                             size_t size) {
  const unsigned char *a = addr->ipv4_addr;
  // The port goes out high byte first: 5001 becomes "19,137", the reverse of what parse_pasv_reply
  // does.
  snprintf(buf, size, "%d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3],
           (port >> 8) & 0xff, port & 0xff);
}

retrieval_status ftp_login(int fd, const char *user, const char *password) {
  char *line = nullptr;
  retrieval_status err = ftp_response(fd, &line);
  if (err != RS_FTP_OK)
    return err;
  bool greeted = line[0] == '2';
  xfree(line);
  if (!greeted)
    return RS_FTP_SERVER_ERROR;

  err = ftp_exchange(fd, "USER", user, &line);
  if (err != RS_FTP_OK)
    return err;
  if (line[0] == '2') {
    xfree(line);
    return RS_FTP_OK;
  }
  if (line[0] != '3') {
    xfree(line);
    return RS_FTP_LOGIN_REFUSED;
  }
  const char *pass = password ? password : "";
  int sequence;
  const char *seed;
  char *response = nullptr;
  switch (parse_otp_challenge(line, &sequence, &seed)) {
    case -1:
      xfree(line);
      return RS_FTP_LOGIN_REFUSED;
    case 1:
      response = xstrdup(skey_response(sequence, seed, pass));
      pass = response;
      break;
    default:
      break;
  }
  xfree(line);

  err = ftp_simple_command(fd, "PASS", pass, '2', RS_FTP_LOGIN_INCORRECT,
                           RS_FTP_LOGIN_INCORRECT);
  xfree(response);
  return err;
}

retrieval_status ftp_port(int fd, int *listen_fd) {
  ip_address local;
  if (socket_family(fd, SOCKET_SIDE_LOCAL) != AF_INET ||
      !socket_ip_address(fd, &local, SOCKET_SIDE_LOCAL))
    return RS_FTP_SYSTEM_ERROR;
  int port = 0;
  int lfd = bind_local(&local, &port);
  if (lfd < 0)
    return RS_FTP_SYSTEM_ERROR;
  char repr[32];
  ip_address_to_port_repr(&local, port, repr, sizeof repr);
  retrieval_status err = ftp_simple_command(fd, "PORT", repr, '2',
                                            RS_FTP_PORT_ERROR, RS_FTP_PORT_ERROR);
  if (err != RS_FTP_OK) {
    fd_close(lfd);
    return err;
  }
  *listen_fd = lfd;
  return RS_FTP_OK;
}

retrieval_status ftp_pasv(int fd, ip_address *addr, int *port) {
  memset(addr, 0, sizeof *addr);
  char *line = nullptr;
  retrieval_status err = ftp_exchange(fd, "PASV", nullptr, &line);
  if (err != RS_FTP_OK)
    return err;
  if (line[0] != '2')
    err = RS_FTP_NO_PASV;
  else if (!parse_pasv_reply(line, addr, port))
    err = RS_FTP_BAD_PASV_REPLY;
  xfree(line);
  return err;
}

retrieval_status ftp_type(int fd, int type) {
  char text[2] = {static_cast<char>(type), '\0'};
  return ftp_simple_command(fd, "TYPE", text, '2', RS_FTP_UNKNOWN_TYPE,
                            RS_FTP_UNKNOWN_TYPE);
}

retrieval_status ftp_cwd(int fd, const char *dir) {
  return ftp_simple_command(fd, "CWD", dir, '2', RS_FTP_NO_SUCH_FILE,
                            RS_FTP_READ_ERROR);
}

retrieval_status ftp_rest(int fd, int64_t offset) {
  char text[NUMBER_BUFFER_SIZE];
  number_to_string(text, offset);
  return ftp_simple_command(fd, "REST", text, '3', RS_FTP_REST_FAILED,
                            RS_FTP_REST_FAILED);
}

retrieval_status ftp_retr(int fd, const char *file) {
  return ftp_simple_command(fd, "RETR", file, '1', RS_FTP_NO_SUCH_FILE,
                            RS_FTP_READ_ERROR);
}

retrieval_status ftp_list(int fd, const char *file, bool avoid_list_a,
                          bool avoid_list, bool *list_a_used) {
  static const char *const commands[] = {"LIST -a", "LIST"};
  *list_a_used = false;
  int i = 0;
  if (avoid_list_a) {
    debug_logprintf("(skipping \"LIST -a\")");
    i = 1;
  }
  retrieval_status err = RS_FTP_READ_ERROR;
  for (; i < 2; ++i) {
    err = ftp_simple_command(fd, commands[i], file, '1', RS_FTP_NO_SUCH_FILE,
                             RS_FTP_READ_ERROR);
    if (err == RS_FTP_OK) {
      *list_a_used = i == 0;
      break;
    }
    if (err == RS_REQUEST_WRITE_FAILED)
      break;
    if (i == 0 && avoid_list) {
      debug_logprintf("(skipping \"LIST\")");
      break;
    }
  }
  return err;
}

retrieval_status ftp_syst(int fd, int *server_type, int *unix_flavour) {
  char *line = nullptr;
  retrieval_status err = ftp_exchange(fd, "SYST", nullptr, &line);
  if (err != RS_FTP_OK)
    return err;
  if (line[0] == '5') {
    xfree(line);
    return RS_FTP_SERVER_ERROR;
  }
  // The second blank-separated word names the system.
  char *save = nullptr;
  strtok_r(line, " ", &save);
  const char *word = strtok_r(nullptr, " ", &save);
  *unix_flavour = UNIX_OTHER;
  if (!word) {
    *server_type = SERVER_OTHER;
  } else if (strcasecmp(word, "VMS") == 0) {
    *server_type = SERVER_VMS;
  } else if (strcasecmp(word, "UNIX") == 0) {
    *server_type = SERVER_UNIX;
    static const char l8[] = "215 UNIX Type: L8";
    static const char multinet[] = "215 UNIX MultiNet Unix Emulation V5.3(93)";
    if (strncasecmp(ftp_last_respline, l8, sizeof l8 - 1) == 0)
      *unix_flavour = UNIX_TYPE_L8;
    else if (strncasecmp(ftp_last_respline, multinet, sizeof multinet - 1) == 0)
      *unix_flavour = UNIX_MULTINET;
  } else if (strcasecmp(word, "WINDOWS_NT") == 0 ||
             strcasecmp(word, "WINDOWS2000") == 0) {
    *server_type = SERVER_WINNT;
  } else if (strcasecmp(word, "MACOS") == 0) {
    *server_type = SERVER_MACOS;
  } else if (strcasecmp(word, "OS/400") == 0) {
    *server_type = SERVER_OS400;
  } else {
    *server_type = SERVER_OTHER;
  }
  xfree(line);
  return RS_FTP_OK;
}

retrieval_status ftp_pwd(int fd, char **dir) {
  char *line = nullptr;
  retrieval_status err = ftp_exchange(fd, "PWD", nullptr, &line);
  if (err != RS_FTP_OK)
    return err;
  // The directory is the second piece between runs of double quotes.
  char *save = nullptr;
  const char *piece = nullptr;
  if (line[0] != '5') {
    strtok_r(line, "\"", &save);
    piece = strtok_r(nullptr, "\"", &save);
  }
  if (!piece) {
    xfree(line);
    return RS_FTP_SERVER_ERROR;
  }
  xfree(*dir);
  *dir = xstrdup(piece);
  xfree(line);
  return RS_FTP_OK;
}

retrieval_status ftp_size(int fd, const char *file, int64_t *size) {
  *size = 0;
  char *line = nullptr;
  retrieval_status err = ftp_exchange(fd, "SIZE", file, &line);
  if (err != RS_FTP_OK)
    return err;
  if (line[0] != '5' && strlen(line) >= 4) {
    errno = 0;
    char *end;
    long long n = strtoll(line + 4, &end, 10);
    // A negative size is as unreadable as none.
    if (errno == 0 && end != line + 4 && n > 0)
      *size = n;
  }
  xfree(line);
  return RS_FTP_OK;
}
