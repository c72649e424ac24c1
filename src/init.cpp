// Settings: the defaults of `opt`, the configuration commands with their
// setters, the start-up files, "-e" commands and the home directory.

#include "init.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "build_info.h"
#include "hash.h"
#include "log.h"
#include "progress.h"
#include "utils.h"

// Keeps all settings in one global record and changes them through a table that pairs each command
// name with a destination and a setter. Text from start-up files, "-e" commands and command-line
// options is resolved to a table index, then passed to the setter, which checks the value, stores
// it and returns false after printing a message if it is bad. The defaults have to be in place
// before the first command runs, because they overwrite the whole record. The system file is run
// before the user's file, so the user's scalar settings replace earlier ones while list settings
// add to them.
struct options opt;

// Replaces the entire record, so anything set earlier is lost and heap strings it held are not
// freed. Call it before any setter. Fields not assigned below keep what options{} gives them.
void defaults() {
  opt = options{};

  // Neither of the values cmd_spec_verbose can store (0 and 1), so -1 tells "never set" apart from
  // an explicit choice.
  opt.verbose = -1;
  opt.tries = 20;
  opt.maxredirect = 20;
  opt.reclevel = 5;
  opt.addhostdir = true;
  // The code for "posix" in cmd_spec_regex_type; "pcre" is 0.
  opt.regextype = 1;
  opt.dnscache = true;
  opt.warccompression = true;
  opt.warcdigests = true;
  opt.warckeeplog = true;
  opt.netrc = true;
  opt.glob = true;
  opt.passiveftp = true;
  opt.httpkeepalive = true;
  opt.useproxy = true;
  opt.cache = true;
  // This is only the starting list: a later noproxy command adds to it through set_list, and an
  // empty noproxy value clears it.
  opt.noproxy = sepstring(getenv("no_proxy"));
  opt.readtimeout = 900;
  opt.waitretry = 10;
  opt.robots = true;
  opt.removelisting = true;
  opt.htmlify = true;
  opt.dotbytes = 1024;
  opt.dots_in_line = 50;
  opt.dotspacing = 10;
  opt.checkcertificate = true;
  opt.cookies = true;
  opt.restrict_control = true;
  // The code for "none" in cmd_spec_prefer_family; 0 and 1 select IPv4 and IPv6.
  opt.preferfamily = 2;
  opt.iri = true;
  opt.useservertimestamps = true;
  // Has to be a heap copy, not the literal itself, because store_string frees the old value when
  // the ftpanonpassword command replaces it.
  opt.ftpanonpassword = xstrdup("-mavi@");
}

// ---------------------------------------------------------------------------
// The command table.

