// Small helpers used throughout the program: the allocator that never
// fails, heap strings, number and time texts, Base64, files and
// directories, the accept and reject rules, time-outs, waits and random
// numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <sys/types.h>

#include "build_info.h"

// ---------------------------------------------------------------------------
// Memory.  None of these returns null: when the system has no memory left
// the run ends with "<program>: memory exhausted" on standard error and exit
// status 1.  A size of 0 is treated as 1 so that the result is always a
// distinct pointer that xfree accepts.  The same handler serves operator new
// (installed at start-up), so standard containers end the same way.

void *xmalloc(size_t size);
void *xmalloc0(size_t size);  // zero-filled
void *xcalloc(size_t count, size_t size);
void *xrealloc(void *ptr, size_t size);
char *xstrdup(const char *s);
// A heap copy of `size` bytes of `data`, NOT terminated.
void *xmemdup(const void *data, size_t size);
// A heap copy of `size` bytes of `data` followed by a NUL.
char *xstrndup(const char *data, size_t size);
// free(); null is allowed.
void xfree(void *ptr);
// Ends the run: "<program>: memory exhausted", exit status 1.
[[noreturn]] void memory_exhausted();

// Zero-filled, typed allocation of a plain record.
template <class T>
inline T *xnew0() {
  return static_cast<T *>(xcalloc(1, sizeof(T)));
}

// ---------------------------------------------------------------------------
// Strings.  Every function that returns char * returns a new heap string the
// caller owns, unless it says otherwise.

