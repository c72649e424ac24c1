// The response head parser and the header value helpers over arbitrary
// text: the head split into lines with its status and fields, and the same
// text as a Content-Range, a parameter list, a Content-Disposition value and
// an HTTP date.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "http.h"
#include "options.h"
#include "utils.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  opt.quiet = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();
  size_t len = strlen(s);

  http_response *resp = resp_new(s);
  char *message = nullptr;
  int status = resp_status(resp, &message);
  if (status != -1 && (status < 0 || status > 999)) abort();
  if (status != -1 && !message) abort();
  xfree(message);
  static const char *const names[] = {"Content-Length", "Set-Cookie",
                                      "Location", "Content-Type", "X"};
  for (const char *name : names) {
    const char *b = nullptr, *e = nullptr;
    if (resp_header_get(resp, name, &b, &e)) {
      if (b < s || e < b || e > s + len) abort();
    }
    char buf[512];
    if (resp_header_copy(resp, name, buf, sizeof buf) && strlen(buf) > 511)
      abort();
    xfree(resp_header_strdup(resp, name));
    int i = 0;
    while ((i = resp_header_locate(resp, name, i, &b, &e)) != -1) ++i;
  }
  print_server_response(resp, "  ");
  resp_free(resp);

  int64_t first, last, complete;
  parse_content_range(s, &first, &last, &complete);

  const char *p = s;
  param_token name, value;
  while (extract_param(&p, &name, &value, ';')) {
    if (name.b > name.e || value.b > value.e) abort();
    if (p > s + len) abort();
    int form = modify_param_name(&name);
    modify_param_value(&value, form);
  }
  if (p > s + len) abort();

  char *filename = nullptr;
  if (parse_content_disposition(s, &filename)) {
    // The name is a file name only: every directory part is cut off.
    if (!filename || !filename[0] || strchr(filename, '/') ||
        strchr(filename, '\\'))
      abort();
  }
  xfree(filename);

  http_atotm(s);

  // A time written in each HTTP date form reads back as the same time.
  if (size >= 8) {
    uint64_t raw;
    memcpy(&raw, data, sizeof raw);
    time_t t = static_cast<time_t>(raw % 253402300800ull);  // up to 9999
    struct tm tm;
    gmtime_r(&t, &tm);
    static const char *const forms[] = {"%a, %d %b %Y %T GMT",
                                        "%A, %d-%b-%y %T GMT", "%a %b %e %T %Y",
                                        "%a, %d-%b-%Y %T GMT"};
    for (const char *form : forms) {
      if (form[1] == 'A' && (tm.tm_year < 70 || tm.tm_year >= 169)) continue;
      char buf[128];
      strftime(buf, sizeof buf, form, &tm);
      time_t back = http_atotm(buf);
      if (back != t) {
        fprintf(stderr, "%s read as %lld, not %lld\n", buf,
                static_cast<long long>(back), static_cast<long long>(t));
        abort();
      }
    }
  }
  return 0;
}
