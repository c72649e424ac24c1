// The FTP client's wire layer: one command line written to the control
// connection, one reply read back, and the few values a reply carries.
// Every operation returns a retrieval_status: RS_FTP_OK on success,
// RS_REQUEST_WRITE_FAILED when the command could not be written and
// RS_FTP_READ_ERROR when no complete reply could be read, besides the
// results of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exits.h"

struct ip_address;

// The final line of the most recent reply, cut to 127 characters.
extern char ftp_last_respline[128];

// Longest reply, all of its lines together; a longer one is a read error.
constexpr size_t FTP_RESPONSE_MAX = 1 << 20;

// "COMMAND value\r\n" (or "COMMAND\r\n" for a null VALUE) as a new string;
// CR and LF inside VALUE become blanks.  The line is logged as sent, with
// the argument of PASS masked.
char *ftp_request(const char *command, const char *value);

// Reads one reply; on RS_FTP_OK *LINE is its final line without the line
// end (the caller frees it).
retrieval_status ftp_response(int fd, char **line);

// The transfer type asked for by the params of an FTP URL (";type=a"):
// the upper-cased character after "type=", else 'I'.
char ftp_process_type(const char *params);

// "h1,h2,h3,h4,p1,p2" of an IPv4 address and port into BUF (at least 24
// bytes; the text is cut to SIZE).
void ip_address_to_port_repr(const ip_address *addr, int port, char *buf,
                             size_t size);

// Reads the greeting, then sends USER and, when asked for, PASS (the
// one-time-password response when USER was answered by a challenge).
// RS_FTP_SERVER_ERROR for a refused greeting, RS_FTP_LOGIN_REFUSED,
// RS_FTP_LOGIN_INCORRECT.
retrieval_status ftp_login(int fd, const char *user, const char *password);

// Opens a listening socket on the control connection's local address and
// announces it with PORT; *LISTEN_FD holds it on success only.
// RS_FTP_SYSTEM_ERROR, RS_FTP_PORT_ERROR.
retrieval_status ftp_port(int fd, int *listen_fd);

// PASV: *ADDR and *PORT receive the server's data address.
// RS_FTP_NO_PASV, RS_FTP_BAD_PASV_REPLY.
retrieval_status ftp_pasv(int fd, ip_address *addr, int *port);

// TYPE with one character.  RS_FTP_UNKNOWN_TYPE.
retrieval_status ftp_type(int fd, int type);

// CWD.  RS_FTP_NO_SUCH_FILE for a 5xx reply.
retrieval_status ftp_cwd(int fd, const char *dir);

// REST with a byte offset.  RS_FTP_REST_FAILED.
retrieval_status ftp_rest(int fd, int64_t offset);

// RETR.  RS_FTP_NO_SUCH_FILE for a 5xx reply.
retrieval_status ftp_retr(int fd, const char *file);

// "LIST -a" and then, when that was refused, "LIST" (FILE is the argument
// of both, or null), each unless avoided.  *LIST_A_USED tells whether
// "LIST -a" was the accepted command.  RS_FTP_NO_SUCH_FILE.
retrieval_status ftp_list(int fd, const char *file, bool avoid_list_a,
                          bool avoid_list, bool *list_a_used);

// SYST: the server type and UNIX flavour.  RS_FTP_SERVER_ERROR (the type
// is left unchanged) for a 5xx reply.
retrieval_status ftp_syst(int fd, int *server_type, int *unix_flavour);

// PWD: *DIR (freed first) becomes the quoted directory of the reply.
// RS_FTP_SERVER_ERROR when there is none or the reply is 5xx.
retrieval_status ftp_pwd(int fd, char **dir);

// SIZE: *SIZE is the announced size, 0 when refused or unreadable.
retrieval_status ftp_size(int fd, const char *file, int64_t *size);
