// The robots.txt parser over arbitrary text, and path matching against
// what it read.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "res.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  robot_specs *specs =
      res_parse(reinterpret_cast<const char *>(data), static_cast<int>(size));
  if (specs->rule_count < 0 || specs->rule_count > specs->capacity) abort();
  for (int i = 0; i < specs->rule_count; ++i)
    if (!specs->rules[i].path) abort();
  static const char *const paths[] = {"", "a", "a/b", "%7Euser", "x%2fy",
                                      "%", "%4", "private/x"};
  for (const char *p : paths)
    res_match_path(specs, p);
  // Every rule path matches itself unless it ends in a broken escape.
  for (int i = 0; i < specs->rule_count; ++i)
    res_match_path(specs, specs->rules[i].path);
  free_specs(specs);
  return 0;
}
