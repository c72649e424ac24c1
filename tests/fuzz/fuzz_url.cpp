// URL parsing, printing, joining and local file names over arbitrary text.
//
// Input: one control byte, then the text.  A newline in the text splits it
// into a base URL and a link for uri_merge.  Checked: the record's
// invariants, that printing and parsing again keeps scheme, host and port,
// and that every entry point returns without a sanitizer report.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "iri.h"
#include "options.h"
#include "url.h"
#include "utils.h"

namespace {

void check_record(const parsed_url *u) {
  if (!u->url || !u->host || !u->path || !u->dir || !u->file) abort();
  if (u->host[0] == '\0') abort();
  if (u->port < 0 || u->port > 65535) abort();
  if (u->scheme < SCHEME_HTTP || u->scheme > SCHEME_FTP) abort();
  if (u->passwd && !u->user) abort();
  if (strchr(u->url, '#')) abort();
}

// Printing the record and parsing the text again must name the same server.
// A host holding ':' (only from a "%3A" escape) is printed in brackets, as
// an IPv6 address, which does not parse back: left out of the check.
void check_round_trip(const parsed_url *u) {
  char *text = url_string(u, AUTH_SHOW);
  if (strchr(u->host, ':')) {
    xfree(text);
    return;
  }
  int err = 0;
  parsed_url *v = url_parse(text, &err, nullptr, false);
  if (!v) {
    fprintf(stderr, "url_string gave %s, which does not parse (%d)\n", text, err);
    abort();
  }
  if (v->scheme != u->scheme || v->port != u->port ||
      strcasecmp(v->host, u->host) != 0) {
    fprintf(stderr, "round trip of %s: host %s:%d became %s:%d\n", text, u->host,
            u->port, v->host, v->port);
    abort();
  }
  auto same = [](const char *a, const char *b) {
    return (!a && !b) || (a && b && strcmp(a, b) == 0);
  };
  if (!same(v->path, u->path) || !same(v->query, u->query) ||
      !same(v->params, u->params) || !same(v->user, u->user) ||
      !same(v->passwd, u->passwd)) {
    fprintf(stderr, "round trip of %s: path %s?%s;%s user %s:%s became %s?%s;%s %s:%s\n",
            text, u->path, u->query, u->params, u->user, u->passwd, v->path,
            v->query, v->params, v->user, v->passwd);
    abort();
  }
  url_free(v);
  xfree(text);
  xfree(url_string(u, AUTH_MASK_PASSWORD));
  xfree(url_string(u, AUTH_HIDE));
}

void set_file_name_options(uint8_t c) {
  opt.dirstruct = c & 1;
  opt.addhostdir = c & 2;
  opt.protocoldirectories = c & 4;
  opt.restrict_os = (c & 8) ? restrict_windows : restrict_unix;
  opt.restrict_control = c & 16;
  opt.restrict_ascii = c & 32;
  opt.restrict_case = (c >> 6) % 3;
  opt.cutdirs = c & 3;
}

// A local name made from a URL stays below the current directory: not
// absolute, no ".." element.
void check_local_name(const char *name) {
  if (name[0] == '/') {
    fprintf(stderr, "absolute local name %s\n", name);
    abort();
  }
  for (const char *p = name; *p;) {
    const char *e = strchrnul(p, '/');
    if (e - p == 2 && p[0] == '.' && p[1] == '.') {
      fprintf(stderr, "local name %s climbs out\n", name);
      abort();
    }
    p = *e ? e + 1 : e;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // url_file_name looks at the file system for unique names: an empty
  // directory keeps that cheap.
  static char tmpl[] = "/tmp/fuzz_url.XXXXXX";
  if (mkdtemp(tmpl) && chdir(tmpl) == 0) atexit([] { rmdir(tmpl); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  uint8_t control = data[0];
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  text = text.c_str();  // callers hand in NUL-terminated texts
  std::string link;
  size_t nl = text.find('\n');
  if (nl != std::string::npos) {
    link = text.substr(nl + 1);
    text.resize(nl);
  }

  int err = -1;
  parsed_url *u = url_parse(text.c_str(), &err, nullptr, control & 1);
  if (u) {
    check_record(u);
    check_round_trip(u);
    set_file_name_options(control);
    char *local = url_file_name(u, (control & 2) ? link.c_str() : nullptr);
    check_local_name(local);
    xfree(local);
    xfree(url_full_path(u));
    url_free(u);
  } else {
    if (err < 1 || err > 7) abort();
    xfree(url_error(text.c_str(), err));
  }

  xfree(url_mask_password_text(text.c_str()));
  xfree(rewrite_shorthand_url(text.c_str()));
  url_has_scheme(text.c_str());

  if (nl != std::string::npos) {
    char *merged = uri_merge(text.c_str(), link.c_str());
    if (!merged) abort();
    are_urls_equal(merged, text.c_str());
    parsed_url *m = url_parse(merged, &err, nullptr, true);
    if (m) {
      check_record(m);
      check_round_trip(m);
      url_free(m);
    }
    xfree(merged);
  }

  // The escapers and the path helpers on the raw text.
  char *s = xstrdup(text.c_str());
  xfree(url_escape(s));
  xfree(url_escape_unsafe_and_reserved(s));
  char *p = url_escape_allow_passthrough(s);
  if (p != s) xfree(p);
  p = reencode_escapes(s);
  if (p != s) xfree(p);
  path_simplify(control & 3 ? SCHEME_FTP : SCHEME_HTTP, s);
  char *dir = nullptr, *file = nullptr;
  split_path(s, &dir, &file);
  xfree(dir);
  xfree(file);
  url_unescape(s);
  xfree(s);
  return 0;
}
