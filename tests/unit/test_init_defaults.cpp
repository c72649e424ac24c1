// defaults(): the values every setting starts from.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "init.h"

namespace {

// Stops at the terminating null pointer. A null array and an empty one both come out as an empty
// vector, so a caller that cares about the difference has to look at the pointer itself.
std::vector<std::string> vec(char **v) {
  std::vector<std::string> out;
  for (; v && *v; ++v) out.push_back(*v);
  return out;
}

// Sets or clears no_proxy for one test and puts the old value back.
class NoProxyEnv {
 public:
  // The old value is copied into a string before the variable is changed, because the pointer from
  // getenv may not survive setenv or unsetenv. had_ is kept apart from old_ so that a variable set
  // to "" is not restored as unset.
  explicit NoProxyEnv(const char *value) {
    const char *old = getenv("no_proxy");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv("no_proxy", value, 1);
    else
      unsetenv("no_proxy");
  }
  ~NoProxyEnv() {
    if (had_)
      setenv("no_proxy", old_.c_str(), 1);
    else
      unsetenv("no_proxy");
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Dirties a few settings first, so the checks can't pass just because opt starts out zeroed or
// untouched.
TEST(InitDefaults, NonZeroDefaults) {
  NoProxyEnv env(nullptr);
  opt.tries = 3;
  opt.quiet = true;
  // A literal is not heap memory, so this relies on defaults() dropping the old pointer without
  // freeing it.
  opt.dirprefix = const_cast<char *>("left over");
  defaults();

  EXPECT_EQ(opt.verbose, -1);
  EXPECT_EQ(opt.tries, 20);
  EXPECT_EQ(opt.maxredirect, 20);
  EXPECT_EQ(opt.reclevel, 5);
  EXPECT_EQ(opt.regextype, 1);
  EXPECT_EQ(opt.readtimeout, 900.0);
  EXPECT_EQ(opt.waitretry, 10.0);
  EXPECT_EQ(opt.dotbytes, 1024);
  EXPECT_EQ(opt.dots_in_line, 50);
  EXPECT_EQ(opt.dotspacing, 10);
  EXPECT_EQ(opt.preferfamily, 2);
  // A failure prints the index in this list, counted from 0: "boolean #3" is opt.warcdigests.
  const bool on[] = {opt.addhostdir, opt.dnscache, opt.warccompression,
                     opt.warcdigests, opt.warckeeplog, opt.netrc, opt.glob,
                     opt.passiveftp, opt.httpkeepalive, opt.useproxy, opt.cache,
                     opt.robots, opt.removelisting, opt.htmlify,
                     opt.checkcertificate, opt.cookies, opt.restrict_control,
                     opt.iri, opt.useservertimestamps};
  for (size_t i = 0; i < sizeof on / sizeof on[0]; ++i)
    EXPECT_TRUE(on[i]) << "boolean #" << i;
  ASSERT_NE(opt.ftpanonpassword, nullptr);
  EXPECT_STREQ(opt.ftpanonpassword, "-mavi@");
}

TEST(InitDefaults, EverythingElseIsZero) {
  NoProxyEnv env(nullptr);
  opt.quiet = true;
  opt.dnstimeout = 5;
  opt.quota = 7;
  opt.restrict_os = 1;
  opt.header = nullptr;
  defaults();

  EXPECT_FALSE(opt.quiet);
  EXPECT_FALSE(opt.recursive);
  EXPECT_FALSE(opt.dirstruct);
  EXPECT_FALSE(opt.debug);
  EXPECT_FALSE(opt.restrict_ascii);
  EXPECT_FALSE(opt.reportspeed);
  EXPECT_EQ(opt.dnstimeout, 0.0);
  EXPECT_EQ(opt.connecttimeout, 0.0);
  EXPECT_EQ(opt.wait, 0.0);
  EXPECT_EQ(opt.quota, 0);
  EXPECT_EQ(opt.limitrate, 0);
  EXPECT_EQ(opt.warcmaxsize, 0);
  EXPECT_EQ(opt.restrict_os, 0);
  EXPECT_EQ(opt.restrict_case, 0);
  EXPECT_EQ(opt.secureprotocol, 0);
  EXPECT_EQ(opt.cutdirs, 0);
  EXPECT_EQ(opt.backups, 0);
  EXPECT_EQ(opt.dirprefix, nullptr);
  EXPECT_EQ(opt.useragent, nullptr);
  EXPECT_EQ(opt.password, nullptr);
  EXPECT_EQ(opt.progress, nullptr);
  EXPECT_EQ(opt.header, nullptr);
  EXPECT_EQ(opt.accept, nullptr);
  EXPECT_EQ(opt.noproxy, nullptr);
  EXPECT_EQ(opt.accept_regex_compiled, nullptr);
  EXPECT_EQ(opt.regex_compile_fn, nullptr);
  EXPECT_EQ(opt.regex_match_fn, nullptr);
}

TEST(InitDefaults, NoProxyFromEnvironment) {
  // Entries are split at commas. Blanks after a comma are dropped but blanks before one are kept,
  // so "a ,b" gives "a " and "b". An empty entry counts, as in "a,,b" and after the last comma of
  // "x, ".
  struct Case {
    const char *env;
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {"localhost", {"localhost"}},
      {"a.example, b.example,\tc", {"a.example", "b.example", "c"}},
      {"a,,b", {"a", "", "b"}},
      {"a ,b", {"a ", "b"}},
      {"x, ", {"x", ""}},
  };
  for (const Case &c : cases) {
    // Lives for one pass of the loop, so the outer value is back before the next case starts.
    NoProxyEnv env(c.env);
    defaults();
    EXPECT_EQ(vec(opt.noproxy), c.want) << (c.env ? c.env : "(unset)");
    // vec() can't tell null from an empty array; this pins down that an unset or empty variable
    // leaves a null pointer.
    if (c.want.empty()) {
      EXPECT_EQ(opt.noproxy, nullptr);
    }
  }
}

}  // namespace
