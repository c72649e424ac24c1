// WARC files: naming, framing, compression, rotation, the warcinfo and
// closing records, digests, ids, temporary files and failed writes.
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>
#include <set>

#include "host.h"
#include "log.h"
#include "test_warc_support.h"

namespace {

using namespace warc_test;

// Splits at CRLF only. An empty line yields an empty string, and text after the last CRLF is
// dropped: "a\r\nb\r\n\r\n" gives {"a", "b", ""}.
std::vector<std::string> lines_of(const std::string &block) {
  std::vector<std::string> r;
  size_t at = 0, eol;
  while ((eol = block.find("\r\n", at)) != std::string::npos) {
    r.push_back(block.substr(at, eol - at));
    at = eol + 2;
  }
  return r;
}

// Writes one record with every optional warcinfo input set, then compares header names as ordered
// lists, so a header that moves fails the test just as a missing one does.
TEST_F(WarcTest, UncompressedFileHoldsWarcinfoRecordsAndClosingRecords) {
  opt.warccompression = false;
  // Three slots for two headers: the zeroed third one is the null pointer that ends the list.
  opt.warcheader = static_cast<char **>(xcalloc(3, sizeof(char *)));
  opt.warcheader[0] = xstrdup("operator: tests");
  opt.warcheader[1] = xstrdup("isPartOf: suite");
  // Has to be in place before warc_init, which writes the warcinfo record. The blank at its end is
  // part of the text and is expected back both in the warcinfo field and in the arguments record.
  warc_archived_argstring = xstrdup("\"--warc-file=out\" \"http://h/\" ");
  warc_init();
  ip_address ip = {AF_INET, {127, 0, 0, 1}};
  ASSERT_TRUE(warc_write_resource_record(nullptr, "ftp://h/f", nullptr, nullptr, &ip,
                                         nullptr, block_file("hello"), -1));
  // The manifest, arguments and log records are written here, so the archive can be read back in
  // full only after this call.
  warc_close();

  ASSERT_FALSE(file_exists(base_ + ".warc.gz"));
  auto recs = read_archive(base_ + ".warc");
  // One warcinfo record, the resource record, then the manifest, the arguments and the log copy.
  ASSERT_EQ(recs.size(), 5u);
  const record &info = recs[0];
  EXPECT_EQ(info.offset, 0u);
  EXPECT_EQ(info.names(), (std::vector<std::string>{"WARC-Type", "Content-Type", "WARC-Date",
                                                    "WARC-Record-ID", "WARC-Filename",
                                                    "WARC-Block-Digest", "Content-Length"}));
  EXPECT_STREQ(info.get("WARC-Type"), "warcinfo");
  EXPECT_STREQ(info.get("Content-Type"), "application/warc-fields");
  EXPECT_STREQ(info.get("WARC-Filename"), "out.warc");
  EXPECT_EQ(info.get("WARC-Block-Digest"), sha1_text(info.block));
  auto fields = lines_of(info.block);
  // Five fields of the program's own, the two from opt.warcheader in their given order, and the
  // empty string left by the blank line that ends the block.
  ASSERT_EQ(fields.size(), 8u);
  EXPECT_EQ(fields[0].rfind("software: Quon/", 0), 0u) << fields[0];
  EXPECT_EQ(fields[1], "format: WARC File Format 1.0");
  EXPECT_TRUE(std::regex_match(
      fields[2], std::regex("conformsTo: http://[^/]+/WARC/WARC_ISO_28500_version1_latestdraft.pdf")))
      << fields[2];
  EXPECT_EQ(fields[3], "robots: classic");
  EXPECT_EQ(fields[4], "quon-arguments: \"--warc-file=out\" \"http://h/\" ");
  EXPECT_EQ(fields[5], "operator: tests");
  EXPECT_EQ(fields[6], "isPartOf: suite");
  EXPECT_EQ(fields[7], "");

  const record &res = recs[1];
  EXPECT_EQ(res.names(), (std::vector<std::string>{"WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID",
                                                   "WARC-Target-URI", "WARC-Date", "WARC-IP-Address",
                                                   "WARC-Block-Digest", "Content-Type",
                                                   "Content-Length"}));
  // Each record points back to the warcinfo record at the head of its file through this id.
  EXPECT_STREQ(res.get("WARC-Warcinfo-ID"), info.get("WARC-Record-ID"));
  EXPECT_STREQ(res.get("WARC-IP-Address"), "127.0.0.1");
  EXPECT_STREQ(res.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res.block, "hello");

  // The closing records: the manifest names the warcinfo record, and the
  // arguments and the log copy are concurrent to it.
  const record &manifest = recs[2];
  EXPECT_STREQ(manifest.get("WARC-Type"), "metadata");
  EXPECT_TRUE(std::regex_match(manifest.get("WARC-Target-URI"),
                               std::regex("metadata://[^/]+/software/quon/warc/MANIFEST.txt")));
  EXPECT_STREQ(manifest.get("Content-Type"), "text/plain");
  // One file was opened, so the manifest is a single line holding that file's warcinfo id.
  EXPECT_EQ(manifest.block, std::string(info.get("WARC-Record-ID")) + "\n");
  EXPECT_EQ(manifest.get("WARC-Concurrent-To"), nullptr);
  const record &args = recs[3];
  EXPECT_STREQ(args.get("WARC-Type"), "resource");
  EXPECT_TRUE(std::regex_search(args.get("WARC-Target-URI"), std::regex("/quon_arguments.txt$")));
  EXPECT_STREQ(args.get("WARC-Concurrent-To"), manifest.get("WARC-Record-ID"));
  EXPECT_EQ(args.block, "\"--warc-file=out\" \"http://h/\" \n");
  const record &log = recs[4];
  EXPECT_TRUE(std::regex_search(log.get("WARC-Target-URI"), std::regex("/quon.log$")));
  EXPECT_STREQ(log.get("WARC-Concurrent-To"), manifest.get("WARC-Record-ID"));

  // A set drops duplicates, so two records sharing an id would leave it smaller than the record
  // list.
  std::set<std::string> ids;
  for (const record &r : recs) {
    ids.insert(r.get("WARC-Record-ID"));
    EXPECT_EQ(std::to_string(r.block.size()), r.get("Content-Length"));
  }
  EXPECT_EQ(ids.size(), recs.size());
}

// Without a resource record the archive holds the warcinfo record and the three closing ones,
// which puts the log copy at index 3.
TEST_F(WarcTest, LogCopyHoldsTheMessagesOfTheRun) {
  // Both settings matter: the messages have to pass the log's own filter before they can reach the
  // terminal.
  opt.quiet = false;
  opt.verbose = 0;
  warc_init();
  testing::internal::CaptureStderr();
  logputs(LOG_NOT_QUIET, "a line for the archive\n");
  warc_close();
  logputs(LOG_NOT_QUIET, "a line after the close\n");
  // The terminal gets both; the archive only the first.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "a line for the archive\na line after the close\n");
  auto recs = read_archive(base_ + ".warc.gz");
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[3].block, "a line for the archive\n");
}

