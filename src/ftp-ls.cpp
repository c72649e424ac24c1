// Directory listings: the parsers of Unix, Windows and VMS listing files,
// the entries they make, and the HTML index page of a parsed listing.
//
// Every parser drops the entries that could not name a file of their own
// directory: "." and "..", empty names, and names holding '/' or NUL, all
// judged after the parser's clean-up of the name.

#include "ftp-ls.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <string>
#include <strings.h>

#include "convert.h"
#include "exits.h"
#include "ftp.h"
#include "log.h"
#include "retr.h"
#include "url.h"
#include "utils.h"

namespace {

inline bool c_isdigit(unsigned char c) { return c >= '0' && c <= '9'; }

const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Numbers of a listing are read with this ceiling, so that no run of
// digits can overflow a field of the broken-down time.
constexpr int LISTING_NUMBER_MAX = 1000000;

// The decimal digits at *P (before END), saturating at LISTING_NUMBER_MAX;
// *P moves past them.
int read_number(const char **p, const char *end) {
  int v = 0;
  for (; *p < end && c_isdigit(**p); ++*p)
    if (v < LISTING_NUMBER_MAX)
      v = v * 10 + (**p - '0');
  return v;
}

// A size field: its decimal value, 0 when it is not a number, does not
// fit, or is negative.
int64_t read_size(const char *begin, const char *end) {
  std::string text(begin, end);
  errno = 0;
  char *stop;
  long long n = strtoll(text.c_str(), &stop, 10);
  if (errno == ERANGE || n < 0)
    return 0;
  return n;
}

// Blank-separated tokens of [p, end).
struct tokenizer {
  const char *p;
  const char *end;
  bool next(const char **begin, const char **finish) {
    while (p < end && *p == ' ')
      ++p;
    if (p == end)
      return false;
    *begin = p;
    while (p < end && *p != ' ')
      ++p;
    *finish = p;
    return true;
  }
};

// The lines of a listing file, each through clean_line.
struct line_reader {
  FILE *fp;
  char *buf = nullptr;
  size_t cap = 0;
  int len = 0;
  explicit line_reader(FILE *f) : fp(f) {}
  ~line_reader() { free(buf); }
  line_reader(const line_reader &) = delete;
  line_reader &operator=(const line_reader &) = delete;
  bool next() {
    ssize_t n = getline(&buf, &cap, fp);
    if (n < 0)
      return false;
    len = clean_line(buf, n > INT_MAX ? INT_MAX : static_cast<int>(n));
    return true;
  }
};

FILE *open_listing(const char *file) {
  FILE *fp = fopen(file, "rb");
  if (!fp)
    logprintf(LOG_NOT_QUIET, "%s: %s\n", file, strerror(errno));
  return fp;
}

// Whether NAME may stand for a file of the listed directory.
bool usable_name_p(const std::string &name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The list being built, in listing order.
struct entry_list {
  fileinfo *head = nullptr;
  fileinfo *tail = nullptr;
  void append(fileinfo *f) {
    f->prev = tail;
    f->next = nullptr;
    if (tail)
      tail->next = f;
    else
      head = f;
    tail = f;
  }
};

fileinfo *new_entry(int type, const std::string &name) {
  fileinfo *f = xnew0<fileinfo>();
  f->type = type;
  f->name = xstrdup(name.c_str());
  f->timestamp = -1;
  return f;
}

// The broken-down local time T (daylight saving left to the system) as a
// time, with the debug line every parser writes.
time_t listing_time(tm *t) {
  t->tm_wday = 0;
  t->tm_yday = 0;
  t->tm_isdst = -1;
  time_t ts = mktime(t);
  debug_logprintf("Timestamp: %ld\n", static_cast<long>(ts));
  return ts;
}

// ---------------------------------------------------------------------------
// Unix listings

// The parts of one Unix listing line.
struct unix_fields {
  int type = FILE_UNKNOWN;
  int perms = 0;
  int64_t size = 0;
  int month = -1;
  int day = 0;
  int year = 0;
  int hour = 0, minute = 0, second = 0;
  int precision = TIME_HOUR_MIN;
  std::string name;
  std::string link_target;
};

int month_index(const char *begin, const char *end) {
  if (end - begin != 3)
    return -1;
  for (int i = 0; i < 12; ++i)
    if (strncasecmp(begin, month_names[i], 3) == 0)
      return i;
  return -1;
}

// The type letter and permissions of the first token.
void unix_type_and_perms(const char *tb, const char *te, bool ignore_perms,
                         unix_fields *f) {
  switch (*tb) {
    case '-': f->type = FILE_PLAIN; debug_logprintf("PLAINFILE; "); break;
    case 'd': f->type = FILE_DIRECTORY; debug_logprintf("DIRECTORY; "); break;
    case 'l': f->type = FILE_SYMLINK; debug_logprintf("SYMLINK; "); break;
    default: f->type = FILE_UNKNOWN; debug_logprintf("UNKNOWN; "); break;
  }
  if (ignore_perms) {
    f->perms = f->type == FILE_DIRECTORY ? 0755 : 0644;
    debug_logprintf("implicit perms %0o; ", static_cast<unsigned>(f->perms));
  } else {
    std::string rest(tb + 1, te);
    f->perms = symperms(rest.c_str());
    debug_logprintf("perms %0o; ", static_cast<unsigned>(f->perms));
  }
}

// The token after the day: a year, or a time of day with minutes and
// possibly seconds.
void unix_year_or_time(const char *tb, const char *te, unix_fields *f) {
  if (!c_isdigit(*tb)) {
    debug_logprintf("year: %d (no tm); ", f->year);
    return;
  }
  const char *p = tb;
  int n = read_number(&p, te);
  if (p < te && *p == ':') {
    ++p;
    f->hour = n;
    f->minute = read_number(&p, te);
    if (p < te && *p == ':') {
      ++p;
      f->second = read_number(&p, te);
    }
    f->precision = TIME_HOUR_MIN;
    debug_logprintf("time: %02d:%02d:%02d (no yr); ", f->hour, f->minute,
                    f->second);
  } else {
    f->year = n;
    f->precision = TIME_DAY;
    debug_logprintf("year: %d (no tm); ", f->year);
  }
}

// The name from the start of its token to the end of the line, with the
// link target split off and one type mark removed.  False when the line
// names nothing usable.
bool unix_name(const char *nb, const char *end, unix_fields *f) {
  std::string name(nb, end);
  if (f->type == FILE_SYMLINK) {
    size_t arrow = name.find(" -> ");
    if (arrow == std::string::npos) {
      debug_logprintf("%s\n", escnonprint(name.c_str()));
      return false;
    }
    f->link_target = name.substr(arrow + 4);
    name.resize(arrow);
    debug_logprintf("link to: %s\n", escnonprint(f->link_target.c_str()));
    if (f->link_target.empty() ||
        f->link_target.find('\0') != std::string::npos)
      return false;
  }
  if (!name.empty()) {
    char last = name.back();
    if ((f->type == FILE_DIRECTORY && last == '/') ||
        (f->type == FILE_SYMLINK && last == '@') ||
        (f->type == FILE_PLAIN && last == '*' && (f->perms & 0111))) {
      name.pop_back();
      debug_logprintf("trailing type mark '%c' removed; ", last);
    }
  }
  f->name = name;
  if (!usable_name_p(name)) {
    debug_logprintf("ignoring name %s; ", escnonprint(name.c_str()));
    return false;
  }
  return true;
}

// The fields of one line; false when it adds no entry.
bool parse_unix_fields(const char *line, int len, bool ignore_perms,
                       unix_fields *f) {
  tokenizer tk{line, line + len};
  const char *tb, *te;
  if (!tk.next(&tb, &te))
    return false;
  unix_type_and_perms(tb, te, ignore_perms, f);

  // The month is the anchor; the token before it is the size.
  const char *prev_b = nullptr, *prev_e = nullptr;
  int index = 1;
  while (tk.next(&tb, &te)) {
    int m = month_index(tb, te);
    if (m >= 0) {
      if (index == 1)
        return false;
      f->month = m;
      f->size = read_size(prev_b, prev_e);
      debug_logprintf("size: %s; ", number_to_static_string(f->size));
      debug_logprintf("month: %s; ", month_names[m]);
      break;
    }
    prev_b = tb;
    prev_e = te;
    ++index;
  }
  if (f->month < 0)
    return false;

  // The day: one or two digits.
  if (!tk.next(&tb, &te) || te - tb > 2 || !c_isdigit(tb[0]) ||
      (te - tb == 2 && !c_isdigit(tb[1])))
    return false;
  f->day = te - tb == 2 ? (tb[0] - '0') * 10 + (tb[1] - '0') : tb[0] - '0';
  debug_logprintf("day: %d; ", f->day);

  if (!tk.next(&tb, &te))
    return false;
  unix_year_or_time(tb, te, f);

  if (!tk.next(&tb, &te))
    return false;
  return unix_name(tb, line + len, f);
}

fileinfo *unix_entry(const unix_fields &f, const tm &now) {
  tm t{};
  t.tm_sec = f.second;
  t.tm_min = f.minute;
  t.tm_hour = f.hour;
  t.tm_mday = f.day;
  t.tm_mon = f.month;
  if (f.year == 0) {
    // No year listed: this year, unless the month is still to come.
    t.tm_year = now.tm_year;
    if (f.month > now.tm_mon)
      --t.tm_year;
  } else {
    t.tm_year = f.year >= 1900 ? f.year - 1900 : f.year;
  }
  fileinfo *e = new_entry(f.type, f.name);
  e->perms = f.perms;
  e->size = f.size;
  e->time_precision = f.precision;
  e->timestamp = listing_time(&t);
  if (f.type == FILE_SYMLINK)
    e->link_target = xstrdup(f.link_target.c_str());
  return e;
}

fileinfo *parse_unix_stream(FILE *fp, bool ignore_perms) {
  time_t now_t = time(nullptr);
  tm now;
  localtime_r(&now_t, &now);
  entry_list list;
  line_reader r(fp);
  while (r.next()) {
    if (r.len == 0 || strncasecmp(r.buf, "total", 5) == 0)
      continue;
    unix_fields f;
    if (!parse_unix_fields(r.buf, r.len, ignore_perms, &f)) {
      debug_logprintf("%s\n", escnonprint(f.name.c_str()));
      debug_logprintf("Skipping.\n");
      continue;
    }
    list.append(unix_entry(f, now));
  }
  return list.head;
}

// ---------------------------------------------------------------------------
// Windows listings: "02-13-12  10:30PM       <DIR>          Some Dir"

// The entry of one line, or null.
fileinfo *parse_winnt_line(const char *line, int len) {
  if (len < 40)
    return nullptr;
  const char *end = line + len;
  const char *dash1 = static_cast<const char *>(memchr(line, '-', len));
  if (!dash1)
    return nullptr;
  const char *dash2 =
      static_cast<const char *>(memchr(dash1 + 1, '-', end - dash1 - 1));
  if (!dash2)
    return nullptr;
  const char *blank =
      static_cast<const char *>(memchr(dash2 + 1, ' ', end - dash2 - 1));
  if (!blank)
    return nullptr;

  tm t{};
  const char *p = line;
  t.tm_mon = read_number(&p, dash1) - 1;
  if (t.tm_mon < 0)
    t.tm_mon = 0;
  p = dash1 + 1;
  t.tm_mday = read_number(&p, dash2);
  p = dash2 + 1;
  int year = read_number(&p, blank);
  bool four_digits = p - (dash2 + 1) >= 4;
  if (year >= 1900)
    t.tm_year = year - 1900;
  else if (year <= 70)
    t.tm_year = year + 100;
  else
    t.tm_year = year;

  int column = four_digits ? 41 : 39;
  if (len <= column)
    return nullptr;
  std::string name(line + column, end);
  debug_logprintf("Name: '%s'\n", escnonprint(name.c_str()));

  // The time of day: "10:30PM".
  tokenizer tk{blank, end};
  const char *tb, *te;
  if (!tk.next(&tb, &te))
    return nullptr;
  p = tb;
  int hour = read_number(&p, te);
  if (p == te || *p != ':')
    return nullptr;
  const char *minutes = ++p;
  t.tm_min = read_number(&p, te);
  if (hour == 12)
    hour = 0;
  if (te - minutes > 2 && minutes[2] == 'P')
    hour += 12;
  t.tm_hour = hour;
  debug_logprintf("YYYY/MM/DD HH:MM - %d/%02d/%02d %02d:%02d\n",
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min);

  // A directory marker or the size.
  if (!tk.next(&tb, &te))
    return nullptr;
  int type;
  int64_t size = 0;
  if (*tb == '<') {
    type = FILE_DIRECTORY;
    debug_logprintf("Directory\n");
  } else {
    type = FILE_PLAIN;
    size = read_size(tb, te);
    debug_logprintf("File, size %s bytes\n", number_to_static_string(size));
  }
  if (!usable_name_p(name))
    return nullptr;
  fileinfo *e = new_entry(type, name);
  e->size = size;
  e->perms = type == FILE_DIRECTORY ? 0755 : 0644;
  e->time_precision = TIME_HOUR_MIN;
  e->timestamp = listing_time(&t);
  return e;
}

fileinfo *parse_winnt_stream(FILE *fp) {
  entry_list list;
  line_reader r(fp);
  while (r.next())
    if (fileinfo *e = parse_winnt_line(r.buf, r.len))
      list.append(e);
  return list.head;
}

// ---------------------------------------------------------------------------
// VMS listings:
//   FOO.TXT;3  2/4  12-JAN-2012 10:20:30  [USER]  (RWED,RWED,RE,)

// Longest date-time text kept from the detail tokens.
constexpr size_t VMS_DATETIME_MAX = 31;

// One entry being read.
struct vms_entry {
  int type = FILE_PLAIN;
  std::string name;
  std::string datetime;
  int perms = 0;
};

// The name token, without its version and with its escapes decoded.
void vms_name(const char *tb, const char *te, vms_entry *v) {
  std::string name(tb, te);
  debug_logprintf("file name:   '%s'\n", escnonprint(name.c_str()));
  size_t semi = name.rfind(';');
  if (semi != std::string::npos && (semi == 0 || name[semi - 1] != '^') &&
      name.find_first_not_of("0123456789", semi + 1) == std::string::npos)
    name.resize(semi);
  size_t n = eat_carets(&name[0]);
  name.resize(n);
  debug_logprintf("file name-^: '%s'\n", escnonprint(name.c_str()));

  auto ends_with_ci = [&](const char *tail) {
    size_t t = strlen(tail);
    return name.size() >= t &&
           strcasecmp(name.c_str() + name.size() - t, tail) == 0;
  };
  if (ends_with_ci(".DIR")) {
    name.resize(name.size() - 4);
    v->type = FILE_DIRECTORY;
    debug_logprintf("Directory (nv)\n");
  } else if (ends_with_ci(".DIR;1")) {
    name.resize(name.size() - 6);
    v->type = FILE_DIRECTORY;
    debug_logprintf("Directory (v)\n");
  } else {
    v->type = FILE_PLAIN;
    debug_logprintf("File\n");
  }
  v->perms = v->type == FILE_DIRECTORY ? 0755 : 0644;
  v->name = name;
  debug_logprintf("Name: '%s'\n", escnonprint(name.c_str()));
}

// The protection "(RWED,RWED,RE,)": the system group is dropped.
int vms_protection(const char *tb, const char *te) {
  int perms = 0;
  bool first_comma = true;
  for (const char *p = tb; p < te; ++p) {
    switch (*p) {
      case ',':
        if (first_comma)
          perms = 0;
        else
          perms <<= 3;
        first_comma = false;
        break;
      case 'R': perms |= 4; break;
      case 'W': case 'D': perms |= 2; break;
      case 'E': perms |= 1; break;
      default: break;
    }
  }
  return perms & 0777;
}

void vms_detail(const char *tb, const char *te, vms_entry *v) {
  std::string tok(tb, te);
  debug_logprintf("Token: >%s<: ", escnonprint(tok.c_str()));
  if (tok.size() < 12 && tok.find('-') != std::string::npos) {
    v->datetime = tok + " ";
    debug_logprintf("Date.\n");
  } else if (tok.size() < 12 && tok.find(':') != std::string::npos) {
    debug_logprintf("Time. ");
    v->datetime += tok;
    if (v->datetime.size() > VMS_DATETIME_MAX)
      v->datetime.resize(VMS_DATETIME_MAX);
    debug_logprintf("Date time: >%s<\n", escnonprint(v->datetime.c_str()));
  } else if (tok.find('[') != std::string::npos) {
    debug_logprintf("Owner.\n");
  } else if (tok.find('(') != std::string::npos) {
    v->perms = vms_protection(tb, te);
    debug_logprintf("Prot.  perms = %0o.\n", static_cast<unsigned>(v->perms));
  } else {
    debug_logprintf("Ignored (size?).\n");
  }
}

// The listed local date and time, read in the C locale over the current
// time, moved by the QUON_TIMEZONE_DIFFERENTIAL seconds.
time_t vms_time(const std::string &datetime) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  time_t now = time(nullptr);
  tm t;
  localtime_r(&now, &t);
  const char *fmt = "%d-%b-%Y %H:%M:%S";
  if (c_locale)
    strptime_l(datetime.c_str(), fmt, &t, c_locale);
  else
    strptime(datetime.c_str(), fmt, &t);
  t.tm_isdst = -1;
  time_t ts = mktime(&t);
  if (const char *diff = getenv("QUON_TIMEZONE_DIFFERENTIAL")) {
    long d = strtol(diff, nullptr, 10);
    if (d > INT_MAX) d = INT_MAX;
    if (d < INT_MIN) d = INT_MIN;
    debug_logprintf("Time differential = %d.\n", static_cast<int>(d));
    if (ts != static_cast<time_t>(-1))
      ts += d;
  }
  debug_logprintf("Timestamp: %ld\n", static_cast<long>(ts));
  return ts;
}

// Reads up to the first line that names an entry; false when the listing
// holds none.
bool vms_skip_header(line_reader *r) {
  do {
    if (!r->next())
      return false;
  } while (r->len == 0);
  if (r->buf[r->len - 1] == ']') {
    do {
      if (!r->next())
        return false;
    } while (r->len == 0);
  }
  return strncmp(r->buf, "Total of ", 9) != 0;
}

fileinfo *parse_vms_stream(FILE *fp) {
  entry_list list;
  line_reader r(fp);
  if (!vms_skip_header(&r))
    return nullptr;
  for (;;) {
    // R holds a name line.
    tokenizer tk{r.buf, r.buf + r.len};
    const char *tb, *te;
    if (!tk.next(&tb, &te)) {
      debug_logprintf("Null token.  Leaving listing parser.\n");
      break;
    }
    vms_entry v;
    vms_name(tb, te, &v);
    if (!tk.next(&tb, &te)) {
      debug_logprintf("Getting additional line.\n");
      if (!r.next()) {
        debug_logprintf("EOF.  Leaving listing parser.\n");
        break;
      }
      if (r.len == 0) {
        debug_logprintf("Blank line.  Leaving listing parser.\n");
        break;
      }
      if (r.buf[0] != ' ') {
        debug_logprintf("Non-blank in column 1.  Must be a new file name?\n");
        continue;
      }
      tk = tokenizer{r.buf, r.buf + r.len};
      if (!tk.next(&tb, &te)) {
        debug_logprintf("Null token.  Leaving listing parser.\n");
        break;
      }
    }
    do
      vms_detail(tb, te, &v);
    while (tk.next(&tb, &te));

    time_t ts = vms_time(v.datetime);
    if (usable_name_p(v.name)) {
      fileinfo *e = new_entry(v.type, v.name);
      e->perms = v.perms;
      e->time_precision = TIME_HOUR_MIN;
      e->timestamp = ts;
      list.append(e);
    }
    if (!r.next() || r.len == 0)
      break;
  }
  return list.head;
}

using stream_parser = fileinfo *(*)(FILE *);

fileinfo *parse_file(const char *file, stream_parser parse) {
  FILE *fp = open_listing(file);
  if (!fp)
    return nullptr;
  fileinfo *list = parse(fp);
  fclose(fp);
  return list;
}

fileinfo *parse_unix_stream_strict(FILE *fp) { return parse_unix_stream(fp, false); }
fileinfo *parse_unix_stream_implicit(FILE *fp) { return parse_unix_stream(fp, true); }

// A Windows server may list in Unix style: a leading digit is its own.
fileinfo *parse_winnt_or_unix_stream(FILE *fp) {
  int c = getc(fp);
  bool digit = c != EOF && c_isdigit(static_cast<unsigned char>(c));
  rewind(fp);
  return digit ? parse_winnt_stream(fp) : parse_unix_stream(fp, true);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points of the parsers.

int clean_line(char *line, int length) {
  if (length <= 0)
    return 0;
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
    line[--length] = '\0';
  if (!length)
    return 0;
  for (int i = 0; i < length; ++i)
    if (line[i] == '\t')
      line[i] = ' ';
  return length;
}

int symperms(const char *text) {
  if (strnlen(text, 9) < 9)
    return 0;
  int perms = 0;
  for (int group = 0; group < 3; ++group, text += 3) {
    perms <<= 3;
    perms |= (text[0] == 'r' ? 4 : 0) + (text[1] == 'w' ? 2 : 0) +
             (text[2] == 'x' || text[2] == 's' ? 1 : 0);
  }
  return perms;
}

size_t eat_carets(char *name) {
  char *src = strchr(name, '^');
  if (!src)
    return strlen(name);
  char *dst = src;
  while (*src) {
    if (*src != '^') {
      *dst++ = *src++;
      continue;
    }
    unsigned char c = src[1];
    if (c == '\0') {
      // A caret with nothing to escape stays as it is.
      *dst++ = *src++;
    } else if (int byte = hex_pair_value(src + 1); byte >= 0) {
      *dst++ = static_cast<char>(byte);
      src += 3;
    } else {
      *dst++ = c == '_' ? ' ' : c == '/' ? '?' : static_cast<char>(c);
      src += 2;
    }
  }
  size_t n = static_cast<size_t>(dst - name);
  *dst = '\0';
  return n;
}

fileinfo *ftp_parse_unix_ls(const char *file, bool ignore_perms) {
  return parse_file(file, ignore_perms ? parse_unix_stream_implicit
                                       : parse_unix_stream_strict);
}

fileinfo *ftp_parse_winnt_ls(const char *file) {
  return parse_file(file, parse_winnt_stream);
}

fileinfo *ftp_parse_vms_ls(const char *file) {
  return parse_file(file, parse_vms_stream);
}

fileinfo *ftp_parse_ls(const char *file, int server_type) {
  switch (server_type) {
    case SERVER_VMS:
      return ftp_parse_vms_ls(file);
    case SERVER_WINNT:
      return parse_file(file, parse_winnt_or_unix_stream);
    case SERVER_MACOS:
      return ftp_parse_unix_ls(file, true);
    case SERVER_UNIX:
      return ftp_parse_unix_ls(file, false);
    default:
      logprintf(LOG_NOT_QUIET,
                _("Unsupported listing type, trying Unix listing parser.\n"));
      return ftp_parse_unix_ls(file, false);
  }
}

void freefileinfo(fileinfo *f) {
  while (f) {
    fileinfo *next = f->next;
    xfree(f->name);
    xfree(f->link_target);
    xfree(f);
    f = next;
  }
}

fileinfo *delelement(fileinfo *f, fileinfo **head) {
  fileinfo *prev = f->prev, *next = f->next;
  xfree(f->name);
  xfree(f->link_target);
  xfree(f);
  if (next)
    next->prev = prev;
  if (prev)
    prev->next = next;
  else
    *head = next;
  return next;
}

// ---------------------------------------------------------------------------
// The HTML index page.

namespace {

// The date column: 19 characters in the untranslated texts.
void index_date(FILE *fp, const fileinfo *f) {
  tm t;
  if (f->timestamp == static_cast<time_t>(-1) || !localtime_r(&f->timestamp, &t)) {
    fputs(_("time unknown       "), fp);
    return;
  }
  fprintf(fp, "%d %s %02d ", t.tm_year + 1900, month_names[t.tm_mon], t.tm_mday);
  if (f->time_precision == TIME_HOUR_MIN)
    fprintf(fp, "%02d:%02d  ", t.tm_hour, t.tm_min);
  else
    fputs("       ", fp);
}

const char *index_kind(int type) {
  switch (type) {
    case FILE_PLAIN: return _("File        ");
    case FILE_DIRECTORY: return _("Directory   ");
    case FILE_SYMLINK: return _("Link        ");
    default: return _("Not sure    ");
  }
}

// The parts of a link that are the same for every entry.
struct index_context {
  const parsed_url *u;
  std::string prefix;   // escaped user name and "@", or empty
  std::string dir_html; // the directory for the page's text
  std::string dir_url;  // the directory for links
};

void index_entry(FILE *fp, const index_context &c, const fileinfo *f) {
  fputs("  ", fp);
  index_date(fp, f);
  fputs(index_kind(f->type), fp);
  bool dir = f->type == FILE_DIRECTORY;
  fprintf(fp, "<a href=\"ftp://%s%s:%d", c.prefix.c_str(), c.u->host, c.u->port);
  if (c.u->dir[0] != '/')
    fputc('/', fp);
  fputs(c.dir_url.c_str(), fp);
  if (c.u->dir[0])
    fputc('/', fp);
  char *ename = url_escape_unsafe_and_reserved(f->name);
  fputs(ename, fp);
  xfree(ename);
  if (dir)
    fputc('/', fp);
  char *hname = html_quote_string(f->name);
  fprintf(fp, "\">%s", hname);
  xfree(hname);
  if (dir)
    fputc('/', fp);
  fputs("</a> ", fp);
  if (f->type == FILE_PLAIN) {
    fprintf(fp, _(" (%s bytes)"), number_to_static_string(f->size));
  } else if (f->type == FILE_SYMLINK) {
    if (f->link_target) {
      char *target = html_quote_string(f->link_target);
      fprintf(fp, "-> %s", target);
      xfree(target);
    } else {
      fputs("-> (nil)", fp);
    }
  }
  fputc('\n', fp);
}

void index_page(FILE *fp, const index_context &c, const fileinfo *list) {
  const parsed_url *u = c.u;
  fputs("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n", fp);
  fputs("<html>\n<head>\n<title>", fp);
  fprintf(fp, _("Index of /%s on %s:%d"), c.dir_html.c_str(), u->host, u->port);
  fputs("</title>\n</head>\n<body>\n<h1>", fp);
  fprintf(fp, _("Index of /%s on %s:%d"), c.dir_html.c_str(), u->host, u->port);
  fputs("</h1>\n<hr>\n<pre>\n", fp);
  for (const fileinfo *f = list; f; f = f->next)
    index_entry(fp, c, f);
  fputs("</pre>\n</body>\n</html>\n", fp);
}

}  // namespace

int ftp_index(const char *file, const parsed_url *u, const fileinfo *list) {
  FILE *fp = output_stream;
  if (!fp) {
    fp = fopen(file, "wb");
    if (!fp) {
      logprintf(LOG_NOT_QUIET, "%s: %s\n", file, strerror(errno));
      return RS_FILE_OPEN_ERROR;
    }
  }
  index_context c;
  c.u = u;
  if (u->user) {
    char *user = url_escape(u->user);
    c.prefix = std::string(user) + "@";
    xfree(user);
  }
  char *html = html_quote_string(u->dir);
  c.dir_html = html;
  xfree(html);
  char *escaped = url_escape(u->dir);
  c.dir_url = escaped;
  xfree(escaped);

  index_page(fp, c, list);

  bool failed;
  if (fp == output_stream)
    failed = fflush(fp) != 0 || ferror(fp);
  else
    failed = ferror(fp) | (fclose(fp) != 0);
  if (failed) {
    logprintf(LOG_NOT_QUIET, "%s: %s\n", file, strerror(errno));
    return RS_LOCAL_WRITE_FAILED;
  }
  return RS_FTP_OK;
}
