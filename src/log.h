// The log: every message of the program goes through logputs or logprintf
// with a level, debug texts through debug_logprintf.  Also the quoting and
// escaping helpers that messages use, and the message-catalogue macros.
#pragma once

#include <libintl.h>

#include <cstdio>

// Translated message text (catalogue domain "quon"), and a text marked for
// translation where it is defined but translated where it is used.
#define _(msgid) dgettext("quon", msgid)
#define N_(msgid) msgid

// When a message is written.  Any other value is written always.
enum log_level : int {
  LOG_VERBOSE = 0,      // opt.verbose is nonzero
  LOG_NOT_QUIET = 1,    // opt.quiet is off
  LOG_NON_VERBOSE = 2,  // opt.verbose is zero and opt.quiet is off
  LOG_ALWAYS = 3,
};

// Writes `text` unchanged.
void logputs(log_level level, const char *text);
// printf-style message.  A log that fails with a broken pipe ends the run
// with exit status 1.
void logprintf(log_level level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Written only with opt.debug on; never translated.
void debug_logprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Opens the log: the file `file` (appended to or truncated), or standard
// error when `file` is null.  A file that cannot be opened ends the run
// with exit status 1.  On a terminal the last lines are kept so that a
// later redirection can replay them.
void log_init(const char *file, bool append);
// Closes a log file; nothing is written any more afterwards.
void log_close();
// Sets (or with null clears) the stream that gets a copy of every message.
void log_set_warc_log_fp(FILE *fp);
// Flush after every message (the default) or only when turned on again.
void log_set_flush(bool flush);
// Keep written lines for a redirection; returns the previous setting.
bool log_set_save_context(bool save);
// Flushes the log and the copy stream.
void logflush();
// From a SIGHUP or SIGUSR1 handler: move the log into a new "quon-log"
// file at the next message, if it still goes to a terminal.  Safe in a
// signal handler.
void log_request_redirect_output(const char *signal_name);
// Releases the escape buffers.
void log_cleanup();

// `text` itself when every byte is printable ASCII, else a copy with every
// other byte as "%" and two upper-case hex digits.  Each result stays valid
// until three further calls.
const char *escnonprint_uri(const char *text);
// Text received from a server, for messages: `text` itself when it is all
// printable, else a copy with C-style backslash escapes (\n, \t, ... or
// three octal digits) and backslashes doubled.  Each result stays valid
// until three further calls.
const char *escnonprint(const char *text);

// `text` between the locale's quotation marks: the catalogue's own, else
// U+2018 and U+2019 in a UTF-8 or GB18030 locale, else apostrophes.  The
// results of the last eight calls stay valid, so several can stand in one
// message.
const char *quote(const char *text);
