// Results of retrieval operations and the process exit status derived from
// the results recorded during the run.
#pragma once

// Process exit statuses.  EXIT_UNKNOWN is the internal class of results
// without a class of their own; it is reported as EXIT_GENERIC_ERROR.
enum exit_status : int {
  EXIT_OK = 0,
  EXIT_GENERIC_ERROR = 1,
  EXIT_PARSE_ERROR = 2,
  EXIT_IO_FAIL = 3,
  EXIT_NETWORK_FAIL = 4,
  EXIT_TLS_VERIFY_FAIL = 5,
  EXIT_AUTH_FAIL = 6,
  EXIT_PROTOCOL_ERROR = 7,
  EXIT_SERVER_ERROR = 8,
  EXIT_UNKNOWN = 9,
};

// The result of every retrieval operation.  The numbers are fixed; the
// reserved values only hold their place and nothing produces them.
enum retrieval_status : int {
  RS_NO_CLIENT = 0,
  RS_HOST_ERROR = 1,
  RS_SOCKET_ERROR = 2,
  RS_CONNECT_ERROR = 3,
  RS_TLS_CONNECT_FAILED = 4,
  RS_CONNECT_IMPOSSIBLE = 5,
  RS_REDIRECTED = 6,
  RS_RESERVED_7 = 7,
  RS_RESERVED_8 = 8,
  RS_RESERVED_9 = 9,
  RS_FTP_OK = 10,
  RS_FTP_LOGIN_INCORRECT = 11,
  RS_FTP_LOGIN_REFUSED = 12,
  RS_FTP_PORT_ERROR = 13,
  RS_FTP_SYSTEM_ERROR = 14,
  RS_FTP_NO_SUCH_FILE = 15,
  RS_RESERVED_16 = 16,
  RS_FTP_UNKNOWN_TYPE = 17,
  RS_FTP_READ_ERROR = 18,
  RS_RESERVED_19 = 19,
  RS_FTP_SERVER_ERROR = 20,
  RS_FTP_TRANSFER_INTERRUPTED = 21,
  RS_FTP_REST_FAILED = 22,
  RS_URL_INVALID = 23,
  RS_FILE_OPEN_ERROR = 24,
  RS_FILE_EXISTS_ERROR = 25,
  RS_LOCAL_WRITE_FAILED = 26,
  RS_RESERVED_27 = 27,
  RS_RESERVED_28 = 28,
  RS_NO_RESPONSE = 29,
  RS_RESPONSE_ERROR = 30,
  RS_OK = 31,
  RS_RECURSION_LIMIT = 32,
  RS_RESERVED_33 = 33,
  RS_SERVER_STATUS_ERROR = 34,
  RS_FTP_BAD_PASV_REPLY = 35,
  RS_FTP_NO_PASV = 36,
  RS_RESERVED_37 = 37,
  RS_NOT_NEEDED = 38,
  RS_BODY_COMPLETE = 39,
  RS_RESERVED_40 = 40,
  RS_TRY_LIMIT_EXCEEDED = 41,
  RS_RESERVED_42 = 42,
  RS_BODY_FILE_MISSING = 43,
  RS_RANGE_ERROR = 44,
  RS_BAD_PATTERN = 45,
  RS_RESERVED_46 = 46,
  RS_RESERVED_47 = 47,
  RS_RESERVED_48 = 48,
  RS_PROXY_INVALID = 49,
  RS_AUTH_FAILED = 50,
  RS_QUOTA_REACHED = 51,
  RS_REQUEST_WRITE_FAILED = 52,
  RS_TLS_INIT_FAILED = 53,
  RS_CERT_REJECTED = 54,
  RS_UNLINK_FAILED = 55,
  RS_REDIRECTED_KEEP_METHOD = 56,
  RS_OUTPUT_CLOSE_FAILED = 57,
  RS_AUTH_ATTR_MISSING = 58,
  RS_AUTH_ATTR_UNSUPPORTED = 59,
  RS_WARC_RECORD_FAILED = 60,
  RS_WARC_TMP_CREATE_FAILED = 61,
  RS_WARC_TMP_WRITE_FAILED = 62,
};

// The exit class of a result; EXIT_UNKNOWN outside 0 to 59.
exit_status get_status_for_err(int status);
// Records one result: the smallest class recorded wins, and EXIT_UNKNOWN
// loses to every real class.
void inform_exit_status(int status);
// The exit status of the run: 0 with nothing recorded.
int get_exit_status();
// Forgets every recorded result, so that tests can start afresh.
void reset_exit_status();
