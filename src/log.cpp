// The log stream, the level test, the ring of recent lines and the
// redirection into a "quon-log" file; quoting and escaping for messages.
#include "log.h"

#include <langinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "options.h"
#include "utils.h"

namespace {

// The log stream; null means standard error.
FILE *logfp = nullptr;
// Receives a copy of every message, or null.
FILE *warclogfp = nullptr;
// Set for good by log_close and by a failed redirection.
bool inhibit_logging = false;
bool flush_log_p = true;
bool needs_flushing = false;
// Keep written lines in the ring.  Read by the signal handler.
volatile sig_atomic_t save_context_p = false;

// ---------------------------------------------------------------------------
// The ring of the last lines written to a terminal, replayed into the file
// a redirection opens.

constexpr int SAVED_LOG_LINES = 24;
constexpr size_t STATIC_LENGTH = 128;

struct log_line {
  char static_line[STATIC_LENGTH + 1];
  char *malloced_line;  // a line too long for static_line, or null
  char *content;        // whichever of the two holds the line; null if none
  size_t length;        // of content
};

log_line log_lines[SAVED_LOG_LINES];
// The slot being written; -1 while nothing is saved.
int log_line_current = -1;
// The newest slot holds an unfinished line that the next text continues.
bool trailing_line = false;

void free_log_line(int num) {
  log_line *ln = &log_lines[num];
  xfree(ln->malloced_line);
  ln->malloced_line = nullptr;
  ln->content = nullptr;
  ln->length = 0;
}

// Saves one piece: at most one line, ending with its newline if it has one.
void saved_append_1(const char *start, const char *end) {
  size_t len = static_cast<size_t>(end - start);
  if (!len) return;

  if (trailing_line) {
    log_line *ln = &log_lines[log_line_current];
    size_t old_len = ln->length;
    if (ln->malloced_line) {
      ln->malloced_line = static_cast<char *>(xrealloc(ln->malloced_line, old_len + len + 1));
      memcpy(ln->malloced_line + old_len, start, len);
      ln->malloced_line[old_len + len] = '\0';
      ln->content = ln->malloced_line;
    } else if (old_len + len <= STATIC_LENGTH) {
      memcpy(ln->static_line + old_len, start, len);
      ln->static_line[old_len + len] = '\0';
      ln->content = ln->static_line;
    } else {
      char *copy = static_cast<char *>(xmalloc(old_len + len + 1));
      memcpy(copy, ln->static_line, old_len);
      memcpy(copy + old_len, start, len);
      copy[old_len + len] = '\0';
      ln->malloced_line = ln->content = copy;
    }
    ln->length = old_len + len;
  } else {
    if (log_line_current == -1)
      log_line_current = 0;
    else
      free_log_line(log_line_current);
    log_line *ln = &log_lines[log_line_current];
    if (len <= STATIC_LENGTH) {
      memcpy(ln->static_line, start, len);
      ln->static_line[len] = '\0';
      ln->content = ln->static_line;
    } else {
      ln->malloced_line = ln->content = xstrndup(start, len);
    }
    ln->length = len;
  }

  trailing_line = end[-1] != '\n';
  if (!trailing_line) log_line_current = (log_line_current + 1) % SAVED_LOG_LINES;
}

// Saves a text cut into lines.
void saved_append(const char *s) {
  while (*s) {
    const char *nl = strchr(s, '\n');
    const char *end = nl ? nl + 1 : s + strlen(s);
    saved_append_1(s, end);
    s = end;
  }
}

FILE *get_log_fp() {
  if (inhibit_logging) return nullptr;
  return logfp ? logfp : stderr;
}

FILE *get_warc_log_fp() {
  if (inhibit_logging) return nullptr;
  return warclogfp;
}

// Writes the saved lines, oldest first, the unfinished one last.
void log_dump_context() {
  FILE *fp = get_log_fp();
  FILE *warcfp = get_warc_log_fp();
  if (!fp || log_line_current == -1) return;
  int first = trailing_line ? (log_line_current + 1) % SAVED_LOG_LINES : log_line_current;
  int num = first;
  auto write_line = [&](const log_line *ln) {
    if (!ln->content) return;
    fputs(ln->content, fp);
    if (warcfp) fputs(ln->content, warcfp);
  };
  do {
    write_line(&log_lines[num]);
    num = (num + 1) % SAVED_LOG_LINES;
  } while (num != log_line_current);
  if (trailing_line) write_line(&log_lines[log_line_current]);
  fflush(fp);
  if (warcfp) fflush(warcfp);
}

// ---------------------------------------------------------------------------
// Redirection on SIGHUP or SIGUSR1.

enum { RR_NONE, RR_REQUESTED, RR_DONE };
volatile sig_atomic_t redirect_request = RR_NONE;
std::atomic<const char *> redirect_request_signal_name{nullptr};
static_assert(std::atomic<const char *>::is_always_lock_free);

const char *signal_name_text() {
  const char *name = redirect_request_signal_name.load();
  return name ? name : "signal";
}

void redirect_output() {
  char *logfile = nullptr;
  FILE *fp = unique_create("quon-log", false, &logfile);
  if (fp) {
    logfp = fp;
    fprintf(stderr, _("\n%s received, redirecting output to %s.\n"), signal_name_text(),
            quote(logfile));
    xfree(logfile);
    log_dump_context();
  } else {
    int err = errno;
    fprintf(stderr, _("\n%s received.\n"), signal_name_text());
    fprintf(stderr, _("%s: %s; disabling logging.\n"), logfile ? logfile : "quon-log",
            strerror(err));
    xfree(logfile);
    inhibit_logging = true;
  }
  save_context_p = false;
}

void check_redirect_output() {
  if (redirect_request == RR_REQUESTED) {
    redirect_request = RR_DONE;
    redirect_output();
  }
}

// ---------------------------------------------------------------------------
// Writing.

bool level_passes(log_level level) {
  switch (level) {
    case LOG_VERBOSE:
      return opt.verbose != 0;
    case LOG_NOT_QUIET:
      return !opt.quiet;
    case LOG_NON_VERBOSE:
      return opt.verbose == 0 && !opt.quiet;
    default:
      return true;
  }
}

void flush_or_mark() {
  if (flush_log_p)
    logflush();
  else
    needs_flushing = true;
}

// The formatting buffer grows up to this size while the formatter fails
// without telling the length it needs; past it the message is dropped.
constexpr int FORMAT_BUFFER_CAP = 1 << 20;

struct format_state {
  char *bigmsg = nullptr;
  int allocated = 0;
  bool write_failed_epipe = false;
};

// The stream calls set errno when they fail.
bool broken_pipe(int result) { return result < 0 && errno == EPIPE; }

// One formatting attempt; false when it has to be repeated with a fresh
// argument list.
bool log_vprintf_internal(format_state *state, const char *fmt, va_list args) {
  FILE *fp = get_log_fp();
  FILE *warcfp = get_warc_log_fp();

  if (!save_context_p && !warcfp) {
    // Nothing else needs the text: format straight into the stream.
    if (broken_pipe(vfprintf(fp, fmt, args))) state->write_failed_epipe = true;
  } else {
    char smallmsg[128];
    char *write_ptr = smallmsg;
    int available = sizeof smallmsg;
    if (state->allocated) {
      write_ptr = state->bigmsg;
      available = state->allocated;
    }
    int numwritten = vsnprintf(write_ptr, static_cast<size_t>(available), fmt, args);
    if (numwritten < 0 || numwritten >= available) {
      int newsize;
      if (numwritten < 0) {
        if (available >= FORMAT_BUFFER_CAP) {
          xfree(state->bigmsg);
          state->bigmsg = nullptr;
          state->allocated = 0;
          return true;
        }
        newsize = available * 2;
      } else {
        newsize = numwritten + 1;
      }
      xfree(state->bigmsg);
      state->bigmsg = static_cast<char *>(xmalloc(static_cast<size_t>(newsize)));
      state->allocated = newsize;
      return false;
    }
    if (save_context_p) saved_append(write_ptr);
    if (broken_pipe(fputs(write_ptr, fp))) state->write_failed_epipe = true;
    if (warcfp) fputs(write_ptr, warcfp);
    xfree(state->bigmsg);
    state->bigmsg = nullptr;
    state->allocated = 0;
  }

  if (flush_log_p) {
    if (broken_pipe(fflush(fp))) state->write_failed_epipe = true;
    if (warcfp) fflush(warcfp);
    needs_flushing = false;
  } else {
    needs_flushing = true;
  }
  return true;
}

// Formats and writes one message, each attempt with a fresh copy of the
// arguments; true when the log stream failed with a broken pipe.
bool log_format(const char *fmt, va_list args, int saved_errno) {
  format_state state;
  bool done;
  do {
    va_list attempt;
    va_copy(attempt, args);
    errno = saved_errno;  // for %m
    done = log_vprintf_internal(&state, fmt, attempt);
    va_end(attempt);
  } while (!done);
  return state.write_failed_epipe;
}

// ---------------------------------------------------------------------------
// Rotating buffers for escaped and quoted texts.

struct text_buffer {
  char *data;
  size_t size;
};

template <int N>
struct buffer_ring {
  text_buffer buffers[N];
  int next;

