// Request building, response head parsing, Content-Range, header
// parameters, Content-Disposition and HTTP dates.

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "http.h"
#include "utils.h"

namespace {

// Checks the text side of HTTP: building requests byte by byte, finding the end of a response
// head, splitting it into lines and fields, and reading status, Content-Range, parameters, file
// names and dates. Most groups are tables, where a struct holds input and expected result, a
// TEST_P body runs the parser, and an instantiation lists the cases. Later groups build on earlier
// ones: file names come from header parameters, whose names and values extract_param delivers.
// Parsed pieces are mostly begin and end pointers rather than NUL-terminated strings, so the tests
// turn them into std::string before comparing.
std::string text_of(const http_request *req) {
  size_t n;
  char *t = request_text(req, &n);
  std::string s(t, n);
  xfree(t);
  return s;
}

// ---------------------------------------------------------------------------
// Requests

TEST(HttpRequest, ExactBytes) {
  // The path is a heap copy that the request takes over, so the test frees only the request
  // itself.
  http_request *req = request_new("GET", xstrdup("/a"));
  // OWNS_NOTHING tells the request not to free name and value, which is required here because both
  // are string literals. The casts only satisfy the parameter type.
  request_set_header(req, const_cast<char *>("Host"), const_cast<char *>("h"),
                     OWNS_NOTHING);
  request_set_header(req, const_cast<char *>("Accept"),
                     const_cast<char *>("*/*"), OWNS_NOTHING);
  EXPECT_EQ(text_of(req), "GET /a HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n");
  EXPECT_STREQ(request_method(req), "GET");
  request_free(req);
}

// Even with no headers the empty line that ends the head must be written, hence two CRLF pairs in
// a row.
TEST(HttpRequest, NoHeaders) {
  http_request *req = request_new("HEAD", xstrdup("/"));
  EXPECT_EQ(text_of(req), "HEAD / HTTP/1.1\r\n\r\n");
  request_free(req);
}

// Each case applies a list of operations to a fresh request and compares
// the header block that results.
struct HeaderOp {
  enum Kind { SET, USER, REMOVE } kind;
  const char *a;  // name, user line or name to remove
  const char *b;  // value for SET (null: no value)
};

struct HeaderCase {
  const char *title;
  std::vector<HeaderOp> ops;
  const char *headers;  // the lines between the request line and CRLF CRLF
};

// An empty fixture that only binds the case type to the tests. The instantiation further down
// supplies the values, and the other fixtures of this kind work the same way.
class HeaderSets : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderSets, Bytes) {
  const HeaderCase &c = GetParam();
  http_request *req = request_new("GET", xstrdup("/x"));
  std::vector<std::string> lines;  // user lines must outlive the request
  // The request keeps pointers into these strings. Without the reserve, a growing vector would
  // move them, and the characters of a short string live inside the string object, so earlier
  // pointers would dangle. One slot per operation is enough, as each adds at most one line.
  lines.reserve(c.ops.size());
  for (const HeaderOp &op : c.ops) {
    switch (op.kind) {
      case HeaderOp::SET:
        // OWNS_BOTH passes the heap copies to the request. This holds for a null value as well: no
        // header is added then, yet the name copy is no longer the test's to free.
        request_set_header(req, xstrdup(op.a), op.b ? xstrdup(op.b) : nullptr,
                           OWNS_BOTH);
        break;
      case HeaderOp::USER:
        lines.emplace_back(op.a);
        request_set_user_header(req, lines.back().c_str());
        break;
      case HeaderOp::REMOVE:
        request_remove_header(req, op.a);
        break;
    }
  }
  // The expected lines bring their own CRLF, so a single further CRLF ends the head. With no lines
  // at all the result is the request line and the empty line.
  EXPECT_EQ(text_of(req),
            std::string("GET /x HTTP/1.1\r\n") + c.headers + "\r\n")
      << c.title;
  request_free(req);
}