const command_entry commands[] = {
    {"accept", &opt.accept, cmd_vector},
    {"acceptregex", &opt.acceptregex, cmd_string},
    {"addhostdir", &opt.addhostdir, cmd_boolean},
    {"adjustextension", &opt.adjustextension, cmd_boolean},
    {"alwaysrest", &opt.alwaysrest, cmd_boolean},
    {"askpassword", &opt.askpassword, cmd_boolean},
    {"authnochallenge", &opt.authnochallenge, cmd_boolean},
    {"background", &opt.background, cmd_boolean},
    {"backupconverted", &opt.backupconverted, cmd_boolean},
    {"backups", &opt.backups, cmd_number},
    {"base", &opt.base, cmd_string},
    {"bindaddress", &opt.bindaddress, cmd_string},
    {"bodydata", &opt.bodydata, cmd_string},
    {"bodyfile", &opt.bodyfile, cmd_string},
    {"cacertificate", &opt.cacertificate, cmd_file},
    {"cache", &opt.cache, cmd_boolean},
    {"cadirectory", &opt.cadirectory, cmd_directory},
    {"certificate", &opt.certificate, cmd_file},
    {"certificatetype", &opt.certificatetype, cmd_cert_type},
    {"checkcertificate", &opt.checkcertificate, cmd_boolean},
    {"chooseconfig", &opt.chooseconfig, cmd_file},
    {"connecttimeout", &opt.connecttimeout, cmd_time},
    {"contentdisposition", &opt.contentdisposition, cmd_boolean},
    {"contentonerror", &opt.contentonerror, cmd_boolean},
    {"continue", &opt.alwaysrest, cmd_boolean},
    {"convertlinks", &opt.convertlinks, cmd_boolean},
    {"cookies", &opt.cookies, cmd_boolean},
    {"cutdirs", &opt.cutdirs, cmd_number},
    {"debug", &opt.debug, cmd_boolean},
    {"defaultpage", &opt.defaultpage, cmd_string},
    {"deleteafter", &opt.deleteafter, cmd_boolean},
    {"dirprefix", &opt.dirprefix, cmd_directory},
    {"dirstruct", nullptr, cmd_spec_dirstruct},
    {"dnscache", &opt.dnscache, cmd_boolean},
    {"dnstimeout", &opt.dnstimeout, cmd_time},
    {"domains", &opt.domains, cmd_vector},
    {"dotbytes", &opt.dotbytes, cmd_bytes},
    {"dotsinline", &opt.dots_in_line, cmd_number},
    {"dotspacing", &opt.dotspacing, cmd_number},
    {"dotstyle", &opt.dotstyle, cmd_string},
    {"egdfile", &opt.egdfile, cmd_file},
    {"excludedirectories", &opt.excludedirectories, cmd_directory_vector},
    {"excludedomains", &opt.excludedomains, cmd_vector},
    {"followftp", &opt.followftp, cmd_boolean},
    {"followtags", &opt.followtags, cmd_vector},
    {"forcehtml", &opt.forcehtml, cmd_boolean},
    {"ftpanonpassword", &opt.ftpanonpassword, cmd_string},
    {"ftppasswd", &opt.ftppassword, cmd_string},
    {"ftppassword", &opt.ftppassword, cmd_string},
    {"ftpproxy", &opt.ftpproxy, cmd_string},
    {"ftpuser", &opt.ftpuser, cmd_string},
    {"glob", &opt.glob, cmd_boolean},
    {"header", nullptr, cmd_spec_header},
    {"htmlextension", &opt.adjustextension, cmd_boolean},
    {"htmlify", nullptr, cmd_spec_htmlify},
    {"httpkeepalive", &opt.httpkeepalive, cmd_boolean},
    {"httppasswd", &opt.httppassword, cmd_string},
    {"httppassword", &opt.httppassword, cmd_string},
    {"httpproxy", &opt.httpproxy, cmd_string},
    {"httpsonly", &opt.httpsonly, cmd_boolean},
    {"httpsproxy", &opt.httpsproxy, cmd_string},
    {"httpuser", &opt.httpuser, cmd_string},
    {"ignorecase", &opt.ignorecase, cmd_boolean},
    {"ignorelength", &opt.ignorelength, cmd_boolean},
    {"ignoretags", &opt.ignoretags, cmd_vector},
    {"includedirectories", &opt.includedirectories, cmd_directory_vector},
    {"input", &opt.input, cmd_file},
    {"iri", &opt.iri, cmd_boolean},
    {"keepsessioncookies", &opt.keepsessioncookies, cmd_boolean},
    {"limitrate", &opt.limitrate, cmd_bytes},
    {"loadcookies", &opt.loadcookies, cmd_file},
    {"localencoding", &opt.localencoding, cmd_string},
    {"logfile", &opt.logfile, cmd_file},
    {"login", &opt.ftpuser, cmd_string},
    {"maxredirect", &opt.maxredirect, cmd_number},
    {"method", &opt.method, cmd_string_uppercase},
    {"mirror", nullptr, cmd_spec_mirror},
    {"netrc", &opt.netrc, cmd_boolean},
    {"noclobber", &opt.noclobber, cmd_boolean},
    {"noparent", &opt.noparent, cmd_boolean},
    {"noproxy", &opt.noproxy, cmd_vector},
    {"numtries", &opt.tries, cmd_number_inf},
    {"outputdocument", &opt.outputdocument, cmd_file},
    {"pagerequisites", &opt.pagerequisites, cmd_boolean},
    {"passiveftp", &opt.passiveftp, cmd_boolean},
    {"passwd", &opt.ftppassword, cmd_string},
    {"password", &opt.password, cmd_string},
    {"postdata", &opt.postdata, cmd_string},
    {"postfile", &opt.postfile, cmd_file},
    {"preferfamily", nullptr, cmd_spec_prefer_family},
    {"preservepermissions", &opt.preservepermissions, cmd_boolean},
    {"privatekey", &opt.privatekey, cmd_file},
    {"privatekeytype", &opt.privatekeytype, cmd_cert_type},
    {"progress", nullptr, cmd_spec_progress},
    {"protocoldirectories", &opt.protocoldirectories, cmd_boolean},
    {"proxypasswd", &opt.proxypassword, cmd_string},
    {"proxypassword", &opt.proxypassword, cmd_string},
    {"proxyuser", &opt.proxyuser, cmd_string},
    {"quiet", &opt.quiet, cmd_boolean},
    {"quota", &opt.quota, cmd_bytes_sum},
    {"randomfile", &opt.randomfile, cmd_file},
    {"randomwait", &opt.randomwait, cmd_boolean},
    {"readtimeout", &opt.readtimeout, cmd_time},
    {"reclevel", &opt.reclevel, cmd_number_inf},
    {"recursive", nullptr, cmd_spec_recursive},
    {"referer", &opt.referer, cmd_string},
    {"regextype", nullptr, cmd_spec_regex_type},
    {"reject", &opt.reject, cmd_vector},
    {"rejectregex", &opt.rejectregex, cmd_string},
    {"relativeonly", &opt.relativeonly, cmd_boolean},
    {"remoteencoding", &opt.remoteencoding, cmd_string},
    {"removelisting", &opt.removelisting, cmd_boolean},
    {"reportspeed", nullptr, cmd_spec_report_speed},
    {"restrictfilenames", nullptr, cmd_spec_restrict_file_names},
    {"retrsymlinks", &opt.retrsymlinks, cmd_boolean},
    {"retryconnrefused", &opt.retryconnrefused, cmd_boolean},
    {"robots", &opt.robots, cmd_boolean},
    {"savecookies", &opt.savecookies, cmd_file},
    {"saveheaders", &opt.saveheaders, cmd_boolean},
    {"secureprotocol", nullptr, cmd_spec_secure_protocol},
    {"serverresponse", &opt.serverresponse, cmd_boolean},
    {"showalldnsentries", &opt.showalldnsentries, cmd_boolean},
    {"spanhosts", &opt.spanhosts, cmd_boolean},
    {"spider", &opt.spider, cmd_boolean},
    {"strictcomments", &opt.strictcomments, cmd_boolean},
    {"timeout", nullptr, cmd_spec_timeout},
    {"timestamping", &opt.timestamping, cmd_boolean},
    {"tries", &opt.tries, cmd_number_inf},
    {"trustservernames", &opt.trustservernames, cmd_boolean},
    {"unlink", &opt.unlink, cmd_boolean},
    {"useproxy", &opt.useproxy, cmd_boolean},
    {"user", &opt.user, cmd_string},
    {"useragent", nullptr, cmd_spec_useragent},
    {"useservertimestamps", &opt.useservertimestamps, cmd_boolean},
    {"verbose", nullptr, cmd_spec_verbose},
    {"wait", &opt.wait, cmd_time},
    {"waitretry", &opt.waitretry, cmd_time},
    {"warccdx", &opt.warccdx, cmd_boolean},
    {"warccdxdedup", &opt.warccdxdedup, cmd_file},
    {"warccompression", &opt.warccompression, cmd_boolean},
    {"warcdigests", &opt.warcdigests, cmd_boolean},
    {"warcfile", &opt.warcfile, cmd_file},
    {"warcheader", nullptr, cmd_spec_warc_header},
    {"warckeeplog", &opt.warckeeplog, cmd_boolean},
    {"warcmaxsize", &opt.warcmaxsize, cmd_bytes},
    {"warctempdir", &opt.warctempdir, cmd_directory},
};

