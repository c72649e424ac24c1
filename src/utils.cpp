// Memory, strings, numbers, time texts, Base64, time-outs, waits and
// random numbers.
#include "utils.h"

#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "log.h"
#include "options.h"
#include "ptimer.h"

// ---------------------------------------------------------------------------
// Memory.

void memory_exhausted() {
  // An exit handler that allocates could bring us back here; exit() must
  // not run twice.
  static bool exiting = false;
  if (exiting) _exit(1);
  exiting = true;
  fprintf(stderr, "%s: %s\n", program_name, _("memory exhausted"));
  exit(1);
}

namespace {
// operator new ends the run the same way as xmalloc instead of throwing.
struct NewHandlerInstaller {
  NewHandlerInstaller() { std::set_new_handler(memory_exhausted); }
} new_handler_installer;
}  // namespace

void *xmalloc(size_t size) {
  void *p = malloc(size ? size : 1);
  if (!p) memory_exhausted();
  return p;
}

void *xmalloc0(size_t size) { return xcalloc(1, size); }

void *xcalloc(size_t count, size_t size) {
  if (count == 0 || size == 0) count = size = 1;
  void *p = calloc(count, size);
  if (!p) memory_exhausted();
  return p;
}

void *xrealloc(void *ptr, size_t size) {
  void *p = realloc(ptr, size ? size : 1);
  if (!p) memory_exhausted();
  return p;
}

char *xstrdup(const char *s) { return xstrndup(s, strlen(s)); }

void *xmemdup(const void *data, size_t size) {
  void *p = xmalloc(size);
  if (size) memcpy(p, data, size);
  return p;
}

char *xstrndup(const char *data, size_t size) {
  char *p = static_cast<char *>(xmalloc(size + 1));
  if (size) memcpy(p, data, size);
  p[size] = '\0';
  return p;
}

void xfree(void *ptr) { free(ptr); }

// ---------------------------------------------------------------------------
// Strings.

