// Start-up file lines over arbitrary text: every line split by parse_line
// and applied through its setter, then the whole text read as a start-up
// file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "init.h"
#include "options.h"
#include "utils.h"

namespace {
// Runs the settings parser twice on one input, first line by line in memory and then from a
// scratch file. defaults() runs once at start-up, not between inputs.
std::string file_name;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The process id keeps parallel runs from sharing one file.
  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  file_name = std::string(dir) + "/fuzz_quonrc." + std::to_string(getpid());
  defaults();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 8192) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t pos = 0;
  // The bound is inclusive, so empty text and the piece after a final newline are parsed too:
  // "a\n" gives "a", then "" at pos 2.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    // Cuts the line at its first NUL.
    line = line.c_str();
    char *com = nullptr, *val = nullptr;
    int comind = -1;
    parse_line_result r = parse_line(line.c_str(), &com, &val, &comind);
    if (r == LINE_OK) {
      if (comind < 0 || static_cast<size_t>(comind) >= commands_count) abort();
      setval_internal(comind, com, val);
    }
    xfree(com);
    xfree(val);
    pos = nl + 1;
  }

  FILE *fp = fopen(file_name.c_str(), "w");
  if (!fp) abort();
  fwrite(data, 1, size, fp);
  fclose(fp);
  run_quonrc(file_name.c_str());
  unlink(file_name.c_str());
  return 0;
}
