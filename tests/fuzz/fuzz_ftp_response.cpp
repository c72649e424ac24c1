// A server's bytes on the FTP control connection, read by one command of
// the client: the first byte chooses the command (a bare reply, the login,
// PASV, SYST, PWD, SIZE or LIST), the rest is what the server sends before
// it closes its side.  Every read sees data or the end, so each command
// must come back at once with a result of its own.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "connect.h"
#include "exits.h"
#include "ftp-basic.h"
#include "ftp.h"
#include "host.h"
#include "options.h"
#include "utils.h"

#include "fuzz_socket.h"

namespace {

void check_last_line() {
  if (memchr(ftp_last_respline, '\0', sizeof ftp_last_respline) == nullptr)
    abort();
}

bool one_of(int r, std::initializer_list<int> allowed) {
  for (int a : allowed)
    if (r == a) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  opt.quiet = true;
  opt.readtimeout = 2;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  int sv[2];
  fuzz_socket_with(data + 1, size - 1, sv);
  const int fd = sv[0];

  switch (data[0] % 7) {
    case 0: {
      char *line = nullptr;
      int r = ftp_response(fd, &line);
      if (r == RS_FTP_OK) {
        size_t n = strlen(line);
        if (n < 4 || line[3] != ' ' || strncmp(line, ftp_last_respline, 127) != 0)
          abort();
        xfree(line);
      } else if (r != RS_FTP_READ_ERROR || line) {
        abort();
      }
      break;
    }
    case 1: {
      int r = ftp_login(fd, "user", "pass phrase");
      if (!one_of(r, {RS_FTP_OK, RS_FTP_READ_ERROR, RS_REQUEST_WRITE_FAILED,
                      RS_FTP_SERVER_ERROR, RS_FTP_LOGIN_REFUSED,
                      RS_FTP_LOGIN_INCORRECT}))
        abort();
      break;
    }
    case 2: {
      ip_address addr;
      int port = -1;
      int r = ftp_pasv(fd, &addr, &port);
      if (r == RS_FTP_OK && (port < 0 || port > 65535)) abort();
      if (!one_of(r, {RS_FTP_OK, RS_FTP_READ_ERROR, RS_REQUEST_WRITE_FAILED,
                      RS_FTP_NO_PASV, RS_FTP_BAD_PASV_REPLY}))
        abort();
      break;
    }
    case 3: {
      int type = SERVER_UNIX, flavour = UNIX_OTHER;
      int r = ftp_syst(fd, &type, &flavour);
      if (type < SERVER_UNIX || type > SERVER_OTHER) abort();
      if (flavour < UNIX_TYPE_L8 || flavour > UNIX_OTHER) abort();
      if (!one_of(r, {RS_FTP_OK, RS_FTP_READ_ERROR, RS_REQUEST_WRITE_FAILED,
                      RS_FTP_SERVER_ERROR}))
        abort();
      break;
    }
    case 4: {
      char *dir = nullptr;
      int r = ftp_pwd(fd, &dir);
      if (r == RS_FTP_OK && (!dir || !*dir || strchr(dir, '"'))) abort();
      if (r != RS_FTP_OK && dir) abort();
      xfree(dir);
      break;
    }
    case 5: {
      int64_t sz = -1;
      ftp_size(fd, "f", &sz);
      if (sz < 0) abort();
      break;
    }
    default: {
      bool used = false;
      int r = ftp_list(fd, "d", data[0] & 8, data[0] & 16, &used);
      if (used && r != RS_FTP_OK) abort();
      if (!one_of(r, {RS_FTP_OK, RS_FTP_READ_ERROR, RS_REQUEST_WRITE_FAILED,
                      RS_FTP_NO_SUCH_FILE}))
        abort();
      break;
    }
  }
  check_last_line();
  fd_close(sv[0]);
  close(sv[1]);
  return 0;
}
