// The retrieval driver: the body, hunk and line readers with the rate
// limiter and the rate texts, the retrieval of one URL with proxy choice,
// dispatch and redirections, and the services the retry loops share.

#include "retr.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "connect.h"
#include "convert.h"
#include "exits.h"
#include "ftp.h"
#include "host.h"
#include "html-url.h"
#include "http.h"
#include "iri.h"
#include "log.h"
#include "options.h"
#include "progress.h"
#include "ptimer.h"
#include "recur.h"
#include "url.h"
#include "utils.h"

#include <libintl.h>
#ifndef _
#define _(s) gettext(s)
#endif

// ---------------------------------------------------------------------------
// Body reader.

// Largest single read of a body.  Measured against nginx on the loopback
// (1 GiB to disk): 64 KiB took 0.54 of the time 8 KiB reads took over
// HTTP and brought HTTPS level with a peer client; 128 KiB was slower
// again than 64 KiB.
static constexpr int BODY_BUFFER_SIZE = 64 * 1024;

limit_data_t limit_data;
void (*retr_sleep)(double seconds) = xsleep;

// Writes a chunk-coding line to the archive copy; false when the copy
// reports an error.
static bool archive_line(FILE *out2, const char *line) {
  if (!out2)
    return true;
  fputs(line, out2);
  fflush(out2);
  return !ferror(out2);
}

// The size of a chunk from its size line: leading blanks, at least one
// hexadecimal digit, then blanks and either an extension after ';' or the
// line end.  -1 when the line holds no size, a size too large, anything
// else after the digits ("0x5"), or was cut short before its '\n'.
static int64_t parse_chunk_size(const char *line) {
  if (!strchr(line, '\n'))
    return -1;
  const char *p = line;
  while (*p == ' ' || *p == '\t')
    ++p;
  if (hex_digit_value(*p) < 0)
    return -1;
  int64_t size = 0;
  for (int digit; (digit = hex_digit_value(*p)) >= 0; ++p) {
    if (size > (INT64_MAX - digit) / 16)
      return -1;
    size = size * 16 + digit;
  }
  while (*p == ' ' || *p == '\t')
    ++p;
  if (*p != ';' && *p != '\r' && *p != '\n')
    return -1;
  return size;
}

// A line that ends a chunk or the body must be an empty line (CRLF or LF).
static bool blank_line_p(const char *line) {
  return strcmp(line, "\r\n") == 0 || strcmp(line, "\n") == 0;
}

// Whether FD's read buffer holds a whole line: reading it waits for
// nothing.
static bool line_buffered_p(int fd) {
  const char *data;
  int avail = fd_buffered(fd, &data);
  return avail > 0 && memchr(data, '\n', avail) != nullptr;
}

// A line of the chunk coding, read with fd_read_line and copied to the
// archive, into *LINE for the caller to free.  0, or -1 / -3 as the chunk
// readers return (nothing to free then).
static int read_coding_line(int fd, FILE *out2, char **line) {
  *line = fd_read_line(fd);
  if (!*line) {
    if (errno == 0)
      errno = ECONNRESET;
    return -1;
  }
  if (archive_line(out2, *line))
    return 0;
  xfree(*line);
  *line = nullptr;
  return -3;
}

int read_chunk_size(int fd, FILE *out2, int64_t *size) {
  char *line;
  int ret = read_coding_line(fd, out2, &line);
  if (ret < 0)
    return ret;
  *size = parse_chunk_size(line);
  xfree(line);
  if (*size < 0) {
    errno = EPROTO;
    return -1;
  }
  return 0;
}

int read_chunk_end(int fd, FILE *out2) {
  char *line;
  int ret = read_coding_line(fd, out2, &line);
  if (ret < 0)
    return ret;
  if (!blank_line_p(line)) {
    errno = EPROTO;
    ret = -1;
  }
  xfree(line);
  return ret;
}

// Trailer fields read after the last chunk at the most.
static constexpr int MAX_TRAILER_LINES = 100;

int read_chunk_trailer(int fd, FILE *out2) {
  for (int n = 0; n < MAX_TRAILER_LINES; n++) {
    char *line;
    int ret = read_coding_line(fd, out2, &line);
    if (ret < 0)
      return ret;
    bool complete = strchr(line, '\n') != nullptr;
    bool last = blank_line_p(line);
    xfree(line);
    if (!complete) {
      errno = ECONNRESET;  // cut short by the end of the stream
      return -1;
    }
    if (last)
      return 0;
  }
  errno = EPROTO;
  return -1;
}

