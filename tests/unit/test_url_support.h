// Helpers shared by the URL and IRI tests.
#pragma once

#include <memory>
#include <string>

#include "iri.h"
#include "url.h"
#include "utils.h"

namespace url_test {

// Takes over a heap string returned by the code under test.
inline std::string take(char* s) {
  if (!s) return "(null)";
  std::string r(s);
  xfree(s);
  return r;
}

inline std::string str_or_null(const char* s) { return s ? s : "(null)"; }

struct url_deleter {
  void operator()(parsed_url* u) const { url_free(u); }
};
using url_ptr = std::unique_ptr<parsed_url, url_deleter>;

struct iri_deleter {
  void operator()(iri* i) const { iri_free(i); }
};
using iri_ptr = std::unique_ptr<iri, iri_deleter>;

// Replaces a string setting of opt.
inline void set_string(char** field, const char* value) {
  xfree(*field);
  *field = value ? xstrdup(value) : nullptr;
}

}  // namespace url_test
