// Name resolution, the host cache and address lists.

#include "host.h"

#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "net_test_support.h"
#include "options.h"
#include "url.h"

using nettest::LogCapture;
using nettest::fake_fail;
using nettest::fake_set;

namespace {

// Adds nothing to NetTest but a suite name. GoogleTest builds a fresh fixture object for each
// TEST_F below; the plain TESTs at the end do without one.
class HostTest : public nettest::NetTest {};

// Joins the addresses with single blanks in list order. It reads from index 0 whatever the faulty
// mark says, and an empty list gives an empty string.
std::string addresses_of(const address_list *al) {
  std::string out;
  for (int i = 0; i < al->count; i++) {
    if (i)
      out += ' ';
    out += print_address(&al->addresses[i]);
  }
  return out;
}

TEST_F(HostTest, NumericHostsNeedNoResolverNorCache) {
  struct {
    const char *host;
    const char *address;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},        // shortened form
      {"0x7f.0.0.2", "127.0.0.2"},   // hexadecimal group
      {"10.1.2.3", "10.1.2.3"},
  };
  for (const auto &c : cases) {
    LogCapture log;
    address_list *a = lookup_host(c.host, 0);
    address_list *b = lookup_host(c.host, 0);
    std::string out = log.stop();
    ASSERT_NE(a, nullptr) << c.host;
    ASSERT_NE(b, nullptr) << c.host;
    // Both lists are still held here, so distinct pointers cannot be one freed and reused
    // allocation.
    EXPECT_NE(a, b) << c.host;  // never cached
    EXPECT_EQ(a->refcount, 1);
    EXPECT_EQ(addresses_of(a), c.address);
    EXPECT_EQ(out, "") << c.host;
    address_list_release(a);
    address_list_release(b);
  }
  EXPECT_EQ(calls(), 0);

  // The broadcast address is inet_addr's error value: it goes to the resolver.
  fake_set("255.255.255.255", {"255.255.255.255"});
  LogCapture log;
  address_list *al = lookup_host("255.255.255.255", 0);
  log.stop();
  ASSERT_NE(al, nullptr);
  // The count was 0 just before, so this 1 is the broadcast lookup alone.
  EXPECT_EQ(calls(), 1);
  address_list_release(al);
}

TEST_F(HostTest, CacheHitIgnoresCaseAndAddsAReference) {
  fake_set("Host.Test", {"127.0.0.2"});
  LogCapture log;
  address_list *first = lookup_host("Host.Test", 0);
  std::string out = log.stop();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(out, "Resolving Host.Test... 127.0.0.2\n");
  EXPECT_EQ(first->refcount, 2);  // the caller's and the cache's

  log.start();
  // A hit prints no "Resolving" line, so the empty log, like the unchanged call count, shows that
  // the resolver was not asked.
  address_list *second = lookup_host("host.test", 0);
  EXPECT_EQ(log.stop(), "");
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->refcount, 3);
  EXPECT_EQ(calls(), 1);

  // The count goes 3, 2, 1 here. Reading first after both releases is valid only because the
  // cache's reference keeps the list alive.
  address_list_release(second);
  address_list_release(first);
  EXPECT_EQ(first->refcount, 1);  // the cache still holds it
}

TEST_F(HostTest, WithoutCacheEveryLookupResolvesAgain) {
  opt.dnscache = false;
  fake_set("nocache.test", {"127.0.0.3"});
  LogCapture log;
  address_list *a = lookup_host("nocache.test", 0);
  address_list *b = lookup_host("nocache.test", 0);
  EXPECT_EQ(log.stop(),
            "Resolving nocache.test... 127.0.0.3\nResolving nocache.test... 127.0.0.3\n");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->refcount, 1);
  EXPECT_EQ(calls(), 2);
  address_list_release(a);
  address_list_release(b);
}

TEST_F(HostTest, RefreshReplacesTheCachedList) {
  fake_set("refresh.test", {"127.0.0.4"});
  LogCapture log;
  address_list *old_list = lookup_host("refresh.test", 0);
  fake_set("refresh.test", {"127.0.0.5"});
  address_list *fresh = lookup_host("refresh.test", LOOKUP_REFRESH);
  address_list *again = lookup_host("refresh.test", 0);
  std::string out = log.stop();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old_list);
  EXPECT_EQ(again, fresh);
  // The count was 2 after the first lookup. The caller's remaining reference is what keeps the
  // replaced list readable on the next line.
  EXPECT_EQ(old_list->refcount, 1);  // the cache let go of it
  EXPECT_EQ(addresses_of(old_list), "127.0.0.4");
  EXPECT_EQ(addresses_of(fresh), "127.0.0.5");
  EXPECT_EQ(out,
            "Resolving refresh.test... 127.0.0.4\nResolving refresh.test... 127.0.0.5\n");
  address_list_release(old_list);
  address_list_release(fresh);
  address_list_release(again);
}

