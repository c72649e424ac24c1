// The CDX index beside the archive, and deduplication against the CDX
// file of an earlier run.
#include <gtest/gtest.h>

#include <sstream>

#include "test_warc_support.h"

namespace {

using namespace warc_test;

// A final newline adds no empty entry, so a file of five terminated lines gives exactly five
// strings. Blank lines in the middle are kept, and empty text gives an empty vector.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) r.push_back(line);
  return r;
}

// Splits on runs of whitespace, so the blank that opens the " CDX" header vanishes. An unescaped
// blank inside a URL would shift every later column, which is why the callers can check the field
// count to detect one.
std::vector<std::string> fields_of(const std::string &line) {
  std::vector<std::string> r;
  std::istringstream in(line);
  std::string f;
  while (in >> f) r.push_back(f);
  return r;
}

const std::string HEAD_200 = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";

// Writes head and body as one block and passes the head's length as the offset where the payload
// starts, so payload digests cover `body` alone. The type, status and location arguments are
// separate from the text of `head`; the two must be kept in step by hand. The temporary file is
// handed over to the writer and not closed here.
bool write_response(const char *url, const std::string &head, const std::string &body,
                    const char *date = "2013-05-01T12:34:56Z", const char *type = "text/html",
                    int status = 200, const char *location = nullptr) {
  return warc_write_response_record(url, date, "<urn:uuid:req>", nullptr, block_file(head + body),
                                    static_cast<int64_t>(head.size()), type, status, location);
}

TEST_F(WarcTest, CdxLinesPointAtTheirRecords) {
  // Both passes use the same base name, so the exact line count below also relies on the second
  // warc_init starting a new index.
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(compressed);
    opt.warccompression = compressed;
    opt.warccdx = true;
    opt.warcmaxsize = 600;  // rotation: the index still names the right file
    warc_init();
    ASSERT_TRUE(write_response("http://h/a", HEAD_200, "first"));
    ASSERT_TRUE(write_response("http://h/moved", "HTTP/1.1 301 Moved\r\nLocation: /b\r\n\r\n", "",
                               "2013-05-01T12:34:57Z", nullptr, 301, "http://h/b"));
    // An empty type and an empty location must come out as "-", just like the null type of the
    // record before. An empty column would make the line split into too few fields.
    ASSERT_TRUE(write_response("http://h/c", HEAD_200, "third", "2013-05-01T12:34:58Z", "", 200, ""));
    // A server's Location with blanks in it keeps the columns in place.
    ASSERT_TRUE(write_response("http://h/d", "HTTP/1.1 302 Found\r\nLocation: /x y\r\n\r\n", "",
                               "2013-05-01T12:34:59Z", "text/plain", 302, "/x y\tz"));
    warc_close();

    auto lines = split_lines(read_file(base_ + ".cdx"));
    // The header and one line for each of the four responses; the archive's other records get no
    // line.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], " CDX a b a m s k r M V g u");
    struct Expect {
      const char *url, *date, *type, *status, *location, *payload;
    } expected[] = {
        {"http://h/a", "20130501123456", "text/html", "200", "-", "first"},
        {"http://h/moved", "20130501123457", "-", "301", "http://h/b", ""},
        {"http://h/c", "20130501123458", "-", "200", "-", "third"},
        {"http://h/d", "20130501123459", "text/plain", "302", "/x%20y%09z", ""},
    };
    for (size_t i = 0; i < 4; i++) {
      SCOPED_TRACE(i);
      auto f = fields_of(lines[i + 1]);
      ASSERT_EQ(f.size(), 11u) << lines[i + 1];
      EXPECT_EQ(f[0], expected[i].url);
      EXPECT_EQ(f[1], expected[i].date);
      EXPECT_EQ(f[2], expected[i].url);
      EXPECT_EQ(f[3], expected[i].type);
      EXPECT_EQ(f[4], expected[i].status);
      // The index holds the bare base32 digest, while sha1_text includes the "sha1:" prefix. For
      // the two redirects the expected value is the digest of zero bytes, not "-".
      EXPECT_EQ("sha1:" + f[5], sha1_text(expected[i].payload));
      EXPECT_EQ(f[6], expected[i].location);
      EXPECT_EQ(f[7], "-");
      // Offset, file and id name exactly the record written.
      bool found = false;
      for (const record &r : read_archive(f[9])) {
        // In a compressed archive the reader sets this offset to the start of the gzip member,
        // otherwise to the start of the record itself, so one comparison serves both modes.
        if (r.offset != std::stoul(f[8])) continue;
        found = true;
        EXPECT_STREQ(r.get("WARC-Type"), "response");
        EXPECT_EQ(r.get("WARC-Record-ID"), f[10]);
        EXPECT_EQ(r.get("WARC-Target-URI"), f[0]);
      }
      EXPECT_TRUE(found) << lines[i + 1];
    }
  }
}

