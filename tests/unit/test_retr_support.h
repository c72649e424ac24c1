// Helpers shared by the tests of the retrieval driver and the displays.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "connect.h"

namespace retr_test {

// Takes and returns what FD's read buffer holds.
inline std::string take_buffered(int fd) {
  const char *held;
  int n = fd_buffered(fd, &held);
  if (n <= 0)
    return "";
  std::string out(held, static_cast<size_t>(n));
  std::vector<char> taken(static_cast<size_t>(n));
  fd_read(fd, taken.data(), n, 0);
  return out;
}

// The whole contents of a stream, from its start.
inline std::string stream_contents(FILE *f) {
  fflush(f);
  std::string out;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  return out;
}

// Collects what is written to standard error, where the log goes before it
// is opened, from construction to the first text().
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(2);
    sink_ = tmpfile();
    dup2(fileno(sink_), 2);
  }
  ~StderrCapture() {
    text();
    fclose(sink_);
  }
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  std::string text() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    return stream_contents(sink_);
  }

 private:
  int saved_ = -1;
  FILE *sink_ = nullptr;
};

// What FN writes to standard error.
template <class F>
std::string captured_stderr(F fn) {
  StderrCapture cap;
  fn();
  return cap.text();
}

}  // namespace retr_test