TEST_F(HostTest, AddressLineShowsThreeUnlessAllAreAsked) {
  fake_set("five.test", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"});
  fake_set("three.test", {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  // five.test is looked up twice. With the cache on, the second lookup would be a silent hit and
  // its row would find no line to compare.
  opt.dnscache = false;
  struct {
    const char *host;
    bool all;
    const char *line;
  } cases[] = {
      {"five.test", false, "Resolving five.test... 10.0.0.1, 10.0.0.2, 10.0.0.3, ...\n"},
      {"five.test", true,
       "Resolving five.test... 10.0.0.1, 10.0.0.2, 10.0.0.3, 10.0.0.4, 10.0.0.5\n"},
      {"three.test", false, "Resolving three.test... 10.0.0.1, 10.0.0.2, 10.0.0.3\n"},
  };
  for (const auto &c : cases) {
    opt.showalldnsentries = c.all;
    LogCapture log;
    address_list *al = lookup_host(c.host, 0);
    EXPECT_EQ(log.stop(), c.line);
    ASSERT_NE(al, nullptr);
    address_list_release(al);
  }
}

// Of the resolver codes tried, TRY_AGAIN alone is reported as temporary. HOST_NOT_FOUND,
// NO_RECOVERY and NO_DATA share one text, and NETDB_INTERNAL falls to "Unknown error".
TEST_F(HostTest, FailuresAreReportedAndNeverCached) {
  fake_fail("gone.test", HOST_NOT_FOUND);
  fake_fail("again.test", TRY_AGAIN);
  fake_fail("broken.test", NO_RECOVERY);
  fake_fail("nodata.test", NO_DATA);
  fake_fail("odd.test", NETDB_INTERNAL);
  struct {
    const char *host;
    const char *text;
  } cases[] = {
      {"gone.test", "Unknown host"},
      {"again.test", "Temporary failure in name resolution"},
      {"broken.test", "Unknown host"},
      {"nodata.test", "Unknown host"},
      {"odd.test", "Unknown error"},
  };
  for (const auto &c : cases) {
    int before = calls();
    LogCapture log;
    // A stale value is planted so that the 0 expected below shows the failed lookup reset errno,
    // rather than merely leaving it alone.
    errno = EINVAL;
    EXPECT_EQ(lookup_host(c.host, 0), nullptr);
    EXPECT_EQ(errno, 0) << c.host;
    EXPECT_EQ(lookup_host(c.host, 0), nullptr);  // not cached: asked again
    std::string line = std::string("Resolving ") + c.host + "... failed: " + c.text + ".\n";
    // Both attempts must print the whole line, for example "Resolving gone.test... failed: Unknown
    // host." twice.
    EXPECT_EQ(log.stop(), line + line);
    EXPECT_EQ(calls(), before + 2);
  }

  // LOOKUP_SILENT must hide the line of a failure and of a success, also when combined with
  // another flag.
  LogCapture log;
  EXPECT_EQ(lookup_host("gone.test", LOOKUP_SILENT), nullptr);
  fake_set("silent.test", {"127.0.0.6"});
  address_list *al = lookup_host("silent.test", LOOKUP_SILENT | LOOKUP_FOR_BIND);
  EXPECT_EQ(log.stop(), "");
  ASSERT_NE(al, nullptr);
  address_list_release(al);
}

// An ASCII name decodes to itself, so the same text appears both before and inside the
// parentheses.
TEST_F(HostTest, WithIriTheDecodedFormLeadsTheName) {
  opt.iri = true;
  fake_set("host.test", {"127.0.0.2"});
  LogCapture log;
  address_list *al = lookup_host("host.test", 0);
  EXPECT_EQ(log.stop(), "Resolving host.test (host.test)... 127.0.0.2\n");
  ASSERT_NE(al, nullptr);
  address_list_release(al);
}

// The expected literal is escaped once more by C++: the log really reads a\nb\\c, with the line
// feed as two characters and the backslash doubled, so the message stays on one line.
TEST_F(HostTest, HostNamesAreShownEscaped) {
  opt.dnscache = false;
  fake_set("a\nb\\c", {"127.0.0.7"});
  LogCapture log;
  address_list *al = lookup_host("a\nb\\c", 0);
  EXPECT_EQ(log.stop(), "Resolving a\\nb\\\\c... 127.0.0.7\n");
  ASSERT_NE(al, nullptr);
  address_list_release(al);
}

// A resolver that answers only when the test lets it.
std::mutex hang_mutex;
// Serves both directions: the test signals the release and the resolver signals its return. Each
// waiter therefore checks its own flag and not just the wakeup.
std::condition_variable hang_cv;
bool hang_released;
int hang_returned;

// Blocks until hang_released is set, or for 20 seconds at most, so that its thread ends even if
// the test never releases it. When the flag is already set it answers at once, which the end of
// the timeout test relies on.
int hanging_resolver(const char *, std::vector<ip_address> *addrs) {
  std::unique_lock<std::mutex> lock(hang_mutex);
  hang_cv.wait_for(lock, std::chrono::seconds(20), [] { return hang_released; });
  addrs->push_back(nettest::ip4("127.0.0.8"));
  ++hang_returned;
  hang_cv.notify_all();
  return 0;
}

// The threads of this process.
int thread_count() {
  // Linux keeps one directory per thread here. A failure to open it gives -1, which the caller's
  // ASSERT_GT turns into a test failure.
  DIR *d = opendir("/proc/self/task");
  if (!d)
    return -1;
  int n = 0;
  // The comparison adds 0 for "." and ".." and 1 for each thread's entry.
  while (dirent *e = readdir(d))
    n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Takes 50 ms, well inside the 0.3 second limit, so a lookup that has to wait a little must still
// succeed.
int slow_resolver(const char *, std::vector<ip_address> *addrs) {
  usleep(50 * 1000);
  addrs->push_back(nettest::ip4("127.0.0.9"));
  return 0;
}

TEST_F(HostTest, DnsTimeoutAbandonsTheLookupWithoutHanging) {
  hang_released = false;
  hang_returned = 0;
  // The baseline is taken before the first lookup, so that a thread left over from this test shows
  // as an excess later.
  const int threads = thread_count();
  ASSERT_GT(threads, 0);
  set_host_resolver(hanging_resolver);
  opt.dnstimeout = 0.3;
  LogCapture log;
  double start = nettest::now_seconds();
  errno = 0;
  address_list *al = lookup_host("hang.test", 0);
  // Saved before anything else runs, since the clock and log calls that follow could overwrite
  // errno.
  int saved = errno;
  double took = nettest::now_seconds() - start;
  EXPECT_EQ(log.stop(), "Resolving hang.test... failed: timed out.\n");
  EXPECT_EQ(al, nullptr);
  EXPECT_EQ(saved, ETIMEDOUT);
  // The lower bound leaves 10 ms for timer differences. The upper one is far below the resolver's
  // own 20 seconds, so passing it shows that the lookup did not wait for the resolver.
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 3.0);

  // The resolver is free for the next lookup, which succeeds within its limit.
  set_host_resolver(slow_resolver);
  log.start();
  al = lookup_host("slow.test", 0);
  EXPECT_EQ(log.stop(), "Resolving slow.test... 127.0.0.9\n");
  ASSERT_NE(al, nullptr);
  address_list_release(al);

  // The abandoned lookup ends on its own thread and its answer is dropped.
  {
    // The flag changes under the mutex, so the resolver cannot miss it between checking and
    // blocking. wait_for then gives the mutex up, which the resolver needs to wake, count itself
    // and return.
    std::unique_lock<std::mutex> lock(hang_mutex);
    hang_released = true;
    hang_cv.notify_all();
    hang_cv.wait_for(lock, std::chrono::seconds(5), [] { return hang_returned == 1; });
  }
  EXPECT_EQ(hang_returned, 1);
  double give_up = nettest::now_seconds() + 5;
  // The resolver counts its return before its thread has exited, so the thread may still be listed
  // for a moment. Poll for up to 5 seconds instead of checking once.
  while (thread_count() > threads && nettest::now_seconds() < give_up)
    usleep(1000);
  EXPECT_LE(thread_count(), threads);
  set_host_resolver(hanging_resolver);  // released: answers at once
  log.start();
  // The address is the one the abandoned lookup produced, so only the printed "Resolving" line
  // tells a new resolution from a cache hit.
  al = lookup_host("hang.test", 0);  // not cached by the abandoned lookup
  EXPECT_EQ(log.stop(), "Resolving hang.test... 127.0.0.8\n");
  ASSERT_NE(al, nullptr);
  address_list_release(al);
}

TEST_F(HostTest, SystemResolverFindsLocalhost) {
  std::vector<ip_address> addrs;
  ASSERT_EQ(system_host_resolver("localhost", &addrs), 0);
  bool found = false;
  for (const ip_address &ip : addrs)
    found = found || std::string(print_address(&ip)) == "127.0.0.1";
  EXPECT_TRUE(found);
}

TEST(AddressList, FaultyMarkWrapsAndBoundsFollowIt) {
  // Earlier tests leave resolver threads finishing in the background.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  address_list *al = lookup_host("127.0.0.1", 0);  // any list will do
  ASSERT_NE(al, nullptr);
  // A numeric lookup is not cached, so this list belongs to the test alone and can be rewritten.
  // The new array comes from new[] to match the delete[] used on the old one.
  delete[] al->addresses;
  al->addresses = new ip_address[3]{nettest::ip4("10.0.0.1"), nettest::ip4("10.0.0.2"),
                                     nettest::ip4("10.0.0.3")};
  al->count = 3;
  int start, end;
  // Marking entry i moves start to i + 1: the rounds see 0, 1 and 2. Marking the last would give
  // 3, the count, and wraps to 0 instead, so all the addresses can be tried again.
  for (int i = 0; i < 3; i++) {
    address_list_get_bounds(al, &start, &end);
    EXPECT_EQ(start, i);
    EXPECT_EQ(end, 3);
    address_list_set_faulty(al, i);
  }
  EXPECT_EQ(al->faulty, 0);

  address_list_set_faulty(al, 0);
  EXPECT_STREQ(print_address(address_list_address_at(al, 1)), "10.0.0.2");
  // With faulty at 1, position 0 is behind the mark, and index 2 is not the entry the mark stands
  // on. Death tests run in a child process, so al is unchanged here afterwards.
  EXPECT_DEATH(address_list_address_at(al, 0), "pos >= al->faulty");
  EXPECT_DEATH(address_list_set_faulty(al, 2), "index == al->faulty");

  // A separate object with the same address as the third entry, so a match must come from the
  // contents and not the pointer.
  ip_address in = nettest::ip4("10.0.0.3"), out = nettest::ip4("10.0.0.4");
  EXPECT_TRUE(address_list_contains(al, &in));
  EXPECT_FALSE(address_list_contains(al, &out));
  EXPECT_FALSE(address_list_connected_p(al));
  address_list_set_connected(al);
  EXPECT_TRUE(address_list_connected_p(al));
  address_list_release(al);
}

// Stricter than the numeric forms lookup_host takes: exactly four decimal groups of at most 255,
// with no blanks around them. Leading zeros pass, and a group too large for 32 bits must be
// refused, not wrapped into range.
TEST(IsValidIpAddress, DottedQuadsOnly) {
  struct {
    const char *text;
    bool valid;
  } cases[] = {
      {"0.0.0.0", true},        {"255.255.255.255", true}, {"010.1.1.1", true},
      {"127.0.0.1", true},      {"1.2.3", false},          {"1.2.3.4.", false},
      {".1.2.3.4", false},      {"1..2.3", false},         {"1.2.3.4.5", false},
      {"256.1.1.1", false},     {" 1.2.3.4", false},       {"", false},
      {"1.2.3.a", false},       {"localhost", false},      {"1.2.3.4 ", false},
      {"99999999999.1.1.1", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(is_valid_ip_address(c.text), c.valid) << '"' << c.text << '"';
}

TEST(Sufmatch, SuffixesWithoutLabelBoundaries) {
  // Lists end with a null pointer. The empty suffix comes first to show that it matches nothing by
  // itself and does not stop the search: "B.c" behind it still matches "a.b.c", ignoring case.
  const char *mixed[] = {"", "B.c", nullptr};
  const char *empty_only[] = {"", nullptr};
  const char *loose[] = {"ab.c", nullptr};
  const char *dot[] = {".c", nullptr};
  const char *longer[] = {"xa.b.c", nullptr};
  struct {
    const char *const *list;
    const char *host;
    bool match;
  } cases[] = {
      {mixed, "a.b.c", true},     {empty_only, "a.b.c", false}, {loose, "xab.c", true},
      {dot, "a.c", true},         {longer, "a.b.c", false},     {mixed, "a.b.d", false},
      {nullptr, "a.b.c", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(sufmatch(c.list, c.host), c.match) << c.host;
}

TEST(AcceptDomain, DomainListsRuleTheHost) {
  nettest::OptSaver saver;
  char a[] = "example.com", b[] = "bad.example.com";
  char *domains[] = {a, nullptr};
  // Lies inside the accepted domain, so x.bad.example.com is on both lists; its refusal shows that
  // exclusion wins.
  char *excluded[] = {b, nullptr};
  // Value-initialized, so every field but the host set in the loop is zero or null.
  parsed_url u{};
  char good_host[] = "www.example.com", bad_host[] = "x.bad.example.com",
       other_host[] = "www.example.org";
  struct {
    char **domains;
    char **excluded;
    char *host;
    bool accepted;
  } cases[] = {
      {nullptr, nullptr, other_host, true}, {domains, nullptr, good_host, true},
      {domains, nullptr, other_host, false}, {domains, excluded, bad_host, false},
      {nullptr, excluded, good_host, true},
  };
  for (const auto &c : cases) {
    opt.domains = c.domains;
    opt.excludedomains = c.excluded;
    u.host = c.host;
    EXPECT_EQ(accept_domain(&u), c.accepted) << c.host;
  }
}

}  // namespace
