// Settings: the defaults of `opt`, the configuration commands and the
// start-up files.

#include "init.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct options opt;

namespace {

[[noreturn]] void out_of_memory() {
  fputs("memory exhausted\n", stderr);
  exit(1);
}

char *copy_range(const char *begin, const char *end) {
  size_t n = static_cast<size_t>(end - begin);
  char *s = static_cast<char *>(malloc(n + 1));
  if (!s) out_of_memory();
  memcpy(s, begin, n);
  s[n] = '\0';
  return s;
}

// A comma-separated text as a string vector; white space after a comma is
// skipped.  Null or empty text gives null.
char **split_commas(const char *s) {
  if (!s || !*s) return nullptr;
  size_t count = 1;
  for (const char *p = s; *p; ++p)
    if (*p == ',') ++count;
  char **v = static_cast<char **>(calloc(count + 1, sizeof(char *)));
  if (!v) out_of_memory();
  size_t i = 0;
  const char *start = s;
  for (const char *p = s;; ++p) {
    if (*p == ',' || *p == '\0') {
      v[i++] = copy_range(start, p);
      if (*p == '\0') break;
      start = p + 1;
      while (isspace(static_cast<unsigned char>(*start))) ++start;
      p = start - 1;
    }
  }
  return v;
}

}  // namespace

void defaults() {
  opt = options{};

  opt.verbose = -1;
  opt.tries = 20;
  opt.maxredirect = 20;
  opt.reclevel = 5;
  opt.addhostdir = true;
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
  opt.noproxy = split_commas(getenv("no_proxy"));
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
  opt.preferfamily = 2;
  opt.iri = true;
  opt.useservertimestamps = true;
  opt.ftpanonpassword = copy_range("-mavi@", "-mavi@" + 6);
}
