// Character-set conversion and international host names over arbitrary
// text.  Input: a content type (or charset name) on the first line, then a
// URL or host name in that charset.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "iri.h"
#include "options.h"
#include "url.h"
#include "utils.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  opt.quiet = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  std::string all(reinterpret_cast<const char *>(data) + 1, size - 1);
  all = all.c_str();
  size_t nl = all.find('\n');
  std::string type = all.substr(0, nl);
  std::string text = nl == std::string::npos ? "" : all.substr(nl + 1);
  opt.iri = data[0] & 1;

  char *charset = parse_charset(type.c_str());
  if (charset && !check_encoding_name(charset)) abort();
  iri *i = iri_new();
  i->utf8_url = data[0] & 2;
  set_uri_encoding(i, (data[0] & 4) ? "UTF-8" : charset, true);
  set_content_encoding(i, charset);
  xfree(charset);

  char *result = nullptr;
  if (remote_to_utf8(i, text.c_str(), &result)) {
    if (!result) abort();
    xfree(result);
  }
  xfree(idn_encode(i, text.c_str()));
  xfree(idn_decode(text.c_str()));

  iri *copy = iri_dup(i);
  int err = 0;
  parsed_url *u = url_parse(text.c_str(), &err, copy, data[0] & 8);
  if (u) {
    if (!u->host || !u->host[0]) abort();
    xfree(url_string(u, AUTH_SHOW));
    url_free(u);
  }
  iri_free(copy);
  iri_free(i);
  return 0;
}