// Covers three block sizes in one archive: long but compressible, empty, and too random to shrink.
// Each must come out as a gzip member of its own whose start is also the record's start.
TEST_F(WarcTest, CompressedRecordsAreOneMemberEach) {
  warc_init();
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(warc_write_resource_record(nullptr, "ftp://h/big", nullptr, nullptr, nullptr,
                                         nullptr, block_file(big), -1));
  ASSERT_TRUE(warc_write_resource_record(nullptr, "ftp://h/empty", nullptr, nullptr, nullptr,
                                         nullptr, block_file(""), -1));
  // A member too long to be assembled in memory gets its header in place.
  std::string noise(1300000, '\0');
  // The fixed seed gives the same noise on every run, so the compressed size stays the same too.
  unsigned seed = 3;
  for (char &c : noise) c = static_cast<char>(rand_r(&seed));
  ASSERT_TRUE(warc_write_resource_record(nullptr, "ftp://h/noise", nullptr, nullptr, nullptr,
                                         nullptr, block_file(noise), -1));
  warc_close();
  std::string file = read_file(base_ + ".warc.gz");
  auto members = gzip_members(file);
  // Three resource records between the warcinfo record and the three closing records.
  ASSERT_EQ(members.size(), 7u);
  // Members follow one another to the end of the file.
  EXPECT_EQ(members.back().offset + members.back().size, file.size());
  auto recs = read_archive(base_ + ".warc.gz");  // checks the "sl" fields
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_EQ(recs[1].block, big);
  EXPECT_EQ(recs[3].block, noise);
  // The noise does not shrink, so its 1300000 bytes stay above 1 MiB (1048576) after deflating.
  // This proves that the test really reached the path for long members.
  EXPECT_GT(members[3].size, 1u << 20);
  EXPECT_EQ(recs[1].offset, members[1].offset);
  // An empty block: Content-Length 0, the empty line, then the record end.
  EXPECT_STREQ(recs[2].get("Content-Length"), "0");
  // The expected tail is 17 characters of header text and four CRLF pairs, 25 bytes in all: one
  // pair ends the header line, one is the empty line, and two close the record.
  EXPECT_EQ(members[2].data.substr(members[2].data.size() - 25),
            "Content-Length: 0\r\n\r\n\r\n\r\n");
  EXPECT_STREQ(recs[2].get("WARC-Block-Digest"), "sha1:3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ");
}

