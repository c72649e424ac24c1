// Base64 decoding of arbitrary text, checked against a re-encoding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  const char *p = text.c_str();  // stops at an embedded NUL, as callers do
  size_t len = strlen(p);
  std::string out(len * 3 / 4 + 1, '\0');
  ptrdiff_t n = base64_decode(p, out.data());
  if (n < -1 || n > static_cast<ptrdiff_t>(len * 3 / 4)) abort();
  if (n >= 0) {
    // Whatever decoded must encode and decode back to the same bytes.
    std::string enc(base64_length(n) + 1, '\0');
    base64_encode(out.data(), n, enc.data());
    std::string again(n + 1, '\0');
    if (base64_decode(enc.c_str(), again.data()) != n) abort();
    if (memcmp(again.data(), out.data(), n) != 0) abort();
  }
  return 0;
}