// Names match in any letter case, and a replacement keeps the old position but takes the new
// spelling: setting "host" after "Host" and "Accept" gives "host: b" in first place. A user line
// follows the same rule, so it overrides a built-in header instead of appearing twice. Only the
// blanks right after its colon are dropped; "X-A:   b c" keeps the inner one. An empty value is
// still written, with the colon and space.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderSets,
    ::testing::Values(
        HeaderCase{"order kept", {{HeaderOp::SET, "B", "1"}, {HeaderOp::SET, "A", "2"}},
                   "B: 1\r\nA: 2\r\n"},
        HeaderCase{"replace in place, new spelling",
                   {{HeaderOp::SET, "Host", "a"},
                    {HeaderOp::SET, "Accept", "*/*"},
                    {HeaderOp::SET, "host", "b"}},
                   "host: b\r\nAccept: */*\r\n"},
        HeaderCase{"null value adds nothing", {{HeaderOp::SET, "X", nullptr}}, ""},
        HeaderCase{"null value leaves an existing header",
                   {{HeaderOp::SET, "X", "1"}, {HeaderOp::SET, "x", nullptr}},
                   "X: 1\r\n"},
        HeaderCase{"user line trims blanks after colon",
                   {{HeaderOp::USER, "X-A:   b c", nullptr}}, "X-A: b c\r\n"},
        HeaderCase{"user line without colon ignored",
                   {{HeaderOp::USER, "no colon here", nullptr}}, ""},
        HeaderCase{"later user line replaces earlier at its place",
                   {{HeaderOp::USER, "X: 1", nullptr},
                    {HeaderOp::SET, "Y", "y"},
                    {HeaderOp::USER, "x: 2", nullptr}},
                   "x: 2\r\nY: y\r\n"},
        HeaderCase{"user line replaces a built-in header",
                   {{HeaderOp::SET, "User-Agent", "Quon"},
                    {HeaderOp::SET, "Accept", "*/*"},
                    {HeaderOp::USER, "user-agent: Me", nullptr}},
                   "user-agent: Me\r\nAccept: */*\r\n"},
        HeaderCase{"user line with empty value",
                   {{HeaderOp::USER, "Empty:", nullptr}}, "Empty: \r\n"},
        HeaderCase{"remove moves the rest up",
                   {{HeaderOp::SET, "A", "1"},
                    {HeaderOp::SET, "B", "2"},
                    {HeaderOp::SET, "C", "3"},
                    {HeaderOp::REMOVE, "b", nullptr}},
                   "A: 1\r\nC: 3\r\n"},
        HeaderCase{"remove of a missing name",
                   {{HeaderOp::SET, "A", "1"}, {HeaderOp::REMOVE, "Z", nullptr}},
                   "A: 1\r\n"}));

// Forty headers force the header array to be enlarged, and the final comparison shows that entries
// and order survive it.
TEST(HttpRequest, GrowsPastInitialCapacity) {
  http_request *req = request_new("GET", xstrdup("/"));
  std::string expect = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 40; ++i) {
    char *name = aprintf("H%d", i);
    char *value = aprintf("%d", i * 7);
    // Read before the next call, which hands both strings to the request.
    expect += std::string(name) + ": " + value + "\r\n";
    request_set_header(req, name, value, OWNS_BOTH);
  }
  EXPECT_EQ(req->count, 40);
  // Removal reports whether something was found, so the second attempt must be false. A name has
  // to match completely: "h0" does not take H10 or H20 with it.
  EXPECT_TRUE(request_remove_header(req, "h0"));
  EXPECT_FALSE(request_remove_header(req, "h0"));
  // "H0: 0" and its CRLF make seven characters.
  expect.erase(expect.find("H0: 0\r\n"), 7);
  EXPECT_EQ(text_of(req), expect + "\r\n");
  request_free(req);
}

// ---------------------------------------------------------------------------
// Finding the end of a head

// Feeds DATA to the terminator in pieces of the given sizes, as the hunk
// reader would, and returns the length of the head found (-1: not found).
long head_end(const std::string &data, std::vector<int> pieces) {
  // Counts the bytes already consumed. The terminator gets the start of the data, the start of the
  // new piece and its length, so it can look back across the border between pieces. The sizes must
  // not add up to more than the data holds, or it would read past the end.
  size_t have = 0;
  for (int n : pieces) {
    const char *end = response_head_terminator(data.data(), data.data() + have, n);
    // The pointer is just behind the empty line, so its distance from the start is the length of
    // the head, and 0 means that there is no head at all.
    if (end) return end - data.data();
    have += n;
  }
  return -1;
}

struct TermCase {
  const char *title;
  std::string data;
  std::vector<int> pieces;
  // Bytes up to and including the empty line, 0 when the reply has no head, -1 when more data is
  // needed.
  long expect;
};

class HeadTerminator : public ::testing::TestWithParam<TermCase> {};

TEST_P(HeadTerminator, Ends) {
  const TermCase &c = GetParam();
  EXPECT_EQ(head_end(c.data, c.pieces), c.expect) << c.title;
}

