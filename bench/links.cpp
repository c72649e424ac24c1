// Link extraction benchmark: reads each HTML document given on the command
// line with get_urls_html several times and prints the links found, the
// median time of one pass, links per second and megabytes per second.
//
//   make bench-links                     (builds this and runs bench/links.sh)
//   build/links_bench RUNS FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "convert.h"
#include "html-url.h"
#include "init.h"
#include "options.h"
#include "retr.h"
#include "utils.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s RUNS FILE...\n", argv[0]);
    return 2;
  }
  defaults();
  opt.quiet = true;
  int runs = atoi(argv[1]);
  for (int f = 2; f < argc; ++f) {
    std::vector<double> times;
    long links = 0;
    for (int r = 0; r < runs; ++r) {
      auto start = std::chrono::steady_clock::now();
      urlpos *list = get_urls_html(argv[f], "http://bench.example/dir/page.html", nullptr, nullptr);
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      links = 0;
      for (urlpos *p = list; p; p = p->next) ++links;
      free_urlpos(list);
    }
    std::sort(times.begin(), times.end());
    double t = times[times.size() / 2];
    FILE *fp = fopen(argv[f], "rb");
    long size = 0;
    if (fp) {
      fseek(fp, 0, SEEK_END);
      size = ftell(fp);
      fclose(fp);
    }
    printf("%s: %ld bytes, %ld links, median %.4f s, %.0f links/s, %.1f MB/s\n", argv[f], size,
           links, t, links / t, size / t / 1e6);
  }
  return 0;
}
