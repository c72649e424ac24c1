// Scanner throughput: map_html_tags over real and generated documents.
//
//   html_scan FILE [RUNS]          scan a file
//   html_scan --gen KIND MB [RUNS] scan a generated document of MB megabytes
//
// KIND: page (links, images, scripts, comments and entities, as real pages
// have them), tags (unclosed start tags), names (unclosed start tags, each
// of a name of its own), comments (unterminated "<!--"),
// attrs (one tag of megabytes), quotes (quoted values that every later tag
// starts inside).  Prints one line: name, bytes, tags seen, best MB/s,
// median MB/s and the process's peak resident memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hash.h"
#include "html-parse.h"

namespace {

struct counts {
  long tags = 0;
  long attrs = 0;
};

void count_tag(html_tag *tag, void *arg) {
  counts *c = static_cast<counts *>(arg);
  ++c->tags;
  c->attrs += tag->attr_count;
}

std::string generate(const std::string &kind, size_t bytes) {
  std::string out;
  out.reserve(bytes + 4096);
  if (kind == "page") {
    out += "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n<html><head>"
           "<title>Generated</title><link rel=stylesheet href=\"s.css\">"
           "</head><body>\n";
    for (long i = 0; out.size() < bytes; ++i) {
      out += "<div class=\"entry\" id=e" + std::to_string(i) + ">\n<h2>Entry " +
             std::to_string(i) +
             "</h2>\n<p>Some text with &amp; entities &lt;here&gt; and a "
             "<a href=\"/dir/page" +
             std::to_string(i) +
             ".html?a=1&amp;b=2#frag\" title='Page'>link</a>, then more "
             "words to read before the next element comes along.</p>\n"
             "<img src=\"img/" +
             std::to_string(i % 97) +
             ".png\" alt=\"picture\" width=64 height=64>\n";
      if (i % 10 == 0)
        out += "<!-- a comment with <a href=hidden> inside -->\n"
               "<script type=\"text/javascript\">if (a < b && c > d) "
               "{ x = '<b>'; }</script>\n<style>p { color: red }</style>\n";
      out += "<ul compact><li><a href=rel/" + std::to_string(i) +
             ">item</a></ul></div>\n";
    }
    out += "</body></html>\n";
  } else if (kind == "tags") {
    while (out.size() < bytes)
      out += "<a><b class=x>";
  } else if (kind == "names") {
    for (long i = 0; out.size() < bytes; ++i)
      out += "<t" + std::to_string(i) + ">";
  } else if (kind == "comments") {
    while (out.size() < bytes)
      out += "<!--";
  } else if (kind == "attrs") {
    out += "<a";
    while (out.size() < bytes)
      out += " x='y'";
    out += ">";
  } else if (kind == "quotes") {
    out += "<x";
    while (out.size() < bytes)
      out += " a=\"<\"";
    out += " /y>";
  } else {
    fprintf(stderr, "unknown kind %s\n", kind.c_str());
    exit(2);
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  std::string name, text;
  int runs = 5;
  if (argc >= 4 && strcmp(argv[1], "--gen") == 0) {
    name = std::string(argv[2]) + "-" + argv[3] + "MB";
    text = generate(argv[2], static_cast<size_t>(atol(argv[3])) << 20);
    if (argc >= 5)
      runs = atoi(argv[4]);
  } else if (argc >= 2) {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      perror(argv[1]);
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(in), {});
    name = argv[1];
    if (argc >= 3)
      runs = atoi(argv[2]);
  } else {
    fprintf(stderr, "usage: html_scan FILE [RUNS] | --gen KIND MB [RUNS]\n");
    return 2;
  }

  // The attribute names the link extractor asks for.
  hash_table *attrs = make_nocase_string_hash_table(0);
  for (const char *a : {"href", "src", "srcset", "data", "action", "style",
                        "background", "content", "lowsrc", "cite", "codebase",
                        "classid", "usemap", "longdesc", "profile", "rel",
                        "http-equiv", "name", "type", "itemprop"})
    hash_table_put(attrs, a, "1");

  std::vector<double> rates;
  counts c;
  for (int r = 0; r < runs; ++r) {
    c = counts();
    auto t0 = std::chrono::steady_clock::now();
    map_html_tags(text.data(), static_cast<int64_t>(text.size()), count_tag,
                  &c, 0, nullptr, attrs);
    double secs = std::chrono::duration<double>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
    rates.push_back(static_cast<double>(text.size()) / 1e6 / secs);
  }
  std::sort(rates.begin(), rates.end());
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("%-28s %11zu bytes %9ld tags  best %7.0f MB/s  median %7.0f MB/s  "
         "peak RSS %6.1f MB (document %6.1f MB)\n",
         name.c_str(), text.size(), c.tags, rates.back(),
         rates[rates.size() / 2], ru.ru_maxrss / 1024.0,
         static_cast<double>(text.size()) / 1048576.0);
  hash_table_destroy(attrs);
  return 0;
}