// The first head has 15 + 2 + 4 + 2 + 2 = 25 bytes, and the body is not counted. In "split after
// CR" 18 bytes end in CR LF CR, and the first byte of the second piece completes the head at 19,
// which only works by looking back. A reply that does not start with "HTTP" has length 0, so it is
// all body. A two-byte peek is judged by what it has: "HT" may still become "HTTP" and waits,
// while "HX" cannot.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadTerminator,
    ::testing::Values(
        TermCase{"crlf crlf", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", {29}, 25},
        TermCase{"lf lf", "HTTP/1.0 200 OK\nA: b\n\nbody", {26}, 22},
        TermCase{"split after CR", "HTTP/1.1 200 OK\r\n\r\nxyz", {18, 4}, 19},
        TermCase{"split after first LF", "HTTP/1.1 200 OK\r\n\r\nxyz", {17, 5}, 19},
        TermCase{"final lf lf at the data end", "HTTP/1.0 200 OK\n\n", {17}, 17},
        TermCase{"lone CRs never end", "HTTP/1.1 200 OK\r\r\r\r", {19}, -1},
        TermCase{"not ended yet", "HTTP/1.1 200 OK\r\nA: b\r\n", {23}, -1},
        TermCase{"HTTP/0.9 reply", "ICY 200 OK\r\n\r\n", {14}, 0},
        TermCase{"short first peek that fits HTTP", "HTTP/1.1 200 OK\n\n", {2, 15}, 17},
        TermCase{"short first peek that does not", "HX", {2}, 0}));

