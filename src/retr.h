// The retrieval driver: retrieval of one URL (proxy choice, protocol
// dispatch, redirections), the body and line readers through which the
// protocol clients read sockets, the download-rate texts, and the small
// services the retry loops share (waits, retry messages, backups).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "build_info.h"
#include "exits.h"
#include "host.h"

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
  READ_BODY_CHUNKED = 0x4,     // chunked transfer coding
  // The bytes dropped by READ_BODY_SKIP_START still go to the archive
  // copy: an HTTP response is archived whole, as it was received.
  READ_BODY_ARCHIVE_SKIPPED = 0x8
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
// Hunk and line readers.  They look at the bytes in the connection's read
// buffer (fd_fill) and take exactly what they return, so the bytes after
// the end stay buffered for the next reader.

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

// (calc_rate, the rate in a unit, is in utils.h.)

// "1.50 KB/s": the rate with at most three significant digits below 1000,
// in a static buffer overwritten by every call.
const char *retr_rate(int64_t bytes, double secs);

// ---------------------------------------------------------------------------
// Chunked transfer coding, read strictly: the body reader and the skipping
// of short bodies share these.  Each line read also goes to the archive
// copy OUT2 when one is given.  Results as fd_read_body's: 0 on success,
// -1 with errno on a malformed or missing line (ECONNRESET at the end of
// the stream, EPROTO for a line that is not what the coding asks for), -3
// when writing OUT2 failed.

// The size line of a chunk: leading blanks, hexadecimal digits, blanks,
// then a ';' extension or the line end.  The size goes to *SIZE.
int read_chunk_size(int fd, FILE *out2, int64_t *size);

// The empty line (CRLF or LF) that ends a chunk.
int read_chunk_end(int fd, FILE *out2);

// After the last chunk: trailer fields, at most 100 lines, up to the empty
// line that ends the body.
int read_chunk_trailer(int fd, FILE *out2);

// ---------------------------------------------------------------------------
// Services of the protocol loops (HTTP and FTP): the local file of a try,
// the resume offset, time-stamping, the "saved" lines and the run totals.

// The run totals that count_download and add_download_time add to are
// declared in build_info.h.

// The single output document of -O (standard output for "-"), or null, and
// whether it is a regular file.
extern FILE *output_stream;
extern bool output_stream_regular;

// The stream a try writes its data to.
struct local_stream {
  FILE *fp = nullptr;
  // FP is the output document: it stays open for the rest of the run and
  // local_stream_close leaves it alone.
  bool output_document = false;
};

// The directories of NAME below the download directory are the program's:
// a symbolic link standing where one of them belongs is not followed,
// neither to write nor to create directories through it (false with errno
// ELOOP, after the message "DIRECTORY: error text").  Those that are
// missing are created; when that fails, false after the same message,
// with errno telling the cause of the first step that failed.
bool make_local_dirs(const char *name);

// Opens the stream for a try that writes NAME from RESUME_OFFSET on.  With
// USE_OUTPUT_DOCUMENT and an open output document, that document.
// Otherwise: the directories leading to NAME are made; with opt.backups a
// file written anew (RESUME_OFFSET 0) first has its numbered backups
// rotated; a positive RESUME_OFFSET opens for appending; else, with
// opt.unlink, an existing NAME is removed, and the file is opened for
// writing, truncated.  NAME is a name the program chose: a symbolic link
// there is never followed and fails the open with ELOOP.  RS_OK with OUT
// filled, or, after the message "NAME: error text", RS_UNLINK_FAILED or
// RS_FILE_OPEN_ERROR with errno telling why (the loop's "Cannot write to"
// line reads it).  The caller closes its connections on failure.
retrieval_status local_stream_open(const char *name, int64_t resume_offset,
                                   bool use_output_document, local_stream *out);

// The same for a try that writes a new file under *NAME, a name that was
// free when the program chose it: the file is created exclusively, and
// when something (a file, a symbolic link) took the name meanwhile, the
// next free unique name (NAME.1, NAME.2, ...) is created instead and
// replaces *NAME.  With opt.backups the numbered backups of NAME are
// rotated first, though NAME itself is missing.  RS_OK, or
// RS_FILE_OPEN_ERROR after the message.
retrieval_status local_stream_create(char **name, bool use_output_document,
                                     local_stream *out);

// The same for a try that writes NAME anew where a file of that name is
// overwritten, without a look at the name first: NAME is created
// exclusively when it is free, else opened where it stands as
// local_stream_open does (a symbolic link there fails with ELOOP).  With
// opt.backups the numbered backups are rotated first.
retrieval_status local_stream_create_or_open(const char *name,
                                             bool use_output_document,
                                             local_stream *out);

// Closes the stream unless it is the output document; OUT is empty after.
void local_stream_close(local_stream *out);

// The offset try TRY_NUMBER (from 1) of a file resumes from: with
// opt.alwaysrest and NAME (may be null) a regular file, its size; else,
// from the second try on, WRITTEN (the bytes the earlier tries left in the
// local file); else 0.
int64_t resume_offset_for(const char *name, int try_number, int64_t written);