namespace {
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

char *xstrdup_lower(const char *s) {
  char *copy = xstrdup(s);
  for (char *p = copy; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return copy;
}

char *strdupdelim(const char *begin, const char *end) {
  return xstrndup(begin, static_cast<size_t>(end - begin));
}

char *concat_strings(const char *s1, ...) {
  va_list args;
  size_t total = 0;
  va_start(args, s1);
  for (const char *s = s1; s; s = va_arg(args, const char *)) total += strlen(s);
  va_end(args);

  char *result = static_cast<char *>(xmalloc(total + 1));
  char *out = result;
  va_start(args, s1);
  for (const char *s = s1; s; s = va_arg(args, const char *)) {
    size_t len = strlen(s);
    memcpy(out, s, len);
    out += len;
  }
  va_end(args);
  *out = '\0';
  return result;
}

char *aprintf(const char *fmt, ...) {
  constexpr size_t kMaxFailingSize = 1 << 20;
  size_t size = 32;
  char *buffer = static_cast<char *>(xmalloc(size));
  for (;;) {
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buffer, size, fmt, args);
    va_end(args);
    if (n >= 0 && static_cast<size_t>(n) < size) return buffer;
    if (n >= 0) {
      size = static_cast<size_t>(n) + 1;
    } else {
      if (size >= kMaxFailingSize) {
        logprintf(LOG_ALWAYS, _("%s: aprintf: text buffer is too big (%ld bytes), aborting.\n"),
                  exec_name, static_cast<long>(size));
        abort();
      }
      size *= 2;
    }
    buffer = static_cast<char *>(xrealloc(buffer, size));
  }
}

char **sepstring(const char *s) {
  if (!s || !*s) return nullptr;
  size_t count = 1;
  for (const char *p = s; *p; ++p)
    if (*p == ',') ++count;
  char **vec = static_cast<char **>(xmalloc((count + 1) * sizeof(char *)));
  size_t i = 0;
  const char *start = s;
  for (const char *p = s;; ++p) {
    if (*p == ',' || *p == '\0') {
      vec[i++] = strdupdelim(start, p);
      if (!*p) break;
      start = p + 1;
      while (is_space(*start)) ++start;
      p = start - 1;
    }
  }
  vec[i] = nullptr;
  return vec;
}

// ---------------------------------------------------------------------------
// Time.

namespace {
// strftime of the local time of `t` into a static buffer; `fallback` when
// the time cannot be converted or the text does not fit.
const char *fmttime(time_t t, const char *format, const char *fallback) {
  static char output[64];
  struct tm tm_buf;
  if (!localtime_r(&t, &tm_buf)) return fallback;
  if (strftime(output, sizeof output, format, &tm_buf) == 0) return fallback;
  return output;
}
}  // namespace

const char *datetime_str(time_t t) {
  return fmttime(t, "%Y-%m-%d %H:%M:%S", "?\?\?\?-\?\?-\?\? \?\?:\?\?:\?\?");
}

const char *secs_to_human_time(double seconds) {
  static char buffer[32];
  int n = static_cast<int>(seconds + 0.5);
  int days = n / 86400;
  n -= days * 86400;
  int hours = n / 3600;
  n -= hours * 3600;
  int minutes = n / 60;
  int secs = n - minutes * 60;
  if (days)
    snprintf(buffer, sizeof buffer, "%dd %dh %dm %ds", days, hours, minutes, secs);
  else if (hours)
    snprintf(buffer, sizeof buffer, "%dh %dm %ds", hours, minutes, secs);
  else if (minutes)
    snprintf(buffer, sizeof buffer, "%dm %ds", minutes, secs);
  else
    snprintf(buffer, sizeof buffer, "%ss", print_decimal(seconds));
  return buffer;
}

// ---------------------------------------------------------------------------
// Numbers.

char *number_to_string(char *buffer, int64_t n) {
  char *p = buffer;
  // Work on the magnitude as unsigned so that INT64_MIN needs no special case.
  uint64_t magnitude = static_cast<uint64_t>(n);
  if (n < 0) {
    *p++ = '-';
    magnitude = 0 - magnitude;
  }
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  while (count) *p++ = digits[--count];
  *p = '\0';
  return p;
}

int numdigit(int64_t n) {
  char buffer[NUMBER_BUFFER_SIZE];
  return static_cast<int>(number_to_string(buffer, n) - buffer);
}

const char *number_to_static_string(int64_t n) {
  static char ring[3][24];
  static int index = 0;
  char *buffer = ring[index];
  number_to_string(buffer, n);
  index = (index + 1) % 3;
  return buffer;
}

namespace {
struct grouping_data {
  const char *separator;
  const char *grouping;
  char *buffer;  // room for the longest grouped int64
  size_t size;
};

const grouping_data &get_grouping_data() {
  static grouping_data data;
  if (data.buffer) return data;
  const struct lconv *lc = localeconv();
  if (lc->thousands_sep && *lc->thousands_sep) {
    data.separator = xstrdup(lc->thousands_sep);
    data.grouping = xstrdup(lc->grouping ? lc->grouping : "");
  } else {
    data.separator = (lc->decimal_point && *lc->decimal_point == ',') ? "." : ",";
    data.grouping = "\x03";
  }
  data.size = grouped_number_size(strlen(data.separator));
  data.buffer = static_cast<char *>(xmalloc(data.size));
  return data;
}
}  // namespace

char *group_digits(char *buffer, size_t size, int64_t n, const char *separator,
                   const char *grouping) {
  char digits[NUMBER_BUFFER_SIZE];
  char *end = number_to_string(digits, n);
  const char *first = digits + (n < 0 ? 1 : 0);
  size_t separator_length = strlen(separator);

  // Written backwards from the end of the buffer, then moved to its start.
  char *p = buffer + size - 1;
  *p = '\0';
  const char *group_ptr = grouping;
  int group = static_cast<unsigned char>(*group_ptr);
  int in_group = 0;
  for (const char *d = end; d > first;) {
    *--p = *--d;
    if (group > 0 && ++in_group == group && d > first) {
      p -= separator_length;
      memcpy(p, separator, separator_length);
      in_group = 0;
      if (group_ptr[1]) group = static_cast<unsigned char>(*++group_ptr);
    }
  }
  if (n < 0) *--p = '-';
  memmove(buffer, p, static_cast<size_t>(buffer + size - p));
  return buffer;
}

const char *with_thousand_seps(int64_t n) {
  const grouping_data &g = get_grouping_data();
  return group_digits(g.buffer, g.size, n, g.separator, g.grouping);
}

const char *human_readable(int64_t n) {
  static char buffer[NUMBER_BUFFER_SIZE + 8];
  if (n < 1024) {
    number_to_string(buffer, n);
    return buffer;
  }
  static const char units[] = "KMGTPE";
  for (size_t i = 0; i < sizeof units - 1; ++i) {
    if (n / 1024 < 1024 || units[i] == 'E') {
      double value = static_cast<double>(n) / 1024.0;
      snprintf(buffer, sizeof buffer, "%.*f%c", value < 10 ? 1 : 0, value, units[i]);
      return buffer;
    }
    n /= 1024;
  }
  return buffer;  // not reached: the loop ends at E
}

const char *print_decimal(double x) {
  // "%.0f" of the largest double has 309 digits.
  static char buffer[320];
  double a = fabs(x);
  if (a >= 9.95)
    snprintf(buffer, sizeof buffer, "%.0f", x);
  else if (a >= 0.95)
    snprintf(buffer, sizeof buffer, "%.1f", x);
  else if (a >= 0.001)
    snprintf(buffer, sizeof buffer, "%.1g", x);
  else if (a >= 0.0005)
    snprintf(buffer, sizeof buffer, "%.3f", x);
  else
    strcpy(buffer, "0");
  return buffer;
}

int64_t convert_to_bits(int64_t n) { return opt.reportspeed ? n * 8 : n; }

double calc_rate(int64_t bytes, double secs, int *units) {
  const double bibyte = opt.reportspeed ? 1000.0 : 1024.0;
  if (bytes < 0)
    bytes = 0;
  if (secs <= 0) {
    // Too fast to measure: half the timer resolution.
    double resolution = ptimer_resolution();
    secs = (resolution > 0 ? resolution : 0.001) / 2.0;
  }
  double dlrate = static_cast<double>(convert_to_bits(bytes)) / secs;
  if (dlrate < bibyte) {
    *units = 0;
  } else if (dlrate < bibyte * bibyte) {
    *units = 1;
    dlrate /= bibyte;
  } else if (dlrate < bibyte * bibyte * bibyte) {
    *units = 2;
    dlrate /= bibyte * bibyte;
  } else {
    *units = 3;
    dlrate /= bibyte * bibyte * bibyte;
  }
  return dlrate;
}

// ---------------------------------------------------------------------------
// Base64.

int base64_encode(const void *data, size_t length, char *out) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned char *s = static_cast<const unsigned char *>(data);
  char *p = out;
  size_t i = 0;
  for (; i + 2 < length; i += 3) {
    *p++ = alphabet[s[i] >> 2];
    *p++ = alphabet[((s[i] & 3) << 4) | (s[i + 1] >> 4)];
    *p++ = alphabet[((s[i + 1] & 0xf) << 2) | (s[i + 2] >> 6)];
    *p++ = alphabet[s[i + 2] & 0x3f];
  }
  if (length - i == 1) {
    *p++ = alphabet[s[i] >> 2];
    *p++ = alphabet[(s[i] & 3) << 4];
    *p++ = '=';
    *p++ = '=';
  } else if (length - i == 2) {
    *p++ = alphabet[s[i] >> 2];
    *p++ = alphabet[((s[i] & 3) << 4) | (s[i + 1] >> 4)];
    *p++ = alphabet[(s[i + 1] & 0xf) << 2];
    *p++ = '=';
  }
  *p = '\0';
  return static_cast<int>(p - out);
}

