// Configuration commands: the table, line parsing, the setters and their
// messages, and the debug text of a setting.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "init.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::vector<std::string> vec(char **v) {
  std::vector<std::string> out;
  for (; v && *v; ++v) out.push_back(*v);
  return out;
}

std::string str(const char *s) { return s ? s : "(null)"; }

// Applies one "name = value" line as a start-up file would (without the
// home-directory expansion); hands back what went to standard error.
bool apply(const char *line, std::string *err = nullptr) {
  char *com = nullptr, *val = nullptr;
  int comind = -1;
  parse_line_result r = parse_line(line, &com, &val, &comind);
  EXPECT_EQ(r, LINE_OK) << line;
  if (r != LINE_OK) {
    free(com);
    free(val);
    return false;
  }
  CaptureStderr();
  bool ok = setval_internal(comind, com, val);
  std::string out = GetCapturedStderr();
  if (err) *err = out;
  free(com);
  free(val);
  return ok;
}

// Applies a value through a command by name, value taken as it stands.
bool apply_value(const char *command, const char *val,
                 std::string *err = nullptr) {
  int comind = command_by_name(command);
  EXPECT_GE(comind, 0) << command;
  CaptureStderr();
  bool ok = setval_internal(comind, command, val);
  std::string out = GetCapturedStderr();
  if (err) *err = out;
  return ok;
}