// The local file time-stamping compares the remote one with.
struct timestamp_local {
  char *file = nullptr;  // owned; null when there is none
  int64_t size = 0;
  time_t mtime = 0;
};

// Looks up the file for NAME: NAME.orig when opt.backupconverted is on and
// that file exists (it holds what was downloaded before links were
// converted), else NAME when it exists.  False, with OUT unchanged, when
// neither exists; else OUT's old name is freed and replaced.
bool timestamp_local_lookup(const char *name, timestamp_local *out);

// Frees the name; OUT is empty after.
void timestamp_local_free(timestamp_local *out);

// The outcome of comparing a local file with the remote one.
enum timestamp_verdict {
  TS_NOT_NEWER,                  // not newer, sizes equal: not retrieving
  TS_NOT_NEWER_SIZES_DIFFER,     // not newer, but the sizes differ
  TS_REMOTE_NEWER,               // newer, sizes equal
  TS_REMOTE_NEWER_SIZES_DIFFER   // newer, and the sizes differ
};

// The remote file is newer when REMOTE_TIME is later than LOCAL's time;
// the sizes are equal when REMOTE_SIZE is -1 (unknown, or a server whose
// sizes are not comparable) or equals LOCAL's size.  Each protocol says
// the verdict with its own messages.
timestamp_verdict timestamp_compare(const timestamp_local &local,
                                    time_t remote_time, int64_t remote_size);

// Gives the file a try actually wrote the remote time REMOTE_TIME: the one
// set_local_file names for NAME (none for an output document that is not
// a regular file).
void touch_local_file(const char *name, time_t remote_time);

// The lines that say a file was saved.
struct saved_report {
  const char *date;        // datetime_str text of the end of the try
  const char *rate;        // retr_rate text of the try
  const char *local_file;  // the name saved under
  const char *url_text;    // the URL with its password masked
  int64_t length;          // bytes in the local file
  int64_t expected;        // the expected length, shown after a '/'; -1: none
  int try_number;
  // The terse line puts a blank after "URL:" (the FTP client's form).
  bool blank_after_url;
};

// Logs "DATE (RATE) - NAME saved [LENGTH/EXPECTED]" (or "written to
// stdout" when the output document is "-") at LOG_VERBOSE and the terse
// "DATE URL:URL [LENGTH/EXPECTED] -> "NAME" [TRY]" at LOG_NON_VERBOSE;
// "/EXPECTED" is left out when it is -1.
void log_saved_lines(const saved_report &report);

// Counts one retrieved file of BYTES bytes read in the run totals (the
// file count and total_downloaded_bytes).
void count_download(int64_t bytes);

// Adds the duration of one transfer to total_download_time.
void add_download_time(double seconds);

// Whether a download quota is set and the run has downloaded more than it.
bool quota_exceeded_p();

// ---------------------------------------------------------------------------
// The archive copy of one exchange: what the HTTP exchange (or an FTP
// try) collects for the archive's records while the request goes out and
// the answer comes in.  The exchange owns it, fills it when it sends the
// request and hands it to the body reader, which writes the answer into
// FILE and ends the copy with the response record.  Without archiving FILE
// stays null and every other field is unused.
struct archive_copy {
  // The unlinked temporary file that receives the record blocks (the
  // request with its body, then the response head and body); null when
  // nothing is archived.  The record writers take it over and close it.
  FILE *file = nullptr;
  // The server's address for the records; none through a proxy.
  bool has_peer = false;
  ip_address peer{};
  // Date (warc_timestamp's form) and id (warc_uuid_str's "<urn:uuid:...>")
  // of the request record, repeated in the response record.
  char date[21] = "";
  char record_id[48] = "";
  // Where the payload (the request body) starts in FILE; -1 without one.
  int64_t payload_offset = -1;
};

// Closes FILE without a record (a failed exchange); the copy is empty
// after.
void archive_copy_discard(archive_copy *copy);

// ---------------------------------------------------------------------------
// Retrieval of one URL.

// Retrieves U (the caller's; never freed here), parsed from ORIGURL.  FILE
// and NEWLOC, when given, receive the local file name and, when a
// redirection was followed or the UTF-8 fallback happened, the final URL
// text (new strings the caller frees; otherwise null).  REFURL is the
// referrer (null: opt.referer); DT the caller's doc flags (null: a local
// word).  RECURSIVE goes to the FTP loop; I is changed in place.  With
// RECORD_STATUS the result is recorded for the exit status.
retrieval_status retrieve_url(parsed_url *u, const char *origurl, char **file,
                              char **newloc, const char *refurl, int *dt,
                              bool recursive, iri *i, bool record_status);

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

// Puts the run-once flags of this module back as they are at start-up: the
// next sleep_between_retrievals is again the first of the run and the next
// input_file_url may answer true again.
void retr_reset_run_state();

// Frees a list of link records with their URLs and local names.
void free_urlpos(urlpos *l);

// Retrieves every URL of the input file FILE (a file name, "-" or a URL);
// *COUNT receives the number of records walked.
retrieval_status retrieve_from_file(const char *file, bool html, int *count);