  // The next buffer, holding at least `size` bytes.
  char *take(size_t size) {
    text_buffer *b = &buffers[next];
    next = (next + 1) % N;
    if (b->size < size) {
      b->data = static_cast<char *>(xrealloc(b->data, size));
      b->size = size;
    }
    return b->data;
  }

  void release() {
    for (text_buffer &b : buffers) {
      xfree(b.data);
      b.data = nullptr;
      b.size = 0;
    }
    next = 0;
  }
};

buffer_ring<3> uri_ring;
buffer_ring<3> escape_ring;
buffer_ring<8> quote_ring;

inline bool printable_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// The length of the printable multibyte character at `s`, or 0 when the
// locale does not take the bytes there as one.
size_t printable_multibyte(const char *s, size_t remaining, mbstate_t *st) {
  wchar_t wc;
  size_t n = mbrtowc(&wc, s, remaining, st);
  if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0 || !iswprint(wc)) {
    memset(st, 0, sizeof *st);
    return 0;
  }
  return n;
}

// Appends the backslash escape of byte c at out; returns the new end.
char *backslash_escape(char *out, unsigned char c) {
  static const char letters[] = "\a\b\f\n\r\t\v";
  static const char names[] = "abfnrtv";
  *out++ = '\\';
  if (c == '\\') {
    *out++ = '\\';
  } else if (const char *p = c ? strchr(letters, c) : nullptr) {
    *out++ = names[p - letters];
  } else {
    *out++ = static_cast<char>('0' + ((c >> 6) & 7));
    *out++ = static_cast<char>('0' + ((c >> 3) & 7));
    *out++ = static_cast<char>('0' + (c & 7));
  }
  return out;
}

