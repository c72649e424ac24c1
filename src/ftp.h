// The FTP client: its entry point and the records that its modules share
// (the connection record of one entry call, the server types learned from
// SYST, and the entries of a parsed directory listing).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "exits.h"

struct parsed_url;
struct ip_address;

// Retrieves the FTP URL U (through the ftp:// proxy PROXY when given) and
// stores the local file name in *LOCAL_FILE; RECURSIVE and GLOB allow
// directory recursion and file-name wildcards.
retrieval_status ftp_loop(parsed_url *u, char **local_file, int *dt,
                          parsed_url *proxy, bool recursive, bool glob);

// ---------------------------------------------------------------------------
// Server types, from the SYST reply.

enum stype {
  SERVER_UNIX = 0,
  SERVER_VMS = 1,
  SERVER_WINNT = 2,
  SERVER_MACOS = 3,
  SERVER_OS400 = 4,
  SERVER_OTHER = 5
};

// Flavours of SERVER_UNIX.
enum ustype { UNIX_TYPE_L8 = 0, UNIX_MULTINET = 1, UNIX_OTHER = 2 };

// ---------------------------------------------------------------------------
// The connection record of one entry call, kept across tries.

// Bits of ftp_connection.status: what is known so far.
enum {
  ST_STANDALONE = 1,     // one file on its own
  ST_CWD_DONE = 2,       // the control connection is in the URL's directory
  ST_NO_LIST_A = 4,      // do not send "LIST -a"
  ST_NO_LIST = 8,        // do not send plain "LIST"
  ST_LIST_DECIDED = 16   // the choice of list command is final
};

// Bits of ftp_connection.cmd: the steps of the next try.
enum {
  DO_LOGIN = 1,              // connect and log in
  DO_CWD = 2,                // change to the URL's directory
  DO_RETR = 4,               // retrieve the file
  DO_LIST = 8,               // retrieve the listing
  DO_KEEP_CONTROL_OPEN = 16  // leave the control connection open
};

// The record owns its control connection and its two names: whatever
// path leaves an entry call, the destructor closes the one and frees the
// others.  The command bits change only through the transitions below,
// each one a rule of the retry loop or of the tree walk.
struct ftp_connection {
  int status = ST_STANDALONE;   // ST_* bits
  int cmd = 0;                  // DO_* bits
  int control_socket = -1;      // -1 when none is open
  double transfer_time = 0;     // seconds spent reading the data of the last try
  int server_type = SERVER_UNIX;   // stype
  int unix_flavour = UNIX_OTHER;   // ustype
  char *initial_dir = nullptr;  // owned; the directory PWD reported after login
  char *target = nullptr;       // owned; the local file this try writes
  parsed_url *proxy = nullptr;  // borrowed, or null

  explicit ftp_connection(parsed_url *proxy_url) : proxy(proxy_url) {}
  ftp_connection(const ftp_connection &) = delete;
  ftp_connection &operator=(const ftp_connection &) = delete;
  ~ftp_connection();

  bool has(int cmd_bit) const { return cmd & cmd_bit; }
  bool connected() const { return control_socket >= 0; }
  // Closes the control connection (no QUIT: closing is the farewell).
  void close_control();

  // Before each try of the retry loop: a standalone file gets its whole
  // set of steps, connecting and changing directory when not connected;
  // otherwise only the login and the CWD follow the connection's state.
  void commands_for_try();
  // After a try: the open control connection is in the URL's directory;
  // without one the next try changes directory again.
  void note_try_ended();
  // A listing's tries: LIST instead of RETR, on a connection kept open.
  void commands_for_listing();
  void commands_after_listing() { cmd &= ~DO_LIST; }
  // The entries of a listing: RETR on a connection kept open, with the
  // login and the CWD that the connection's state asks for ...
  void commands_for_walk();
  // ... and neither again for the next entry.
  void commands_for_next_entry() { cmd &= ~(DO_LOGIN | DO_CWD); }
  void keep_control_open() { cmd |= DO_KEEP_CONTROL_OPEN; }
  void set_keep_control_open(bool keep) {
    cmd = keep ? cmd | DO_KEEP_CONTROL_OPEN : cmd & ~DO_KEEP_CONTROL_OPEN;
  }
  // Spider mode looked a file up in a listing; the try was a retrieval.
  void commands_after_spider_listing() { cmd |= DO_RETR; }

