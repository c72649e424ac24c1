// Set-Cookie values and cookie files over arbitrary text.
//
// The input is used twice: its first line as a Set-Cookie value received
// from a host chosen by the first byte (then the Cookie header for that
// host), and the whole input as a cookie file loaded into the same jar,
// which is then written out.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "cookies.h"
#include "options.h"
#include "utils.h"

namespace {
std::string file_name, saved_a, saved_b;

// The cookie lines of a saved file, sorted, without the leading blanks that
// loading skips.  With READ_AGAIN, as they will be after loading: loading
// drops one leading '.' of the domain also from exact-host cookies (one
// read from "..x" is saved as ".x" and then read as "x").  Lines of cookies
// that expire in the next seconds are left out, as the clock may pass them
// between saves.
std::set<std::string> cookie_lines(const std::string &file, bool read_again) {
  std::set<std::string> lines;
  FILE *fp = fopen(file.c_str(), "r");
  if (!fp) abort();
  char *line = nullptr;
  size_t cap = 0;
  time_t soon = time(nullptr) + 5;
  while (getline(&line, &cap, fp) != -1) {
    if (line[0] == '#' || line[0] == '\n') continue;
    const char *p = line;
    for (int tabs = 0; tabs < 4 && p; ++tabs) {
      p = strchr(p, '\t');
      if (p) ++p;
    }
    if (p && strtod(p, nullptr) < soon) continue;
    const char *start = line;
    while (*start == ' ' || (*start >= '\t' && *start <= '\r')) ++start;
    const char *tab = strchr(start, '\t');
    if (read_again && *start == '.' && tab && strncmp(tab + 1, "TRUE\t", 5) != 0)
      ++start;
    lines.insert(start);
  }
  free(line);
  fclose(fp);
  return lines;
}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  opt.quiet = true;
  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  file_name = std::string(dir) + "/fuzz_cookies." + std::to_string(getpid());
  saved_a = file_name + ".a";
  saved_b = file_name + ".b";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  static const char *const hosts[] = {"example.com", "www.example.com",
                                      "127.0.0.1", "a.b.c.d.e", "co.uk",
                                      "localhost", "x", "foo.example.com."};
  const char *host = hosts[data[0] % 8];
  int port = (data[0] & 8) ? 8080 : 80;
  bool secure = data[0] & 16;
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string first = text.substr(0, text.find('\n'));
  first = first.c_str();

  cookie_jar *jar = cookie_jar_new();
  if (cookie_record *c = parse_set_cookie(first.c_str(), true))
    delete_cookie(c);
  cookie_handle_set_cookie(jar, host, port, "dir/file", first.c_str());
  xfree(cookie_header(jar, host, port, "dir/file", secure));

  FILE *fp = fopen(file_name.c_str(), "w");
  if (!fp) abort();
  fwrite(text.data(), 1, text.size(), fp);
  fclose(fp);
  cookie_jar_load(jar, file_name.c_str());
  xfree(cookie_header(jar, host, port, "", secure));
  xfree(cookie_header(jar, "example.com", 80, "a/b", true));
  cookie_jar_save(jar, "/dev/null");

  // What is saved loads back to the same cookies.
  cookie_jar_save(jar, saved_a.c_str());
  cookie_jar *again = cookie_jar_new();
  cookie_jar_load(again, saved_a.c_str());
  cookie_jar_save(again, saved_b.c_str());
  std::set<std::string> a = cookie_lines(saved_a, true),
                        b = cookie_lines(saved_b, false);
  if (a != b) {
    fprintf(stderr, "saved cookies changed on loading them again:\n");
    for (const std::string &line : a)
      if (!b.count(line)) fprintf(stderr, "- %s", line.c_str());
    for (const std::string &line : b)
      if (!a.count(line)) fprintf(stderr, "+ %s", line.c_str());
    abort();
  }
  cookie_jar_delete(again);
  cookie_jar_delete(jar);
  unlink(file_name.c_str());
  return 0;
}