namespace {
// Value of a Base64 character, -1 outside the alphabet (also for '=').
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The next character after white space, advancing `p` past it; '\0' at the
// end of the text (where `p` stays).
unsigned char next_char(const char *&p) {
  while (is_space(*p)) ++p;
  unsigned char c = static_cast<unsigned char>(*p);
  if (c) ++p;
  return c;
}
}  // namespace

ptrdiff_t base64_decode(const char *text, void *out) {
  unsigned char *q = static_cast<unsigned char *>(out);
  const char *p = text;
  for (;;) {
    unsigned char c = next_char(p);
    if (!c) break;
    int v1 = base64_value(c);
    if (v1 < 0) return -1;

    c = next_char(p);
    int v2 = c ? base64_value(c) : -1;
    if (v2 < 0) return -1;
    *q++ = static_cast<unsigned char>((v1 << 2) | (v2 >> 4));

    c = next_char(p);
    if (!c) return -1;
    if (c == '=') {
      if (next_char(p) != '=') return -1;
      continue;
    }
    int v3 = base64_value(c);
    if (v3 < 0) return -1;
    *q++ = static_cast<unsigned char>(((v2 & 0xf) << 4) | (v3 >> 2));

    c = next_char(p);
    if (!c) return -1;
    if (c == '=') continue;
    int v4 = base64_value(c);
    if (v4 < 0) return -1;
    *q++ = static_cast<unsigned char>(((v3 & 3) << 6) | v4);
  }
  return q - static_cast<unsigned char *>(out);
}

