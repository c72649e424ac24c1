// A small reader of the archive files for the WARC tests: gzip members
// with their "sl" field, record framing, and helpers that run the writer
// in a directory of its own.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "init.h"
#include "utils.h"
#include "warc.h"

namespace warc_test {

inline std::string read_file(const std::string &name) {
  std::string r;
  FILE *fp = fopen(name.c_str(), "rb");
  if (!fp) return "<missing>";
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) r.append(buf, n);
  fclose(fp);
  return r;
}

inline bool file_exists(const std::string &name) { return access(name.c_str(), F_OK) == 0; }

inline uint32_t le32(const std::string &s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

struct member {
  size_t offset;     // in the file
  size_t size;       // compressed bytes
  std::string data;  // decompressed bytes
};

// Splits a multi-member gzip file; each member is inflated on its own.
// A member that does not end cleanly fails the test.
inline std::vector<member> gzip_members(const std::string &file) {
  std::vector<member> out;
  size_t at = 0;
  while (at < file.size()) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(file.data() + at));
    zs.avail_in = static_cast<uInt>(file.size() - at);
    std::string data;
    int rc;
    do {
      char buf[65536];
      zs.next_out = reinterpret_cast<Bytef *>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      data.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&zs);
    EXPECT_EQ(rc, Z_STREAM_END) << "member at " << at;
    if (rc != Z_STREAM_END) break;
    size_t size = file.size() - at - zs.avail_in;
    out.push_back({at, size, data});
    at += size;
  }
  return out;
}

struct record {
  size_t offset = 0;  // of the record (its member when compressed)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string block;

  const char *get(const std::string &name) const {
    for (const auto &h : headers)
      if (h.first == name) return h.second.c_str();
    return nullptr;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> r;
    for (const auto &h : headers) r.push_back(h.first);
    return r;
  }
};

// Parses the records of `text` starting at `at`; the framing must be exact.
inline std::vector<record> parse_records(const std::string &text, size_t base) {
  std::vector<record> out;
  size_t at = 0;
  while (at < text.size()) {
    record r;
    r.offset = base + at;
    EXPECT_EQ(text.compare(at, 10, "WARC/1.0\r\n"), 0) << "record at " << at;
    if (text.compare(at, 10, "WARC/1.0\r\n") != 0) break;
    at += 10;
    long length = -1;
    for (;;) {
      size_t eol = text.find("\r\n", at);
      if (eol == std::string::npos) {
        ADD_FAILURE() << "unterminated head";
        return out;
      }
      if (eol == at) {
        at += 2;
        break;
      }
      std::string line = text.substr(at, eol - at);
      size_t colon = line.find(": ");
      EXPECT_NE(colon, std::string::npos) << line;
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      if (r.headers.back().first == "Content-Length") length = atol(r.headers.back().second.c_str());
      at = eol + 2;
    }
    EXPECT_GE(length, 0);
    EXPECT_EQ(r.headers.back().first, "Content-Length");
    r.block = text.substr(at, static_cast<size_t>(length));
    at += static_cast<size_t>(length);
    EXPECT_EQ(text.compare(at, 4, "\r\n\r\n"), 0) << "record end at " << at;
    at += 4;
    out.push_back(std::move(r));
  }
  return out;
}

// Every record of an archive file, compressed or not.  For a compressed
// file each member must hold exactly one record and carry a correct "sl"
// field.
inline std::vector<record> read_archive(const std::string &name) {
  std::string file = read_file(name);
  bool gz = file.size() >= 2 && static_cast<unsigned char>(file[0]) == 0x1f &&
            static_cast<unsigned char>(file[1]) == 0x8b;
  if (!gz) return parse_records(file, 0);
  std::vector<record> out;
  for (const member &m : gzip_members(file)) {
    std::string head = file.substr(m.offset, 24);
    EXPECT_TRUE(static_cast<unsigned char>(head[3]) & 0x04) << "FEXTRA at " << m.offset;
    EXPECT_EQ(head.substr(10, 6), std::string("\x0c\x00sl\x08\x00", 6)) << m.offset;
    EXPECT_EQ(le32(head, 16), m.size) << m.offset;
    EXPECT_EQ(le32(head, 20), m.data.size()) << m.offset;
    auto recs = parse_records(m.data, m.offset);
    EXPECT_EQ(recs.size(), 1u) << "member at " << m.offset;
    for (auto &r : recs) out.push_back(std::move(r));
  }
  return out;
}

inline std::string sha1_text(const std::string &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  char *t = warc_base32_sha1_digest(md);
  std::string r = t;
  xfree(t);
  return r;
}

// A temporary file holding `content`, as the callers of the writers make.
inline FILE *block_file(const std::string &content) {
  FILE *f = warc_tempfile();
  EXPECT_NE(f, nullptr);
  if (f) fwrite(content.data(), 1, content.size(), f);
  return f;
}

// Runs each test in a fresh directory with fresh settings; the archive's
// base name is "out" in it.
class WarcTest : public testing::Test {
 protected:
  void SetUp() override {
    defaults();
    char tmpl[] = "/tmp/quon-warc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = dir_ + "/out";
    opt.warcfile = xstrdup(base_.c_str());
    opt.warctempdir = xstrdup(dir_.c_str());
    opt.quiet = true;
    opt.verbose = 0;
    warc_archived_argstring = nullptr;
  }
  void TearDown() override {
    warc_close();
    defaults();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string dir_, base_;
};

}  // namespace warc_test