// The text must end with an empty line. Bare LF counts as a line end, and the two styles may be
// mixed, as in the third check. One line end alone is not enough.
TEST(HttpResponse, HeadCompleteness) {
  EXPECT_TRUE(response_head_complete_p("HTTP/1.1 200 OK\r\n\r\n"));
  EXPECT_TRUE(response_head_complete_p("HTTP/1.0 200 OK\n\n"));
  EXPECT_TRUE(response_head_complete_p("HTTP/1.0 200 OK\n\r\n"));
  EXPECT_FALSE(response_head_complete_p("HTTP/1.1 200 OK\r\nContent-Le"));
  EXPECT_FALSE(response_head_complete_p("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(response_head_complete_p(""));
}

// ---------------------------------------------------------------------------
// Splitting and reading heads

int line_count(const http_response *r) {
  int n = 0;
  if (r->lines)
    while (r->lines[n]) ++n;
  return n;
}

TEST(HttpResponse, HttpZeroNine) {
  // An empty head stands for a reply without headers. It gets status 200 and a message of its own,
  // and looking up a field finds nothing instead of failing.
  http_response *r = resp_new("");
  EXPECT_EQ(r->lines, nullptr);
  char *msg = nullptr;
  EXPECT_EQ(resp_status(r, &msg), 200);
  EXPECT_STREQ(msg, "No headers, assuming HTTP/0.9");
  xfree(msg);
  const char *b, *e;
  EXPECT_FALSE(resp_header_get(r, "Content-Length", &b, &e));
  resp_free(r);
}

TEST(HttpResponse, StatusOnly) {
  http_response *r = resp_new("HTTP/1.1 200 OK\r\n\r\n");
  // The status line and the empty line behind it.
  EXPECT_EQ(line_count(r), 2);
  const char *b, *e;
  // Even a name equal to the whole status line is not found, because the search covers fields and
  // not the status line.
  EXPECT_FALSE(resp_header_get(r, "HTTP/1.1 200 OK", &b, &e));
  EXPECT_FALSE(resp_header_get(r, "X", &b, &e));
  resp_free(r);
}

TEST(HttpResponse, FieldsAndFolding) {
  const char *head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Length : 5\r\n"
      "content-length:7\r\n"
      "X-Folded: one\r\n"
      "  two\r\n"
      "\tthree  \r\n"
      "Set-Cookie: a=1\r\n"
      "Set-Cookie: b=2\r\n"
      "Empty:\r\n"
      "\r\n";
  http_response *r = resp_new(head);
  // Status line, six fields and the empty line. The two folded lines belong to X-Folded and get no
  // entries of their own.
  EXPECT_EQ(line_count(r), 8);
  const char *b, *e;
  ASSERT_TRUE(resp_header_get(r, "Content-Length", &b, &e));
  // The blank before the colon in "Content-Length : 5" keeps that line from matching, so the
  // search goes on to the second one, which matches in lower case.
  EXPECT_EQ(std::string(b, e), "7");

  // The located value keeps the inner line breaks; copies never do.
  ASSERT_TRUE(resp_header_get(r, "x-folded", &b, &e));
  EXPECT_EQ(std::string(b, e), "one\r\n  two\r\n\tthree");
  char buf[512];
  ASSERT_TRUE(resp_header_copy(r, "X-Folded", buf, sizeof buf));
  EXPECT_STREQ(buf, "one two three");
  char *dup = resp_header_strdup(r, "X-Folded");
  EXPECT_STREQ(dup, "one two three");
  xfree(dup);

  // A size of 5 leaves room for four characters and the NUL, so "one two three" is cut to "one ".
  // Truncation is not an error, and the return value only says whether the field exists, which is
  // why a size of 0 also gives true.
  ASSERT_TRUE(resp_header_copy(r, "X-Folded", buf, 5));
  EXPECT_STREQ(buf, "one ");
  EXPECT_TRUE(resp_header_copy(r, "X-Folded", buf, 0));
  EXPECT_FALSE(resp_header_copy(r, "X-Missing", buf, sizeof buf));
  EXPECT_EQ(resp_header_strdup(r, "X-Missing"), nullptr);

  // "Empty:" is longer than the name, so it is found with an empty value.
  ASSERT_TRUE(resp_header_get(r, "Empty", &b, &e));
  // Found but empty differs from not found: the call succeeds and both pointers are equal.
  EXPECT_EQ(b, e);

  // Walking every field of one name.
  std::vector<std::string> cookies;
  // The search returns the index of the match, and the loop's increment moves past it; without
  // that step the same field would be found forever. The value -1 ends the walk.
  for (int i = 0; (i = resp_header_locate(r, "Set-Cookie", i, &b, &e)) != -1; ++i)
    cookies.emplace_back(b, e);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  resp_free(r);
}

// A line break together with the blanks after it becomes one space, and so does the empty line's
// worth of blanks in "a\r\n \t b", which gives "a b". A lone CR or LF is treated in the same way,
// so a copied value cannot start a new line where it is printed or sent on.
TEST(HttpResponse, ValueCopiesHaveNoLineBreaks) {
  struct {
    const char *raw;
    const char *copy;
  } cases[] = {{"a\r\n b", "a b"},
               {"a\r\n \t b\r\n\tc", "a b c"},
               {"a\rb", "a b"},
               {"a\nb", "a b"},
               {"plain", "plain"},
               {"", ""}};
  for (auto &c : cases) {
    char *v = header_value_copy(c.raw, c.raw + strlen(c.raw));
    EXPECT_STREQ(v, c.copy) << c.raw;
    xfree(v);
  }
}

// A head cut off by the end of the data is still split: status line, A, B and the end entry make
// four. B's value is bounded by the end of the text instead of a line break.
TEST(HttpResponse, HeadWithoutFinalEmptyLine) {
  http_response *r = resp_new("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2");
  // The last entry is the end of the text.
  EXPECT_EQ(line_count(r), 4);
  const char *b, *e;
  ASSERT_TRUE(resp_header_get(r, "A", &b, &e));
  EXPECT_EQ(std::string(b, e), "1");
  ASSERT_TRUE(resp_header_get(r, "B", &b, &e));
  EXPECT_EQ(std::string(b, e), "2");
  resp_free(r);
}

// The 103 entries are the status line, 100 numbered fields, Last and the empty line. Finding Last
// shows that entries added late are still reachable.
TEST(HttpResponse, ManyLinesGrowTheArray) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 100; ++i) head += "H" + std::to_string(i) + ": v\r\n";
  head += "Last: yes\r\n\r\n";
  http_response *r = resp_new(head.c_str());
  EXPECT_EQ(line_count(r), 103);
  const char *b, *e;
  ASSERT_TRUE(resp_header_get(r, "Last", &b, &e));
  EXPECT_EQ(std::string(b, e), "yes");
  resp_free(r);
}

struct StatusCase {
  const char *head;
  int status;
  const char *message;  // null: not checked
};

class Status : public ::testing::TestWithParam<StatusCase> {};

TEST_P(Status, Parses) {
  const StatusCase &c = GetParam();
  http_response *r = resp_new(c.head);
  // Starts as null so that xfree is given a defined pointer when no message is set.
  char *msg = nullptr;
  EXPECT_EQ(resp_status(r, &msg), c.status) << c.head;
  if (c.message) {
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ(msg, c.message) << c.head;
  }
  xfree(msg);
  // Callers may pass null when they do not want the message; the status must be the same.
  EXPECT_EQ(resp_status(r, nullptr), c.status);
  resp_free(r);
}