// ---------------------------------------------------------------------------
// Time-outs, waits and random numbers.

namespace {
// One call under a time-out, shared by the caller and the helper thread;
// whichever lets go of it last frees it.
struct timed_call {
  void (*fn)(void *);
  void *arg;
  void (*release)(void *);
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;       // fn has returned
  bool abandoned = false;  // the caller gave up waiting
  int saved_errno = 0;     // errno as fn left it
  int holders = 2;
};

void let_go(timed_call *call, std::unique_lock<std::mutex> &held) {
  bool last = --call->holders == 0;
  held.unlock();
  if (last) delete call;
}

void *timed_call_thread(void *data) {
  timed_call *call = static_cast<timed_call *>(data);
  call->fn(call->arg);
  int err = errno;
  std::unique_lock<std::mutex> held(call->lock);
  call->done = true;
  call->saved_errno = err;
  if (call->abandoned) {
    void (*release)(void *) = call->release;
    void *arg = call->arg;
    let_go(call, held);
    if (release) release(arg);
    return nullptr;
  }
  call->finished.notify_one();
  let_go(call, held);
  return nullptr;
}
}  // namespace

int run_with_timeout(double timeout, void (*fn)(void *), void *arg, void (*release)(void *)) {
  if (!(timeout > 0)) {
    fn(arg);
    return 0;
  }
  if (timeout < 1e-6) timeout = 1e-6;
  timed_call *call = new timed_call;
  call->fn = fn;
  call->arg = arg;
  call->release = release;

  // The helper thread takes no signals: their handlers belong to the main
  // flow.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int started = pthread_create(&thread, &attr, timed_call_thread, call);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (started != 0) {
    delete call;
    fn(arg);
    return 0;
  }

  // Time-outs beyond what the clock arithmetic can hold are no limit.
  using clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> held(call->lock);
  if (timeout >= 1e9) {
    call->finished.wait(held, [call] { return call->done; });
  } else {
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(timeout));
    call->finished.wait_until(held, deadline, [call] { return call->done; });
  }
  if (call->done) {
    int err = call->saved_errno;
    let_go(call, held);
    errno = err;
    return 0;
  }
  call->abandoned = true;
  let_go(call, held);
  errno = ETIMEDOUT;
  return 1;
}

void xsleep(double seconds) {
  if (!(seconds > 0)) return;
  // Cap at a century so that the conversion to time_t stays defined.
  if (seconds > 3.2e9) seconds = 3.2e9;
  struct timespec sleep, remaining;
  sleep.tv_sec = static_cast<time_t>(seconds);
  sleep.tv_nsec = static_cast<long>((seconds - static_cast<double>(sleep.tv_sec)) * 1e9);
  while (nanosleep(&sleep, &remaining) < 0 && errno == EINTR) sleep = remaining;
}

namespace {
void seed_random() {
  static bool rnd_seeded = false;
  if (rnd_seeded) return;
  srand48(static_cast<long>(time(nullptr)) ^ static_cast<long>(getpid()));
  rnd_seeded = true;
}
}  // namespace

int random_number(int max) {
  if (max <= 0) return 0;
  seed_random();
  return static_cast<int>(lrand48() % max);
}

double random_float() {
  seed_random();
  return drand48();
}

bool random_bytes(void *buffer, size_t size) {
  unsigned char *p = static_cast<unsigned char *>(buffer);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  if (size == 0) return true;
  // Kernels without getrandom.
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
  return size == 0;
}

int determine_screen_width() {
  if (opt.logfile) return 0;
  struct winsize ws;
  if (ioctl(fileno(stderr), TIOCGWINSZ, &ws) < 0) return 0;
  return ws.ws_col;
}

[[noreturn]] void assertion_failed(const char *module, const char *text) {
  fprintf(stderr, "%s: assertion \"%s\" failed\n", module, text);
  abort();
}
