// Settings: the defaults of `opt`, the configuration command table with its
// setters, the start-up files and the "-e" commands, and the home directory
// that they and the .netrc reader share.
#pragma once

#include <cstddef>

#include "options.h"

// Fills `opt` with every default (fields not named there are false, 0, 0.0
// or null).  The no-proxy list comes from the environment variable no_proxy.
void defaults();

// ---------------------------------------------------------------------------
// Configuration commands.

// A setter: (name to print in messages, value text, place in opt) -> success.
// On failure it has written its message to standard error and left its
// field unchanged.
typedef bool (*cmd_setter)(const char *com, const char *val, void *place);

struct command_entry {
  const char *name;    // lower case, without '-' and '_'
  void *place;         // the opt field, or null for the combined setters
  cmd_setter action;
};

// The table, sorted by name ignoring ASCII case.
extern const command_entry commands[];
extern const size_t commands_count;

// Index of a command in `commands`, or -1.  `name` must already be without
// hyphens and underscores; case is ignored.
int command_by_name(const char *name);
// Removes every '-' and '_' from `text` in place.
void dehyphen(char *text);

// Applies `value` through row `comind`; `com` is the name as the caller
// spelled it (for messages).
bool setval_internal(int comind, const char *com, const char *val);
// The same, and then a value of a file or directory command beginning with
// "~/" is expanded with the home directory.  Start-up files only.
bool setval_internal_tilde(int comind, const char *com, const char *val);
// The command-line path: applies `val` to the command `com` and names the
// option "--" + `optname` in messages; a rejected value ends the run with
// exit status 2.
void setoptval(const char *com, const char *val, const char *optname);
// Applies one "-e" text; a bad text or a rejected value ends the run with
// exit status 2.
void run_command(const char *cmdopt);

// Passwords given on the command line, found so that their bytes can be
// blanked once they are read: whether command `com` (any spelling) sets a
// password; the value part of an "-e" text that sets one, or null; and the
// password of a URL's user part overwritten with '*' in place.
bool password_command_p(const char *com);
char *execute_command_password(char *cmdopt);
void blank_url_password(char *url);

// Setters.
bool cmd_boolean(const char *com, const char *val, void *place);
bool cmd_number(const char *com, const char *val, void *place);
bool cmd_number_inf(const char *com, const char *val, void *place);
bool cmd_string(const char *com, const char *val, void *place);
bool cmd_string_uppercase(const char *com, const char *val, void *place);
bool cmd_file(const char *com, const char *val, void *place);
bool cmd_directory(const char *com, const char *val, void *place);
bool cmd_vector(const char *com, const char *val, void *place);
bool cmd_directory_vector(const char *com, const char *val, void *place);
bool cmd_bytes(const char *com, const char *val, void *place);
bool cmd_bytes_sum(const char *com, const char *val, void *place);
bool cmd_time(const char *com, const char *val, void *place);
bool cmd_cert_type(const char *com, const char *val, void *place);
bool cmd_spec_dirstruct(const char *com, const char *val, void *place);
bool cmd_spec_header(const char *com, const char *val, void *place);
bool cmd_spec_htmlify(const char *com, const char *val, void *place);
bool cmd_spec_mirror(const char *com, const char *val, void *place);
bool cmd_spec_prefer_family(const char *com, const char *val, void *place);
bool cmd_spec_progress(const char *com, const char *val, void *place);
bool cmd_spec_recursive(const char *com, const char *val, void *place);
bool cmd_spec_regex_type(const char *com, const char *val, void *place);
bool cmd_spec_report_speed(const char *com, const char *val, void *place);
bool cmd_spec_restrict_file_names(const char *com, const char *val, void *place);
bool cmd_spec_secure_protocol(const char *com, const char *val, void *place);
bool cmd_spec_timeout(const char *com, const char *val, void *place);
bool cmd_spec_useragent(const char *com, const char *val, void *place);
bool cmd_spec_verbose(const char *com, const char *val, void *place);
bool cmd_spec_warc_header(const char *com, const char *val, void *place);

// Parsers shared by the setters.  [begin, end) is the text.
bool simple_atoi(const char *begin, const char *end, int *dest);
bool simple_atof(const char *begin, const char *end, double *dest);
bool parse_bytes_helper(const char *val, double *result);
bool check_user_specified_header(const char *s);

struct decode_item {
  const char *name;
  int code;
};
// The code of the first word of `items` equal to `val` ignoring ASCII case.
bool decode_string(const char *val, const decode_item *items, int itemcount,
                   int *place);

// ---------------------------------------------------------------------------
// Start-up files.

enum parse_line_result {
  LINE_OK = 0,           // name and value found, command known
  LINE_BLANK = 1,        // empty or comment line
  LINE_BAD_SYNTAX = 2,   // no '=' after the name
  LINE_UNKNOWN_NAME = 3  // no such command
};

// Splits one line into name and value (new heap copies, handed back for
// every result but LINE_BLANK and LINE_BAD_SYNTAX); on LINE_OK `comind` is
// the command's row.
parse_line_result parse_line(const char *line, char **com, char **val,
                             int *comind);

// A new copy of QUONRC, or null when it is unset or empty.  When it names a
// missing file the run ends with exit status 1.
char *quonrc_env_file_name();
// "<home>/.quonrc" when that file exists, else null.
char *quonrc_user_file_name();
// The user's start-up file: QUONRC when set, else ~/.quonrc, else null.
char *quonrc_file_name();
// Reads one start-up file; true when every line was applied (also when the
// file cannot be opened).
bool run_quonrc(const char *file);
// Reads the system and the user start-up file; ends the run with exit
// status 2 after errors.
void initialize();