TEST_F(WarcTest, EachRunStartsItsIndexAfresh) {
  opt.warccdx = true;
  for (const char *url : {"http://h/first-run", "http://h/second-run"}) {
    warc_init();
    ASSERT_TRUE(write_response(url, HEAD_200, url));
    warc_close();
  }
  auto lines = split_lines(read_file(base_ + ".cdx"));
  // The header plus the second run's single response; a third line would mean that the first run's
  // entry had survived.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(fields_of(lines[1])[0], "http://h/second-run");
}

// Positions count from 0 after the "CDX" word. In "a b a m s k r M V g u" the letter 'a' stands at
// 0 and 2 and the later one wins, giving url 2, checksum 5 and id 10. A missing column gives -1
// and a false result, but the columns that were found are still reported.
TEST(WarcCdxHeader, ColumnsAreFoundByFirstLetter) {
  struct Case {
    const char *line;
    bool ok;
    int url, checksum, id;
  } cases[] = {
      {" CDX a b a m s k r M V g u\n", true, 2, 5, 10},
      {"CDX N b a m s k r M V g u", true, 2, 5, 10},
      {"CDX\ta\tk\tu\r\n", true, 0, 1, 2},
      {"CDX N b a m s k r M V g", false, 2, 5, -1},
      {"cdx a k u", false, -1, -1, -1},
      {"CDXX a k u", false, -1, -1, -1},
      {"", false, -1, -1, -1},
      {"CDX abc kay urn", true, 0, 1, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // Left unset on purpose of the check: the parser has to fill in all three even when it returns
    // false.
    int url, checksum, id;
    EXPECT_EQ(warc_parse_cdx_header(c.line, &url, &checksum, &id), c.ok);
    EXPECT_EQ(url, c.url);
    EXPECT_EQ(checksum, c.checksum);
    EXPECT_EQ(id, c.id);
  }
}

// Reads `text` as a deduplication file; the number of entries, or -1.
// What it logs is left in *LOG.
int load(const std::string &text, std::string *log) {
  // Drops the entries of an earlier load, so that the count and later lookups depend on `text`
  // alone.
  warc_free_cdx_dedup_table();
  FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  testing::internal::CaptureStderr();
  int n = warc_read_cdx_dedup(f, "test.cdx");
  *log = testing::internal::GetCapturedStderr();
  fclose(f);
  return n;
}

const char DIGEST_A[] = "3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ";
const char DIGEST_B[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The eleven fields follow the header "a b a m s k r M V g u": the URL at 0 and 2, the digest at 5
// and the id at 10.
std::string cdx_line(const std::string &url, const std::string &digest, const std::string &id) {
  return url + " 20130501123456 " + url + " text/html 200 " + digest + " - - 0 out.warc.gz " + id + "\n";
}

TEST(WarcCdxDedup, LoadsEntriesAndSkipsBrokenLines) {
  std::string text = std::string(" CDX a b a m s k r M V g u\n") +
                     cdx_line("http://h/1", DIGEST_A, "<urn:uuid:1>") +
                     cdx_line("http://h/2", DIGEST_B, "<urn:uuid:2>") +
                     cdx_line("http://h/3", "3i42h3s6nnfq2msvx7xzkyayscx5qbyj", "<urn:uuid:3>") +
                     cdx_line("http://h/4", "MZXW6YTB", "<urn:uuid:4>") +
                     "http://h/5 20130501123456\n" + "\n" +
                     // The same digest again: the later line wins.
                     cdx_line("http://h/6", DIGEST_B, "<urn:uuid:6>");
  std::string log;
  EXPECT_EQ(load(text, &log), 2);
  EXPECT_EQ(log,
            "Skipping malformed line 4 of CDX file 'test.cdx'.\n"
            "Skipping malformed line 5 of CDX file 'test.cdx'.\n"
            "Skipping malformed line 6 of CDX file 'test.cdx'.\n"
            "Loaded 2 records from CDX.\n\n");
  unsigned char a[20], b[20];
  ASSERT_TRUE(base32_decode_sha1(DIGEST_A, a));
  ASSERT_TRUE(base32_decode_sha1(DIGEST_B, b));
  const cdx_dedup_record *rec = warc_find_duplicate_cdx_record("http://h/1", a);
  ASSERT_NE(rec, nullptr);
  EXPECT_STREQ(rec->record_id, "<urn:uuid:1>");
  // The URL must match byte for byte.
  EXPECT_EQ(warc_find_duplicate_cdx_record("http://H/1", a), nullptr);
  EXPECT_EQ(warc_find_duplicate_cdx_record("http://h/1/", a), nullptr);
  // The table keeps one entry per digest, so the URL that was replaced no longer matches.
  EXPECT_EQ(warc_find_duplicate_cdx_record("http://h/2", b), nullptr);
  rec = warc_find_duplicate_cdx_record("http://h/6", b);
  ASSERT_NE(rec, nullptr);
  EXPECT_STREQ(rec->record_id, "<urn:uuid:6>");
  warc_free_cdx_dedup_table();
  EXPECT_EQ(warc_find_duplicate_cdx_record("http://h/1", a), nullptr);
}

TEST(WarcCdxDedup, HeaderWithoutNeededColumnsLoadsNothing) {
  const std::string all_missing =
      "CDX file does not list original urls. (Missing column 'a'.)\n"
      "CDX file does not list checksums. (Missing column 'k'.)\n"
      "CDX file does not list record ids. (Missing column 'u'.)\n";
  std::string log;
  EXPECT_EQ(load(std::string("CDX N b a m s k r M V g\n") + cdx_line("http://h/1", DIGEST_A, "x"), &log),
            -1);
  EXPECT_EQ(log, "CDX file does not list record ids. (Missing column 'u'.)\n");
  EXPECT_EQ(load("", &log), -1);
  EXPECT_EQ(log, all_missing);
  // The first line is always taken as the header, so a file that starts with data fails as a
  // whole, with all three columns reported missing.
  EXPECT_EQ(load(cdx_line("http://h/1", DIGEST_A, "x"), &log), -1);
  EXPECT_EQ(log, all_missing);
  unsigned char a[20];
  ASSERT_TRUE(base32_decode_sha1(DIGEST_A, a));
  EXPECT_EQ(warc_find_duplicate_cdx_record("http://h/1", a), nullptr);
}

// Two runs: the second one's index of the first turns identical payloads
// under the same URL into revisit records.
TEST_F(WarcTest, SecondRunWritesRevisitRecords) {
  opt.warccdx = true;
  opt.warccompression = false;
  warc_init();
  ASSERT_TRUE(write_response("http://h/same", HEAD_200, "payload"));
  ASSERT_TRUE(write_response("http://h/other", HEAD_200, "payload two"));
  warc_close();
  std::string first_cdx = path("first.cdx");
  // The next run starts its index afresh under the same name, so the finished one has to be moved
  // aside first.
  ASSERT_EQ(rename((base_ + ".cdx").c_str(), first_cdx.c_str()), 0);
  auto first = read_archive(base_ + ".warc");
  // Record 0 precedes the responses, so index 1 is the first of them. The pointer refers into
  // `first`, which must stay unchanged until the last comparison.
  const char *earlier_id = first[1].get("WARC-Record-ID");

  opt.warccdxdedup = xstrdup(first_cdx.c_str());
  warc_init();
  ASSERT_TRUE(write_response("http://h/same", HEAD_200, "payload"));
  // Same payload under another URL, and another payload: full responses.
  ASSERT_TRUE(write_response("http://h/copy", HEAD_200, "payload"));
  ASSERT_TRUE(write_response("http://h/other", HEAD_200, "changed"));
  warc_close();

  auto recs = read_archive(base_ + ".warc");
  ASSERT_EQ(recs.size(), 7u);
  const record &revisit = recs[1];
  EXPECT_EQ(revisit.names(),
            (std::vector<std::string>{"WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID",
                                      "WARC-Concurrent-To", "WARC-Refers-To", "WARC-Profile",
                                      "WARC-Truncated", "WARC-Target-URI", "WARC-Date",
                                      "Content-Type", "WARC-Block-Digest",
                                      "WARC-Payload-Digest", "Content-Length"}));
  EXPECT_STREQ(revisit.get("WARC-Type"), "revisit");
  // A revisit keeps only the HTTP head as its block. The block digest therefore covers the head,
  // while the payload digest still describes the body that was left out.
  EXPECT_EQ(revisit.block, HEAD_200);
  EXPECT_EQ(revisit.get("WARC-Block-Digest"), sha1_text(HEAD_200));
  EXPECT_EQ(revisit.get("WARC-Payload-Digest"), sha1_text("payload"));
  EXPECT_STREQ(revisit.get("WARC-Refers-To"), earlier_id);
  EXPECT_STREQ(revisit.get("WARC-Truncated"), "length");
  EXPECT_TRUE(std::string(revisit.get("WARC-Profile")).find("/warc/1.0/revisit/identical-payload-digest") !=
              std::string::npos);
  EXPECT_STREQ(recs[2].get("WARC-Type"), "response");
  EXPECT_STREQ(recs[3].get("WARC-Type"), "response");
  // No index line for the revisit.
  auto lines = split_lines(read_file(base_ + ".cdx"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(fields_of(lines[1])[0], "http://h/copy");
  EXPECT_EQ(fields_of(lines[2])[0], "http://h/other");
}

}  // namespace
