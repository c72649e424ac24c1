// The .netrc reader and lookup.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "init.h"
#include "netrc.h"

namespace {

using testing::ExitedWithCode;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Makes a null pointer printable and comparable, and keeps it apart from an empty string: an empty
// login shows as "a//-", where the missing password is the dash.
std::string str(const char *s) { return s ? s : "-"; }

// host/login/password of each entry, "-" for null.
std::vector<std::string> entries(const netrc_entry *list) {
  std::vector<std::string> out;
  for (; list; list = list->next)
    out.push_back(str(list->host) + "/" + str(list->login) + "/" +
                  str(list->password));
  return out;
}

// Each test gets its own directory, in which .netrc does not exist until write() is called. The
// tests of a missing file rely on that.
class NetrcFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quon-netrc-XXXXXX";
    dir_ = mkdtemp(tmpl);
    file_ = dir_ + "/.netrc";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }
  void write(const std::string &text) {
    // Mode "w" replaces earlier contents, so a second call stands for the user editing the file.
    FILE *fp = fopen(file_.c_str(), "w");
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
  }
  // Parses `text`; hands back the entries and what went to standard error.
  std::vector<std::string> parse(const std::string &text, std::string *err) {
    write(text);
    // Capturing covers only the parser, so the text handed back holds nothing but its warnings.
    CaptureStderr();
    netrc_entry *list = parse_netrc(file_.c_str());
    *err = GetCapturedStderr();
    // The fields are copied into strings here, since free_netrc releases the list they come from.
    std::vector<std::string> out = entries(list);
    free_netrc(list);
    return out;
  }
  std::string dir_, file_;
};

// Line ends count as blanks between tokens, and a later login replaces an earlier one. An account
// value is read and ignored, so it is not taken for an unknown token. A macro body runs to the
// next blank line, where a line of spaces and tabs counts as blank; a "machine" inside the body
// makes no entry. An open quote ends with its line, so the following machine is still found.
TEST_F(NetrcFile, Parse) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
    // The real name is random and known only at run time, so the table uses a placeholder.
    std::string warnings;  // with FILE standing for the file name
  } cases[] = {
      {"machine a.example login u password p\n", {"a.example/u/p"}, ""},
      {"machine\na.example\nlogin\nu\npassword\np\n", {"a.example/u/p"}, ""},
      {"machine a login u\nmachine b login v password q\n",
       {"a/u/-", "b/v/q"},
       ""},
      {"machine a login u login w\n", {"a/w/-"}, ""},
      {"machine a login \"my user\" password \"p w\"\n", {"a/my user/p w"}, ""},
      {"machine a login my\\ user password p\\\"q\n", {"a/my user/p\"q"}, ""},
      {"machine a login u password \"a \\\" b\"\n", {"a/u/a \" b"}, ""},
      {"default login anonymous password x\n", {"-/anonymous/x"}, ""},
      {"machine a login u account acct password p\n", {"a/u/p"}, ""},
      // Comments: a '#' that begins a token; inside a token it stays.
      {"# all\nmachine a login u # rest\npassword p#q\n", {"a/u/p#q"}, ""},
      // Entries without a login are dropped.
      {"machine b password p\nmachine c login w\n", {"c/w/-"}, ""},
      {"password p\nmachine a login u\n",
       {"a/u/-"},
       "quon: FILE:1: warning: 'password' token appears before any machine "
       "name\n"},
      {"login u\n",
       {},
       "quon: FILE:1: warning: 'login' token appears before any machine "
       "name\n"},
      {"machine a login u\nport 21\n",
       {"a/u/-"},
       "quon: FILE:2: unknown token \"port\"\n"
       "quon: FILE:2: unknown token \"21\"\n"},
      {"macdef init\ncd /pub\nmachine x login y\n\nmachine a login u\n",
       {"a/u/-"},
       ""},
      {"machine a login u macdef m\nbin\n  \t\nmachine b login v\n",
       {"a/u/-", "b/v/-"},
       ""},
      // Quotes at the end of the line or of the file.
      {"machine a login u password \"p w\"", {"a/u/p w"}, ""},
      {"machine a login u password \"open", {"a/u/open"}, ""},
      {"machine a login u password \"open\nmachine b login v\n",
       {"a/u/open", "b/v/-"},
       ""},
      {"machine a login u password \"", {"a/u/"}, ""},
      {"machine a login u password p\\", {"a/u/p"}, ""},
      {"machine a login u password \"\\", {"a/u/"}, ""},
      {"machine a login \"\"", {"a//-"}, ""},
      {"machine a login u\r\npassword p\r\n", {"a/u/p"}, ""},
      {"", {}, ""},
  };
  for (const Case &c : cases) {
    std::string err;
    EXPECT_EQ(parse(c.text, &err), c.want) << c.text;
    std::string warnings = c.warnings;
    // A loop, because one case can expect several warnings: "port 21" gives one for each of its
    // two words.
    for (size_t pos; (pos = warnings.find("FILE")) != std::string::npos;)
      warnings.replace(pos, 4, file_);
    EXPECT_EQ(err, warnings) << c.text;
  }
}