// Writes all of BUF to the stream OUT.  What the caller had buffered in
// the stream goes first; then the data goes straight to the descriptor, so
// that a body costs one copy and one system call per read.
static bool write_all(FILE *out, const char *buf, size_t n) {
  fflush(out);
  if (ferror(out))
    return false;
  int fd = fileno(out);
  if (fd < 0) {
    fwrite(buf, 1, n, out);
    fflush(out);
    return !ferror(out);
  }
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The part of a read that the local file drops, written to the archive
// copy alone; false when the copy reports an error.
static bool archive_skipped(FILE *out2, const char *buf, int64_t size) {
  fwrite(buf, 1, static_cast<size_t>(size), out2);
  return !ferror(out2);
}

int write_data(FILE *out, FILE *out2, const char *buf, int64_t bufsize,
               int64_t *skip, int64_t *written) {
  if (!out && !out2)
    return 1;
  if (*skip) {
    if (bufsize <= *skip) {
      *skip -= bufsize;
      return 1;
    }
    buf += *skip;
    bufsize -= *skip;
    *skip = 0;
    if (bufsize == 0)
      return 1;
  }
  // The data is on disk after every read, so that a partial file is
  // complete up to the last read when the run is interrupted and can be
  // resumed.
  size_t n = static_cast<size_t>(bufsize);
  bool out_ok = !out || write_all(out, buf, n);
  if (out2) {
    fwrite(buf, 1, n, out2);
    fflush(out2);
  }
  *written += bufsize;
  if (!out_ok)
    return -1;
  if (out2 && ferror(out2))
    return -2;
  return 0;
}

namespace {

// Where the reader of a chunked body stands.
enum chunk_state {
  CHUNK_SIZE_LINE,  // the size line of the next chunk comes
  CHUNK_DATA,       // remaining_chunk_size bytes of data come
  CHUNK_END_LINE,   // the empty line after a chunk's data comes
  CHUNK_TRAILER,    // the last chunk was read; the trailer comes
  CHUNK_DONE        // the body is complete
};

// One fd_read_body call: its settings, what it has read and written, and
// the progress display and timer it drives.
struct body_read {
  int fd;
  FILE *out;
  FILE *out2;
  bool chunked;
  bool exact;
  bool archive_skipped;  // skipped bytes still go to the archive copy
  int64_t toread;
  int64_t skip;
  int64_t sum_read = 0;
  int64_t sum_written = 0;
  int64_t remaining_chunk_size = 0;
  chunk_state chunk = CHUNK_SIZE_LINE;
  char *buf = nullptr;
  int bufsize = BODY_BUFFER_SIZE;
  void *progress = nullptr;
  bool progress_interactive = false;
  ptimer *timer = nullptr;
  double last_successful_read_tm = 0;
};

void body_read_start(body_read &b, int64_t startpos, bool timed) {
  b.buf = static_cast<char *>(xmalloc(BODY_BUFFER_SIZE));
  if (opt.verbose) {
    // The display starts at what is kept; an unknown length stays unknown
    // instead of becoming the start offset.
    int64_t start = b.skip ? 0 : startpos;
    b.progress = progress_create(start, b.toread ? start + b.toread : 0);
    b.progress_interactive = progress_interactive_p();
  }
  if (opt.limitrate)
    limit_bandwidth_reset();
  if (b.progress || opt.limitrate || timed)
    b.timer = ptimer_new();
  // With a low limit, reads small enough that no sleep is much longer than
  // a second.
  if (opt.limitrate > 0 && opt.limitrate < b.bufsize)
    b.bufsize = static_cast<int>(opt.limitrate);
}

// The wait of the next read in *TMOUT.  While an interactive display is
// shown the reader wakes about once a second to refresh it, and the read
// time-out counts the idle time since the last data across these slices;
// false when that time-out has run out.
bool read_wait(const body_read &b, double *tmout) {
  *tmout = opt.readtimeout;
  if (!b.progress_interactive)
    return true;
  *tmout = 0.95;
  if (opt.readtimeout) {
    double waittm = ptimer_read(b.timer) - b.last_successful_read_tm;
    if (waittm + *tmout > opt.readtimeout) {
      *tmout = opt.readtimeout - waittm;
      // A wait of 0 would not wait at all but block in the read.
      if (*tmout <= 0)
        return false;
    }
  }
  return true;
}

// Collects the data of as many chunks into the buffer as the connection's
// read buffer holds, so that tiny chunks cost neither a system call nor a
// write each.  Once some data is collected, nothing is waited for: the
// data reaches the file first.  *GOT: bytes collected.  0 (the state says
// whether the body is complete), or -1 / -3 as fd_read_body returns; a
// failure may come with data collected before it.
int gather_chunks(body_read &b, double tmout, int *got) {
  *got = 0;
  for (;;) {
    bool holding = *got > 0;
    int ret = 0;
    switch (b.chunk) {
      case CHUNK_SIZE_LINE:
        // With an archive copy, which takes the coding's lines and the
        // data in the order they came, each chunk's data goes out first.
        if (holding && (b.out2 || !line_buffered_p(b.fd)))
          return 0;
        ret = read_chunk_size(b.fd, b.out2, &b.remaining_chunk_size);
        if (ret >= 0)
          b.chunk = b.remaining_chunk_size ? CHUNK_DATA : CHUNK_TRAILER;
        break;
      case CHUNK_DATA: {
        if (*got == b.bufsize || (holding && fd_buffered(b.fd, nullptr) == 0))
          return 0;
        int want = static_cast<int>(
            std::min<int64_t>(b.remaining_chunk_size, b.bufsize - *got));
        ret = fd_read(b.fd, b.buf + *got, want, holding ? 0 : tmout);
        if (ret < 0 && errno == ETIMEDOUT && b.progress_interactive)
          return 0;  // an expired slice is no error
        if (ret == 0) {
          // The stream ended inside the body.
          errno = ECONNRESET;
          ret = -1;
        }
        if (ret > 0) {
          *got += ret;
          b.remaining_chunk_size -= ret;
          if (b.remaining_chunk_size == 0)
            b.chunk = CHUNK_END_LINE;
          ret = 0;
        }
        break;
      }
      case CHUNK_END_LINE:
        if (holding && (b.out2 || !line_buffered_p(b.fd)))
          return 0;
        ret = read_chunk_end(b.fd, b.out2);
        if (ret >= 0)
          b.chunk = CHUNK_SIZE_LINE;
        break;
      case CHUNK_TRAILER:
        // Trailer fields may follow up to the empty line that ends the
        // body; the data goes out before they are waited for.
        if (holding)
          return 0;
        ret = read_chunk_trailer(b.fd, b.out2);
        if (ret >= 0)
          b.chunk = CHUNK_DONE;
        return ret;
      case CHUNK_DONE:
        return 0;
    }
    if (ret < 0)
      return ret;
  }
}

// One read of a body that is not chunked: its size, as fd_read's.
int read_plain(body_read &b, double tmout) {
  int rdsize = b.bufsize;
  if (b.exact)
    rdsize = static_cast<int>(std::min<int64_t>(b.toread - b.sum_read, rdsize));
  return fd_read(b.fd, b.buf, rdsize, tmout);
}

// GOT bytes of the body to the local file and the archive copy.  0, or
// -2 / -3 as fd_read_body returns.
int take_data(body_read &b, int got) {
  if (b.timer) {
    ptimer_measure(b.timer);
    if (got > 0)
      b.last_successful_read_tm = ptimer_read(b.timer);
  }
  if (got <= 0)
    return 0;
  b.sum_read += got;
  if (b.skip > 0 && b.out2 && b.archive_skipped &&
      !archive_skipped(b.out2, b.buf, std::min<int64_t>(got, b.skip)))
    return -3;
  int wr = write_data(b.out, b.out2, b.buf, got, &b.skip, &b.sum_written);
  return wr == -1 ? -2 : wr == -2 ? -3 : 0;
}

// One round of the body loop: a read (or the chunks the buffer holds),
// the data written, the limiter and the display.  The round's result as
// fd_read_body's; *END is set when the loop stops after it.
int body_round(body_read &b, bool *end) {
  double tmout;
  if (!read_wait(b, &tmout)) {
    errno = ETIMEDOUT;
    *end = true;
    return -1;
  }
  int got = 0;
  int ret = b.chunked ? gather_chunks(b, tmout, &got) : read_plain(b, tmout);
  if (!b.chunked && ret > 0)
    got = ret;
  if (!b.chunked && b.progress_interactive && ret < 0 && errno == ETIMEDOUT) {
    ret = 0;  // an expired slice is no error
  } else if (ret <= 0 && !(b.chunked && ret == 0)) {
    // An error, or the end of the stream (0) of a body that is not
    // chunked.  What came before the failure is kept all the same.
    int saved = errno;
    int wr = take_data(b, got);
    errno = saved;
    *end = true;
    return wr < 0 ? wr : ret;
  }
  int wr = take_data(b, got);
  if (wr < 0) {
    *end = true;
    return wr;
  }
  if (opt.limitrate)
    limit_bandwidth(got, b.timer);
  if (b.progress)
    progress_update(b.progress, got, ptimer_read(b.timer));
  return ret;
}

}  // namespace

int fd_read_body(int fd, FILE *out, int64_t toread, int64_t startpos,
                 int64_t *qtyread, int64_t *qtywritten, double *elapsed,
                 int flags, FILE *out2) {
  body_read b;
  b.fd = fd;
  b.out = out;
  b.out2 = out2;
  b.chunked = flags & READ_BODY_CHUNKED;
  // The chunk coding says where the body ends, whatever length was given.
  b.exact = (flags & READ_BODY_EXACT) && !b.chunked;
  b.archive_skipped = flags & READ_BODY_ARCHIVE_SKIPPED;
  b.toread = toread < 0 ? 0 : toread;
  b.skip = (flags & READ_BODY_SKIP_START) ? startpos : 0;
  body_read_start(b, startpos, elapsed != nullptr);

  int ret = 0;
  bool end = false;
  while (!end && !(b.exact && b.sum_read >= b.toread) &&
         !(b.chunked && b.chunk == CHUNK_DONE))
    ret = body_round(b, &end);

  if (b.timer)
    ptimer_measure(b.timer);  // the body took the failed wait too
  if (b.progress)
    progress_finish(b.progress, ptimer_read(b.timer));
  if (elapsed)
    *elapsed = ptimer_read(b.timer);
  if (b.timer)
    ptimer_destroy(b.timer);
  if (qtyread)
    *qtyread += b.sum_read;
  if (qtywritten)
    *qtywritten += b.sum_written;
  xfree(b.buf);
  return ret;
}

// ---------------------------------------------------------------------------
// Rate limiter.

// Sleeps shorter than this are collected instead of being made.  Kept to
// about one read at a high limit, so that the data flows at the limit
// from read to read rather than in bursts at the speed of the link between
// long sleeps (which every row of the dot display would show).
static constexpr double MIN_SLEEP = 0.0005;

void limit_bandwidth_reset() { limit_data = limit_data_t{}; }

void limit_bandwidth(int64_t bytes, ptimer *timer) {
  if (opt.limitrate <= 0)
    return;
  double now = ptimer_measure(timer);
  double delta_t = now - limit_data.window_start;
  limit_data.window_bytes += bytes;

  double expected = static_cast<double>(limit_data.window_bytes) /
                    static_cast<double>(opt.limitrate);
  if (expected > delta_t) {
    double slp = expected - delta_t + limit_data.adjustment;
    if (slp < MIN_SLEEP) {
      debug_logprintf("deferring a %.2f ms sleep (%s/%.2f).\n", slp * 1000,
                      number_to_static_string(limit_data.window_bytes),
                      delta_t);
      return;
    }
    debug_logprintf("\nsleeping %.2f ms for %s bytes, adjust %.2f ms\n",
                    slp * 1000,
                    number_to_static_string(limit_data.window_bytes),
                    limit_data.adjustment);
    double t0 = now;
    retr_sleep(slp);
    now = ptimer_measure(timer);
    // An oversleep is taken off the next sleep, an undersleep added.
    limit_data.adjustment = std::clamp(slp - (now - t0), -0.5, 0.5);
  }
  limit_data.window_bytes = 0;
  limit_data.window_start = now;
}

// ---------------------------------------------------------------------------
// Hunk and line readers.

char *fd_read_hunk(int fd, hunk_terminator_t terminator, long sizehint,
                   long maxsize) {
  if (sizehint < 2)
    sizehint = 2;
  if (maxsize && maxsize < sizehint)
    maxsize = sizehint;
  long bufsize = sizehint;
  char *hunk = static_cast<char *>(xmalloc(bufsize));
  long tail = 0;  // bytes read so far

  for (;;) {
    // The new bytes are looked at in the connection's buffer, and only
    // what belongs to the hunk is taken from it.
    int avail = fd_fill(fd, -1);
    if (avail < 0) {
      xfree(hunk);
      return nullptr;
    }
    if (avail == 0) {
      // End of the stream.
      hunk[tail] = '\0';
      if (tail == 0) {
        xfree(hunk);
        errno = 0;
        return nullptr;
      }
      return hunk;
    }
    const char *data;
    fd_buffered(fd, &data);
    int pklen = static_cast<int>(std::min<long>(avail, bufsize - 1 - tail));
    memcpy(hunk + tail, data, static_cast<size_t>(pklen));

    const char *end = terminator(hunk, hunk + tail, pklen);
    int remain;
    if (end) {
      remain = static_cast<int>(end - (hunk + tail));
      if (remain == 0) {
        hunk[tail] = '\0';
        return hunk;
      }
    } else {
      remain = pklen;
    }

    // What the hunk keeps is in the buffer: taking it waits for nothing.
    fd_read(fd, hunk + tail, remain, 0);
    tail += remain;
    hunk[tail] = '\0';
    if (end)
      return hunk;

    if (tail == bufsize - 1) {
      if (maxsize && bufsize >= maxsize) {
        xfree(hunk);
        errno = ENOMEM;
        return nullptr;
      }
      bufsize <<= 1;
      if (maxsize && bufsize > maxsize)
        bufsize = maxsize;
      hunk = static_cast<char *>(xrealloc(hunk, bufsize));
    }
  }
}

const char *line_terminator(const char *start, const char *peeked,
                            int peeklen) {
  (void)start;
  const char *p = static_cast<const char *>(memchr(peeked, '\n', peeklen));
  return p ? p + 1 : nullptr;
}

// Longest line fd_read_line accepts, with its NUL.
static constexpr long FD_READ_LINE_MAX = 4096;

char *fd_read_line(int fd) {
  return fd_read_hunk(fd, line_terminator, 128, FD_READ_LINE_MAX);
}

// ---------------------------------------------------------------------------
// Rates.

const char *retr_rate(int64_t bytes, double secs) {
  static char res[32];
  static const char *const rate_names[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  static const char *const rate_names_bits[] = {"b/s", "Kb/s", "Mb/s",
                                                "Gb/s"};
  int units = 0;
  double dlrate = calc_rate(bytes, secs, &units);
  snprintf(res, sizeof res, "%.*f %s",
           dlrate >= 99.95 ? 0 : dlrate >= 9.995 ? 1 : 2, dlrate,
           opt.reportspeed ? rate_names_bits[units] : rate_names[units]);
  return res;
}

// ---------------------------------------------------------------------------
// Services of the protocol loops.

namespace {

// "NAME: error text" for a local file, errno kept for the caller's line.
void log_file_error(const char *name) {
  int err = errno;
  logprintf(LOG_NOT_QUIET, "%s: %s\n", escnonprint(name), strerror(err));
  errno = err;
}

// The output document, when the try writes to it.
bool take_output_document(bool use_output_document, local_stream *out) {
  *out = local_stream{};
  if (!use_output_document || !output_stream) return false;
  out->fp = output_stream;
  out->output_document = true;
  return true;
}

// The directories files were last made ready in, walked and made already:
// a crawl writes file after file into the same few directories.  One look
// at a remembered directory tells that it is still that directory (not
// replaced, not a link now); anything else walks the path again.
struct ready_directory {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The most recent first.
constexpr size_t READY_DIRECTORIES = 16;
ready_directory ready[READY_DIRECTORIES];

std::string directory_of(const char *name) {
  const char *slash = strrchr(name, '/');
  return slash ? std::string(name, static_cast<size_t>(slash - name)) : std::string();
}

// Moves entry I to the front.
void make_most_recent(size_t i) {
  for (; i > 0; --i) std::swap(ready[i], ready[i - 1]);
}

bool still_ready(const std::string &dir) {
  if (dir.empty()) return false;
  for (size_t i = 0; i < READY_DIRECTORIES && !ready[i].name.empty(); ++i) {
    if (ready[i].name != dir) continue;
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_dev == ready[i].dev && st.st_ino == ready[i].ino) {
      make_most_recent(i);
      return true;
    }
    ready[i] = ready_directory{};
    for (; i + 1 < READY_DIRECTORIES; ++i) std::swap(ready[i], ready[i + 1]);
    return false;
  }
  return false;
}

// DIR, a directory whose entry ST shows, is remembered as ready.
void remember_ready(std::string dir, const struct stat &st) {
  size_t i = READY_DIRECTORIES - 1;
  ready[i].name = std::move(dir);
  ready[i].dev = st.st_dev;
  ready[i].ino = st.st_ino;
  make_most_recent(i);
}

void remember_ready(std::string dir) {
  struct stat st;
  if (dir.empty() || lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return;
  remember_ready(std::move(dir), st);
}

}  // namespace

bool make_local_dirs(const char *name) {
  std::string parent = directory_of(name);
  if (still_ready(parent)) return true;
  size_t start = 0;
  if (opt.dirprefix) {
    size_t len = strlen(opt.dirprefix);
    if (strncmp(name, opt.dirprefix, len) == 0 && name[len] == '/')
      start = len + 1;
  }
  std::string dir(name);
  // The entry of the last directory looked at, when every one up to the
  // file's own exists.
  struct stat st;
  bool walked = false;
  for (size_t slash = dir.find('/', start); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    if (slash == 0) continue;
    walked = lstat(dir.substr(0, slash).c_str(), &st) == 0;
    if (!walked) break;
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      log_file_error(dir.substr(0, slash).c_str());
      return false;
    }
  }
  if (walked && S_ISDIR(st.st_mode)) {
    // Every directory is there already: nothing to make.
    remember_ready(std::move(parent), st);
    return true;
  }
  // What made the directory fail is the message; the open that would
  // follow could only add "No such file or directory".
  if (mkalldirs(name) != 0) return false;
  remember_ready(std::move(parent));
  return true;
}

namespace {

// The open of local_stream_open once the directories are made and the
// backups rotated.
retrieval_status open_where_it_stands(const char *name, int64_t resume_offset,
                                      local_stream *out) {
  // The name is the program's choice: a symbolic link found there is not
  // followed (ELOOP), so nothing is written outside the tree through it.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (resume_offset > 0) {
    flags |= O_APPEND;
  } else {
    if (opt.unlink && file_entry_exists_p(name) && unlink(name) < 0) {
      log_file_error(name);
      return RS_UNLINK_FAILED;
    }
    flags |= O_TRUNC;
  }
  int fd = open(name, flags, 0666);
  if (fd >= 0 && !(out->fp = fdopen(fd, resume_offset > 0 ? "ab" : "wb"))) {
    int err = errno;
    close(fd);
    errno = err;
  }
  if (!out->fp) {
    log_file_error(name);
    return RS_FILE_OPEN_ERROR;
  }
  return RS_OK;
}

// The output document when it serves, else NAME with its directories made
// and, for a file written anew, its backups moved up; opened where it
// stands, after an exclusive creation when EXCLUSIVE_FIRST (the creation is
// then the look at the name: one call where it is free).
retrieval_status open_local_stream(const char *name, int64_t resume_offset,
                                   bool use_output_document,
                                   bool exclusive_first, local_stream *out) {
  if (take_output_document(use_output_document, out)) return RS_OK;
  if (!make_local_dirs(name)) return RS_FILE_OPEN_ERROR;
  // Backups are made only when the file is written anew: a resumed file
  // keeps its first bytes where they are.
  if (opt.backups && resume_offset == 0)
    rotate_backups(name);
  if (exclusive_first) {
    out->fp = fopen_excl(name, true);
    if (out->fp) return RS_OK;
    if (errno != EEXIST) {
      log_file_error(name);
      return RS_FILE_OPEN_ERROR;
    }
  }
  return open_where_it_stands(name, resume_offset, out);
}

}  // namespace

retrieval_status local_stream_open(const char *name, int64_t resume_offset,
                                   bool use_output_document,
                                   local_stream *out) {
  return open_local_stream(name, resume_offset, use_output_document, false,
                           out);
}

retrieval_status local_stream_create(char **name, bool use_output_document,
                                     local_stream *out) {
  if (take_output_document(use_output_document, out)) return RS_OK;
  if (!make_local_dirs(*name)) return RS_FILE_OPEN_ERROR;
  // A missing file still has its backups moved up.
  if (opt.backups)
    rotate_backups(*name);
  char *opened = nullptr;
  out->fp = unique_create(*name, true, &opened);
  if (!out->fp) {
    log_file_error(*name);
    return RS_FILE_OPEN_ERROR;
  }
  if (strcmp(opened, *name) != 0) {
    xfree(*name);
    *name = opened;
  } else {
    xfree(opened);
  }
  return RS_OK;
}

retrieval_status local_stream_create_or_open(const char *name,
                                             bool use_output_document,
                                             local_stream *out) {
  return open_local_stream(name, 0, use_output_document, true, out);
}

void local_stream_close(local_stream *out) {
  if (out->fp && !out->output_document)
    fclose(out->fp);
  *out = local_stream{};
}

int64_t resume_offset_for(const char *name, int try_number, int64_t written) {
  struct stat st;
  if (opt.alwaysrest && name && stat(name, &st) == 0 && S_ISREG(st.st_mode))
    return st.st_size;
  return try_number > 1 ? written : 0;
}

bool timestamp_local_lookup(const char *name, timestamp_local *out) {
  struct stat st;
  char *file = nullptr;
  if (opt.backupconverted) {
    file = aprintf("%s.orig", name);
    if (stat(file, &st) != 0) {
      xfree(file);
      file = nullptr;
    }
  }
  if (!file) {
    if (stat(name, &st) != 0)
      return false;
    file = xstrdup(name);
  }
  xfree(out->file);
  out->file = file;
  out->size = st.st_size;
  out->mtime = st.st_mtime;
  return true;
}

void timestamp_local_free(timestamp_local *out) {
  xfree(out->file);
  *out = timestamp_local{};
}

timestamp_verdict timestamp_compare(const timestamp_local &local,
                                    time_t remote_time, int64_t remote_size) {
  bool sizes_equal = remote_size == -1 || remote_size == local.size;
  if (local.mtime >= remote_time)
    return sizes_equal ? TS_NOT_NEWER : TS_NOT_NEWER_SIZES_DIFFER;
  return sizes_equal ? TS_REMOTE_NEWER : TS_REMOTE_NEWER_SIZES_DIFFER;
}

void touch_local_file(const char *name, time_t remote_time) {
  const char *file = nullptr;
  set_local_file(&file, name);
  if (file)
    touch(file, remote_time);
}

void log_saved_lines(const saved_report &r) {
  bool to_stdout = opt.outputdocument && strcmp(opt.outputdocument, "-") == 0;
  char len_text[32];
  snprintf(len_text, sizeof len_text, "%s", number_to_static_string(r.length));
  const char *url_sep = r.blank_after_url ? " " : "";
  // The name may come from the server: unprintable bytes are shown escaped.
  const char *shown = escnonprint(r.local_file);
  if (r.expected != -1) {
    char exp_text[32];
    snprintf(exp_text, sizeof exp_text, "%s",
             number_to_static_string(r.expected));
    if (to_stdout)
      logprintf(LOG_VERBOSE, _("%s (%s) - written to stdout %s[%s/%s]\n\n"),
                r.date, r.rate, "", len_text, exp_text);
    else
      logprintf(LOG_VERBOSE, _("%s (%s) - %s saved [%s/%s]\n\n"), r.date,
                r.rate, quote(shown), len_text, exp_text);
    logprintf(LOG_NON_VERBOSE, "%s URL:%s%s [%s/%s] -> \"%s\" [%d]\n", r.date,
              url_sep, r.url_text, len_text, exp_text, shown,
              r.try_number);
  } else {
    if (to_stdout)
      logprintf(LOG_VERBOSE, _("%s (%s) - written to stdout %s[%s]\n\n"),
                r.date, r.rate, "", len_text);
    else
      logprintf(LOG_VERBOSE, _("%s (%s) - %s saved [%s]\n\n"), r.date, r.rate,
                quote(shown), len_text);
    logprintf(LOG_NON_VERBOSE, "%s URL:%s%s [%s] -> \"%s\" [%d]\n", r.date,
              url_sep, r.url_text, len_text, shown, r.try_number);
  }
}

void count_download(int64_t bytes) {
  ++numurls;
  total_downloaded_bytes += bytes;
}

void add_download_time(double seconds) { total_download_time += seconds; }

bool quota_exceeded_p() {
  return opt.quota && total_downloaded_bytes > opt.quota;
}

void archive_copy_discard(archive_copy *copy) {
  if (copy->file)
    fclose(copy->file);
  *copy = archive_copy{};
}

// ---------------------------------------------------------------------------
// Proxies.

bool no_proxy_match(const char *host, char **no_proxy) {
  if (!no_proxy)
    return false;
  return sufmatch(no_proxy, host);
}

const char *getproxy(parsed_url *u) {
  // The last proxy text that had to be completed with a scheme.
  static char rewritten_storage[1024];

  if (!opt.useproxy)
    return nullptr;
  if (no_proxy_match(u->host, opt.noproxy))
    return nullptr;

  const char *proxy = nullptr;
  switch (u->scheme) {
    case SCHEME_HTTP:
      proxy = opt.httpproxy ? opt.httpproxy : getenv("http_proxy");
      break;
    case SCHEME_HTTPS:
      proxy = opt.httpsproxy ? opt.httpsproxy : getenv("https_proxy");
      break;
    case SCHEME_FTP:
      proxy = opt.ftpproxy ? opt.ftpproxy : getenv("ftp_proxy");
      break;
    default:
      break;
  }
  if (!proxy || !*proxy)
    return nullptr;

  // "host:port" without a scheme is an http:// proxy.
  char *rewritten_url = rewrite_shorthand_url(proxy);
  if (rewritten_url) {
    snprintf(rewritten_storage, sizeof rewritten_storage, "%s", rewritten_url);
    xfree(rewritten_url);
    proxy = rewritten_storage;
  }
  return proxy;
}

bool url_uses_proxy(parsed_url *u) {
  return u && getproxy(u) != nullptr;
}

// ---------------------------------------------------------------------------
// Retrieval of one URL.

namespace {

// The request method, body and body file, taken away while following a
// redirection that turns the request into a plain GET, and put back when
// the retrieval ends.
struct method_suspension {
  bool suspended = false;
  char *method = nullptr;
  char *bodydata = nullptr;
  char *bodyfile = nullptr;

  void suspend() {
    if (suspended)
      return;
    suspended = true;
    method = opt.method;
    bodydata = opt.bodydata;
    bodyfile = opt.bodyfile;
    opt.method = nullptr;
    opt.bodydata = nullptr;
    opt.bodyfile = nullptr;
  }
  void restore() {
    if (!suspended)
      return;
    opt.method = method;
    opt.bodydata = bodydata;
    opt.bodyfile = bodyfile;
    suspended = false;
  }
};

}  // namespace

// Parses the proxy for U into *PROXY_URL (null for none).  False, after the
// message, when the proxy cannot serve U.
static bool choose_proxy(parsed_url *u, parsed_url **proxy_url) {
  *proxy_url = nullptr;
  const char *proxy = getproxy(u);
  if (!proxy)
    return true;

  int error_code = 0;
  parsed_url *pu = url_parse(proxy, &error_code, nullptr, true);
  if (!pu) {
    char *error = url_error(proxy, error_code);
    char *shown = url_mask_password_text(proxy);
    logprintf(LOG_NOT_QUIET, _("Error parsing proxy URL %s: %s.\n"), shown,
              error);
    xfree(shown);
    xfree(error);
    return false;
  }
  // Proxies are spoken to in plain HTTP (an ftp:// proxy serves FTP URLs
  // only).  An https:// proxy is refused: its credentials would go out in
  // the clear to something believed to be encrypted.
  if (pu->scheme != SCHEME_HTTP &&
      (pu->scheme == SCHEME_HTTPS || pu->scheme != u->scheme)) {
    char *shown = url_mask_password_text(proxy);
    logprintf(LOG_NOT_QUIET, _("Error in proxy URL %s: Must be HTTP.\n"),
              shown);
    xfree(shown);
    url_free(pu);
    return false;
  }
  *proxy_url = pu;
  return true;
}

namespace {

// One retrieve_url call: the URL it began with and where it has got to.
struct url_retrieval_state {
  parsed_url *orig_parsed;  // the caller's, never freed here
  const char *origurl;      // the text the caller started from
  char *url;                // the current URL text, owned
  parsed_url *u;            // the current parse (the caller's or owned)
  char *local_file = nullptr;
  int redirection_count = 0;
  bool iri_fallbacked = false;
  method_suspension suspension;

  url_retrieval_state(parsed_url *orig, const char *text)
      : orig_parsed(orig), origurl(text), url(xstrdup(text)), u(orig) {}

  // Makes NEXT the current parse, freeing the previous one unless it is
  // the caller's.
  void replace_parse(parsed_url *next) {
    if (u != orig_parsed)
      url_free(u);
    u = next;
  }
};

// The protocol loop for the current URL.
retrieval_status dispatch(url_retrieval_state &s, char **mynewloc,
                          const char *refurl, int *dt, bool recursive,
                          iri *i, parsed_url *proxy_url) {
  parsed_url *u = s.u;
  if (u->scheme == SCHEME_HTTP || u->scheme == SCHEME_HTTPS ||
      (proxy_url && proxy_url->scheme == SCHEME_HTTP))
    return http_loop(u, s.orig_parsed, mynewloc, &s.local_file, refurl, dt,
                     proxy_url, i);
  if (u->scheme != SCHEME_FTP)
    return RS_NO_CLIENT;
  // After a redirection the FTP client neither recurses nor globs.
  bool ftp_recursive = s.redirection_count ? false : recursive;
  bool ftp_glob = s.redirection_count ? false : opt.glob;
  retrieval_status result =
      ftp_loop(u, &s.local_file, dt, proxy_url, ftp_recursive, ftp_glob);
  if (s.redirection_count && s.local_file && has_html_suffix_p(s.local_file))
    *dt |= DOC_IS_HTML;
  return result;
}

// The new location becomes the current URL.  False, with *RESULT
// set, when the retrieval ends here.
bool take_redirection(url_retrieval_state &s, char *mynewloc, iri *i,
                      retrieval_status *result) {
  xfree(s.local_file);
  s.local_file = nullptr;
  if (!mynewloc) {
    // The HTTP loop always names the new location with these results.
    *result = RS_SERVER_STATUS_ERROR;
    return false;
  }
  char *merged = uri_merge(s.url, mynewloc);
  xfree(mynewloc);

  if (i) {
    i->utf8_url = opt.iri;
    set_content_encoding(i, nullptr);
    xfree(i->source_url);
    i->source_url = nullptr;
  }

  int error_code = 0;
  parsed_url *newloc_parsed = url_parse(merged, &error_code, i, true);
  if (!newloc_parsed) {
    char *error = url_error(merged, error_code);
    logprintf(LOG_NOT_QUIET, "%s: %s.\n", escnonprint_uri(merged), error);
    xfree(error);
    xfree(merged);
    return false;  // the result stays the redirection status
  }
  xfree(merged);

  if (++s.redirection_count > opt.maxredirect) {
    logprintf(LOG_NOT_QUIET, _("%d redirections exceeded.\n"),
              opt.maxredirect);
    url_free(newloc_parsed);
    *result = RS_SERVER_STATUS_ERROR;
    return false;
  }

  xfree(s.url);
  s.url = xstrdup(newloc_parsed->url);
  s.replace_parse(newloc_parsed);

  // A redirection that does not keep the method turns every following
  // request of this retrieval into a plain GET.
  if (*result == RS_REDIRECTED)
    s.suspension.suspend();
  return true;
}

// An international URL that failed in its UTF-8 form is tried once
// more as given.  True when it is to be tried.
bool fall_back_from_utf8(url_retrieval_state &s, int *dt, iri *i) {
  if ((*dt & DOC_RETRIEVED) || !i || !i->utf8_url)
    return false;
  i->utf8_url = false;
  s.replace_parse(url_parse(s.origurl, nullptr, i, true));
  if (!s.u) {
    debug_logprintf("[Couldn't fallback to non-utf8 for %s\n", quote(s.url));
    return false;
  }
  debug_logprintf("[IRI fallbacking to non-utf8 for %s\n", quote(s.url));
  xfree(s.url);
  s.url = xstrdup(s.u->url);
  s.iri_fallbacked = true;
  xfree(s.local_file);
  s.local_file = nullptr;
  return true;
}

// The saved file registered, and what the caller asked for
// handed back.
void register_and_hand_back(url_retrieval_state &s, int *dt, char **file,
                            char **newloc) {
  parsed_url *u = s.u;
  if (s.local_file && u && (*dt & DOC_RETRIEVED)) {
    register_download(u->url, s.local_file);
    if (!opt.spider && s.redirection_count && strcmp(s.origurl, u->url) != 0)
      register_redirection(s.origurl, u->url);
    if (*dt & DOC_IS_HTML)
      register_html(s.local_file);
    if (*dt & DOC_IS_CSS)
      register_css(s.local_file);
  }
  if (file)
    *file = s.local_file;
  else
    xfree(s.local_file);
  s.local_file = nullptr;
  if ((s.redirection_count || s.iri_fallbacked) && newloc)
    *newloc = s.url;
  else
    xfree(s.url);
  s.url = nullptr;
}

}  // namespace

retrieval_status retrieve_url(parsed_url *orig_parsed, const char *origurl,
                              char **file, char **newloc, const char *refurl,
                              int *dt, bool recursive, iri *i,
                              bool record_status) {
  retrieval_status result = RS_NO_CLIENT;
  int dummy = 0;
  if (!dt)
    dt = &dummy;
  if (file)
    *file = nullptr;
  if (newloc)
    *newloc = nullptr;
  if (!refurl)
    refurl = opt.referer;

  url_retrieval_state s(orig_parsed, origurl);
  bool error_exit = false;

  for (;;) {
    parsed_url *proxy_url = nullptr;
    if (!choose_proxy(s.u, &proxy_url)) {
      result = RS_PROXY_INVALID;
      error_exit = true;
      break;
    }
    char *mynewloc = nullptr;
    result = dispatch(s, &mynewloc, refurl, dt, recursive, i, proxy_url);
    if (proxy_url)
      url_free(proxy_url);

    if (result == RS_REDIRECTED || result == RS_REDIRECTED_KEEP_METHOD) {
      if (take_redirection(s, mynewloc, i, &result))
        continue;
      error_exit = true;
      break;
    }
    xfree(mynewloc);
    if (!fall_back_from_utf8(s, dt, i))
      break;
  }

  if (error_exit)
    xfree(s.local_file);
  else
    register_and_hand_back(s, dt, file, newloc);
  if (s.u && s.u != orig_parsed)
    url_free(s.u);
  xfree(s.url);

  s.suspension.restore();
  if (record_status)
    inform_exit_status(result);
  return result;
}

// ---------------------------------------------------------------------------
// Services of the retry loops.

// Run-once flags (retr_reset_run_state puts them back).
static bool first_retrieval = true;
static bool input_file_url_first = true;

void retr_reset_run_state() {
  first_retrieval = true;
  input_file_url_first = true;
}

void sleep_between_retrievals(int count) {
  if (first_retrieval) {
    // Nothing waits before the very first retrieval.
    first_retrieval = false;
    return;
  }
  if (opt.waitretry && count > 1) {
    // Back off linearly up to the waitretry setting.
    if (count <= opt.waitretry)
      retr_sleep(count - 1);
    else
      retr_sleep(opt.waitretry);
  } else if (opt.wait) {
    if (!opt.randomwait || count > 1) {
      retr_sleep(opt.wait);
    } else {
      double waitsecs = (0.5 + random_float()) * opt.wait;
      debug_logprintf("sleep_between_retrievals: avg=%f,sleep=%f\n", opt.wait,
                      waitsecs);
      retr_sleep(waitsecs);
    }
  }
}

void printwhat(int n1, int n2) {
  logputs(LOG_VERBOSE, n1 == n2 ? _("Giving up.\n\n") : _("Retrying.\n\n"));
}

void rotate_backups(const char *fname) {
  struct stat sb;
  if (stat(fname, &sb) == 0 && !S_ISREG(sb.st_mode))
    return;

  std::string from;
  std::string to;
  for (int i = opt.backups; i > 1; i--) {
    from = std::string(fname) + "." + std::to_string(i - 1);
    to = std::string(fname) + "." + std::to_string(i);
    rename(from.c_str(), to.c_str());
  }
  to = std::string(fname) + ".1";
  rename(fname, to.c_str());
}

void set_local_file(const char **local_file, const char *default_file) {
  if (opt.outputdocument) {
    if (output_stream_regular)
      *local_file = opt.outputdocument;
  } else {
    *local_file = default_file;
  }
}

bool input_file_url(const char *input_file) {
  if (input_file && url_has_scheme(input_file) && input_file_url_first) {
    input_file_url_first = false;
    return true;
  }
  return false;
}

void free_urlpos(urlpos *l) {
  while (l) {
    urlpos *next = l->next;
    if (l->url)
      url_free(l->url);
    xfree(l->local_name);
    xfree(l);
    l = next;
  }
}

// ---------------------------------------------------------------------------
// The input file of URLs.

namespace {

// A local input file (or the directory named as one) that cannot be read
// is a local file error, not an empty list.
bool input_readable_p(const char *file) {
  if (strcmp(file, "-") == 0)
    return true;
  int fd = open(file, O_RDONLY);
  struct stat st;
  int error = 0;
  if (fd < 0)
    error = errno;
  else if (fstat(fd, &st) != 0)
    error = errno;
  else if (S_ISDIR(st.st_mode))
    error = EISDIR;
  if (fd >= 0)
    close(fd);
  if (!error)
    return true;
  logprintf(LOG_NOT_QUIET, "%s: %s\n", file, strerror(error));
  return false;
}

// Fetches an input file named by a URL.  RS_OK with *LOCAL_FILE set, or
// the failure.
retrieval_status fetch_input_url(const char *url, iri *i, bool *html, char **local_file) {
  int err = 0;
  parsed_url *u = url_parse(url, &err, i, true);
  if (!u) {
    char *error = url_error(url, err);
    logprintf(LOG_NOT_QUIET, "%s: %s.\n", url, error);
    xfree(error);
    return RS_URL_INVALID;
  }
  // Relative links of the fetched document resolve against its URL.
  if (!opt.base)
    opt.base = xstrdup(url);

  int dt = 0;
  retrieval_status status = retrieve_url(u, url, local_file, nullptr, nullptr, &dt, false,
                            i, true);
  url_free(u);
  if (!*local_file || status != RS_OK) {
    xfree(*local_file);
    *local_file = nullptr;
    return status;
  }
  if (dt & DOC_IS_HTML)
    *html = true;
  if (!opt.remoteencoding) {
    set_uri_encoding(i, i->content_encoding, true);
    i->utf8_url = opt.iri;
    xfree(i->source_url);
    i->source_url = nullptr;
  }
  return RS_OK;
}

// Removes the file saved for one URL of the list under delete-after.
void delete_after_input_url(const char *file, int *dt) {
  if (!file || !opt.deleteafter || !file_exists_p(file))
    return;
  // The output document holds every URL's data: it is never removed.
  if (opt.outputdocument && strcmp(file, opt.outputdocument) == 0)
    return;
  debug_logprintf(
      "Removing file due to --delete-after in retrieve_from_file():\n");
  logprintf(LOG_VERBOSE, _("Removing %s.\n"), file);
  if (unlink(file) != 0)
    logprintf(LOG_NOT_QUIET, "unlink: %s\n", strerror(errno));
  *dt &= ~DOC_RETRIEVED;
}

// Retrieves one URL of the list: crawled with recursion or page
// requisites (an FTP URL only through a proxy), else fetched alone.
retrieval_status retrieve_input_url(urlpos *cur, iri *i) {
  parsed_url *parsed = url_parse(cur->url->url, nullptr, i, true);
  parsed_url *u = parsed ? parsed : cur->url;
  retrieval_status status;
  if ((opt.recursive || opt.pagerequisites) &&
      (u->scheme != SCHEME_FTP || url_uses_proxy(u))) {
    bool old_followftp = opt.followftp;
    if (u->scheme == SCHEME_FTP)
      opt.followftp = true;
    status = retrieve_tree(u, i);
    opt.followftp = old_followftp;
  } else {
    char *file = nullptr;
    char *newloc = nullptr;
    int dt = 0;
    status = retrieve_url(u, cur->url->url, &file, &newloc, nullptr, &dt,
                          opt.recursive, i, true);
    delete_after_input_url(file, &dt);
    xfree(file);
    xfree(newloc);
  }
  if (parsed)
    url_free(parsed);
  return status;
}

}  // namespace

retrieval_status retrieve_from_file(const char *file, bool html, int *count) {
  iri *i = iri_new();
  set_uri_encoding(i, opt.localencoding, true);
  set_content_encoding(i, opt.localencoding);
  *count = 0;

  char *input_file = nullptr;  // the local copy of an input URL
  if (url_valid_scheme(file)) {
    retrieval_status status = fetch_input_url(file, i, &html, &input_file);
    if (status != RS_OK) {
      iri_free(i);
      return status;
    }
  } else if (!input_readable_p(file)) {
    iri_free(i);
    return RS_FILE_OPEN_ERROR;
  }

  const char *document = input_file ? input_file : file;
  urlpos *url_list = html ? get_urls_html(document, nullptr, nullptr, i)
                          : get_urls_file(document);
  xfree(input_file);

  retrieval_status status = RS_OK;
  for (urlpos *cur = url_list; cur; cur = cur->next, ++*count) {
    if (cur->link_convert_only)
      continue;
    if (quota_exceeded_p()) {
      status = RS_QUOTA_REACHED;
      break;
    }
    iri *record_iri = iri_dup(i);
    status = retrieve_input_url(cur, record_iri);
    iri_free(record_iri);
  }

  free_urlpos(url_list);
  iri_free(i);
  return status;
}
