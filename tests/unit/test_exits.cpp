// Exit classes of retrieval results and the run's exit status.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "exits.h"

namespace {

// Pins down how a numeric retrieval result becomes a process exit status, in three stages. Result
// constants are tied to fixed numbers, those numbers are mapped to classes by get_status_for_err,
// and sequences of results are fed through inform_exit_status and read back with get_exit_status.
// The recorded status outlives a single call, so each sequence has to start with
// reset_exit_status.
TEST(Exits, ResultNumbersAreFixed) {
  struct Case {
    int value, number;
  };
  const Case cases[] = {
      {RS_NO_CLIENT, 0},           {RS_HOST_ERROR, 1},          {RS_REDIRECTED, 6},
      {RS_RESERVED_7, 7},          {RS_FTP_OK, 10},             {RS_URL_INVALID, 23},
      {RS_NO_RESPONSE, 29},        {RS_OK, 31},                 {RS_NOT_NEEDED, 38},
      {RS_BODY_COMPLETE, 39},      {RS_TRY_LIMIT_EXCEEDED, 41}, {RS_PROXY_INVALID, 49},
      {RS_QUOTA_REACHED, 51},      {RS_CERT_REJECTED, 54},      {RS_REDIRECTED_KEEP_METHOD, 56},
      {RS_AUTH_ATTR_UNSUPPORTED, 59}, {RS_WARC_TMP_WRITE_FAILED, 62},
  };
  for (const Case &c : cases) EXPECT_EQ(c.value, c.number);
  EXPECT_EQ(EXIT_UNKNOWN, 9);
  EXPECT_EQ(EXIT_SERVER_ERROR, 8);
}

TEST(Exits, EveryResultMapsToItsClass) {
  struct Class {
    exit_status cls;
    std::vector<int> results;
  };
  // Results are bare numbers here; the test above ties some to names, such as 54 to
  // RS_CERT_REJECTED.
  const Class classes[] = {
      {EXIT_OK, {31}},
      {EXIT_IO_FAIL, {24, 25, 26, 43, 52, 55, 57}},
      {EXIT_NETWORK_FAIL, {0, 1, 2, 3, 4, 5, 18, 35, 40, 41}},
      {EXIT_TLS_VERIFY_FAIL, {54}},
      {EXIT_AUTH_FAIL, {11, 12, 50}},
      {EXIT_PROTOCOL_ERROR, {29, 30, 58}},
      {EXIT_SERVER_ERROR, {13, 14, 15, 17, 20, 21, 22, 34, 36, 37, 44, 45, 49}},
  };
  // Collects each number listed above, so the sweep below can demand EXIT_UNKNOWN for the rest: 23
  // is absent and must be unknown, 24 is skipped.
  std::set<int> classed;
  for (const Class &c : classes)
    for (int r : c.results) {
      EXPECT_EQ(get_status_for_err(r), c.cls) << "result " << r;
      classed.insert(r);
    }
  // Everything else has no class: the redirections, the intermediate
  // results, the reserved values, the WARC failures and anything outside.
  for (int r = -3; r <= 70; r++) {
    if (!classed.count(r)) {
      EXPECT_EQ(get_status_for_err(r), EXIT_UNKNOWN) << "result " << r;
    }
  }
}

TEST(Exits, RunStatusFromRecordedResults) {
  struct Case {
    const char *what;
    std::vector<int> recorded;
    int status;
  };
  // Pairs in both orders show that severity decides, not recency: a write failure and a refused
  // certificate give 3 either way. An unknown result ends as 1 although EXIT_UNKNOWN is 9, and it
  // yields to a classified failure, so URL_INVALID with HOST_ERROR gives 4.
  const Case cases[] = {
      {"nothing recorded", {}, 0},
      {"every URL succeeds", {RS_OK, RS_OK}, 0},
      {"only an unparsable URL", {RS_URL_INVALID}, 1},
      {"unparsable URL, then unresolvable host", {RS_URL_INVALID, RS_HOST_ERROR}, 4},
      {"unresolvable host, then unparsable URL", {RS_HOST_ERROR, RS_URL_INVALID}, 4},
      {"write failure, then refused certificate", {RS_LOCAL_WRITE_FAILED, RS_CERT_REJECTED}, 3},
      {"refused certificate, then write failure", {RS_CERT_REJECTED, RS_LOCAL_WRITE_FAILED}, 3},
      {"success does not clear a failure", {RS_AUTH_FAILED, RS_OK, RS_OK}, 6},
      {"quota alone", {RS_QUOTA_REACHED}, 1},
      {"WARC write failure alone", {RS_WARC_RECORD_FAILED}, 1},
      {"redirection counts as unknown", {RS_REDIRECTED, RS_REDIRECTED_KEEP_METHOD}, 1},
      {"server error after protocol error", {RS_NO_RESPONSE, RS_SERVER_STATUS_ERROR}, 7},
      {"negative result", {-1}, 1},
  };
  for (const Case &c : cases) {
    // Without this, a failure from the previous case would carry over, since a later success does
    // not clear it.
    reset_exit_status();
    for (int r : c.recorded) inform_exit_status(r);
    EXPECT_EQ(get_exit_status(), c.status) << c.what;
  }
  // Leaves no recorded failure behind for other tests in the same process.
  reset_exit_status();
}

}  // namespace
