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
#include <string>

#include "cookies.h"
#include "options.h"
#include "utils.h"

namespace {
std::string file_name;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  opt.quiet = true;
  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  file_name = std::string(dir) + "/fuzz_cookies." + std::to_string(getpid());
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
  cookie_jar_delete(jar);
  unlink(file_name.c_str());
  return 0;
}