// The opening or closing mark of quote().
const char *quotation_mark(bool opening) {
  const char *msgid = opening ? "`" : "'";
  const char *translated = dgettext("quon", msgid);
  if (translated != msgid && strcmp(translated, msgid) != 0) return translated;
  const char *codeset = nl_langinfo(CODESET);
  if (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0)
    return opening ? "\xE2\x80\x98" : "\xE2\x80\x99";
  if (strcasecmp(codeset, "GB18030") == 0) return opening ? "\xA1\xAE" : "\xA1\xAF";
  return "'";
}

// Whether a message of LEVEL is written now, once a log redirection that a
// signal asked for is done.
bool message_wanted(log_level level) {
  check_redirect_output();
  return !inhibit_logging && level_passes(level);
}

}  // namespace

// ---------------------------------------------------------------------------

void logputs(log_level level, const char *text) {
  int saved_errno = errno;
  if (!message_wanted(level)) {
    errno = saved_errno;
    return;
  }
  FILE *fp = get_log_fp();
  FILE *warcfp = get_warc_log_fp();
  fputs(text, fp);
  if (warcfp) fputs(text, warcfp);
  if (save_context_p) saved_append(text);
  flush_or_mark();
  errno = saved_errno;
}

void logprintf(log_level level, const char *fmt, ...) {
  int saved_errno = errno;
  if (!message_wanted(level)) {
    errno = saved_errno;
    return;
  }
  va_list args;
  va_start(args, fmt);
  bool broken = log_format(fmt, args, saved_errno);
  va_end(args);
  if (broken) exit(EXIT_FAILURE);
  errno = saved_errno;
}

