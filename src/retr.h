// The retrieval driver: retrieval of one URL (proxy choice, protocol
// dispatch, redirections), the body and line readers through which the
// protocol clients read sockets, the download-rate texts, and the small
// services the retry loops share (waits, retry messages, backups).
#pragma once

#include <cstdint>
#include <cstdio>

struct parsed_url;
struct iri;
struct ptimer;
struct urlpos;

// What is known about a retrieved document, passed between the driver, the
// protocol loops and the crawl.  0x10 is not used.
enum {
  DOC_IS_HTML = 0x1,     // the document is HTML
  DOC_RETRIEVED = 0x2,   // the local file holds the document
  DOC_HEAD_ONLY = 0x4,   // send HEAD instead of the request method
  DOC_NO_CACHE = 0x8,    // send the no-cache headers
  DOC_EXT_ADDED = 0x20,  // ".html" or ".css" was appended to the name
  DOC_IS_CSS = 0x40      // the document is CSS
};

// ---------------------------------------------------------------------------
// Body reader.

// Flags of fd_read_body.  Without EXACT and CHUNKED the body runs to the
// end of the stream.
enum {
  READ_BODY_EXACT = 0x1,       // read exactly the expected length
  READ_BODY_SKIP_START = 0x2,  // drop the first `startpos` bytes that arrive
  READ_BODY_CHUNKED = 0x4      // chunked transfer coding
};

// Copies a body from the socket FD into OUT (may be null) and, when given,
// into the archive copy OUT2 (which also receives the chunk-coding lines as
// they came).  TOREAD is the expected length (0 when not known), STARTPOS
// the bytes already present locally.  The counters QTYREAD (body bytes read,
// skipped ones included) and QTYWRITTEN (bytes written to OUT) are
// increased, not set; ELAPSED receives the seconds the body took.  Each may
// be null.
//
// Result: 0 or more on success (0 at the end of the stream, else the size
// of the last read); -1 on a read error or time-out (errno tells which),
// also for a chunked body that is malformed or ends before its last chunk;
// -2 when writing OUT failed; -3 when writing OUT2 failed.  An exact body cut
// short by the end of the stream is a success here: the caller compares the
// counts with what it expected.
int fd_read_body(int fd, FILE *out, int64_t toread, int64_t startpos,
                 int64_t *qtyread, int64_t *qtywritten, double *elapsed,
                 int flags, FILE *out2);

// Writes BUF[0..BUFSIZE) to OUT and OUT2 (either may be null) after
// dropping the first *SKIP bytes (the count shrinks), adds what it wrote to
// *WRITTEN and flushes both streams.  1 when nothing was written, 0 when the
// rest was written, -1 when OUT reports an error, -2 when OUT2 does.
int write_data(FILE *out, FILE *out2, const char *buf, int64_t bufsize,
               int64_t *skip, int64_t *written);

// The rate limiter (opt.limitrate bytes per second).  The window is kept
// across calls so that short sleeps add up; `adjustment` carries the error
// of the last sleep (oversleep taken off, undersleep added), kept within
// -0.5 to 0.5 seconds.
struct limit_data_t {
  int64_t window_bytes;
  double window_start;
  double adjustment;
};
extern limit_data_t limit_data;

// The sleep of the rate limiter and of the waits between retrievals;
// xsleep by default.  Tests put a simulated one in (with a simulated clock
// for the timers, ptimer_set_clock).
extern void (*retr_sleep)(double seconds);

void limit_bandwidth_reset();
void limit_bandwidth(int64_t bytes, ptimer *timer);

// ---------------------------------------------------------------------------
// Hunk and line readers.  They peek first and then read exactly what they
// return, so the bytes after the end stay in the socket for the next reader.

// Given the start of the text read so far, the start of the newly peeked
// bytes and their count, returns the position just past the end of the
// wanted text inside the peeked bytes, or null when the end is not there.
typedef const char *(*hunk_terminator_t)(const char *start, const char *peeked,
                                         int peeklen);

// A new NUL-terminated text ending where TERMINATOR says, read from FD, or
// null: errno 0 at the end of the stream before the first byte, ENOMEM when
// MAXSIZE (0: none; else at least SIZEHINT) bytes hold no end, else the
// transport's errno.  Text cut short by the end of the stream is returned.
char *fd_read_hunk(int fd, hunk_terminator_t terminator, long sizehint,
                   long maxsize);

// Just past the first '\n' of the peeked bytes, or null.
const char *line_terminator(const char *start, const char *peeked, int peeklen);

// One line with its '\n' (at most 4095 bytes), or null as fd_read_hunk.
char *fd_read_line(int fd);

// ---------------------------------------------------------------------------
// Rates.

// BYTES over SECS in the unit *UNITS (0 B/s, 1 KB/s, 2 MB/s, 3 GB/s; in bits
// with opt.reportspeed).  A duration of 0 counts as half the timer
// resolution.
double calc_rate(int64_t bytes, double secs, int *units);

// "1.50 KB/s": the rate with at most three significant digits below 1000,
// in a static buffer overwritten by every call.
const char *retr_rate(int64_t bytes, double secs);

// ---------------------------------------------------------------------------
// Retrieval of one URL.

// Retrieves U (the caller's; never freed here), parsed from ORIGURL.  FILE
// and NEWLOC, when given, receive the local file name and, when a
// redirection was followed or the UTF-8 fallback happened, the final URL
// text (new strings the caller frees; otherwise null).  REFURL is the
// referrer (null: opt.referer); DT the caller's doc flags (null: a local
// word).  RECURSIVE goes to the FTP loop; I is changed in place.  With
// RECORD_STATUS the result is recorded for the exit status.
int retrieve_url(parsed_url *u, const char *origurl, char **file,
                 char **newloc, const char *refurl, int *dt, bool recursive,
                 iri *i, bool record_status);

// The proxy URL text for U, or null for a direct connection.  The text is
// not the caller's and stays valid until the next call.
const char *getproxy(parsed_url *u);

// Whether getproxy names a proxy for U (false for null).
bool url_uses_proxy(parsed_url *u);

// Whether some non-empty entry of NO_PROXY is a suffix of HOST, ignoring
// ASCII case (no label boundary: "x.y" matches "wx.y").
bool no_proxy_match(const char *host, char **no_proxy);

// The wait before try COUNT (from 1) of a retrieval; the first call of the
// run never waits.
void sleep_between_retrievals(int count);

// "Giving up." after the last try, else "Retrying.".
void printwhat(int n1, int n2);

// Renames FNAME.(i-1) to FNAME.i for i from opt.backups down to 2, then
// FNAME to FNAME.1.  Nothing happens when FNAME exists and is not a regular
// file.
void rotate_backups(const char *fname);

// The name of the file actually written: DEFAULT_FILE without an output
// document, the output document's name when it is a regular file, else
// *LOCAL_FILE is left as it was.  Nothing is copied.
void set_local_file(const char **local_file, const char *default_file);

// True only on the first call of the run whose argument begins with a
// scheme.
bool input_file_url(const char *input_file);

// Frees a list of link records with their URLs and local names.
void free_urlpos(urlpos *l);

// Retrieves every URL of the input file FILE (a file name, "-" or a URL);
// *COUNT receives the number of records walked.
int retrieve_from_file(const char *file, bool html, int *count);
