// Small helpers used throughout the program: the allocator that never
// fails, heap strings, number and time texts, Base64, files and
// directories, the accept and reject rules, time-outs, waits and random
// numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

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

// ---------------------------------------------------------------------------
// Time.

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