// The version may be missing, but "HTTP" is needed in capitals and the code must have three
// digits, so "20" and "2x0" give -1. Blanks around the message are dropped: "   Moved  " is
// "Moved". With nothing behind the code the message is empty, not null. The status line may also
// end with the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, Status,
    ::testing::Values(StatusCase{"HTTP/1.1 200 OK\r\n\r\n", 200, "OK"},
                      StatusCase{"HTTP/1.0 404 Not Found\r\n\r\n", 404, "Not Found"},
                      StatusCase{"HTTP 404 Not Found\r\n\r\n", 404, "Not Found"},
                      StatusCase{"HTTP/1.1 200\r\n\r\n", 200, ""},
                      StatusCase{"HTTP/1.1   301   Moved  \r\n\r\n", 301, "Moved"},
                      StatusCase{"HTTP/1.0 20\r\n\r\n", -1, nullptr},
                      StatusCase{"HTTP/1.0 2x0 OK\r\n\r\n", -1, nullptr},
                      StatusCase{"http/1.1 200 OK\r\n\r\n", -1, nullptr},
                      StatusCase{"HTTP/1.1 200 OK", 200, "OK"},
                      StatusCase{"HTTP", -1, nullptr}));

// ---------------------------------------------------------------------------
// Content-Range

struct RangeCase {
  const char *text;
  bool ok;
  // Ignored when ok is false. A complete length of -1 stands for the "*" of an unknown size.
  int64_t first, last, complete;
};

class ContentRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ContentRange, Parses) {
  const RangeCase &c = GetParam();
  // No case expects -7, so an output that was not written shows up in the comparison.
  int64_t f = -7, l = -7, t = -7;
  EXPECT_EQ(parse_content_range(c.text, &f, &l, &t), c.ok) << c.text;
  if (c.ok) {
    EXPECT_EQ(f, c.first) << c.text;
    EXPECT_EQ(l, c.last) << c.text;
    EXPECT_EQ(t, c.complete) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContentRange,
    ::testing::Values(
        RangeCase{"bytes 0-99/1000", true, 0, 99, 1000},
        RangeCase{"bytes: 0-99/1000", true, 0, 99, 1000},
        RangeCase{"BYTES 100-199/1000", true, 100, 199, 1000},
        RangeCase{"0-99/1000", true, 0, 99, 1000},
        RangeCase{"bytes 0-99/*", true, 0, 99, -1},
        RangeCase{"bytes 5-5/6", true, 5, 5, 6},
        RangeCase{"bytes 0-9223372036854775806/9223372036854775807", true, 0,
                  9223372036854775806LL, 9223372036854775807LL},
        RangeCase{"bytes */1000", false, 0, 0, 0},
        RangeCase{"bytes 0-/1000", false, 0, 0, 0},
        RangeCase{"bytes 0-99", false, 0, 0, 0},
        RangeCase{"bytes ", false, 0, 0, 0},
        RangeCase{"bytes 0-99/x", false, 0, 0, 0},
        // Overflow, order and bounds.
        RangeCase{"bytes 99999999999999999999-99999999999999999999/*", false, 0, 0, 0},
        RangeCase{"bytes 0-9223372036854775808/*", false, 0, 0, 0},
        RangeCase{"bytes 0-1/9223372036854775808", false, 0, 0, 0},
        RangeCase{"bytes 200-100/1000", false, 0, 0, 0},
        RangeCase{"bytes 0-1000/1000", false, 0, 0, 0},
        RangeCase{"bytes 0-1500/1000", false, 0, 0, 0}));

// ---------------------------------------------------------------------------
// Header parameters

TEST(ExtractParam, CommaSeparated) {
  // Each call moves p behind the parameter and its separator, so the same call repeated walks the
  // list. In b="2" the quotes are left out of the value, and the blank before the next comma is
  // skipped.
  const char *p = "a=1,b=\"2\" ,c";
  param_token n, v;
  ASSERT_TRUE(extract_param(&p, &n, &v, ','));
  EXPECT_EQ(std::string(n.b, n.e), "a");
  EXPECT_EQ(std::string(v.b, v.e), "1");
  ASSERT_TRUE(extract_param(&p, &n, &v, ','));
  EXPECT_EQ(std::string(n.b, n.e), "b");
  EXPECT_EQ(std::string(v.b, v.e), "2");
  ASSERT_TRUE(extract_param(&p, &n, &v, ','));
  EXPECT_EQ(std::string(n.b, n.e), "c");
  // A name without "=" has null value pointers. This differs from "a=", whose value is empty but
  // not null.
  EXPECT_EQ(v.b, nullptr);
  EXPECT_EQ(v.e, nullptr);
  // At the end of the text the result is false and p rests on the NUL, which lets a caller tell a
  // finished list from a malformed one.
  EXPECT_FALSE(extract_param(&p, &n, &v, ','));
  EXPECT_EQ(*p, '\0');
}

TEST(ExtractParam, EdgeForms) {
  param_token n, v;
  // An empty name ends the walk, whether a separator or "=" comes first.
  const char *p = "   ;x=1";
  EXPECT_FALSE(extract_param(&p, &n, &v, ';'));
  p = "=1";
  EXPECT_FALSE(extract_param(&p, &n, &v, ';'));
  p = "a b";
  EXPECT_FALSE(extract_param(&p, &n, &v, ';'));  // neither '=' nor separator
  p = "a=;b=2";
  ASSERT_TRUE(extract_param(&p, &n, &v, ';'));
  ASSERT_NE(v.b, nullptr);
  // Equal but non-null pointers: the value is present and empty.
  EXPECT_EQ(v.b, v.e);
  ASSERT_TRUE(extract_param(&p, &n, &v, ';'));
  EXPECT_EQ(std::string(v.b, v.e), "2");
  p = "a=\"x\\\"y";  // a backslash does not escape the quote
  ASSERT_TRUE(extract_param(&p, &n, &v, ';'));
  // The quote after the backslash closes the value, so it holds x and the backslash, and the y
  // behind it is left out.
  EXPECT_EQ(std::string(v.b, v.e), "x\\");
  p = "a = spaced value  ; b";
  ASSERT_TRUE(extract_param(&p, &n, &v, ';'));
  // Blanks around "=" and at the end are trimmed; those inside an unquoted value stay.
  EXPECT_EQ(std::string(v.b, v.e), "spaced value");
}

// Suffixes such as "*" or "*0*" are cut from the name. Where the name ends in "*", the character
// set and language up to the second apostrophe are cut from the value too, so UTF-8'en'x leaves x.
// Without an apostrophe there is nothing to cut and the value stays whole.
TEST(ExtractParam, NameForms) {
  struct {
    const char *text;
    const char *name;
    const char *value;
  } cases[] = {
      {"filename*=UTF-8''report.pdf", "filename", "report.pdf"},
      {"filename*0=\"a'b\"", "filename", "a'b"},  // a section keeps apostrophes
      {"filename*0*=UTF-8'en'x", "filename", "x"},
      {"title*=no-apostrophe", "title", "no-apostrophe"},
  };
  for (auto &c : cases) {
    const char *p = c.text;
    param_token n, v;
    ASSERT_TRUE(extract_param(&p, &n, &v, ';')) << c.text;
    EXPECT_EQ(std::string(n.b, n.e), c.name) << c.text;
    EXPECT_EQ(std::string(v.b, v.e), c.value) << c.text;
  }
}

// Only the end pointer of the token moves, so the function works on read-only text. A trailing "*"
// decides the form: "filename*0*" has a section number, yet it is reported as extended, because
// its value may be encoded.
TEST(ModifyParamName, Forms) {
  struct {
    const char *name;
    int form;
    const char *cut;
  } cases[] = {{"filename", PARAM_NAME_PLAIN, "filename"},
               {"filename*", PARAM_NAME_EXTENDED, "filename"},
               {"filename*0", PARAM_NAME_SECTION, "filename"},
               {"filename*0*", PARAM_NAME_EXTENDED, "filename"}};
  for (auto &c : cases) {
    param_token t{c.name, c.name + strlen(c.name)};
    EXPECT_EQ(modify_param_name(&t), c.form) << c.name;
    EXPECT_EQ(std::string(t.b, t.e), c.cut) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Content-Disposition

struct DispCase {
  const char *header;
  const char *name;  // null: no file name
};

class ContentDisposition : public ::testing::TestWithParam<DispCase> {};

TEST_P(ContentDisposition, FileName) {
  const DispCase &c = GetParam();
  // A pointer that is neither null nor usable: the failing cases then prove that the parser itself
  // sets the name to null. It is read only after a successful result.
  char *name = reinterpret_cast<char *>(1);
  bool ok = parse_content_disposition(c.header, &name);
  if (c.name) {
    ASSERT_TRUE(ok) << c.header;
    EXPECT_STREQ(name, c.name) << c.header;
  } else {
    EXPECT_FALSE(ok) << c.header;
    EXPECT_EQ(name, nullptr) << c.header;
  }
  xfree(name);
}

// Decoding and joining come before the directory cut. So a%2F and b.txt join to a/b.txt and give
// "b.txt", and "x%C3" with "%A9.txt" is valid UTF-8 only once joined. %C0%AF is an overlong slash
// and %ED%A0%80 a surrogate; neither is valid UTF-8, so both stay as written. An extended name
// that ends up empty gives way to the plain one. The literal "\x9F" is split from "e.txt" because
// e is a hex digit and would otherwise belong to the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentDisposition,
    ::testing::Values(
        DispCase{"attachment; filename=\"report.pdf\"", "report.pdf"},
        DispCase{"attachment; FILENAME=report.pdf ", "report.pdf"},
        DispCase{"attachment; filename=\"../../etc/passwd\"", "passwd"},
        DispCase{"attachment; filename=\"C:\\dir\\a.txt\"", "a.txt"},
        DispCase{"attachment; filename=\"dir/\"", nullptr},
        // Extended values are percent-decoded and taken as UTF-8.
        DispCase{"attachment; filename*=UTF-8''na%C3%AFve.txt", "na\xC3\xAFve.txt"},
        DispCase{"attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.txt", "r\xC3\xA9sum\xC3\xA9.txt"},
        DispCase{"attachment; filename*=utf-8'en'%41%62c", "Abc"},
        // ISO-8859-1 is converted to UTF-8.
        DispCase{"attachment; filename*=iso-8859-1'de'gr%FC%DFe.txt", "gr\xC3\xBC\xC3\x9F" "e.txt"},
        // A decoded directory part is cut like a written one, and a decoded
        // hidden name is refused like a written one.
        DispCase{"attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd", "passwd"},
        DispCase{"attachment; filename*=UTF-8''C:%5Cdir%5Ca.txt", "a.txt"},
        DispCase{"attachment; filename*=UTF-8''%2E%2E", nullptr},
        DispCase{"attachment; filename*=UTF-8''dir%2F; filename=plain.txt", "plain.txt"},
        // What does not decode stays as written: a broken escape, an escaped
        // NUL, bytes that are not UTF-8, another character set, no character
        // set at all.
        DispCase{"attachment; filename*=UTF-8''a%2.txt", "a%2.txt"},
        DispCase{"attachment; filename*=UTF-8''a%zz.txt", "a%zz.txt"},
        DispCase{"attachment; filename*=UTF-8''a%00%2Fb.txt", "a%00%2Fb.txt"},
        DispCase{"attachment; filename*=UTF-8''a%E9.txt", "a%E9.txt"},
        DispCase{"attachment; filename*=UTF-8''%C0%AF.txt", "%C0%AF.txt"},
        DispCase{"attachment; filename*=UTF-8''%ED%A0%80.txt", "%ED%A0%80.txt"},
        DispCase{"attachment; filename*=Shift_JIS''%82%A0.txt", "%82%A0.txt"},
        DispCase{"attachment; filename*=a%20b.txt", "a%20b.txt"},
        DispCase{"attachment; filename*0=\"part1\"; filename*1=\"part2\"", "part1part2"},
        DispCase{"attachment; filename*0*=UTF-8''a; filename*1=b; filename*2=c.txt",
                 "abc.txt"},
        // Sections: the extended ones are decoded, in the character set the
        // first one names; the others are taken as written.
        DispCase{"attachment; filename*0*=UTF-8''%C3%A9; filename*1*=%C3%A9; filename*2=%41.txt",
                 "\xC3\xA9\xC3\xA9%41.txt"},
        // A character split across sections joins whole.
        DispCase{"attachment; filename*0*=UTF-8''x%C3; filename*1*=%A9.txt", "x\xC3\xA9.txt"},
        DispCase{"attachment; filename*0*=UTF-8''a%2F; filename*1=b.txt", "b.txt"},
        DispCase{"attachment; filename=\"abc", nullptr},
        DispCase{"attachment; filename=\"a.txt\"junk; size=3", "a.txt"},
        DispCase{"attachment", nullptr},
        DispCase{"attachment; name=\"x\"", nullptr},
        DispCase{"attachment; filenames=\"x\"", nullptr},
        DispCase{"attachment; filename", nullptr},
        DispCase{"inline; filename=page.html", "page.html"},
        // Both forms: the extended one is taken, in either order.
        DispCase{"attachment; filename=\"EURO rates\"; filename*=utf-8''%e2%82%ac%20rates",
                 "\xE2\x82\xAC rates"},
        DispCase{"attachment; filename*=UTF-8''ext.txt; filename=plain.txt", "ext.txt"},
        DispCase{"attachment; filename=plain.txt; filename*0=s1; filename*1=s2", "s1s2"},
        // RFC 6266 examples.
        DispCase{"Attachment; filename=example.html", "example.html"},
        DispCase{"INLINE; FILENAME= \"an example.html\"", "an example.html"},
        DispCase{"attachment; filename*= UTF-8''%e2%82%ac%20rates", "\xE2\x82\xAC rates"},
        // Hidden names are not taken from a server.
        DispCase{"attachment; filename=\".bashrc\"", nullptr},
        DispCase{"attachment; filename=\"x/.profile\"", nullptr},
        DispCase{"attachment; filename=\"..\"", nullptr},
        DispCase{"attachment; filename*=UTF-8''.hidden", nullptr},
        // A malformed parameter ends the walk; what came before stays.
        DispCase{"attachment; filename=a.txt; bad x; filename*=UTF-8''b", "a.txt"}));

// ---------------------------------------------------------------------------
// HTTP dates

struct DateCase {
  const char *text;
  // Seconds since 1970 in GMT, or -1 when the text is not accepted. Zero is a valid date and must
  // not be taken for a failure.
  time_t value;
};

// The parameterized tests run under the name Cases/HttpDate, so they form a separate suite from
// the plain tests named HttpDate below.
class HttpDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(HttpDate, Parses) {
  EXPECT_EQ(http_atotm(GetParam().text), GetParam().value) << GetParam().text;
}

// The first three cases are the date formats HTTP allows, all for the same instant. An offset is
// turned back into GMT: 08:49:37 +0200 is 06:49:37, so 7200 is subtracted, and -0130 adds 5400.
// The date in 2038 lies above 2147483647 and needs a time_t wider than 32 bits. A missing zone is
// taken as GMT, but another zone name is refused, and so is a date without a time.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpDate,
    ::testing::Values(
        DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        DateCase{"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        DateCase{"Sun Nov  6 08:49:37 1994", 784111777},
        DateCase{"Sun, 06-Nov-1994 08:49:37 GMT", 784111777},
        DateCase{"Sun, 06 Nov 1994 08:49:37", 784111777},
        DateCase{"Sun, 06 Nov 1994 08:49:37 GMT; junk", 784111777},
        DateCase{"Sun, 06 Nov 1994 08:49:37 +0200", 784111777 - 7200},
        DateCase{"Sun, 06 Nov 1994 08:49:37 -0130", 784111777 + 5400},
        DateCase{"Sun, 06 Nov 1994 08:49:37 +0000", 784111777},
        DateCase{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        DateCase{"Fri, 31 Dec 2038 23:59:59 GMT", 2177452799},
        DateCase{"Sun, 06 Nov 1994 08:49:37 UTC", -1},
        DateCase{"Sun, 06 Nov 1994", -1},
        DateCase{"yesterday", -1},
        DateCase{"", -1}));

TEST(HttpDate, LocaleUntouched) {
  // The date parser never switches the process locale, so whatever the
  // program set stays in force.
  const char *before = setlocale(LC_TIME, nullptr);
  // Copied at once, because a later setlocale call may overwrite the string it returned.
  std::string saved = before ? before : "";
  EXPECT_EQ(http_atotm("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // A failed parse must leave the locale alone too, so both outcomes run before the second look.
  EXPECT_EQ(http_atotm("not a date"), -1);
  const char *after = setlocale(LC_TIME, nullptr);
  EXPECT_EQ(saved, after ? after : "");
}

// Judges what is left after a date was read. Leading blanks are skipped; then the text must be
// over, begin with GMT, or hold a sign followed by a digit. Only the beginning is checked, so
// "GMTjunk" and "-1" pass. Null is refused, so the result of a failed parse can be passed in
// directly.
TEST(HttpDate, CheckEnd) {
  EXPECT_FALSE(check_end(nullptr));
  EXPECT_TRUE(check_end(""));
  EXPECT_TRUE(check_end("   "));
  EXPECT_TRUE(check_end(" GMT"));
  EXPECT_TRUE(check_end(" GMTjunk"));
  EXPECT_TRUE(check_end(" +0100"));
  EXPECT_TRUE(check_end("-1"));
  EXPECT_FALSE(check_end(" +x"));
  EXPECT_FALSE(check_end(" UTC"));
}

}  // namespace