TEST_F(NetrcFile, UnreadableFile) {
  CaptureStderr();
  // The file was never written, so the open fails.
  EXPECT_EQ(parse_netrc(file_.c_str()), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "quon: Cannot read " + file_ +
                                     " (No such file or directory).\n");
  CaptureStderr();
  // On Linux a directory can be opened for reading, and the error comes only with the first read.
  // It must be reported in the same way and not be taken for an empty file.
  EXPECT_EQ(parse_netrc(dir_.c_str()), nullptr);
  EXPECT_EQ(GetCapturedStderr(),
            "quon: Cannot read " + dir_ + " (Is a directory).\n");
}

TEST_F(NetrcFile, Lookup) {
  // The default entry stands before late.example on purpose: a lookup must go on past it, since a
  // later entry for the host itself is the better match.
  write("machine a.example login u password p\n"
        "machine nopw.example login n\n"
        "default login anonymous password x\n"
        "machine late.example login l password lp\n");
  netrc_entry *list = parse_netrc(file_.c_str());
  ASSERT_NE(list, nullptr);

  struct Case {
    const char *host;
    const char *user;
    const char *password;
    bool slack;
    // Null in these two columns means that the lookup must leave the value unset.
    const char *want_user;
    const char *want_password;
  } cases[] = {
      {"a.example", nullptr, nullptr, false, "u", "p"},
      {"A.EXAMPLE", nullptr, nullptr, false, "u", "p"},
      {"a.example", "u", nullptr, false, "u", "p"},
      {"a.example", "U", nullptr, false, "U", nullptr},  // login case counts
      {"a.example", "v", nullptr, false, "v", nullptr},
      // No user but a password: the entry's password replaces it...
      {"a.example", nullptr, "given", false, "u", "p"},
      // ...unless the entry has none.
      {"nopw.example", nullptr, "given", false, "n", "given"},
      {"a.example", "u", "given", false, "u", "given"},  // both given
      // The default entry serves only when asked for, and only without a
      // user.
      {"other.example", nullptr, nullptr, false, nullptr, nullptr},
      {"other.example", nullptr, nullptr, true, "anonymous", "x"},
      {"other.example", nullptr, "given", true, "anonymous", "given"},
      {"other.example", "bob", nullptr, true, "bob", nullptr},
      {"late.example", nullptr, nullptr, true, "l", "lp"},
  };
  for (const Case &c : cases) {
    // Both pointers are input and output: they carry in what the caller already knows and are
    // filled in or replaced by the lookup. Fresh copies keep the table unchanged for the messages
    // below.
    const char *user = c.user, *password = c.password;
    netrc_lookup(list, c.host, &user, &password, c.slack);
    EXPECT_EQ(str(user), str(c.want_user)) << c.host << " " << str(c.user);
    EXPECT_EQ(str(password), str(c.want_password))
        << c.host << " " << str(c.user);
  }
  const char *user = nullptr, *password = nullptr;
  // A null list, as an unreadable file gives, is accepted and finds nothing, even with the default
  // entry allowed.
  netrc_lookup(nullptr, "a.example", &user, &password, true);
  EXPECT_EQ(user, nullptr);
  free_netrc(list);
}

// search_netrc reads the file once per process, so each case runs in a
// child process.
TEST_F(NetrcFile, SearchReadsTheFileOnce) {
  write("machine a.example login u password p\n");
  // The block runs in a child, where exit code 1 means that the first search failed and 2 that the
  // second one saw the edited file. HOME is set first, so that the search finds the file of this
  // test. The pattern "^$" demands that standard error stays empty.
  EXPECT_EXIT(
      {
        setenv("HOME", dir_.c_str(), 1);
        defaults();
        const char *user = nullptr;
        const char *password = nullptr;
        search_netrc("a.example", &user, &password, false);
        if (!user || std::string(user) != "u") _exit(1);
        write("machine a.example login changed password p\n");
        user = nullptr;
        password = nullptr;
        search_netrc("a.example", &user, &password, false);
        if (!user || std::string(user) != "u") _exit(2);
        _exit(0);
      },
      ExitedWithCode(0), "^$");
}

TEST_F(NetrcFile, SearchWithoutFileLooksOnce) {
  // The file is created between the two searches. Exit code 2 would mean that the second one
  // looked again: the result "no file" is remembered just like a list that was read.
  EXPECT_EXIT(
      {
        setenv("HOME", dir_.c_str(), 1);
        defaults();
        const char *user = nullptr;
        const char *password = nullptr;
        search_netrc("a.example", &user, &password, true);
        if (user) _exit(1);
        write("machine a.example login u password p\n");
        search_netrc("a.example", &user, &password, true);
        if (user) _exit(2);
        _exit(0);
      },
      ExitedWithCode(0), "^$");
}

TEST_F(NetrcFile, SearchSwitchedOff) {
  // The entry would match the host, and the stray word would cause a warning. So both an answer
  // and any output would reveal that the file was read although the option is off.
  write("machine a.example login u password p\nbogus\n");
  EXPECT_EXIT(
      {
        setenv("HOME", dir_.c_str(), 1);
        defaults();
        opt.netrc = false;
        const char *user = nullptr;
        const char *password = nullptr;
        search_netrc("a.example", &user, &password, true);
        if (user || password) _exit(1);
        _exit(0);
      },
      ExitedWithCode(0), "^$");  // not even the unknown-token warning
}

}  // namespace
