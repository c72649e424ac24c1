// The reader of deduplication CDX files over arbitrary file contents, and
// lookups in the table it fills.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "options.h"
#include "utils.h"
#include "warc.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  opt.quiet = true;
  opt.verbose = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (!fp) return 0;
  int count = warc_read_cdx_dedup(fp, "fuzz.cdx");
  fclose(fp);
  // Each 32-character window that decodes as a digest is looked up; an
  // entry found must carry that digest.
  for (size_t i = 0; count > 0 && i + 32 <= size && i < 4096; i++) {
    char text[33];
    memcpy(text, data + i, 32);
    text[32] = '\0';
    unsigned char digest[WARC_SHA1_SIZE];
    if (!base32_decode_sha1(text, digest)) continue;
    char *back = warc_base32_sha1_digest(digest);
    if (strcmp(back + 5, text) != 0) abort();
    xfree(back);
    for (const char *url : {"http://h/", ""}) {
      const cdx_dedup_record *rec = warc_find_duplicate_cdx_record(url, digest);
      if (rec && (memcmp(rec->digest, digest, WARC_SHA1_SIZE) != 0 || strcmp(rec->url, url) != 0))
        abort();
    }
  }
  warc_free_cdx_dedup_table();
  return 0;
}
