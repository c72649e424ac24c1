// Link extraction from an arbitrary HTML document.
//
// The first byte chooses the scanner's comment mode, whether the document
// has a URL, and the tag settings; the rest is the document, saved to a
// file and read with get_urls_html.  Every link must lie inside the
// document, come out in position order and carry a parsed URL.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert.h"
#include "hash.h"
#include "html-url.h"
#include "iri.h"
#include "options.h"
#include "retr.h"
#include "utils.h"

namespace {
std::string file_name;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  opt.quiet = true;
  char tmpl[] = "/tmp/quon-fuzz-html-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) abort();
  close(fd);
  file_name = tmpl;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  FILE *f = fopen(file_name.c_str(), "wb");
  if (!f) abort();
  fwrite(data + 1, 1, size - 1, f);
  fclose(f);
  const int64_t length = static_cast<int64_t>(size - 1);

  opt.strictcomments = data[0] & 1;
  const char *url = (data[0] & 2) ? "http://h/d/p.html" : nullptr;
  free_vec(opt.ignoretags);
  free_vec(opt.followtags);
  opt.ignoretags = (data[0] & 4) ? sepstring("img,a") : nullptr;
  opt.followtags = (data[0] & 8) ? sepstring("link,base,meta,form") : nullptr;
  cleanup_html_url();
  iri *i = iri_new();
  bool nofollow = false;
  urlpos *links = get_urls_html(file_name.c_str(), url, &nofollow, i);
  int64_t last = -1;
  for (urlpos *p = links; p; p = p->next) {
    if (!p->url || p->position < last || p->position < 0 || p->size < 0 ||
        p->position + p->size > length)
      abort();
    last = p->position;
  }
  free_urlpos(links);
  iri_free(i);
  return 0;
}