TEST(InitCommands, TableIsSortedAndComplete) {
  ASSERT_EQ(commands_count, 146u);
  for (size_t i = 0; i < commands_count; ++i) {
    const char *name = commands[i].name;
    for (const char *p = name; *p; ++p)
      EXPECT_TRUE((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9'))
          << name;
    if (i > 0) {
      EXPECT_LT(strcasecmp(commands[i - 1].name, name), 0) << name;
    }
    EXPECT_EQ(command_by_name(name), static_cast<int>(i)) << name;
    const char *place = static_cast<const char *>(commands[i].place);
    if (place) {
      const char *base = reinterpret_cast<const char *>(&opt);
      EXPECT_TRUE(place >= base && place < base + sizeof opt) << name;
    }
  }
}

TEST(InitCommands, LookupIgnoresCase) {
  EXPECT_EQ(command_by_name("TRIES"), command_by_name("tries"));
  EXPECT_GE(command_by_name("WarcTempDir"), 0);
  EXPECT_EQ(command_by_name("nosuchcommand"), -1);
  EXPECT_EQ(command_by_name(""), -1);
  EXPECT_EQ(command_by_name("warc-file"), -1);  // not dehyphened
  EXPECT_EQ(commands[command_by_name("continue")].place, &opt.alwaysrest);
  EXPECT_EQ(commands[command_by_name("dotsinline")].place, &opt.dots_in_line);
  EXPECT_EQ(commands[command_by_name("login")].place, &opt.ftpuser);
  EXPECT_EQ(commands[command_by_name("passwd")].place, &opt.ftppassword);
  EXPECT_EQ(commands[command_by_name("numtries")].place, &opt.tries);
}

TEST(InitCommands, Dehyphen) {
  char a[] = "t-r_i-e-s";
  dehyphen(a);
  EXPECT_STREQ(a, "tries");
  char b[] = "--__";
  dehyphen(b);
  EXPECT_STREQ(b, "");
}

TEST(InitParseLine, Cases) {
  struct Case {
    const char *line;
    parse_line_result result;
    const char *com;  // expected name as written (null: not handed back)
    const char *val;
    const char *command;  // expected row name on LINE_OK
  } cases[] = {
      {"tries = 5", LINE_OK, "tries", "5", "tries"},
      {"Tries=5", LINE_OK, "Tries", "5", "tries"},
      {"  t-r_i-e-s  =  5  \n", LINE_OK, "t-r_i-e-s", "5", "tries"},
      {"tries=5   # five", LINE_OK, "tries", "5   # five", "tries"},
      {"header = X-A: b = c", LINE_OK, "header", "X-A: b = c", "header"},
      {"useragent =", LINE_OK, "useragent", "", "useragent"},
      {"warc_file = out", LINE_OK, "warc_file", "out", "warcfile"},
      {"", LINE_BLANK, nullptr, nullptr, nullptr},
      {"   \t \n", LINE_BLANK, nullptr, nullptr, nullptr},
      {"# tries = 5", LINE_BLANK, nullptr, nullptr, nullptr},
      {"   #", LINE_BLANK, nullptr, nullptr, nullptr},
      {"tries", LINE_BAD_SYNTAX, nullptr, nullptr, nullptr},
      {"tries 5", LINE_BAD_SYNTAX, nullptr, nullptr, nullptr},
      {"tries: 5", LINE_BAD_SYNTAX, nullptr, nullptr, nullptr},
      {"nosuch = 1", LINE_UNKNOWN_NAME, "nosuch", "1", nullptr},
      {"= 5", LINE_UNKNOWN_NAME, "", "5", nullptr},
  };
  for (const Case &c : cases) {
    char *com = nullptr, *val = nullptr;
    int comind = -1;
    EXPECT_EQ(parse_line(c.line, &com, &val, &comind), c.result) << c.line;
    EXPECT_EQ(str(com), str(c.com)) << c.line;
    EXPECT_EQ(str(val), str(c.val)) << c.line;
    if (c.command) {
      ASSERT_GE(comind, 0) << c.line;
      EXPECT_STREQ(commands[comind].name, c.command);
    }
    free(com);
    free(val);
  }
}

TEST(InitParsers, SimpleAtoi) {
  struct Case {
    const char *text;
    bool ok;
    int value;
  } cases[] = {
      {"0", true, 0},         {"+7", true, 7},
      {"-12", true, -12},     {"  42", true, 42},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999999", false, 0},
      {"42 ", false, 0},      {"4x", false, 0},
      {"", false, 0},         {"+", false, 0},
      {"- 1", false, 0},      {"1.0", false, 0},
  };
  for (const Case &c : cases) {
    int v = -999;
    bool ok = simple_atoi(c.text, c.text + strlen(c.text), &v);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(InitParsers, SimpleAtof) {
  struct Case {
    const char *text;
    bool ok;
    double value;
  } cases[] = {
      {"1.5", true, 1.5},  {".5", true, 0.5},   {"5.", true, 5.0},
      {"-2.25", true, -2.25}, {" +3", true, 3.0}, {"0.001", true, 0.001},
      {".", false, 0},     {"", false, 0},      {"1.2.3", false, 0},
      {"1e3", false, 0},   {"1 ", false, 0},    {"-", false, 0},
  };
  for (const Case &c : cases) {
    double v = -999;
    bool ok = simple_atof(c.text, c.text + strlen(c.text), &v);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
}

TEST(InitParsers, CheckUserSpecifiedHeader) {
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {
      {"X-A: b", true},         {"X-A:", true},
      {"Accept: text/plain", true},
      {"X-A : b", false},       {": b", false},
      {"X-A", false},           {"", false},
      {"X-A: b\nX-B: c", false}, {"X-A: b\rX-B: c", false},
      {"X-A: b\r", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(check_user_specified_header(c.text), c.ok) << c.text;
}

// One setter case: a start-up file line, whether it is accepted, the
// message it prints (empty: none), and the setting it leaves.
struct SetterCase {
  const char *line;
  bool ok;
  std::string message;
  std::function<std::string()> field;
  std::string want;
};

void run_setter_cases(const std::vector<SetterCase> &cases) {
  for (const SetterCase &c : cases) {
    defaults();
    std::string err;
    EXPECT_EQ(apply(c.line, &err), c.ok) << c.line;
    EXPECT_EQ(err, c.message) << c.line;
    EXPECT_EQ(c.field(), c.want) << c.line;
  }
}

std::string i(int v) { return std::to_string(v); }
std::string l(int64_t v) { return std::to_string(v); }
std::string d(double v) { return std::to_string(v); }
std::string b(bool v) { return v ? "true" : "false"; }

TEST(InitSetters, Numbers) {
  run_setter_cases({
      {"tries = inf", true, "", [] { return i(opt.tries); }, "0"},
      {"tries = INF", true, "", [] { return i(opt.tries); }, "0"},
      {"numtries = 3", true, "", [] { return i(opt.tries); }, "3"},
      {"reclevel = inf", true, "", [] { return i(opt.reclevel); }, "0"},
      {"tries = +7", true, "", [] { return i(opt.tries); }, "7"},
      {"tries = -1", false, "quon: tries: Invalid number '-1'.\n",
       [] { return i(opt.tries); }, "20"},
      {"tries = 2147483648", false,
       "quon: tries: Invalid number '2147483648'.\n",
       [] { return i(opt.tries); }, "20"},
      {"tries = infinite", false, "quon: tries: Invalid number 'infinite'.\n",
       [] { return i(opt.tries); }, "20"},
      {"cutdirs = 3", true, "", [] { return i(opt.cutdirs); }, "3"},
      {"dotsinline = 60", true, "", [] { return i(opt.dots_in_line); }, "60"},
      {"backups = inf", false, "quon: backups: Invalid number 'inf'.\n",
       [] { return i(opt.backups); }, "0"},
      {"maxredirect = 0", true, "", [] { return i(opt.maxredirect); }, "0"},
  });
}

TEST(InitSetters, ByteSizes) {
  run_setter_cases({
      {"quota = inf", true, "", [] { return l(opt.quota); }, "0"},
      {"quota = INF", false, "quon: quota: Invalid byte value 'INF'\n",
       [] { return l(opt.quota); }, "0"},
      {"limitrate = 20k", true, "", [] { return l(opt.limitrate); }, "20480"},
      {"limitrate = 20 K", true, "", [] { return l(opt.limitrate); }, "20480"},
      {"quota = 1.5m", true, "", [] { return l(opt.quota); }, "1572864"},
      {"quota = 2g", true, "", [] { return l(opt.quota); }, "2147483648"},
      {"dotbytes = 1t", true, "", [] { return l(opt.dotbytes); },
       "1099511627776"},
      {"dotbytes = 1.9", true, "", [] { return l(opt.dotbytes); }, "1"},
      {"quota = -1", false, "quon: quota: Invalid byte value '-1'\n",
       [] { return l(opt.quota); }, "0"},
      {"quota = k", false, "quon: quota: Invalid byte value 'k'\n",
       [] { return l(opt.quota); }, "0"},
      {"quota = 10x", false, "quon: quota: Invalid byte value '10x'\n",
       [] { return l(opt.quota); }, "0"},
      // Sizes past the int64 range are rejected, not wrapped.
      {"quota = 8589934591g", true, "", [] { return l(opt.quota); },
       "9223372035781033984"},
      {"quota = 8589934592g", false,
       "quon: quota: Invalid byte value '8589934592g'\n",
       [] { return l(opt.quota); }, "0"},
      {"warcmaxsize = 100000000000000000000", false,
       "quon: warcmaxsize: Invalid byte value '100000000000000000000'\n",
       [] { return l(opt.warcmaxsize); }, "0"},
      {"limitrate = 99999999999t", false,
       "quon: limitrate: Invalid byte value '99999999999t'\n",
       [] { return l(opt.limitrate); }, "0"},
  });
}

TEST(InitSetters, TimePeriods) {
  run_setter_cases({
      {"wait = 2m", true, "", [] { return d(opt.wait); }, d(120)},
      {"waitretry = 1w", true, "", [] { return d(opt.waitretry); },
       d(604800)},
      {"wait = 1.5h", true, "", [] { return d(opt.wait); }, d(5400)},
      {"wait = 2D", true, "", [] { return d(opt.wait); }, d(172800)},
      {"wait = 0.25", true, "", [] { return d(opt.wait); }, d(0.25)},
      {"wait = -3", true, "", [] { return d(opt.wait); }, d(-3)},
      {"wait = 3x", false, "quon: wait: Invalid time period '3x'\n",
       [] { return d(opt.wait); }, d(0)},
      {"wait = 1e3", false, "quon: wait: Invalid time period '1e3'\n",
       [] { return d(opt.wait); }, d(0)},
      {"wait = s", false, "quon: wait: Invalid time period 's'\n",
       [] { return d(opt.wait); }, d(0)},
      {"timeout = 10",
       true, "",
       [] {
         return d(opt.readtimeout) + d(opt.dnstimeout) + d(opt.connecttimeout);
       },
       d(10) + d(10) + d(10)},
      {"readtimeout = 30s", true, "", [] { return d(opt.readtimeout); },
       d(30)},
      // Negative time-outs would collide with the "use the setting" value.
      {"timeout = -1", false, "quon: timeout: Invalid time period '-1'\n",
       [] {
         return d(opt.readtimeout) + d(opt.dnstimeout) + d(opt.connecttimeout);
       },
       d(900) + d(0) + d(0)},
      {"readtimeout = -5", false,
       "quon: readtimeout: Invalid time period '-5'\n",
       [] { return d(opt.readtimeout); }, d(900)},
      {"dnstimeout = -0.5", false,
       "quon: dnstimeout: Invalid time period '-0.5'\n",
       [] { return d(opt.dnstimeout); }, d(0)},
      {"connecttimeout = -1m", false,
       "quon: connecttimeout: Invalid time period '-1m'\n",
       [] { return d(opt.connecttimeout); }, d(0)},
  });
  // A number too long for a double is not a period.
  defaults();
  std::string huge(400, '9');
  std::string err;
  EXPECT_FALSE(apply_value("wait", huge.c_str(), &err));
  EXPECT_NE(err.find("Invalid time period"), std::string::npos);
  EXPECT_EQ(opt.wait, 0.0);
}

TEST(InitSetters, Booleans) {
  struct Case {
    const char *value;
    bool ok;
    bool want;
  } cases[] = {
      {"on", true, true},   {"YES", true, true},  {"1", true, true},
      {"Off", true, false}, {"no", true, false},  {"0", true, false},
      {"", false, true},    {"2", false, true},   {"onx", false, true},
      {"true", false, true}, {"o", false, true},
  };
  for (const Case &c : cases) {
    defaults();
    std::string err;
    EXPECT_EQ(apply_value("robots", c.value, &err), c.ok) << c.value;
    EXPECT_EQ(opt.robots, c.want) << c.value;
    if (!c.ok) {
      EXPECT_EQ(err, std::string("quon: robots: Invalid boolean '") + c.value +
                         "'; use `on' or `off'.\n");
    }
  }
  defaults();
  EXPECT_TRUE(apply("continue = on"));
  EXPECT_TRUE(opt.alwaysrest);
  EXPECT_TRUE(apply("htmlextension = on"));
  EXPECT_TRUE(opt.adjustextension);
  EXPECT_TRUE(apply("verbose = off"));
  EXPECT_EQ(opt.verbose, 0);
  EXPECT_TRUE(apply("verbose = on"));
  EXPECT_EQ(opt.verbose, 1);
}

TEST(InitSetters, Texts) {
  run_setter_cases({
      {"method = delete", true, "", [] { return str(opt.method); }, "DELETE"},
      {"method = pOst-x1", true, "", [] { return str(opt.method); },
       "POST-X1"},
      {"login = anon", true, "", [] { return str(opt.ftpuser); }, "anon"},
      {"passwd = pw", true, "", [] { return str(opt.ftppassword); }, "pw"},
      {"httppasswd = hp", true, "", [] { return str(opt.httppassword); },
       "hp"},
      {"useragent =", true, "", [] { return str(opt.useragent); }, ""},
      {"useragent = Agent/1 (x)", true, "",
       [] { return str(opt.useragent); }, "Agent/1 (x)"},
      {"dirprefix = out///", true, "", [] { return str(opt.dirprefix); },
       "out"},
      {"dirprefix = /", true, "", [] { return str(opt.dirprefix); }, ""},
      {"dirprefix = a//b/", true, "", [] { return str(opt.dirprefix); },
       "a//b"},
      {"logfile = out/", true, "", [] { return str(opt.logfile); }, "out/"},
      {"dirprefix = ~/dl/", true, "", [] { return str(opt.dirprefix); },
       "~/dl"},
      {"ftpanonpassword = me@", true, "",
       [] { return str(opt.ftpanonpassword); }, "me@"},
  });
  // A later value replaces an earlier one.
  defaults();
  EXPECT_TRUE(apply("referer = a"));
  EXPECT_TRUE(apply("referer = b"));
  EXPECT_STREQ(opt.referer, "b");
}

TEST(InitSetters, LineBreaksInHeaderValuesAreRejected) {
  struct Case {
    const char *command;
    const char *value;
    const char *message;
  } cases[] = {
      {"useragent", "A\nX-Evil: 1", "quon: useragent: Invalid value '"},
      {"useragent", "A\rX-Evil: 1", "quon: useragent: Invalid value '"},
      {"header", "X-A: b\nX-Evil: 1", "quon: header: Invalid header '"},
      {"header", "X-A: b\rX-Evil: 1", "quon: header: Invalid header '"},
      {"warcheader", "a: b\r\nc: d", "quon: warcheader: Invalid WARC header '"},
  };
  for (const Case &c : cases) {
    defaults();
    std::string err;
    EXPECT_FALSE(apply_value(c.command, c.value, &err)) << c.value;
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    EXPECT_EQ(opt.useragent, nullptr);
    EXPECT_EQ(opt.header, nullptr);
    EXPECT_EQ(opt.warcheader, nullptr);
  }
}

TEST(InitSetters, Lists) {
  defaults();
  EXPECT_TRUE(apply("accept = gif,jpg"));
  EXPECT_TRUE(apply("accept = png"));
  EXPECT_EQ(vec(opt.accept), (std::vector<std::string>{"gif", "jpg", "png"}));
  EXPECT_TRUE(apply("accept ="));
  EXPECT_EQ(opt.accept, nullptr);

  EXPECT_TRUE(apply("domains = a.example, b.example,,c"));
  EXPECT_EQ(vec(opt.domains),
            (std::vector<std::string>{"a.example", "b.example", "", "c"}));

  EXPECT_TRUE(apply("excludedirectories = /a/,/b/,c//"));
  EXPECT_EQ(vec(opt.excludedirectories),
            (std::vector<std::string>{"/a", "/b", "c/"}));
  EXPECT_TRUE(apply("includedirectories = /"));
  EXPECT_EQ(vec(opt.includedirectories), (std::vector<std::string>{"/"}));

  EXPECT_TRUE(apply("noproxy = localhost"));
  EXPECT_TRUE(apply("noproxy = .example"));
  EXPECT_EQ(vec(opt.noproxy),
            (std::vector<std::string>{"localhost", ".example"}));
}

TEST(InitSetters, Headers) {
  defaults();
  std::string err;
  EXPECT_TRUE(apply("header = Accept: text/plain"));
  EXPECT_TRUE(apply("header = X-A:"));
  EXPECT_EQ(vec(opt.header),
            (std::vector<std::string>{"Accept: text/plain", "X-A:"}));
  EXPECT_FALSE(apply("header = X-A : b", &err));
  EXPECT_EQ(err, "quon: header: Invalid header 'X-A : b'.\n");
  EXPECT_FALSE(apply("header = NoColon", &err));
  EXPECT_EQ(vec(opt.header).size(), 2u);
  EXPECT_TRUE(apply("header ="));
  EXPECT_EQ(opt.header, nullptr);

  EXPECT_TRUE(apply("warcheader = operator: me"));
  EXPECT_EQ(vec(opt.warcheader), (std::vector<std::string>{"operator: me"}));
  EXPECT_FALSE(apply("warcheader = :x", &err));
  EXPECT_EQ(err, "quon: warcheader: Invalid WARC header ':x'.\n");
}

TEST(InitSetters, Combined) {
  defaults();
  EXPECT_TRUE(apply("mirror = off"));
  EXPECT_FALSE(opt.recursive);
  EXPECT_FALSE(opt.timestamping);
  EXPECT_EQ(opt.reclevel, 5);
  EXPECT_TRUE(opt.removelisting);

  EXPECT_TRUE(apply("mirror = on"));
  EXPECT_TRUE(opt.recursive);
  EXPECT_TRUE(opt.dirstruct);
  EXPECT_TRUE(opt.timestamping);
  EXPECT_EQ(opt.reclevel, -1);
  EXPECT_FALSE(opt.removelisting);

  defaults();
  EXPECT_TRUE(apply("dirstruct = off"));
  EXPECT_TRUE(opt.dirstruct_off);
  EXPECT_TRUE(apply("recursive = on"));
  EXPECT_TRUE(opt.recursive);
  EXPECT_FALSE(opt.dirstruct);
  EXPECT_TRUE(apply("mirror = 1"));
  EXPECT_FALSE(opt.dirstruct);

  defaults();
  EXPECT_TRUE(apply("recursive = on"));
  EXPECT_TRUE(opt.dirstruct);
  EXPECT_TRUE(apply("dirstruct = on"));
  EXPECT_FALSE(opt.dirstruct_off);

  defaults();
  EXPECT_TRUE(apply("htmlify = on"));
  EXPECT_TRUE(opt.removelisting);
  EXPECT_TRUE(apply("htmlify = off"));
  EXPECT_FALSE(opt.htmlify);
  EXPECT_FALSE(opt.removelisting);

  defaults();
  std::string err;
  EXPECT_FALSE(apply("mirror = maybe", &err));
  EXPECT_EQ(err, "quon: mirror: Invalid boolean 'maybe'; use `on' or `off'.\n");
  EXPECT_FALSE(opt.recursive);
}

TEST(InitSetters, Words) {
  run_setter_cases({
      {"secureprotocol = TLSv1", true, "",
       [] { return i(opt.secureprotocol); }, "3"},
      {"secureprotocol = pfs", true, "", [] { return i(opt.secureprotocol); },
       "4"},
      {"secureprotocol = tls", false,
       "quon: secureprotocol: Invalid value 'tls'.\n",
       [] { return i(opt.secureprotocol); }, "0"},
      {"preferfamily = ipv6", true, "", [] { return i(opt.preferfamily); },
       "1"},
      {"preferfamily = IPv4", true, "", [] { return i(opt.preferfamily); },
       "0"},
      {"preferfamily = any", false,
       "quon: preferfamily: Invalid value 'any'.\n",
       [] { return i(opt.preferfamily); }, "2"},
      {"regextype = PCRE", true, "", [] { return i(opt.regextype); }, "0"},
      {"regextype = perl", false, "quon: regextype: Invalid value 'perl'.\n",
       [] { return i(opt.regextype); }, "1"},
      {"certificatetype = DER", true, "",
       [] { return i(opt.certificatetype); }, "1"},
      {"privatekeytype = asn1", true, "",
       [] { return i(opt.privatekeytype); }, "1"},
      {"privatekeytype = p12", false,
       "quon: privatekeytype: Invalid value 'p12'.\n",
       [] { return i(opt.privatekeytype); }, "0"},
      {"reportspeed = BITS", true, "", [] { return b(opt.reportspeed); },
       "true"},
      {"reportspeed = 1", false, "quon: reportspeed: Invalid value '1'.\n",
       [] { return b(opt.reportspeed); }, "false"},
      {"progress = bar:force", true, "", [] { return str(opt.progress); },
       "bar:force"},
      {"progress = d", true, "", [] { return str(opt.progress); }, "d"},
      {"progress = :giga", true, "", [] { return str(opt.progress); },
       ":giga"},
      {"progress = thermometer", false,
       "quon: progress: Invalid progress type 'thermometer'.\n",
       [] { return str(opt.progress); }, "(null)"},
  });
}

TEST(InitSetters, RestrictFileNames) {
  auto fields = [] {
    return i(opt.restrict_os) + "," + b(opt.restrict_control) + "," +
           b(opt.restrict_ascii) + "," + i(opt.restrict_case);
  };
  const char *tail =
      ",\n    use [unix|windows],[lowercase|uppercase],[nocontrol],[ascii].\n";
  auto msg = [&](const char *rest) {
    return std::string("quon: restrictfilenames: Invalid restriction '") +
           rest + "'" + tail;
  };
  std::string m_unix = msg("Unix"), m_empty = msg(""), m_bad = msg(",ascii"),
              m_bogus = msg("bogus");
  run_setter_cases({
      {"restrictfilenames = windows,lowercase", true, "", fields,
       "1,true,false,1"},
      {"restrictfilenames = nocontrol,ascii,uppercase", true, "", fields,
       "0,false,true,2"},
      {"restrictfilenames = unix,", true, "", fields, "0,true,false,0"},
      {"restrictfilenames = Unix", false, m_unix, fields,
       "0,true,false,0"},
      {"restrictfilenames =", false, m_empty, fields,
       "0,true,false,0"},
      {"restrictfilenames = unix,,ascii", false, m_bad, fields,
       "0,true,false,0"},
      {"restrictfilenames = windows,bogus", false, m_bogus, fields,
       "0,true,false,0"},
  });
  // Each setting starts from the current values.
  defaults();
  EXPECT_TRUE(apply("restrictfilenames = windows"));
  EXPECT_TRUE(apply("restrictfilenames = ascii"));
  EXPECT_EQ(fields(), "1,true,true,0");
}

TEST(InitDebugText, CredentialsAreMasked) {
  struct Case {
    const char *command;
    const char *value;
    const char *shown;
  } cases[] = {
      {"password", "hunter2", "*****"},
      {"httppassword", "hunter2", "*****"},
      {"httppasswd", "hunter2", "*****"},
      {"ftppassword", "hunter2", "*****"},
      {"ftppasswd", "hunter2", "*****"},
      {"passwd", "hunter2", "*****"},
      {"proxypassword", "hunter2", "*****"},
      {"proxypasswd", "hunter2", "*****"},
      {"bodydata", "token=hunter2", "*****"},
      {"postdata", "token=hunter2", "*****"},
      {"ftpanonpassword", "hunter2@", "*****"},
      {"httpproxy", "http://bob:hunter2@proxy:3128/", "http://bob:*****@proxy:3128/"},
      {"httpsproxy", "bob:hunter2@proxy", "bob:*****@proxy"},
      {"ftpproxy", "http://proxy:3128/", "http://proxy:3128/"},
      {"header", "Authorization: Basic aHVudGVyMg==", "Authorization: *****"},
      {"header", "proxy-authorization: x", "proxy-authorization: *****"},
      {"header", "X-Token: visible", "X-Token: visible"},
      {"user", "bob", "bob"},
  };
  for (const Case &c : cases) {
    defaults();
    opt.debug = true;
    std::string err;
    EXPECT_TRUE(apply_value(c.command, c.value, &err)) << c.command;
    int comind = command_by_name(c.command);
    EXPECT_EQ(err, std::string("Setting ") + c.command + " (" +
                       commands[comind].name + ") to " + c.shown + "\n");
    if (strcmp(c.shown, c.value) != 0) {
      EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
    }
  }
  defaults();
  std::string err;
  EXPECT_TRUE(apply_value("password", "hunter2", &err));
  EXPECT_EQ(err, "");  // no debug text without the debug setting
  EXPECT_STREQ(opt.password, "hunter2");
}

TEST(InitCommandLine, SetoptvalAppliesAndNamesTheOption) {
  defaults();
  setoptval("tries", "4", "tries");
  EXPECT_EQ(opt.tries, 4);
  setoptval("dirstruct", "0", "no");
  EXPECT_TRUE(opt.dirstruct_off);
  EXPECT_EXIT(setoptval("tries", "x", "tries"), testing::ExitedWithCode(2),
              "^quon: --tries: Invalid number 'x'\\.\n$");
  EXPECT_DEATH(setoptval("nosuch", "1", "nosuch"), "internal error");
  EXPECT_DEATH(setoptval("tries", nullptr, "tries"),
               "internal error: val != NULL");
  // A command-line value is not trimmed.
  EXPECT_EXIT(setoptval("tries", "5 ", "tries"), testing::ExitedWithCode(2),
              "Invalid number '5 '");
}

TEST(InitCommandLine, RunCommand) {
  defaults();
  run_command("robots=off");
  EXPECT_FALSE(opt.robots);
  run_command("  Dir-Prefix = ~/x/ ");
  EXPECT_STREQ(opt.dirprefix, "~/x");  // no expansion for -e
  EXPECT_EXIT(run_command("#x"), testing::ExitedWithCode(2),
              "^quon: Invalid --execute command '#x'\n$");
  EXPECT_EXIT(run_command(""), testing::ExitedWithCode(2),
              "Invalid --execute command ''");
  EXPECT_EXIT(run_command("robots"), testing::ExitedWithCode(2),
              "Invalid --execute command 'robots'");
  EXPECT_EXIT(run_command("nosuch=1"), testing::ExitedWithCode(2),
              "Invalid --execute command 'nosuch=1'");
  EXPECT_EXIT(run_command("tries=many"), testing::ExitedWithCode(2),
              "^quon: tries: Invalid number 'many'\\.\n$");
}

}  // namespace