// Copy with ASCII A-Z lowered; other bytes unchanged.
char *xstrdup_lower(const char *s);
// Copy of [begin, end), NUL-terminated.
char *strdupdelim(const char *begin, const char *end);
// All arguments up to the first null one, joined.  A null first argument
// gives "".
char *concat_strings(const char *s1, ...);
// printf into a new heap string.  Ends the run when the formatter keeps
// failing past 1 MiB of buffer.
char *aprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Splits a comma-separated setting into a string vector (a null-terminated
// array of heap strings); white space after a comma is skipped, nothing
// else is trimmed, and empty elements stay.  A null or empty `s` gives null,
// the empty vector.
char **sepstring(const char *s);

// The value of an ASCII hexadecimal digit of either case, or -1 for any
// other byte, whatever the locale.  The one reader of hexadecimal text for
// escapes, character references and chunk sizes.
inline int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes C at O as "%" and two upper-case hexadecimal digits; returns the
// end.  No NUL is written.
inline char *write_percent_escape(char *o, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  *o++ = '%';
  *o++ = hex[c >> 4];
  *o++ = hex[c & 15];
  return o;
}

// The byte of the two hexadecimal digits at P, or -1 when either is not one
// (P[0] being NUL stops the test before P[1] is read).
inline int hex_pair_value(const char *p) {
  int hi = hex_digit_value(static_cast<unsigned char>(p[0]));
  if (hi < 0) return -1;
  int lo = hex_digit_value(static_cast<unsigned char>(p[1]));
  return lo < 0 ? -1 : hi * 16 + lo;
}

// ---------------------------------------------------------------------------
// Broken invariants.

// Writes "MODULE: assertion "TEXT" failed" to standard error and aborts.
[[noreturn]] void assertion_failed(const char *module, const char *text);

// Checks COND, an invariant of MODULE (a short name for the message).
#define QUON_ASSERT(module, cond)      \
  do {                                 \
    if (!(cond))                       \
      assertion_failed(module, #cond); \
  } while (0)

// ---------------------------------------------------------------------------
// Time.

// Message text shown in seconds, minutes, hours and days ("1h 1m 1s", "59s",
// "0.5s"); one static buffer reused by every call.
const char *secs_to_human_time(double seconds);

// Local time of `t` as "YYYY-MM-DD HH:MM:SS" in a static buffer reused by
// every call.  A time the C library cannot convert gives
// question marks in the same shape (four, two, two, two, two, two).
const char *datetime_str(time_t t);

// ---------------------------------------------------------------------------
// Numbers.  The static-buffer functions return text valid until the next call
// of the same function (number_to_static_string: until the third next call).

// Longest decimal text of an int64 with its sign and NUL.
constexpr size_t NUMBER_BUFFER_SIZE = 21;

// Decimal text of `n` into `buffer` (NUMBER_BUFFER_SIZE bytes always
// suffice); returns the address of the terminating NUL.
char *number_to_string(char *buffer, int64_t n);
// Characters of that text, minus sign included.
int numdigit(int64_t n);
// The same text in the next of three rotating buffers.
const char *number_to_static_string(int64_t n);
// Decimal text grouped by the locale's thousands separator ("," and groups of
// three when the locale has none).
const char *with_thousand_seps(int64_t n);
// Buffer size group_digits needs for any int64 with a separator of
// `separator_length` bytes: 20 digits, 19 separators, a sign and the NUL.
constexpr size_t grouped_number_size(size_t separator_length) {
  return 20 + 19 * separator_length + 2;
}
// The grouping of with_thousand_seps with an explicit separator and grouping
// string (group sizes as bytes, the last one repeating, a first size of 0
// meaning no grouping); `buffer` holds grouped_number_size() bytes.
char *group_digits(char *buffer, size_t size, int64_t n, const char *separator,
                   const char *grouping);
// A size in units of 1024: "1023", "1.5K", "10K", "1.0M", ... up to "E".
const char *human_readable(int64_t n);
// A duration or rate rounded for display: "13", "1.5", "0.5", "0.003", "0".
const char *print_decimal(double x);

// `n` * 8 when rates are reported in bits per second, else `n`.
int64_t convert_to_bits(int64_t n);

// BYTES over SECS in the unit *UNITS (0 B/s, 1 KB/s, 2 MB/s, 3 GB/s; in bits
// with opt.reportspeed).  A duration of 0 counts as half the timer
// resolution.
double calc_rate(int64_t bytes, double secs, int *units);

// ---------------------------------------------------------------------------
// Base64 (standard alphabet, "=" padding).

// Characters base64_encode writes for `length` bytes (without the NUL).
constexpr size_t base64_length(size_t length) { return 4 * ((length + 2) / 3); }
// Encodes `length` bytes into `out` (base64_length(length) + 1 bytes),
// NUL-terminates it and returns the characters written.
int base64_encode(const void *data, size_t length, char *out);
// Decodes NUL-terminated text into `out` (room for 3/4 of the text length).
// White space between characters is skipped.  Returns the bytes written, or
// -1 for malformed text.
ptrdiff_t base64_decode(const char *text, void *out);

// ---------------------------------------------------------------------------
// Time-outs, waits and random numbers.

// Runs fn(arg) under a time limit of `timeout` seconds and returns 0 when
// fn returned by itself, 1 when the time ran out first.  A timeout of 0 (or
// a negative one) means no limit: fn runs directly on the calling thread.
// A positive timeout below a microsecond counts as one microsecond.
//
// On 0, errno is what fn left in it.  On 1, errno is ETIMEDOUT and fn is
// abandoned: nothing interrupts it (no signal, no jump out of a library
// call), it goes on to its end on a helper thread of its own, with all
// signals blocked, and its result is dropped.  Therefore:
//   - fn must touch nothing but `arg` and what is safe to use from another
//     thread (a single blocking library call such as a name lookup);
//   - `arg` must stay valid until fn returns, also after a time-out.  Give
//     `release` to have it freed then: release(arg) is called on the helper
//     thread once an abandoned fn has returned.  When run_with_timeout
//     returns 0 (or timeout is 0), release is NOT called and the caller
//     still owns arg.  With a null release, arg must outlive the run.
// Callers turn 1 into their own failure; connecting and name resolution
// report ETIMEDOUT.  When no helper thread can be started, fn runs on the
// calling thread without a limit.
int run_with_timeout(double timeout, void (*fn)(void *), void *arg,
                     void (*release)(void *) = nullptr);

// Sleeps `seconds` (fractions allowed); a signal does not shorten the sleep.
void xsleep(double seconds);

// Uniform int in [0, max) from the 48-bit generator seeded once per run with
// the time and the process id; max must be positive.  Fine for randomised
// waits, NOT for values that must not be guessed: use random_bytes.
int random_number(int max);
// Uniform double in [0, 1) from the same generator.
double random_float();
// Fills `buffer` with `size` bytes from the system's random source
// (getrandom).  False when the system cannot supply them.
bool random_bytes(void *buffer, size_t size);

// Columns of the terminal on standard error; 0 when a log file is set or
// the size cannot be read.
int determine_screen_width();

// ---------------------------------------------------------------------------
// Files and directories.  Relative names are relative to the working
// directory, which nothing here changes.

// A new copy of the home directory (HOME, else the password database), or
// null.  Looked up once per run; home_dir_reset forgets what was found, so
// that the next call looks again.
char *home_dir();
void home_dir_reset();

// stat() succeeds (a symbolic link counts when its target exists).
bool file_exists_p(const char *path);
// 1 when lstat() succeeds: any directory entry, a dangling symbolic link
// too.
bool file_entry_exists_p(const char *path);
// lstat() succeeds and the entry is not a directory (a link to a directory
// counts as a non-directory).
bool file_non_directory_p(const char *path);
// Size of the file by opening it and seeking to its end; -1 when it cannot
// be opened or sought.
int64_t file_size(const char *path);
// The pathconf() limit `name` (such as _PC_NAME_MAX) of the directory given
// by the first `length` bytes of `path` (the current directory for a null
// path or an empty prefix); a directory that does not exist yet is measured
// by its nearest existing parent.  0 when no limit can be determined.
long get_max_length(const char *path, size_t length, int name);

// Sets the modification time to `time` and the access time to now; a
// failure is logged.
void touch(const char *path, time_t time);
// When `path` is a symbolic link, removes the link itself and returns the
// unlink() result (a failure is logged); otherwise 0.
int remove_link(const char *path);
// Creates `path` and every missing directory above it (mode 0777 before the
// umask).  0 when the whole path is a directory in the end, -1 otherwise
// (also when its last component exists but is not a directory), with errno
// from the first step that failed, the cause of the steps failing below it.
int make_directory(const char *path);
// `base` up to and including its last '/', then `name`.
char *file_merge(const char *base, const char *name);
// The process's umask (this program never changes it), read once.
mode_t process_umask();

// `name` when nothing of that name exists (itself when allow_passthrough,
// else a copy); otherwise a new "name.N" with the smallest free N >= 1.
// A symbolic link takes its name even when it points nowhere.
char *unique_name(const char *name, bool allow_passthrough);
// Whether a local name that exists gives way to a unique one (NAME.1,
// NAME.2, ...) instead of being written over: only when none of
// opt.noclobber, opt.alwaysrest, opt.timestamping, opt.dirstruct and
// opt.outputdocument is set and opt.backups is 0 or less.
bool unique_local_names_p();
// Creates `name` exclusively (mode 0666 before the umask) and returns a
// stream on it ("wb" or "w"); null with errno set when it exists or cannot
// be created.
FILE *fopen_excl(const char *name, bool binary);
// Creates a new file under the first free unique name of `name`, retrying
// when that name is taken meanwhile; stores the name created (a new string)
// or null in *opened_name when given.  Null with errno set on failure.
FILE *unique_create(const char *name, bool binary, char **opened_name);

// A whole file in memory.  The bytes may be changed in memory; the file is
// never written.
struct file_contents {
  char *content;   // not NUL-terminated
  int64_t length;
  bool mapped;     // a private mapping, else a heap buffer
};
// Loads a whole file ("-" is standard input, which is read to its end and
// left open).  Null with errno set when it cannot be opened or read.
file_contents *quon_read_file(const char *name);
void quon_read_file_free(file_contents *fc);

// Detaches the run into the background: the parent prints the child's pid
// (and the name of the log file it created) on standard output and exits 0;
// the child leaves the terminal with its standard streams on /dev/null.
void fork_to_background();
// The stream of the log file fork_to_background created (its name is then
// in opt.logfile), handed over once: later calls, and runs that made no
// such file, give null.  The log takes it instead of opening the name
// again, so that nothing can put another file in its place meanwhile.
FILE *background_log_stream();

// ---------------------------------------------------------------------------
// Accept and reject rules.  List comparisons and directory comparisons fold
// ASCII case when opt.ignorecase is on.

// `s` holds one of * ? [ ].
bool has_wildcards_p(const char *s);
// The text after the last '.' of `name` (a pointer into it), or null when
// there is no '.' or a '/' follows the last one.
const char *suffix(const char *name);
// The suffix is html or htm, or html after its first character (shtml,
// xhtml, ...), ignoring ASCII case.
bool has_html_suffix_p(const char *name);
// `s` ends with `tail` (an empty tail matches everything).
bool match_tail(const char *s, const char *tail, bool fold_case);
// fnmatch() of ASCII-lowered copies of both; fnmatch's result.
int fnmatch_nocase(const char *pattern, const char *s, int flags);

// The file name passes the accept and reject lists (only its part after the
// last '/' is judged; the output document always passes).
bool acceptable(const char *name);
// `name` matches an entry of the null-terminated `list`: by wildcard
// pattern, or by ending with an entry that has none.
bool in_acclist(char *const *list, const char *name);
// The directory passes the include and exclude lists.
bool accdir(const char *directory);
// `directory` matches an entry of `list`: a wildcard entry within one
// directory level, any other entry as itself or an ancestor.
bool dir_matches_p(char *const *list, const char *directory);
// `d1` is `d2` or one of its ancestors, by whole components ("" is the
// ancestor of everything).
bool subdir_p(const char *d1, const char *d2);

// The whole URL text passes the accept and reject expressions.  A match
// that fails with an error counts as a match of the reject expression and
// as no match of the accept expression, so the URL is refused either way.
bool accept_url(const char *url);
// Compile a pattern (POSIX extended, or PCRE syntax); null after printing
// "Invalid regular expression ..." on standard error.
void *compile_posix_regex(const char *pattern);
void *compile_pcre_regex(const char *pattern);
// 1 when the pattern matches anywhere in `s`, 0 when it does not, -1 when
// the matcher failed (after a verbose message).
int match_posix_regex(const void *compiled, const char *s);
int match_pcre_regex(const void *compiled, const char *s);