void debug_logprintf(const char *fmt, ...) {
  if (!opt.debug) return;
  int saved_errno = errno;
  check_redirect_output();
  if (!inhibit_logging) {
    va_list args;
    va_start(args, fmt);
    log_format(fmt, args, saved_errno);
    va_end(args);
  }
  errno = saved_errno;
}

void log_init(const char *file, bool append) {
  if (file) {
    // After a detach into the background the log file already exists,
    // created exclusively; keep that very file rather than open the name
    // again.
    logfp = background_log_stream();
    if (!logfp) logfp = fopen(file, append ? "a" : "w");
    if (!logfp) {
      fprintf(stderr, "%s: %s: %s\n", exec_name, file, strerror(errno));
      exit(EXIT_FAILURE);
    }
  } else {
    logfp = nullptr;
    if (isatty(fileno(stderr))) save_context_p = true;
  }
}

void log_close() {
  if (logfp && logfp != stderr) fclose(logfp);
  logfp = nullptr;
  inhibit_logging = true;
  save_context_p = false;
  for (int i = 0; i < SAVED_LOG_LINES; i++) free_log_line(i);
  log_line_current = -1;
  trailing_line = false;
}

void log_set_warc_log_fp(FILE *fp) { warclogfp = fp; }

void log_set_flush(bool flush) {
  if (flush == flush_log_p) return;
  if (flush) {
    if (needs_flushing) logflush();
    flush_log_p = true;
  } else {
    flush_log_p = false;
  }
}

bool log_set_save_context(bool save) {
  bool old = save_context_p;
  save_context_p = save;
  return old;
}

void logflush() {
  if (FILE *fp = get_log_fp()) fflush(fp);
  if (FILE *fp = get_warc_log_fp()) fflush(fp);
  needs_flushing = false;
}

void log_request_redirect_output(const char *signal_name) {
  if (redirect_request == RR_NONE && save_context_p) redirect_request = RR_REQUESTED;
  redirect_request_signal_name.store(signal_name);
}

void log_cleanup() {
  uri_ring.release();
  escape_ring.release();
  quote_ring.release();
}

const char *escnonprint_uri(const char *text) {
  size_t count = 0, length = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++, length++)
    if (!printable_ascii(*p)) count++;
  if (!count) return text;
  char *res = uri_ring.take(length + 2 * count + 1);
  char *out = res;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
    if (printable_ascii(*p)) {
      *out++ = static_cast<char>(*p);
    } else {
      out = write_percent_escape(out, *p);
    }
  }
  *out = '\0';
  return res;
}

const char *escnonprint(const char *text) {
  const bool multibyte = MB_CUR_MAX > 1;
  size_t length = strlen(text);
  // First pass: is there anything to escape at all?
  size_t i = 0;
  mbstate_t st{};
  while (i < length) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (printable_ascii(c) && c != '\\') {
      i++;
    } else if (c >= 0x80 && multibyte) {
      size_t n = printable_multibyte(text + i, length - i, &st);
      if (!n) break;
      i += n;
    } else {
      break;
    }
  }
  if (i == length) return text;

  // An escape takes at most four bytes per byte.
  char *res = escape_ring.take(i + 4 * (length - i) + 1);
  memcpy(res, text, i);
  char *out = res + i;
  st = mbstate_t{};
  while (i < length) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    if (printable_ascii(c) && c != '\\') {
      *out++ = static_cast<char>(c);
      i++;
    } else if (c >= 0x80 && multibyte && (n = printable_multibyte(text + i, length - i, &st))) {
      memcpy(out, text + i, n);
      out += n;
      i += n;
    } else {
      out = backslash_escape(out, c);
      i++;
    }
  }
  *out = '\0';
  return res;
}

const char *quote(const char *text) {
  if (!text) text = "(null)";
  const char *open = quotation_mark(true);
  const char *close = quotation_mark(false);
  size_t lo = strlen(open), lt = strlen(text), lc = strlen(close);
  char *res = quote_ring.take(lo + lt + lc + 1);
  memcpy(res, open, lo);
  memcpy(res + lo, text, lt);
  memcpy(res + lo + lt, close, lc + 1);
  return res;
}