// Rotation: the limit is tested before each record.
TEST_F(WarcTest, RotationNamesAndContents) {
  // The entries of files and types run in parallel: types[i] lists the record types expected in
  // files[i], in order. With a limit of 1 the warcinfo record alone already passes it, so each
  // further record opens a new file. The meta file takes number 3 from the sequence, which is why
  // out-00004 follows out-00002, and the manifest lands there instead of in the meta file.
  struct Case {
    int64_t max_size;
    bool compressed;
    std::vector<std::string> files;  // numbered files, then the meta file
    std::vector<std::vector<std::string>> types;
  } cases[] = {
      // A limit far above the records: one numbered file and the meta file.
      {1000000, true, {"out-00000.warc.gz", "out-meta.warc.gz"},
       {{"warcinfo", "resource", "resource"}, {"warcinfo", "metadata", "resource", "resource"}}},
      // A limit below any record: one record per file after its warcinfo.
      {1, false,
       {"out-00000.warc", "out-00001.warc", "out-00002.warc", "out-meta.warc", "out-00004.warc",
        "out-00005.warc", "out-00006.warc"},
       {{"warcinfo"},
        {"warcinfo", "resource"},
        {"warcinfo", "resource"},
        {"warcinfo"},
        {"warcinfo", "metadata"},
        {"warcinfo", "resource"},
        {"warcinfo", "resource"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.max_size);
    // Clears the files of the case before. The star stands outside the quotes so that the shell
    // expands it while the directory name stays quoted.
    ASSERT_EQ(system(("rm -f '" + dir_ + "'/out*").c_str()), 0);
    opt.warcmaxsize = c.max_size;
    opt.warccompression = c.compressed;
    warc_init();
    for (const char *name : {"ftp://h/1", "ftp://h/2"})
      ASSERT_TRUE(warc_write_resource_record(nullptr, name, nullptr, nullptr, nullptr, nullptr,
                                             block_file("data"), -1));
    warc_close();
    // Collected in the order the files were opened, which is the order the manifest must list them
    // in.
    std::vector<std::string> warcinfo_ids;
    std::string manifest;
    for (size_t i = 0; i < c.files.size(); i++) {
      SCOPED_TRACE(c.files[i]);
      auto recs = read_archive(path(c.files[i]));
      std::vector<std::string> types;
      for (const record &r : recs) types.push_back(r.get("WARC-Type"));
      EXPECT_EQ(types, c.types[i]);
      ASSERT_FALSE(recs.empty());
      EXPECT_EQ(recs[0].get("WARC-Filename"), c.files[i]);
      warcinfo_ids.push_back(recs[0].get("WARC-Record-ID"));
      for (const record &r : recs) {
        // The manifest is the one metadata record, but which file holds it depends on the limit,
        // so it is picked up while going through all of them.
        if (strcmp(r.get("WARC-Type"), "metadata") == 0) manifest = r.block;
        if (strcmp(r.get("WARC-Type"), "warcinfo") != 0) {
          EXPECT_STREQ(r.get("WARC-Warcinfo-ID"), recs[0].get("WARC-Record-ID"));
        }
      }
    }
    // The manifest lists every file opened up to the one that holds it.
    std::string expected;
    // Stops after the file that holds the manifest, since later files did not exist when it was
    // written. The first case expects both ids; the second expects five, for out-00000 to
    // out-00004, and leaves out out-00005 and out-00006.
    for (size_t i = 0; i < c.files.size(); i++) {
      expected += warcinfo_ids[i] + "\n";
      if (std::find(c.types[i].begin(), c.types[i].end(), "metadata") != c.types[i].end())
        break;
    }
    EXPECT_EQ(manifest, expected);
  }
}

// Header order of the record writers, and the HTTP pair's shared values.
TEST_F(WarcTest, RequestAndResponseRecords) {
  opt.warccompression = false;
  warc_init();
  // The caller makes the date and id once and hands them to both writers. The request takes the id
  // as its own record id, while the response names it in WARC-Concurrent-To, and that ties the
  // pair together.
  char date[WARC_DATE_SIZE], id[WARC_ID_SIZE];
  warc_timestamp(date);
  warc_uuid_str(id);
  ip_address ip = {AF_INET, {10, 1, 2, 3}};
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string post_head = "POST /f HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  // An offset of -1 says there is no payload, so this record has a block digest but no payload
  // digest among its headers.
  ASSERT_TRUE(warc_write_request_record("http://h/", date, id, &ip, block_file(get), -1));
  // The payload offset is the length of the HTTP head, here 39, so the payload digest starts at
  // the first byte of "data".
  ASSERT_TRUE(warc_write_request_record("http://h/f", date, id, nullptr, block_file(post_head + "data"),
                                        static_cast<int64_t>(post_head.size())));
  // The head is 38 bytes long and the block 43, which leaves the five bytes of "hello" as payload.
  // The media type "text/html" describes that payload; the record's own Content-Type stays the
  // HTTP message type.
  ASSERT_TRUE(warc_write_response_record("http://h/", date, id, &ip, block_file(head + "hello"),
                                         static_cast<int64_t>(head.size()), "text/html", 200, nullptr));
  warc_close();
  auto recs = read_archive(base_ + ".warc");
  ASSERT_EQ(recs.size(), 7u);
  const record &req = recs[1], &post = recs[2], &resp = recs[3];
  EXPECT_EQ(req.names(), (std::vector<std::string>{"WARC-Type", "WARC-Target-URI", "Content-Type",
                                                   "WARC-Date", "WARC-Record-ID", "WARC-IP-Address",
                                                   "WARC-Warcinfo-ID", "WARC-Block-Digest",
                                                   "Content-Length"}));
  EXPECT_STREQ(req.get("Content-Type"), "application/http;msgtype=request");
  EXPECT_EQ(req.block, get);
  // A request with a body: the payload digest covers the body alone.
  EXPECT_STREQ(post.get("WARC-Payload-Digest"), sha1_text("data").c_str());
  EXPECT_EQ(post.get("WARC-IP-Address"), nullptr);
  EXPECT_EQ(resp.names(), (std::vector<std::string>{"WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID",
                                                    "WARC-Concurrent-To", "WARC-Target-URI",
                                                    "WARC-Date", "WARC-IP-Address",
                                                    "WARC-Block-Digest", "WARC-Payload-Digest",
                                                    "Content-Type", "Content-Length"}));
  EXPECT_STREQ(resp.get("WARC-Concurrent-To"), req.get("WARC-Record-ID"));
  EXPECT_STREQ(resp.get("WARC-Date"), req.get("WARC-Date"));
  EXPECT_STREQ(resp.get("WARC-IP-Address"), "10.1.2.3");
  EXPECT_STREQ(resp.get("Content-Type"), "application/http;msgtype=response");
  EXPECT_EQ(resp.get("WARC-Block-Digest"), sha1_text(head + "hello"));
  EXPECT_EQ(resp.get("WARC-Payload-Digest"), sha1_text("hello"));
  // The response must get a fresh id: the one passed in belongs to the request.
  EXPECT_STRNE(resp.get("WARC-Record-ID"), id);
}

// The CDX index is switched on as well, because it also has a place for the digest and must cope
// when there is none.
TEST_F(WarcTest, DigestsOffLeaveEveryDigestHeaderOut) {
  opt.warcdigests = false;
  opt.warccdx = true;
  warc_init();
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_TRUE(warc_write_response_record("http://h/", nullptr, "<urn:uuid:x>", nullptr,
                                         block_file(head + "x"), static_cast<int64_t>(head.size()),
                                         nullptr, 200, nullptr));
  warc_close();
  for (const record &r : read_archive(base_ + ".warc.gz")) {
    EXPECT_EQ(r.get("WARC-Block-Digest"), nullptr) << r.get("WARC-Type");
    EXPECT_EQ(r.get("WARC-Payload-Digest"), nullptr) << r.get("WARC-Type");
  }
  std::string cdx = read_file(base_ + ".cdx");
  // The columns after the status are filled with dashes, not dropped, so the later columns keep
  // their positions.
  EXPECT_NE(cdx.find(" 200 - - - "), std::string::npos) << cdx;
}

// Offset 4 leaves "456789" as payload. Offset 10 is exactly the end and 25 lies past it; both
// count as an empty payload and not as an error.
TEST(WarcDigest, OnePassGivesBlockAndPayloadDigests) {
  const std::string data = "0123456789";
  struct Case {
    int64_t offset;
    std::string payload;
  } cases[] = {{0, data}, {4, "456789"}, {10, ""}, {25, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    FILE *f = tmpfile();
    fwrite(data.data(), 1, data.size(), f);
    // C requires a reposition between writing and reading a stream, and the digest has to start
    // from the first byte.
    rewind(f);
    unsigned char block[20], payload[20];
    ASSERT_EQ(warc_sha1_stream_with_payload(f, block, payload, c.offset), 0);
    fclose(f);
    // Both strings are allocated for the caller and start with "sha1:"; they are freed below.
    char *b = warc_base32_sha1_digest(block), *p = warc_base32_sha1_digest(payload);
    EXPECT_EQ(b, sha1_text(data));
    EXPECT_EQ(p, sha1_text(c.payload));
    xfree(b);
    xfree(p);
  }
  // Payloads longer than one read block.
  std::string big(100000, 'q');
  // The single odd byte makes the position count: the payload from 40000 on must have it at index
  // 30000, so a slice of the right length but the wrong start gives another digest.
  big[70000] = 'z';
  FILE *f = tmpfile();
  fwrite(big.data(), 1, big.size(), f);
  rewind(f);
  unsigned char block[20], payload[20];
  ASSERT_EQ(warc_sha1_stream_with_payload(f, block, payload, 40000), 0);
  fclose(f);
  char *p = warc_base32_sha1_digest(payload);
  EXPECT_EQ(p, sha1_text(big.substr(40000)));
  xfree(p);
  // A stream that cannot be read fails.
  FILE *w = fopen("/dev/null", "w");
  // The stream is open for writing only, so the first read fails and the function returns 1
  // instead of the digest of nothing.
  EXPECT_EQ(warc_sha1_stream_with_payload(w, block, payload, -1), 1);
  fclose(w);
}

// Five bits make one character, and no padding is added: "f" is 01100110, which splits into 01100
// (12, M) and 110 filled up to 11000 (24, Y).
TEST(WarcDigest, Base32EncodingAndStrictDecoding) {
  struct Enc {
    std::string data, text;
  } encodings[] = {{"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"},
                   {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const Enc &e : encodings) {
    // The encoder has to end the text with a null byte itself, since the buffer is not cleared and
    // is compared as a C string. The longest result here takes 10 characters and that null.
    char out[32];
    base32_encode(reinterpret_cast<const unsigned char *>(e.data.data()), e.data.size(), out);
    EXPECT_EQ(out, e.text) << e.data;
  }
  const char *good = "3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ";  // SHA-1 of nothing
  unsigned char digest[20];
  // Exactly 32 characters of five bits each make the 160 bits of a SHA-1 digest.
  ASSERT_TRUE(base32_decode_sha1(good, digest));
  char *back = warc_base32_sha1_digest(digest);
  // Skips the five characters of "sha1:", which the encoder adds and the decoder does not take.
  EXPECT_STREQ(back + 5, good);
  xfree(back);
  const char *bad[] = {
      "3i42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ",   // lower case
      "3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBY",    // 31 characters
      "3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJA",  // 33 characters
      "3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBY=",   // padding
      "1I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ",   // not in the alphabet
      "3I42H3S6NNFQ2MSV 7XZKYAYSCX5QBYJ",   // blank inside
      "",
  };
  for (const char *text : bad) EXPECT_FALSE(base32_decode_sha1(text, digest)) << text;
}

// The pattern pins the two fixed parts of a random UUID: the version digit 4 and a variant digit
// of 8, 9, a or b.
TEST(WarcIds, RecordIdsAndDatesHaveTheirForms) {
  std::regex id_form("<urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}>");
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    char id[WARC_ID_SIZE];
    warc_uuid_str(id);
    // Ten characters of "<urn:uuid:", 36 of the UUID and the closing bracket.
    ASSERT_EQ(strlen(id), 47u);
    EXPECT_TRUE(std::regex_match(id, id_form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  char date[WARC_DATE_SIZE];
  // The function returns the buffer it was given, so a call can be used directly as an argument.
  EXPECT_EQ(warc_timestamp(date), date);
  // Checks the shape only. The tens digit of the seconds may be 6, which lets a leap second
  // through.
  EXPECT_TRUE(std::regex_match(date, std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z")))
      << date;
}

// The target of the open descriptor whose file name starts with PREFIX
// (the streams of warc_tempfile have no descriptor of their own to ask).
std::string open_file_under(const std::string &prefix) {
  // Linux lists every open descriptor here as a symbolic link to its file, which also finds files
  // that no longer have a name in any directory.
  DIR *dir = opendir("/proc/self/fd");
  std::string found;
  // When the directory cannot be opened the loop ends at once and the result is empty, which
  // callers see as "not found".
  while (dirent *e = dir ? readdir(dir) : nullptr) {
    char link[300], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
    // readlink writes no null byte, so the target is always built from the returned length. For
    // "." and ".." it fails with a negative count and the entry is skipped.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0)
      found = std::string(target, static_cast<size_t>(n));
  }
  if (dir) closedir(dir);
  return found;
}

// The descriptor path of the open file whose name starts with PREFIX.
std::string descriptor_under(const std::string &prefix) {
  // Same scan as in open_file_under, but it gives back the link itself. Opening or stat-ing that
  // path reaches the file even after it was unlinked, which the target's old name would not. If
  // several descriptors match, the last one listed wins.
  DIR *dir = opendir("/proc/self/fd");
  std::string found;
  while (dirent *e = dir ? readdir(dir) : nullptr) {
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0)
      found = link;
  }
  if (dir) closedir(dir);
  return found;
}

// Each of the three responses takes a different way to its digests, and the expected values are
// built so that hashing the wrong source shows up as a mismatch.
TEST_F(WarcTest, DigestsAreTakenWhileTheBlockIsWritten) {
  opt.warccompression = false;
  warc_init();
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  std::string body(300000, 'b');
  FILE *f = warc_tempfile();
  ASSERT_NE(f, nullptr);
  fwrite(head.data(), 1, head.size(), f);
  // Must come after the last byte of the head and before the first of the body, because the
  // payload digest starts at the current point of writing.
  warc_tempfile_mark_payload(f);
  fwrite(body.data(), 1, body.size(), f);
  // The 300000 bytes have to be in the file before one is changed there; bytes still in the
  // stream's buffer would overwrite the change later.
  fflush(f);
  // A byte changed behind the stream's back shows that the digests come
  // from the writing, not from reading the file again.
  std::string fd_path = descriptor_under(dir_ + "/quon");
  ASSERT_NE(fd_path, "");
  int fd = open(fd_path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Goes through a second descriptor, so the stream learns nothing of it. The head is 19 bytes
  // long, so this hits file offset 29, which is body[10].
  ASSERT_EQ(pwrite(fd, "X", 1, static_cast<off_t>(head.size() + 10)), 1);
  close(fd);
  ASSERT_TRUE(warc_write_response_record("http://h/", nullptr, "<urn:uuid:x>", nullptr, f,
                                         static_cast<int64_t>(head.size()), nullptr, 200, nullptr));
  // Without the mark, or with a block written out of order, the digests
  // are read from the file.
  f = block_file(head + body);
  ASSERT_TRUE(warc_write_response_record("http://h/2", nullptr, "<urn:uuid:x>", nullptr, f,
                                         static_cast<int64_t>(head.size()), nullptr, 200, nullptr));
  f = warc_tempfile();
  fwrite(head.data(), 1, head.size(), f);
  warc_tempfile_mark_payload(f);
  fwrite(body.data(), 1, body.size(), f);
  // Steps back to the first body byte and replaces it after it was already hashed. The running
  // digests no longer match the file, so they have to be given up for this block.
  fseek(f, static_cast<long>(head.size()), SEEK_SET);
  fputc('Y', f);
  ASSERT_TRUE(warc_write_response_record("http://h/3", nullptr, "<urn:uuid:x>", nullptr, f,
                                         static_cast<int64_t>(head.size()), nullptr, 200, nullptr));
  warc_close();
  auto recs = read_archive(base_ + ".warc");
  ASSERT_EQ(recs.size(), 7u);
  std::string changed = body;
  changed[10] = 'X';
  // The archive holds the changed byte while both digests below still describe the body as it was
  // written.
  EXPECT_EQ(recs[1].block, head + changed);
  EXPECT_STREQ(recs[1].get("WARC-Payload-Digest"), sha1_text(body).c_str());
  EXPECT_STREQ(recs[1].get("WARC-Block-Digest"), sha1_text(head + body).c_str());
  EXPECT_STREQ(recs[2].get("WARC-Payload-Digest"), sha1_text(body).c_str());
  std::string overwritten = body;
  overwritten[0] = 'Y';
  EXPECT_EQ(recs[3].block, head + overwritten);
  EXPECT_STREQ(recs[3].get("WARC-Payload-Digest"), sha1_text(overwritten).c_str());
  EXPECT_STREQ(recs[3].get("WARC-Block-Digest"), sha1_text(head + overwritten).c_str());
}

// A short block is held in memory, its file left empty; writes out of
// order, gaps and reads behave as in a file, also once the block grows
// long enough to move to its file.
TEST_F(WarcTest, ShortBlocksStayInMemoryUntilTheyGrowLong) {
  opt.warccompression = false;
  warc_init();
  // The totals are 1510, 70000 and 71003 bytes. Only the first stays within 65536; the second
  // passes it through written bytes, the third through a seek followed by just three bytes.
  struct Case {
    const char *name;
    size_t first, gap, second;  // first bytes, a seek past the end, more bytes
  };
  const Case cases[] = {
      {"short", 1000, 10, 500},
      {"long by the last write", 60000, 0, 10000},
      {"long by a gap", 1000, 70000, 3},
  };
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    FILE *f = warc_tempfile();
    ASSERT_NE(f, nullptr) << c.name;
    std::string want(c.first, 'a');
    fwrite(want.data(), 1, want.size(), f);
    // Overwrite the third byte, then go on past a gap that reads as zeros.
    fseek(f, 2, SEEK_SET);
    fputc('Z', f);
    want[2] = 'Z';
    // The target is counted from the start of the file, so the earlier step back to the third byte
    // does not matter.
    fseek(f, static_cast<long>(c.first + c.gap), SEEK_SET);
    std::string more(c.second, 'm');
    fwrite(more.data(), 1, more.size(), f);
    want += std::string(c.gap, '\0') + more;
    // Empties the stream's own buffer first; otherwise a size of 0 could merely mean that nothing
    // had been passed on yet.
    fflush(f);
    struct stat st;
    std::string fd_path = descriptor_under(dir_ + "/quon");
    ASSERT_EQ(stat(fd_path.c_str(), &st), 0) << c.name;
    // An empty file is the proof that the block is held in memory; past 65536 bytes the file must
    // hold all of it, including the part that was in memory before.
    EXPECT_EQ(st.st_size, want.size() > 65536 ? static_cast<off_t>(want.size()) : 0) << c.name;
    EXPECT_EQ(ftello(f), static_cast<off_t>(want.size())) << c.name;
    rewind(f);
    // Asks for ten bytes more than were written, so a read that runs on past the end shows up in
    // the count.
    std::string back(want.size() + 10, '?');
    EXPECT_EQ(fread(&back[0], 1, back.size(), f), want.size()) << c.name;
    back.resize(want.size());
    EXPECT_EQ(back, want) << c.name;
    ASSERT_TRUE(warc_write_resource_record(nullptr, "ftp://h/f", nullptr, nullptr, nullptr,
                                           nullptr, f, -1)) << c.name;
    expected.push_back(want);
  }
  warc_close();
  auto recs = read_archive(base_ + ".warc");
  // Seven records: the warcinfo record, one for each of the three cases, and the three closing
  // records. The cases therefore start at index 1.
  ASSERT_EQ(recs.size(), 2 + std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(recs[1 + i].block, expected[i]) << cases[i].name;
    EXPECT_STREQ(recs[1 + i].get("WARC-Block-Digest"), sha1_text(expected[i]).c_str())
        << cases[i].name;
  }
}

// A temporary file filled the way a transfer fills it: in pieces, each
// flushed.
FILE *block_file_in_pieces(const std::string &content, size_t piece) {
  FILE *f = warc_tempfile();
  EXPECT_NE(f, nullptr);
  // The last piece is cut to what is left: 10 bytes in pieces of 4 go out as 4, 4 and 2.
  for (size_t at = 0; f && at < content.size(); at += piece) {
    fwrite(content.data() + at, 1, std::min(piece, content.size() - at), f);
    // Without this the C library would gather small pieces in its buffer, and the block would not
    // arrive bit by bit while it is being written.
    fflush(f);
  }
  return f;
}

// The threads that deflate and hash a long block while it is written block
// every signal: the time-outs' SIGALRM must reach the main thread.
TEST_F(WarcTest, WorkerThreadsBlockEverySignal) {
  warc_init();
  std::string data(2 << 20, 'x');
  // The threads are inspected between this call and the writing of the record, while the block is
  // still open and they are at work.
  FILE *f = block_file_in_pieces(data, 65536);
  ASSERT_NE(f, nullptr);
  std::string self = std::to_string(getpid());
  int workers = 0;
  DIR *dir = opendir("/proc/self/task");
  ASSERT_NE(dir, nullptr);
  while (dirent *e = readdir(dir)) {
    // On Linux the main thread's task id equals the process id. It is left out because it is the
    // one thread that has to keep receiving signals.
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    std::string status = read_file(std::string("/proc/self/task/") + e->d_name + "/status");
    size_t at = status.find("SigBlk:");
    ASSERT_NE(at, std::string::npos);
    // The status file gives the mask in hexadecimal, with signal n at bit n - 1; strtoull skips
    // the tab after the seven characters of "SigBlk:". Taking bit 8 (SIGKILL, 9) and bit 18
    // (SIGSTOP, 19) out of 0x7fffffff gives the 0x7ffbfeff tested here.
    unsigned long long mask = strtoull(status.c_str() + at + 7, nullptr, 16);
    // Signals 1 to 31, all but SIGKILL and SIGSTOP, which cannot be blocked.
    EXPECT_EQ(mask & 0x7ffbfeffULL, 0x7ffbfeffULL) << e->d_name << " " << std::hex << mask;
    workers++;
  }
  closedir(dir);
  // Guards the loop itself: with no worker threads it would check nothing and still pass.
  EXPECT_GE(workers, 3);
  ASSERT_TRUE(warc_write_resource_record(nullptr, "ftp://h/x", nullptr, nullptr, nullptr,
                                         nullptr, f, -1));
}

// Records of many blocks, deflated in parallel, some while they are
// written: each is still one member that inflates to the record, about as
// small as one deflate stream makes.
TEST_F(WarcTest, LongRecordsAreOneMemberOfTheirBlocks) {
  warc_init();
  std::string text;
  // The numbers jump about so that lines differ: 0, 7919, 15838 and so on, wrapping to 2944 at i =
  // 13. Lines are about 30 bytes long, so i stays below some 50000 and the product fits an int.
  for (int i = 0; text.size() < 1500000; i++)
    text += "line " + std::to_string(i * 7919 % 100003) + " of a long text block\n";
  std::string mixed = text;
  unsigned seed = 7;
  // The middle 500000 bytes become noise, so one record has parts that shrink well on both sides
  // of a part that does not shrink at all.
  for (size_t i = 400000; i < 900000; i++) mixed[i] = static_cast<char>(rand_r(&seed));
  std::vector<std::string> blocks;
  // Lengths of 130772, 261944, 262144 and 397216 bytes: just short of a multiple of 131072,
  // exactly on one, and a little past one. The record's header lines come on top of these.
  for (size_t size : {131072 - 300, 131072 * 2 - 200, 131072 * 2, 131072 * 3 + 4000})
    blocks.push_back(text.substr(0, size));
  blocks.push_back(text);
  blocks.push_back(mixed);
  blocks.push_back(mixed.substr(0, 262144 + 10));
  for (size_t i = 0; i < blocks.size(); i++) {
    // The first four blocks are built by block_file, the other three in flushed pieces of 8260,
    // 8277 and 8294 bytes. None of these divides 131072, so pieces straddle its multiples.
    FILE *f = i < 4 ? block_file(blocks[i]) : block_file_in_pieces(blocks[i], 8192 + 17 * i);
    ASSERT_TRUE(warc_write_resource_record(nullptr, "ftp://h/long", nullptr, nullptr, nullptr,
                                           nullptr, f, -1));
  }
  warc_close();
  std::string file = read_file(base_ + ".warc.gz");
  auto members = gzip_members(file);
  auto recs = read_archive(base_ + ".warc.gz");
  // The warcinfo record comes first and three closing records last, hence the shift by one when
  // blocks are matched to records and members.
  ASSERT_EQ(recs.size(), blocks.size() + 4);
  for (size_t i = 0; i < blocks.size(); i++) {
    EXPECT_EQ(recs[i + 1].block, blocks[i]) << i;
    // Used twice: it goes into compress2 as the room available and comes back as the length of the
    // compressed data.
    uLongf bound = compressBound(members[i + 1].data.size());
    std::string one(bound, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef *>(one.data()), &bound,
                        reinterpret_cast<const Bytef *>(members[i + 1].data.data()),
                        members[i + 1].data.size(), 9), Z_OK);
    // Allows one percent and 40 bytes over a single level 9 stream of the same data: against a
    // reference of 100000 bytes the member must stay below 101040. Splitting the work must not
    // cost more than that.
    EXPECT_LT(members[i + 1].size, bound * 101 / 100 + 40) << i;
  }
}

TEST_F(WarcTest, TemporaryFilesAreUnlinkedAndFallBackToVarTmp) {
  FILE *f = warc_tempfile();
  ASSERT_NE(f, nullptr);
  std::string target = open_file_under(dir_ + "/quon");
  // Linux adds this mark to the link target once the file has no name left, so nothing stays
  // behind if the process dies.
  EXPECT_NE(target.find("(deleted)"), std::string::npos) << target;
  // Read-write.
  fputs("abc", f);
  rewind(f);
  char buf[4] = {};
  EXPECT_EQ(fread(buf, 1, 3, f), 3u);
  fclose(f);
  xfree(opt.warctempdir);
  // The directory does not exist, so creating the file there fails and the second place is tried.
  opt.warctempdir = xstrdup((dir_ + "/missing").c_str());
  f = warc_tempfile();
  ASSERT_NE(f, nullptr);
  EXPECT_NE(open_file_under("/var/tmp/quon"), "");
  fclose(f);
  // Closed files may be kept, emptied, for the next ones until the end.
  warc_close();
  EXPECT_EQ(open_file_under("/var/tmp/quon"), "");
  // A template past 100 bytes fails.
  xfree(opt.warctempdir);
  std::string deep = dir_ + "/" + std::string(90, 'd');
  // The directory is really there, so the failure below comes from the length of the path alone.
  // It also shows that a path too long gives null and does not fall back to /var/tmp.
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  opt.warctempdir = xstrdup(deep.c_str());
  EXPECT_EQ(warc_tempfile(), nullptr);
}

// The settings add up: in the second case opt.warcfile still names the missing directory of the
// first. Expecting the CDX message there means that warc_init reads the CDX file before it opens
// the archive.
TEST_F(WarcTest, StartUpFailuresEndTheRun) {
  struct Case {
    const char *setting;
    std::string value;
    const char *message;
  } cases[] = {
      {"warcfile", dir_ + "/no/such/dir/out", "Could not open WARC file"},
      {"warccdxdedup", dir_ + "/missing.cdx", "Could not read CDX file .*missing.cdx.* for deduplication"},
  };
  // The message is matched on standard error, so it must not be silenced.
  opt.quiet = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting);
    if (strcmp(c.setting, "warcfile") == 0) {
      xfree(opt.warcfile);
      opt.warcfile = xstrdup(c.value.c_str());
    } else {
      opt.warccdxdedup = xstrdup(c.value.c_str());
    }
    // The call runs in a child process, so its exit does not end the test program and the loop can
    // go on.
    EXPECT_EXIT(warc_init(), testing::ExitedWithCode(1), c.message);
  }
}

// A write that fails half-way (here: past the file size limit) cuts the
// archive back to its last complete record, and nothing is written after.
TEST_F(WarcTest, FailedWriteLeavesOnlyWholeRecords) {
  // Both passes run in one process, so the second also shows that a new warc_init makes writing
  // possible again after a failed run.
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    opt.warccompression = compressed;
    opt.warckeeplog = false;
    warc_init();
    ASSERT_TRUE(warc_write_resource_record(nullptr, "ftp://h/small", nullptr, nullptr, nullptr,
                                           nullptr, block_file("small"), -1));
    std::string name = base_ + (compressed ? ".warc.gz" : ".warc");
    // Taken while the archive is still open: finished records must already be in the file, and
    // this is the state the failed write has to return to.
    std::string before = read_file(name);
    // Random bytes do not compress: the record cannot fit either way.
    std::string big(300000, '\0');
    ASSERT_TRUE(random_bytes(big.data(), big.size()));
    FILE *block = block_file(big);
    // The size limit holds for every file the process writes, so the temporary file has to be
    // complete before the limit is set.
    fflush(block);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    // Leaves room for 100000 of the 300000 bytes, so the write starts well and breaks off inside
    // the record. Only the soft limit is lowered, so it can be raised again afterwards.
    lim.rlim_cur = before.size() + 100000;
    // By default this signal ends the process. Ignored, it lets the write return an error instead,
    // so it has to be set before the limit is.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    bool ok = warc_write_resource_record(nullptr, "ftp://h/big", nullptr, nullptr, nullptr,
                                         nullptr, block, -1);
    // Restored before any check, so that the later refusals cannot come from the limit itself.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(ok);
    EXPECT_EQ(read_file(name), before);
    // The flag stays down: later records change nothing, also at the close.
    EXPECT_FALSE(warc_write_resource_record(nullptr, "ftp://h/later", nullptr, nullptr, nullptr,
                                            nullptr, block_file("later"), -1));
    warc_close();
    EXPECT_EQ(read_file(name), before);
    // Only the warcinfo record and "small" are left; the close added no manifest, arguments or log
    // record.
    EXPECT_EQ(read_archive(name).size(), 2u);
  }
}

}  // namespace
