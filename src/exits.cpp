// Exit classes of retrieval results and the run's exit status.
#include "exits.h"

namespace {

// Exit class of each result, by number.
constexpr exit_status status_class[] = {
    EXIT_NETWORK_FAIL,  // RS_NO_CLIENT
    EXIT_NETWORK_FAIL,  // RS_HOST_ERROR
    EXIT_NETWORK_FAIL,  // RS_SOCKET_ERROR
    EXIT_NETWORK_FAIL,  // RS_CONNECT_ERROR
    EXIT_NETWORK_FAIL,  // RS_TLS_CONNECT_FAILED
    EXIT_NETWORK_FAIL,  // RS_CONNECT_IMPOSSIBLE
    EXIT_UNKNOWN,  // RS_REDIRECTED
    EXIT_UNKNOWN,  // RS_RESERVED_7
    EXIT_UNKNOWN,  // RS_RESERVED_8
    EXIT_UNKNOWN,  // RS_RESERVED_9
    EXIT_UNKNOWN,  // RS_FTP_OK
    EXIT_AUTH_FAIL,  // RS_FTP_LOGIN_INCORRECT
    EXIT_AUTH_FAIL,  // RS_FTP_LOGIN_REFUSED
    EXIT_SERVER_ERROR,  // RS_FTP_PORT_ERROR
    EXIT_SERVER_ERROR,  // RS_FTP_SYSTEM_ERROR
    EXIT_SERVER_ERROR,  // RS_FTP_NO_SUCH_FILE
    EXIT_UNKNOWN,  // RS_RESERVED_16
    EXIT_SERVER_ERROR,  // RS_FTP_UNKNOWN_TYPE
    EXIT_NETWORK_FAIL,  // RS_FTP_READ_ERROR
    EXIT_UNKNOWN,  // RS_RESERVED_19
    EXIT_SERVER_ERROR,  // RS_FTP_SERVER_ERROR
    EXIT_SERVER_ERROR,  // RS_FTP_TRANSFER_INTERRUPTED
    EXIT_SERVER_ERROR,  // RS_FTP_REST_FAILED
    EXIT_UNKNOWN,  // RS_URL_INVALID
    EXIT_IO_FAIL,  // RS_FILE_OPEN_ERROR
    EXIT_IO_FAIL,  // RS_FILE_EXISTS_ERROR
    EXIT_IO_FAIL,  // RS_LOCAL_WRITE_FAILED
    EXIT_UNKNOWN,  // RS_RESERVED_27
    EXIT_UNKNOWN,  // RS_RESERVED_28
    EXIT_PROTOCOL_ERROR,  // RS_NO_RESPONSE
    EXIT_PROTOCOL_ERROR,  // RS_RESPONSE_ERROR
    EXIT_OK,  // RS_OK
    EXIT_UNKNOWN,  // RS_RECURSION_LIMIT
    EXIT_UNKNOWN,  // RS_RESERVED_33
    EXIT_SERVER_ERROR,  // RS_SERVER_STATUS_ERROR
    EXIT_NETWORK_FAIL,  // RS_FTP_BAD_PASV_REPLY
    EXIT_SERVER_ERROR,  // RS_FTP_NO_PASV
    EXIT_SERVER_ERROR,  // RS_RESERVED_37
    EXIT_UNKNOWN,  // RS_NOT_NEEDED
    EXIT_UNKNOWN,  // RS_BODY_COMPLETE
    EXIT_NETWORK_FAIL,  // RS_RESERVED_40
    EXIT_NETWORK_FAIL,  // RS_TRY_LIMIT_EXCEEDED
    EXIT_UNKNOWN,  // RS_RESERVED_42
    EXIT_IO_FAIL,  // RS_BODY_FILE_MISSING
    EXIT_SERVER_ERROR,  // RS_RANGE_ERROR
    EXIT_SERVER_ERROR,  // RS_BAD_PATTERN
    EXIT_UNKNOWN,  // RS_RESERVED_46
    EXIT_UNKNOWN,  // RS_RESERVED_47
    EXIT_UNKNOWN,  // RS_RESERVED_48
    EXIT_SERVER_ERROR,  // RS_PROXY_INVALID
    EXIT_AUTH_FAIL,  // RS_AUTH_FAILED
    EXIT_UNKNOWN,  // RS_QUOTA_REACHED
    EXIT_IO_FAIL,  // RS_REQUEST_WRITE_FAILED
    EXIT_UNKNOWN,  // RS_TLS_INIT_FAILED
    EXIT_TLS_VERIFY_FAIL,  // RS_CERT_REJECTED
    EXIT_IO_FAIL,  // RS_UNLINK_FAILED
    EXIT_UNKNOWN,  // RS_REDIRECTED_KEEP_METHOD
    EXIT_IO_FAIL,  // RS_OUTPUT_CLOSE_FAILED
    EXIT_PROTOCOL_ERROR,  // RS_AUTH_ATTR_MISSING
    EXIT_UNKNOWN,  // RS_AUTH_ATTR_UNSUPPORTED
};
static_assert(sizeof status_class / sizeof status_class[0] == 60);
static_assert(status_class[RS_OK] == EXIT_OK);
static_assert(status_class[RS_AUTH_ATTR_UNSUPPORTED] == EXIT_UNKNOWN);

// The most important class recorded so far; 0 while nothing is.
int final_exit_status = EXIT_OK;

}  // namespace

exit_status get_status_for_err(int status) {
  if (status < 0 || status >= static_cast<int>(sizeof status_class / sizeof status_class[0]))
    return EXIT_UNKNOWN;
  return status_class[status];
}

void inform_exit_status(int status) {
  exit_status cls = get_status_for_err(status);
  if (cls == EXIT_OK) return;
  if (final_exit_status == EXIT_OK || cls < final_exit_status) final_exit_status = cls;
}

int get_exit_status() {
  return final_exit_status == EXIT_UNKNOWN ? EXIT_GENERIC_ERROR : final_exit_status;
}

void reset_exit_status() { final_exit_status = EXIT_OK; }