  // A file on its own (not from a listing): its tries choose their steps
  // afresh, and the connection closes after it.
  void begin_standalone() { status |= ST_STANDALONE; }
  // The retry loop of a standalone file forgets what earlier files left:
  // the list decisions and the directory.
  void forget_for_standalone() {
    if (status & ST_STANDALONE)
      status = ST_STANDALONE;
  }
  // Before a descent: the next try changes directory.
  void forget_directory() { status &= ~ST_CWD_DONE; }
};

// ---------------------------------------------------------------------------
// Entries of a parsed listing, in a doubly linked list in listing order.

enum ftype {
  FILE_PLAIN = 0,
  FILE_DIRECTORY = 1,
  FILE_SYMLINK = 2,
  FILE_UNKNOWN = 3
};

// How exact fileinfo.timestamp is.
enum {
  TIME_HOUR_MIN = 0,  // a time of day was listed
  TIME_DAY = 1        // only a date with a year was listed
};

struct fileinfo {
  int type;            // ftype
  char *name;          // owned
  int64_t size;        // bytes; 0 when not listed or too large
  time_t timestamp;    // local modification time; -1 when unknown
  int time_precision;  // TIME_HOUR_MIN or TIME_DAY
  int perms;           // nine Unix permission bits; 0 when unknown
  char *link_target;   // owned, or null; the target of a symbolic link
  fileinfo *prev;
  fileinfo *next;
};

// Frees every entry from F on (null is allowed).
void freefileinfo(fileinfo *f);

// Unlinks F from the list *HEAD, frees it and returns the entry that
// followed it; *HEAD moves when F was first.
fileinfo *delelement(fileinfo *f, fileinfo **head);

// ---------------------------------------------------------------------------
// One try, the retry loop and listings.

// One try at the file or listing of U on CON (whose target and cmd the
// caller set): PASSED_EXPECTED_BYTES is the listed size (0: unknown),
// RESTART_OFFSET where the local file ends; *WRITTEN becomes the bytes in
// the local file.  WARC_COPY, when given, receives a copy of the data.
// A try that finds the local part longer than the file starts the file
// over: *WRITTEN then ends below RESTART_OFFSET.
retrieval_status getftp(parsed_url *u, int64_t passed_expected_bytes,
                        int64_t *written, int64_t restart_offset,
                        ftp_connection *con, FILE *warc_copy);

// The tries of one file (ENTRY its listing entry, or null) or of the
// listing CON is set up for; RS_OK with *LOCAL_FILE (when given) a new
// copy of the local name.
retrieval_status ftp_loop_internal(parsed_url *u, fileinfo *entry,
                                   ftp_connection *con, char **local_file);

// The listing of U's directory, fetched into its ".listing" file and
// parsed into *LIST (null on failure).
retrieval_status ftp_get_listing(parsed_url *u, ftp_connection *con,
                                 fileinfo **list);

// PASV and PORT with their step messages.
retrieval_status ftp_do_pasv(int fd, ip_address *addr, int *port);
retrieval_status ftp_do_port(int fd, int *listen_fd);

// The size a reply line announces as "(N bytes)"; 0 when none.
int64_t ftp_expected_bytes(const char *line);

// The "Length:" line of a transfer.
void print_length(int64_t size, int64_t start, bool authoritative);

// ---------------------------------------------------------------------------
// Wildcards and recursion.

// How ftp_retrieve_glob filters a listing by the URL's file part.
enum {
  GLOB_BY_PATTERN = 0,  // names matching it as a wildcard pattern
  GLOB_ALL = 1,         // every name
  GLOB_ONE = 2          // the name itself (retrieved anyway when not listed)
};

retrieval_status ftp_retrieve_glob(parsed_url *u, ftp_connection *con, int mode);
retrieval_status ftp_retrieve_list(parsed_url *u, fileinfo *list,
                                   ftp_connection *con);
retrieval_status ftp_retrieve_dirs(parsed_url *u, fileinfo *list,
                                   ftp_connection *con);

// A listed name that must not become a local file: empty, "." or "..",
// absolute, or holding a '/' (and so any "../").
bool has_insecure_name_p(const char *name);
