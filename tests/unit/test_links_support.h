// Helpers shared by the tests of link extraction.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "html-url.h"
#include "retr.h"
#include "url.h"

namespace links_test {

// One link record in a comparable form.
struct link {
  std::string url;
  long long position;
  long long size;
  std::string flags;  // letters of the set bits, see flag_letters

  bool operator==(const link &o) const {
    return url == o.url && position == o.position && size == o.size && flags == o.flags;
  }
};

inline std::ostream &operator<<(std::ostream &os, const link &l) {
  return os << "{" << l.url << " @" << l.position << "+" << l.size << " " << l.flags << "}";
}

// o convert-only, r relative, c complete, b base, q requisite, s in CSS,
// h expect HTML, y expect CSS, f refresh.
inline std::string flag_letters(const urlpos *p) {
  std::string f;
  if (p->link_convert_only) f += 'o';
  if (p->link_relative) f += 'r';
  if (p->link_complete) f += 'c';
  if (p->link_base) f += 'b';
  if (p->link_requisite) f += 'q';
  if (p->link_in_css) f += 's';
  if (p->link_expect_html) f += 'h';
  if (p->link_expect_css) f += 'y';
  if (p->link_refresh) f += 'f';
  return f;
}

// The records of a list, which is then freed.
inline std::vector<link> take_links(urlpos *list) {
  std::vector<link> out;
  for (urlpos *p = list; p; p = p->next)
    out.push_back({p->url ? p->url->url : "(null)", static_cast<long long>(p->position),
                   static_cast<long long>(p->size), flag_letters(p)});
  free_urlpos(list);
  return out;
}

// A file with the given contents, removed with the object.
class temp_file {
 public:
  explicit temp_file(const std::string &contents) {
    char tmpl[] = "/tmp/quon-links-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    name_ = tmpl;
    std::ofstream(name_, std::ios::binary) << contents;
  }
  ~temp_file() { unlink(name_.c_str()); }
  temp_file(const temp_file &) = delete;
  temp_file &operator=(const temp_file &) = delete;
  const char *name() const { return name_.c_str(); }

 private:
  std::string name_;
};

}  // namespace links_test
