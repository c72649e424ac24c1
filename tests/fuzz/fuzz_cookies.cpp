// Set-Cookie values and cookie files over arbitrary text.
//
// The input is used twice: its first line as a Set-Cookie value received
// from a host chosen by the first byte (then the Cookie header for that
// host), and the whole input as a cookie file loaded into the same jar,
// which is then written out.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>

#include "cookies.h"
#include "options.h"
#include "utils.h"

namespace {
std::string file_name, saved_a, saved_b;

// The cookies of a saved file: the key that store_cookie matches on
// (domain, port, path and name, the domain as loading reads it) -> the
// other fields, as every line of that key wrote them.  AS_READ: the domain
// as loading reads the field (leading blanks and one '.' dropped, so that
// "..x" is saved as ".x" and becomes "x" when read again; one beginning
// with '#' is not read); otherwise as the
// saver wrote the jar's domain ('.' only before a domain-wide cookie).
// Cookies that expire in the next seconds are left out, as the clock may
// pass them between saves.  An empty result: the file cannot be compared.
typedef std::map<std::string, std::set<std::string>> cookie_map;
cookie_map saved_cookies(const std::string &file, bool as_read) {
  cookie_map cookies;
  bool comparable = true;
  FILE *fp = fopen(file.c_str(), "r");
  if (!fp) abort();
  char *line = nullptr;
  size_t cap = 0;
  time_t soon = time(nullptr) + 5;
  while (getline(&line, &cap, fp) != -1) {
    // The header lines; a cookie line always holds tabs, even when its
    // domain begins with '#'.
    if (line[0] == '\n' || (line[0] == '#' && !strchr(line, '\t'))) continue;
    std::string text = line;
    size_t f[6];  // the tab after each of fields 1 to 6
    size_t pos = 0;
    for (size_t &tab : f) {
      tab = text.find('\t', pos);
      if (tab == std::string::npos) abort();  // the saver wrote it
      pos = tab + 1;
    }
    if (strtod(text.c_str() + f[3] + 1, nullptr) < soon) continue;
    std::string domain = text.substr(0, f[0]);
    bool exact = text.compare(f[0] + 1, f[1] - f[0] - 1, "TRUE") != 0;
    if (as_read) {
      domain.erase(0, domain.find_first_not_of(" \t\n\v\f\r"));
      if (!domain.empty() && domain[0] == '#') continue;  // a comment now
      if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
      // Loading skips blanks and tabs alike: the fields of such a line
      // shift by one.  No comparison for this file.
      if (domain.empty()) {
        comparable = false;
        break;
      }
    } else if (!exact) {
      domain.erase(0, 1);
    }
    for (char &c : domain) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string key = domain + '\t' + text.substr(f[1] + 1, f[2] - f[1]) +
                      text.substr(f[4] + 1, f[5] - f[4]);
    cookies[key].insert(text.substr(f[0] + 1, f[1] - f[0]) +
                        text.substr(f[2] + 1, f[4] - f[2]) +
                        text.substr(f[5] + 1));
  }
  free(line);
  fclose(fp);
  return comparable ? cookies : cookie_map();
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
  // Every cookie of the first file is in the second, with the fields one
  // of its lines gave it (a later line of the same key replaces an earlier).
  cookie_map a = saved_cookies(saved_a, true), b = saved_cookies(saved_b, false);
  bool same = a.empty() || a.size() == b.size();
  for (const auto &[key, fields] : b) {
    auto it = a.find(key);
    if (!a.empty() && (it == a.end() || fields.size() != 1 ||
                       !it->second.count(*fields.begin())))
      same = false;
  }
  if (!same) {
    fprintf(stderr, "saved cookies changed on loading them again:\n");
    for (const auto &[key, fields] : a)
      for (const std::string &rest : fields) fprintf(stderr, "- %s|%s", key.c_str(), rest.c_str());
    for (const auto &[key, fields] : b)
      for (const std::string &rest : fields) fprintf(stderr, "+ %s|%s", key.c_str(), rest.c_str());
    abort();
  }
  cookie_jar_delete(again);
  cookie_jar_delete(jar);
  unlink(file_name.c_str());
  return 0;
}