// The table must stay sorted by name without regard to case, since command_by_name bisects it; a
// misplaced entry can become unreachable. Names are written without '-' or '_' because parse_line
// strips these before the lookup. An entry with a null place has a setter that picks its own
// fields.
const size_t commands_count = sizeof commands / sizeof commands[0];

// Binary search ignoring case; returns the table index, or -1 when nothing matches. It does not
// strip hyphens, so text typed by a user has to go through dehyphen first: "no-parent" is not
// found, "noparent" is.
int command_by_name(const char *name) {
  int lo = 0, hi = static_cast<int>(commands_count) - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int cmp = strcasecmp(name, commands[mid].name);
    if (cmp < 0)
      hi = mid - 1;
    else if (cmp > 0)
      lo = mid + 1;
    else
      return mid;
  }
  return -1;
}

// Works in place, which is possible because the output never runs ahead of the input. The caller
// must pass a writable copy. "no_Parent" becomes "noParent"; case is left to the lookup.
void dehyphen(char *text) {
  char *out = text;
  for (const char *in = text; *in; ++in)
    if (*in != '-' && *in != '_') *out++ = *in;
  *out = '\0';
}

namespace {

// These three tests compare plain ASCII characters, so the result does not depend on the locale
// and a negative char value needs no cast, unlike the <cctype> functions.
bool c_isspace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}
bool c_isdigit(char c) { return c >= '0' && c <= '9'; }
bool c_isalnum(char c) {
  return c_isdigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The fields whose values are secrets: the debug text shows them masked.
bool secret_place_p(const void *place) {
  // Compares the address of the field rather than the command name, so aliases are covered without
  // listing them: "passwd", "ftppasswd" and "ftppassword" all lead to opt.ftppassword. A new field
  // holding a secret has to be added here to be masked.
  return place == &opt.password || place == &opt.httppassword ||
         place == &opt.ftppassword || place == &opt.proxypassword ||
         place == &opt.bodydata || place == &opt.postdata ||
         place == &opt.ftpanonpassword;
}

// Proxy settings are URLs that may carry a password in their user part.
bool url_place_p(const void *place) {
  return place == &opt.httpproxy || place == &opt.httpsproxy ||
         place == &opt.ftpproxy;
}

const char masked_text[] = "*****";

// The password of a URL's user part: after the first ':' behind the scheme
// and before the last '@' of the authority.  False when there is none.
bool url_password_span(const char *url, const char **b, const char **e) {
  const char *auth = strstr(url, "://");
  auth = auth ? auth + 3 : url;
  // Ending the authority at the first '/', '?' or '#' keeps an '@' or ':' in the path or query
  // from being taken for user data.
  const char *auth_end = auth + strcspn(auth, "/?#");
  const char *at = nullptr;
  // Taking the last '@' lets the password itself contain one: in "u:p@q@host" the span is "p@q".
  for (const char *p = auth; p < auth_end; ++p)
    if (*p == '@') at = p;
  // The search stops at the '@', so the colon of a port is not mistaken for a password mark.
  // "host:8080" has no '@' and yields false; "u:@host" yields true with an empty span.
  const char *colon =
      at ? static_cast<const char *>(memchr(auth, ':', at - auth)) : nullptr;
  if (!colon) return false;
  *b = colon + 1;
  *e = at;
  return true;
}

// A copy of `url` with the password of its user part replaced by the mask.
char *mask_url_password(const char *url) {
  const char *b, *e;
  if (!url_password_span(url, &b, &e)) return xstrdup(url);
  return aprintf("%.*s%s%s", static_cast<int>(b - url), url, masked_text, e);
}

// A copy of a header value with the credentials of an Authorization or
// Proxy-Authorization line replaced by the mask.
char *mask_header(const char *header) {
  const char *colon = strchr(header, ':');
  if (colon) {
    size_t n = colon - header;
    // The length is tested together with the text because strncasecmp with n alone would also
    // accept a name that is merely a prefix, such as "Auth".
    if ((n == 13 && strncasecmp(header, "Authorization", n) == 0) ||
        (n == 19 && strncasecmp(header, "Proxy-Authorization", n) == 0))
      return aprintf("%.*s: %s", static_cast<int>(n), header, masked_text);
  }
  return xstrdup(header);
}

// The value as the debug text may show it.
char *value_for_debug(const command_entry &cmd, const char *val) {
  // Returns a new string in every branch, so the caller can free it without knowing which rule
  // applied.
  if (secret_place_p(cmd.place)) return xstrdup(masked_text);
  if (url_place_p(cmd.place)) return mask_url_password(val);
  // Recognised by its setter, since the header command has a null place in the table and cannot be
  // found by address.
  if (cmd.action == cmd_spec_header) return mask_header(val);
  return xstrdup(val);
}

// Replaces the heap string at `place` with `value` (taken over).
void store_string(void *place, char *value) {
  // The field must hold null or a heap string, as the old value is freed. The new value must be a
  // separate allocation and belongs to the field afterwards.
  char **pstring = static_cast<char **>(place);
  xfree(*pstring);
  *pstring = value;
}

// Removes trailing '/' characters.
void strip_trailing_slashes(char *s) {
  size_t n = strlen(s);
  while (n > 0 && s[n - 1] == '/') s[--n] = '\0';
}

// The format in `what` must take exactly three strings in this order: program name, command name,
// quoted value.
void print_invalid(const char *com, const char *val, const char *what) {
  fprintf(stderr, what, exec_name, com, quote(val));
}

// Accepts on/yes/1 and off/no/0 in any case. On other text it returns false and leaves *result
// alone.
bool decode_boolean(const char *val, bool *result) {
  if (strcasecmp(val, "on") == 0 || strcasecmp(val, "yes") == 0 ||
      strcmp(val, "1") == 0) {
    *result = true;
    return true;
  }
  if (strcasecmp(val, "off") == 0 || strcasecmp(val, "no") == 0 ||
      strcmp(val, "0") == 0) {
    *result = false;
    return true;
  }
  return false;
}

bool parse_boolean(const char *com, const char *val, bool *result) {
  if (decode_boolean(val, result)) return true;
  print_invalid(com, val, _("%s: %s: Invalid boolean %s; use `on' or `off'.\n"));
  return false;
}

// A value with a unit suffix: the last character (after trailing white
// space), lower-cased, picks a multiplier from `units`; a character that is
// not a unit stays part of the number.  White space around the number is
// ignored.  The result is the number times the multiplier.
struct unit {
  // Must be lower case, because it is compared with the lower-cased last character of the value.
  char letter;
  double factor;
};

// Trace for "1.5 K ": trailing blanks go, 'k' selects 1024 and is cut off, the blank before it
// goes too, and "1.5" is parsed, giving 1536. Without a unit the multiplier stays 1. *result is
// written only on success.
bool parse_with_unit(const char *val, const unit *units, size_t nunits,
                     double *result) {
  const char *end = val + strlen(val);
  while (end > val && c_isspace(end[-1])) --end;
  if (end == val) return false;
  double mult = 1;
  char last = static_cast<char>(tolower(static_cast<unsigned char>(end[-1])));
  for (size_t i = 0; i < nunits; ++i)
    if (units[i].letter == last) {
      mult = units[i].factor;
      --end;
      break;
    }
  while (end > val && c_isspace(end[-1])) --end;
  const char *begin = val;
  while (begin < end && c_isspace(*begin)) ++begin;
  // Catches a value that is a unit and nothing else, such as "k", which passed the earlier test
  // for emptiness.
  if (begin == end) return false;
  double number;
  if (!simple_atof(begin, end, &number)) return false;
  *result = number * mult;
  return true;
}

const unit byte_units[] = {
    {'k', 1024.0}, {'m', 1048576.0}, {'g', 1073741824.0},
    {'t', 1099511627776.0}};
// Factors in seconds, so "1.5h" is 5400 and a bare number is already in seconds.
const unit time_units[] = {
    {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};

// A time period; `nonnegative` rejects values below zero (the time-outs,
// where -1 means "the read time-out setting" to the transports).
bool parse_time_period(const char *com, const char *val, bool nonnegative,
                       double *result) {
  double secs;
  // The finiteness test is needed because simple_atof sums digits in a double without a limit, so
  // a very long digit string can reach infinity.
  if (parse_with_unit(val, time_units, sizeof time_units / sizeof *time_units,
                      &secs) &&
      std::isfinite(secs) && (!nonnegative || secs >= 0)) {
    *result = secs;
    return true;
  }
  print_invalid(com, val, _("%s: %s: Invalid time period %s\n"));
  return false;
}

// Lets cmd_time, which serves several fields, decide from the destination whether a negative
// period is refused.
bool timeout_place_p(const void *place) {
  return place == &opt.readtimeout || place == &opt.dnstimeout ||
         place == &opt.connecttimeout;
}

// Splits a list value at commas, as cmd_vector stores it.
char **split_list(const char *val, bool directories) {
  char **pieces = sepstring(val);
  if (directories)
    for (char **p = pieces; p && *p; ++p) {
      size_t n = strlen(*p);
      // The length test keeps a lone "/" intact, so the root directory can be listed. At most one
      // trailing slash is removed from each piece.
      if (n > 1 && (*p)[n - 1] == '/') (*p)[n - 1] = '\0';
    }
  return pieces;
}

// A non-empty value is merged into the existing list and an empty one clears it. "accept=a,b"
// followed by "accept=c" therefore keeps all three; to drop inherited entries, give an empty value
// first.
bool set_list(const char *val, void *place, bool directories) {
  char ***pvec = static_cast<char ***>(place);
  if (*val) {
    *pvec = merge_vecs(*pvec, split_list(val, directories));
  } else {
    free_vec(*pvec);
    *pvec = nullptr;
  }
  return true;
}

// The cast to int64_t is in range because parse_bytes_helper has already refused negative values
// and those of 2^63 or more. Fractions of a byte are cut off: "0.5k" stores 512, "1.5" stores 1.
bool set_bytes(const char *com, const char *val, void *place) {
  double bytes;
  if (!parse_bytes_helper(val, &bytes)) {
    print_invalid(com, val, _("%s: %s: Invalid byte value %s\n"));
    return false;
  }
  *static_cast<int64_t *>(place) = static_cast<int64_t>(bytes);
  return true;
}

bool decode_and_store(const char *com, const char *val,
                      const decode_item *items, int count, int *place) {
  if (decode_string(val, items, count, place)) return true;
  print_invalid(com, val, _("%s: %s: Invalid value %s.\n"));
  return false;
}

// Each valid line is appended, so repeated commands accumulate, and an empty value clears the
// list. The request headers and the WARC headers share this code and differ in the vector and the
// error format.
bool set_header(const char *com, const char *val, char ***pvec,
                const char *message) {
  if (!*val) {
    free_vec(*pvec);
    *pvec = nullptr;
    return true;
  }
  if (!check_user_specified_header(val)) {
    print_invalid(com, val, message);
    return false;
  }
  *pvec = vec_append(*pvec, val);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsers.

bool simple_atoi(const char *begin, const char *end, int *dest) {
  // Only the range up to `end` is read, so no NUL is needed there. Leading blanks and one sign are
  // accepted; trailing blanks are not, since each remaining character must be a digit.
  const char *p = begin;
  while (p < end && c_isspace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // Refuses an empty range and a sign without digits.
  if (p == end) return false;
  int64_t result = 0;
  for (; p < end; ++p) {
    if (!c_isdigit(*p)) return false;
    result = result * 10 + (*p - '0');
    // Checked after each digit, this keeps the 64-bit sum far from overflow however long the input
    // is. The limit is one above INT32_MAX because the magnitude of INT32_MIN, 2147483648, must
    // still get through when a minus sign was seen.
    if (result > static_cast<int64_t>(INT32_MAX) + 1) return false;
  }
  if (negative) result = -result;
  // The sign is known here, so "2147483648" is refused while "-2147483648" is accepted.
  if (result > INT32_MAX || result < INT32_MIN) return false;
  *dest = static_cast<int>(result);
  return true;
}

// Reads plain decimals only: no exponent, no "inf" or "nan", and '.' is the decimal point whatever
// the locale. ".5" and "5." are accepted; "." alone is refused because a digit is required.
bool simple_atof(const char *begin, const char *end, double *dest) {
  const char *p = begin;
  while (p < end && c_isspace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  bool seen_dot = false, seen_digit = false;
  double result = 0, divider = 1;
  for (; p < end; ++p) {
    if (c_isdigit(*p)) {
      seen_digit = true;
      if (seen_dot) {
        // The divider grows tenfold per decimal digit: for "2.25" it is 10, then 100, adding 0.2
        // and 0.05.
        divider *= 10;
        result += (*p - '0') / divider;
      } else {
        result = result * 10 + (*p - '0');
      }
    } else if (*p == '.' && !seen_dot) {
      seen_dot = true;
    } else {
      // Also reached by a second '.', so "1.2.3" is refused.
      return false;
    }
  }
  if (!seen_digit) return false;
  *dest = negative ? -result : result;
  return true;
}

bool parse_bytes_helper(const char *val, double *result) {
  // No limit is stored as 0, so "inf" and "0" give the same setting. The word must be in lower
  // case here, unlike in cmd_number_inf.
  if (strcmp(val, "inf") == 0) {
    *result = 0;
    return true;
  }
  double bytes;
  if (!parse_with_unit(val, byte_units, sizeof byte_units / sizeof *byte_units,
                       &bytes))
    return false;
  // Negative sizes are meaningless; sizes past the int64 range would wrap
  // when stored.
  if (!(bytes >= 0) || bytes >= 9223372036854775808.0) return false;
  *result = bytes;
  return true;
}

// Requires a non-empty name without blanks, directly followed by a colon: "X-A: b" and "Accept:"
// pass, ": b" and "X A: b" do not.
bool check_user_specified_header(const char *s) {
  const char *p = s;
  while (*p && *p != ':' && !c_isspace(*p)) ++p;
  // A line break would let the value end the header line and start another.
  return *p == ':' && p > s && !strpbrk(s, "\r\n");
}

// Compares without regard to case and writes *place only on a match, so a bad word leaves the
// earlier setting in force.
bool decode_string(const char *val, const decode_item *items, int itemcount,
                   int *place) {
  for (int i = 0; i < itemcount; ++i)
    if (strcasecmp(val, items[i].name) == 0) {
      *place = items[i].code;
      return true;
    }
  return false;
}

// ---------------------------------------------------------------------------
// Setters.

bool cmd_boolean(const char *com, const char *val, void *place) {
  // As with the other setters, `com` is used only in messages, `place` must point to a field of
  // the type written below, and a refused value leaves the setting unchanged.
  bool value;
  if (!parse_boolean(com, val, &value)) return false;
  *static_cast<bool *>(place) = value;
  return true;
}

// Negative numbers are refused as well as malformed ones; zero is accepted.
bool cmd_number(const char *com, const char *val, void *place) {
  int n;
  if (!simple_atoi(val, val + strlen(val), &n) || n < 0) {
    print_invalid(com, val, _("%s: %s: Invalid number %s.\n"));
    return false;
  }
  *static_cast<int *>(place) = n;
  return true;
}

// "inf" becomes 0, so a setting using this setter cannot tell "inf" from a typed "0".
bool cmd_number_inf(const char *com, const char *val, void *place) {
  if (strcasecmp(val, "inf") == 0) {
    *static_cast<int *>(place) = 0;
    return true;
  }
  return cmd_number(com, val, place);
}

bool cmd_string(const char *, const char *val, void *place) {
  store_string(place, xstrdup(val));
  return true;
}

// Converts ASCII letters only, independent of the locale: "post" is stored as "POST".
bool cmd_string_uppercase(const char *, const char *val, void *place) {
  char *copy = xstrdup(val);
  for (char *p = copy; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  store_string(place, copy);
  return true;
}

// Stores just like cmd_string but has to stay a separate function: setval_internal_tilde compares
// the setter's address to decide whether "~/" is expanded.
bool cmd_file(const char *, const char *val, void *place) {
  store_string(place, xstrdup(val));
  return true;
}

// Trailing slashes are removed so that a file name can be joined on with a single '/'. Its address
// also marks the command for "~/" expansion.
bool cmd_directory(const char *, const char *val, void *place) {
  char *copy = xstrdup(val);
  strip_trailing_slashes(copy);
  store_string(place, copy);
  return true;
}

bool cmd_vector(const char *, const char *val, void *place) {
  return set_list(val, place, false);
}

bool cmd_directory_vector(const char *, const char *val, void *place) {
  return set_list(val, place, true);
}

bool cmd_bytes(const char *com, const char *val, void *place) {
  return set_bytes(com, val, place);
}

bool cmd_bytes_sum(const char *com, const char *val, void *place) {
  return set_bytes(com, val, place);
}

bool cmd_time(const char *com, const char *val, void *place) {
  double secs;
  if (!parse_time_period(com, val, timeout_place_p(place), &secs))
    return false;
  *static_cast<double *>(place) = secs;
  return true;
}

// "der" and "asn1" are two names for the same code.
bool cmd_cert_type(const char *com, const char *val, void *place) {
  static const decode_item choices[] = {{"pem", 0}, {"der", 1}, {"asn1", 1}};
  return decode_and_store(com, val, choices, 3, static_cast<int *>(place));
}

// Besides the value itself, this notes an explicit "off". cmd_spec_recursive and cmd_spec_mirror
// check that note before turning directories on, so "dirstruct=off" wins whether it comes before
// or after them.
bool cmd_spec_dirstruct(const char *com, const char *val, void *) {
  if (!cmd_boolean(com, val, &opt.dirstruct)) return false;
  opt.dirstruct_off = !opt.dirstruct;
  return true;
}

bool cmd_spec_header(const char *com, const char *val, void *) {
  return set_header(com, val, &opt.header, _("%s: %s: Invalid header %s.\n"));
}

bool cmd_spec_warc_header(const char *com, const char *val, void *) {
  return set_header(com, val, &opt.warcheader,
                    _("%s: %s: Invalid WARC header %s.\n"));
}

bool cmd_spec_htmlify(const char *com, const char *val, void *) {
  if (!cmd_boolean(com, val, &opt.htmlify)) return false;
  // One-way: turning htmlify off also keeps listings, but turning it on again does not restore
  // removelisting. A later removelisting command can still change it.
  if (!opt.htmlify) opt.removelisting = false;
  return true;
}

// A switch for several settings at once. Only "on" has an effect; "off" does not undo an earlier
// "on". Later commands can adjust single parts, so "reclevel=3" after "mirror=on" leaves 3.
bool cmd_spec_mirror(const char *com, const char *val, void *) {
  bool mirror;
  if (!parse_boolean(com, val, &mirror)) return false;
  if (mirror) {
    opt.recursive = true;
    if (!opt.dirstruct_off) opt.dirstruct = true;
    opt.timestamping = true;
    // cmd_number_inf refuses negative numbers and stores "inf" as 0, so -1 cannot come from a
    // reclevel command.
    opt.reclevel = -1;
    opt.removelisting = false;
  }
  return true;
}

bool cmd_spec_prefer_family(const char *com, const char *val, void *) {
  static const decode_item choices[] = {{"IPv4", 0}, {"IPv6", 1}, {"none", 2}};
  return decode_and_store(com, val, choices, 3, &opt.preferfamily);
}

bool cmd_spec_progress(const char *com, const char *val, void *) {
  // The text is checked before it is stored, so a bad type in one file does not destroy a good one
  // set earlier.
  if (!valid_progress_implementation_p(val)) {
    print_invalid(com, val, _("%s: %s: Invalid progress type %s.\n"));
    return false;
  }
  store_string(&opt.progress, xstrdup(val));
  return true;
}

// Turning recursion on also turns directories on unless they were explicitly switched off. Turning
// it off leaves dirstruct as it is.
bool cmd_spec_recursive(const char *com, const char *val, void *) {
  if (!cmd_boolean(com, val, &opt.recursive)) return false;
  if (opt.recursive && !opt.dirstruct_off) opt.dirstruct = true;
  return true;
}

bool cmd_spec_regex_type(const char *com, const char *val, void *) {
  static const decode_item choices[] = {{"posix", 1}, {"pcre", 0}};
  return decode_and_store(com, val, choices, 2, &opt.regextype);
}

// "bits" is the only accepted word, so this command can switch the setting on but not off.
bool cmd_spec_report_speed(const char *com, const char *val, void *) {
  if (strcasecmp(val, "bits") != 0) {
    print_invalid(com, val, _("%s: %s: Invalid value %s.\n"));
    return false;
  }
  opt.reportspeed = true;
  return true;
}

bool cmd_spec_restrict_file_names(const char *com, const char *val, void *) {
  // Works on copies of the current settings: a bad word anywhere leaves all four untouched, and
  // restrictions from separate commands add up. Within one value the later of two conflicting
  // words wins, so "unix,windows" selects windows.
  int restrict_os = opt.restrict_os;
  int restrict_case = opt.restrict_case;
  bool restrict_control = opt.restrict_control;
  bool restrict_ascii = opt.restrict_ascii;

  const char *word = val;
  for (;;) {
    const char *end = word + strcspn(word, ",");
    size_t n = end - word;
    // The length must match too, since strncmp over n characters alone would accept "uni" for
    // "unix", or an empty word for anything. Case matters here.
    auto is = [&](const char *w) {
      return strlen(w) == n && strncmp(word, w, n) == 0;
    };
    if (is("unix")) {
      restrict_os = restrict_unix;
    } else if (is("windows")) {
      restrict_os = restrict_windows;
    } else if (is("lowercase")) {
      restrict_case = restrict_lowercase;
    } else if (is("uppercase")) {
      restrict_case = restrict_uppercase;
    } else if (is("nocontrol")) {
      restrict_control = false;
    } else if (is("ascii")) {
      restrict_ascii = true;
    } else {
      fprintf(stderr,
              _("%s: %s: Invalid restriction %s,\n"
                "    use [unix|windows],[lowercase|uppercase],[nocontrol],"
                "[ascii].\n"),
              exec_name, com, quote(word));
      return false;
    }
    // A single comma at the end is tolerated, so "unix," is valid. In "unix,,ascii" the empty
    // middle word matches nothing and is refused.
    if (*end == '\0' || end[1] == '\0') break;
    word = end + 1;
  }

  opt.restrict_os = restrict_os;
  opt.restrict_case = restrict_case;
  opt.restrict_control = restrict_control;
  opt.restrict_ascii = restrict_ascii;
  return true;
}

bool cmd_spec_secure_protocol(const char *com, const char *val, void *) {
  static const decode_item choices[] = {
      {"auto", 0}, {"sslv2", 1}, {"sslv3", 2}, {"tlsv1", 3}, {"pfs", 4}};
  return decode_and_store(com, val, choices, 5, &opt.secureprotocol);
}

bool cmd_spec_timeout(const char *com, const char *val, void *) {
  double secs;
  if (!parse_time_period(com, val, true, &secs)) return false;
  // Sets all three time-outs together, so a specific one such as dnstimeout must come after this
  // command to differ.
  opt.readtimeout = opt.dnstimeout = opt.connecttimeout = secs;
  return true;
}

bool cmd_spec_useragent(const char *com, const char *val, void *) {
  // A line break would end the User-Agent line and start another header.
  if (strpbrk(val, "\r\n")) {
    print_invalid(com, val, _("%s: %s: Invalid value %s.\n"));
    return false;
  }
  store_string(&opt.useragent, xstrdup(val));
  return true;
}

bool cmd_spec_verbose(const char *com, const char *val, void *) {
  bool value;
  if (!parse_boolean(com, val, &value)) return false;
  // Stores an int rather than a bool, because the field also has the "never set" value -1 from
  // defaults.
  opt.verbose = value ? 1 : 0;
  return true;
}

// ---------------------------------------------------------------------------
// Applying values.

namespace {

// A broken invariant of the callers: report it and stop, also in builds
// without assertions.
void require(bool ok, const char *what) {
  // Meant for mistakes in the program, not in user input: it aborts instead of exiting with a
  // status.
  if (ok) return;
  fprintf(stderr, "%s: internal error: %s\n", exec_name, what);
  abort();
}

}  // namespace

// `comind` alone selects the command. `com` is the name as the user wrote it, or "--name" for an
// option, and appears only in messages.
bool setval_internal(int comind, const char *com, const char *val) {
  require(0 <= comind && ((size_t)comind) < commands_count,
          "0 <= comind && ((size_t) comind) < countof (commands)");
  const command_entry &cmd = commands[comind];
  // Tested before the setter runs, so the command that turns debugging on is not logged itself.
  // The value goes through value_for_debug because the log must not show passwords.
  if (opt.debug) {
    char *shown = value_for_debug(cmd, val);
    debug_logprintf("Setting %s (%s) to %s\n", com, cmd.name, shown);
    xfree(shown);
  }
  return cmd.action(com, val, cmd.place);
}

// Runs the setter with the text as written, then replaces the stored string if it began with "~/".
// Only cmd_file and cmd_directory commands are expanded, because their place is known to hold a
// single heap string; list settings keep the '~'.
bool setval_internal_tilde(int comind, const char *com, const char *val) {
  if (!setval_internal(comind, com, val)) return false;
  const command_entry &cmd = commands[comind];
  if ((cmd.action != cmd_file && cmd.action != cmd_directory) ||
      strncmp(val, "~/", 2) != 0)
    return true;
  char *home = home_dir();
  // Without a home directory the unexpanded "~/..." text stays stored and the command still counts
  // as successful.
  if (!home) return true;
  strip_trailing_slashes(home);
  // Slashes are trimmed on both sides of the join: home "/home/u/" and value "~//x" give
  // "/home/u/x". A home of "/" is trimmed to nothing and gives "/x".
  const char *rest = val + 1;
  while (*rest == '/') ++rest;
  char *expanded = aprintf("%s/%s", home, rest);
  xfree(home);
  // Needed again after the join, since "~/" expands to the home directory followed by a slash.
  if (cmd.action == cmd_directory) strip_trailing_slashes(expanded);
  store_string(cmd.place, expanded);
  return true;
}

// Normalises the name as parse_line does, so "http-passwd" and "HTTP_Password" are both
// recognised. Unknown names give false.
bool password_command_p(const char *com) {
  char *key = xstrdup(com);
  dehyphen(key);
  int ind = command_by_name(key);
  xfree(key);
  if (ind == -1) return false;
  const void *place = commands[ind].place;
  return place == &opt.password || place == &opt.httppassword ||
         place == &opt.ftppassword || place == &opt.proxypassword;
}

// Returns a pointer into `cmdopt` itself, not a copy, at the start of the password, or null when
// the command sets none. The caller can therefore change the text in place and must not free the
// result.
char *execute_command_password(char *cmdopt) {
  char *com = nullptr, *val = nullptr;
  int comind;
  // The order of the two tests matters: `com` is set for certain only once parse_line has
  // succeeded.
  bool secret = parse_line(cmdopt, &com, &val, &comind) == LINE_OK &&
                password_command_p(com);
  xfree(com);
  xfree(val);
  if (!secret) return nullptr;
  // strchr cannot fail here, because parse_line only accepts text with '='. A command name cannot
  // contain '=', so the first one is the separator even if the password has more.
  char *value = strchr(cmdopt, '=') + 1;
  while (c_isspace(*value)) ++value;
  return value;
}

// Overwrites the caller's buffer with one '*' per character, so the URL keeps its length, unlike
// the copy made by mask_url_password. A URL without a password is left unchanged.
void blank_url_password(char *url) {
  const char *b, *e;
  if (url_password_span(url, &b, &e))
    memset(url + (b - url), '*', static_cast<size_t>(e - b));
}

// For command-line options. `com` must be a table name without hyphens; an unknown one is a
// program error and aborts, whereas a bad value from the user exits with status 2.
void setoptval(const char *com, const char *val, const char *optname) {
  int comind = command_by_name(com);
  require(comind != -1, "comind != -1");
  require(val != NULL, "val != NULL");
  // Passed as the command name so that messages show the option as typed, for instance "--tries".
  char *name = concat_strings("--", optname, (char *)0);
  bool ok = setval_internal(comind, name, val);
  xfree(name);
  if (!ok) exit(2);
}

void run_command(const char *cmdopt) {
  char *com = nullptr, *val = nullptr;
  int comind;
  // Anything but a complete command ends the program, including a blank or comment text that a
  // start-up file may contain.
  if (parse_line(cmdopt, &com, &val, &comind) != LINE_OK) {
    fprintf(stderr, _("%s: Invalid --execute command %s\n"), exec_name,
            quote(cmdopt));
    exit(2);
  }
  // Uses the plain setter, so "~/" is expanded for start-up files but not here.
  bool ok = setval_internal(comind, com, val);
  xfree(com);
  xfree(val);
  if (!ok) exit(2);
}

// ---------------------------------------------------------------------------
// Start-up files.

parse_line_result parse_line(const char *line, char **com, char **val,
                             int *comind) {
  // *com and *val are allocated for LINE_OK and LINE_UNKNOWN_NAME and not touched otherwise, so
  // callers preset them to null and free them in every case. *comind is set only for LINE_OK. "
  // http-user = joe\n" gives "http-user", "joe" and the index of "httpuser".
  const char *p = line;
  const char *end = line + strlen(line);
  while (p < end && c_isspace(*p)) ++p;
  while (end > p && c_isspace(end[-1])) --end;
  // '#' starts a comment only as the first non-blank character; further on it belongs to the
  // value.
  if (p == end || *p == '#') return LINE_BLANK;

  const char *name_begin = p;
  while (p < end && (c_isalnum(*p) || *p == '_' || *p == '-')) ++p;
  const char *name_end = p;

  while (p < end && c_isspace(*p)) ++p;
  // Nothing after the '=' is still valid and gives an empty value, which is how list settings are
  // cleared.
  if (p == end || *p != '=') return LINE_BAD_SYNTAX;
  ++p;
  while (p < end && c_isspace(*p)) ++p;

  *com = strdupdelim(name_begin, name_end);
  *val = strdupdelim(p, end);

  // A second copy is normalised so that *com keeps the user's spelling for messages.
  char *key = xstrdup(*com);
  dehyphen(key);
  int ind = command_by_name(key);
  xfree(key);
  if (ind == -1) return LINE_UNKNOWN_NAME;
  *comind = ind;
  return LINE_OK;
}

char *quonrc_env_file_name() {
  const char *env = getenv("QUONRC");
  // Unset and empty are treated alike and let the caller fall back to the file in the home
  // directory. A name that does not exist is an error instead and ends the program.
  if (!env || !*env) return nullptr;
  if (!file_exists_p(env)) {
    fprintf(stderr, _("%s: QUONRC points to %s, which doesn't exist.\n"),
            exec_name, env);
    exit(1);
  }
  return xstrdup(env);
}

char *quonrc_user_file_name() {
  char *home = home_dir();
  if (!home) return nullptr;
  char *file = aprintf("%s/.quonrc", home);
  xfree(home);
  if (!file_exists_p(file)) {
    xfree(file);
    return nullptr;
  }
  return file;
}

// At most one of the two is used: with QUONRC set, the file in the home directory is not read. The
// caller frees the result; null means there is no user file.
char *quonrc_file_name() {
  char *env = quonrc_env_file_name();
  if (env) return env;
  return quonrc_user_file_name();
}

// Applies the lines in order and carries on after a bad one, so a single run reports every error.
// Returns false if any line failed, though the good lines have taken effect by then.
bool run_quonrc(const char *file) {
  FILE *fp = fopen(file, "r");
  if (!fp) {
    fprintf(stderr, _("%s: Cannot read %s (%s).\n"), exec_name, file,
            strerror(errno));
    // An unreadable file only draws a message and counts as success, so it does not stop the
    // program from starting.
    return true;
  }
  char *line = nullptr;
  size_t cap = 0;
  int ln = 0;
  int errors = 0;
  while (getline(&line, &cap, fp) != -1) {
    ++ln;
    // Reset for every line, because parse_line leaves them alone for blank and malformed lines and
    // they are freed after the switch.
    char *com = nullptr, *val = nullptr;
    int comind = -1;
    switch (parse_line(line, &com, &val, &comind)) {
      case LINE_OK:
        if (!setval_internal_tilde(comind, com, val)) {
          fprintf(stderr, _("%s: Error in %s at line %d.\n"), exec_name,
                  file, ln);
          ++errors;
        }
        break;
      case LINE_BLANK:
        break;
      case LINE_BAD_SYNTAX:
        fprintf(stderr, _("%s: Syntax error in %s at line %d.\n"), exec_name,
                file, ln);
        ++errors;
        break;
      case LINE_UNKNOWN_NAME:
        fprintf(stderr, _("%s: Unknown command %s in %s at line %d.\n"),
                exec_name, quote(com), file, ln);
        ++errors;
        break;
    }
    xfree(com);
    xfree(val);
  }
  // A read error (a directory, say) is reported like a file that cannot be
  // opened.
  if (ferror(fp))
    fprintf(stderr, _("%s: Cannot read %s (%s).\n"), exec_name, file,
            strerror(errno));
  // getline allocated this buffer and reused it for all lines, so it is released once, after the
  // loop.
  free(line);
  fclose(fp);
  return errors == 0;
}

void initialize() {
  bool ok = true;
  const char *env_sysrc = getenv("SYSTEM_QUONRC");
  // If the variable names a file that does not exist, the built-in system path is tried instead,
  // without a message.
  if (env_sysrc && file_exists_p(env_sysrc)) {
    ok = run_quonrc(env_sysrc);
    if (!ok) {
      fprintf(stderr,
              _("Parsing system quonrc file (env SYSTEM_QUONRC) failed.  "
                "Please check\n'%s',\n"
                "or specify a different file using --config.\n"),
              env_sysrc);
      exit(2);
    }
  } else if (file_exists_p(system_quonrc)) {
    ok = run_quonrc(system_quonrc);
  }
  // Only the built-in path can get here with a failure, since the branch above exits by itself
  // with its own text.
  if (!ok) {
    fprintf(stderr,
            _("Parsing system quonrc file failed.  Please check\n'%s',\n"
              "or specify a different file using --config.\n"),
            system_quonrc);
    exit(2);
  }

  char *file = quonrc_file_name();
  if (!file) return;
  // Running the same file twice would apply its commands twice and merge list values such as
  // headers into themselves. The names are compared as text, so two spellings of one file count as
  // different.
  if (strcmp(file, system_quonrc) == 0) {
    fprintf(stderr, _("%s: Warning: Both system and user quonrc point to %s.\n"),
            exec_name, quote(file));
    xfree(file);
    return;
  }
  ok = run_quonrc(file);
  xfree(file);
  // No further message is needed, as run_quonrc has already named the file and each failing line.
  if (!ok) exit(2);
}
