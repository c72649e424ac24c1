// The .netrc reader over arbitrary file contents, and lookups in what it
// read.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "netrc.h"
#include "utils.h"

namespace {
// Writes the input to a per-process scratch file, parses it into a linked list, queries that list
// and then frees it and removes the file.
std::string file_name;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  file_name = std::string(dir) + "/fuzz_netrc." + std::to_string(getpid());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  FILE *fp = fopen(file_name.c_str(), "w");
  if (!fp) abort();
  fwrite(data, 1, size, fp);
  fclose(fp);
  netrc_entry *list = parse_netrc(file_name.c_str());
  for (const netrc_entry *e = list; e; e = e->next)
    if (!e->login) abort();
  // Two spellings of one name try letter case, and the last entry tries an empty host.
  static const char *const hosts[] = {"example.com", "EXAMPLE.com", "h", ""};
  for (const char *host : hosts) {
    for (int slack = 0; slack < 2; ++slack) {
      const char *acc = nullptr, *pw = nullptr;
      netrc_lookup(list, host, &acc, &pw, slack);
      const char *given = "user";
      // Clears the password found by the first lookup, so the second one, which starts with a
      // login already given, begins without it.
      pw = nullptr;
      netrc_lookup(list, host, &given, &pw, slack);
    }
  }
  free_netrc(list);
  unlink(file_name.c_str());
  return 0;
}
