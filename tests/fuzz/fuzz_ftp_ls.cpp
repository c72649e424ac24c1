// A listing file parsed as one server type (the first byte chooses it),
// then written as the HTML index page.  Every entry must name a file of
// its own directory and the list must hang together.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exits.h"
#include "ftp-ls.h"
#include "ftp.h"
#include "main.h"
#include "options.h"
#include "url.h"
#include "utils.h"

namespace {
std::string listing;
parsed_url *dir_url;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  opt.quiet = true;
  char name[] = "/tmp/quon-fuzz-listing-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) abort();
  close(fd);
  listing = name;
  int err = 0;
  dir_url = url_parse("ftp://user:pw@host/pub/d%20x/", &err, nullptr, false);
  if (!dir_url) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  FILE *f = fopen(listing.c_str(), "wb");
  if (!f) abort();
  if (size > 1 && fwrite(data + 1, 1, size - 1, f) != size - 1) abort();
  fclose(f);

  fileinfo *list = ftp_parse_ls(listing.c_str(), data[0] % 6);
  const fileinfo *prev = nullptr;
  for (const fileinfo *e = list; e; e = e->next) {
    if (e->prev != prev) abort();
    prev = e;
    if (!e->name || !*e->name || strchr(e->name, '/') ||
        strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0)
      abort();
    if (e->type < FILE_PLAIN || e->type > FILE_UNKNOWN) abort();
    if (e->size < 0 || e->perms < 0 || e->perms > 0777) abort();
    if (e->time_precision != TIME_HOUR_MIN && e->time_precision != TIME_DAY) abort();
    if (e->link_target && e->type != FILE_SYMLINK) abort();
  }
  output_stream = nullptr;
  if (ftp_index("/dev/null", dir_url, list) != RS_FTP_OK) abort();
  freefileinfo(list);
  return 0;
}
