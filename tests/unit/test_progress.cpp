// The progress displays: dot rows and their numbers for known sequences of
// updates, the bar's image at several widths, the choice of display.

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <vector>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "options.h"
#include "connect.h"
#include "progress.h"
#include "retr.h"
#include "test_retr_support.h"

namespace {

using retr_test::StderrCapture;

// Gives each test known dot settings and puts the options back afterwards. The chosen display is
// not part of the options, so tests that pick the bar and then draw with it return to "dot"
// themselves.
class ProgressTest : public ::testing::Test {
 protected:
  // Copied when the fixture is constructed, which is before SetUp changes anything.
  options saved = opt;
  void SetUp() override {
    opt.verbose = 1;
    opt.quiet = false;
    // 50 dots of 1024 bytes make a row of 51,200 bytes, the 50K steps of the row labels below.
    opt.dotbytes = 1024;
    opt.dots_in_line = 50;
    opt.dotspacing = 10;
    opt.dotstyle = nullptr;
    opt.reportspeed = false;
    opt.logfile = nullptr;
  }
  void TearDown() override { opt = saved; }
};

std::string dots(int n) { return std::string(static_cast<size_t>(n), '.'); }
std::string blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }
// A full default row: five clusters of ten dots, each led by a blank.
std::string full_row() {
  // 5 x (1 + 10) = 55 columns, which is why an empty row appears as blanks(55) in the tests.
  std::string s;
  for (int i = 0; i < 5; i++)
    s += " " + dots(10);
  return s;
}

// What a dot display logs for a transfer from START towards TOTAL with
// UPDATES of (bytes, elapsed seconds), finished at FINISH seconds.
std::string dot_transfer(int64_t start, int64_t total,
                         const std::vector<std::pair<int64_t, double>> &updates,
                         double finish) {
  set_progress_implementation("dot");
  StderrCapture cap;
  void *p = progress_create(start, total);
  for (const auto &[bytes, elapsed] : updates)
    progress_update(p, bytes, elapsed);
  progress_finish(p, finish);
  return cap.text();
}

TEST_F(ProgressTest, DotRowsWithoutAKnownSize) {
  // The row was complete after 51200 of the read's 53348 bytes, at 0.96
  // seconds.  The last row is padded to the width of the others: 48
  // missing dots and four cluster blanks.
  EXPECT_EQ(dot_transfer(0, 0, {{51200 + 2048 + 100, 1.0}}, 1.5),
            "\n     0K" + full_row() + " 52.1K" + "\n    50K .." + blanks(52) +
                " 3.88K=1.5s\n\n");
}

TEST_F(ProgressTest, RowsOfOneReadShareItsTime) {
  // One read completes three rows: each gets its share of the time since
  // the previous update, so each shows the real rate and an estimate from
  // the time that had passed when it was complete.
  EXPECT_EQ(dot_transfer(0, 4 * 51200, {{1024, 0.02}, {3 * 51200 - 1024, 3.0}},
                         3.0),
            "\n     0K" + full_row() + " 25% 50.0K 3s" +
                "\n    50K" + full_row() + " 50% 50.0K 2s" +
                "\n   100K" + full_row() + " 75% 50.0K 1s" +
                "\n   150K" + blanks(55) + " 75% 0.00 =3.0s\n\n");
}

TEST_F(ProgressTest, RowTooQuickForTheTimerShowsTheAverage) {
  // A row whose updates came at one instant has no time of its own: the
  // average of the transfer stands in for it, and with no time at all the
  // rate is shown as unknown, never as a rate no link has.
  EXPECT_EQ(dot_transfer(0, 0, {{51200, 0.0}, {51200, 2.0}, {51200, 2.0}}, 2.0),
            "\n     0K" + full_row() + " --.-K" +
                "\n    50K" + full_row() + " 25.0K" +
                "\n   100K" + full_row() + " 75.0K" +
                "\n   150K" + blanks(55) + " 0.00 =2.0s\n\n");
}

TEST_F(ProgressTest, DotsPastTheAnnouncedSizeShowNoPercentage) {
  // The server announced 60,000 bytes and sends more: the rows past that
  // size show what they show for an unknown size.
  struct Case {
    int64_t total;
    int64_t sent;
    double elapsed;
    std::string want;
  };
  const Case cases[] = {
    // At 50K a second.
    {60000, 3 * 51200 + 1024, (3 * 51200 + 1024) / 51200.0,
     "\n     0K" + full_row() + " 85% 50.0K 0s" +
         "\n    50K" + full_row() + " 50.0K" +
         "\n   100K" + full_row() + " 50.0K" +
         "\n   150K ." + blanks(53) + " 50.0K=3.0s\n\n"},
    // 5 bytes announced, 1000 sent.
    {5, 1000, 3.0, "\n     0K" + blanks(55) + "  333 =3.0s\n\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.total);
    EXPECT_EQ(dot_transfer(0, c.total, {{c.sent, c.elapsed}}, c.elapsed),
              c.want);
  }
}

TEST_F(ProgressTest, DotRowsWithPercentageAndEstimate) {
  EXPECT_EQ(dot_transfer(0, 102400, {{51200, 2.0}, {51200, 4.0}}, 12.4),
            "\n     0K" + full_row() + " 50% 25.0K 2s" +
                "\n    50K" + full_row() + "100% 25.0K 0s" +
                "\n   100K" + blanks(55) + "100% 0.00 =12s\n\n");
}

TEST_F(ProgressTest, DotRowsOfAResumedDownload) {
  // 120,000 bytes present: two rows skipped, 17 commas, 192 bytes pending.
  set_progress_implementation("dot");
  StderrCapture cap;
  void *p = progress_create(120000, 0);
  // 33 more dots complete the row; only 33,600 bytes of it came in this
  // transfer, and its speed counts only those.
  progress_update(p, 33600, 2.0);
  progress_finish(p, 2.0);
  // The 192 pending bytes and the 33,600 new ones make 33,792, which is 33 x 1024. Three dots
  // finish the cluster that seven commas began, and three whole clusters follow. The speed is
  // 33,600 / 2 = 16,800 bytes a second, or 16.4K.
  std::string want = "\n" + blanks(8) + "[ skipping 100K ]" + "\n   100K" +
                     " ,,,,,,,,,, ,,,,,,," + "..." + " .........." +
                     " .........." + " .........." + " 16.4K" + "\n   150K" +
                     blanks(55) + " 0.00 =2.0s\n\n";
  EXPECT_EQ(cap.text(), want);
}

TEST_F(ProgressTest, DotStyles) {
  // The last four fields are the expected result. A style after the colon wins over dotstyle,
  // which counts only when that part is missing or empty, and the case of the letters does not
  // matter.
  struct Case {
    const char *setting;
    const char *dotstyle;
    int64_t dotbytes;
    int spacing;
    int in_line;
    bool error;
  };
  const Case cases[] = {
    {"dot:mega", nullptr, 65536, 8, 48, false},
    {"dot:GIGA", nullptr, 1048576, 8, 32, false},
    {"dot:Binary", nullptr, 8192, 16, 48, false},
    {"dot:default", nullptr, 1024, 10, 50, false},
    {"dot", "mega", 65536, 8, 48, false},    // the dotstyle setting
    {"dot:", "giga", 1048576, 8, 32, false},  // an empty parameter too
    {"dot:binary", "giga", 8192, 16, 48, false},
    {"dot:foo", nullptr, 4096, 4, 20, true},  // left unchanged
    {"dot", nullptr, 4096, 4, 20, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting);
    // These three values belong to no style, so a setting that was left alone can be told from one
    // that was set.
    opt.dotbytes = 4096;
    opt.dotspacing = 4;
    opt.dots_in_line = 20;
    opt.dotstyle = const_cast<char *>(c.dotstyle);
    // Set up before the choice is made, because an invalid style is reported at that point.
    StderrCapture cap;
    set_progress_implementation(c.setting);
    std::string err = cap.text();
    EXPECT_EQ(opt.dotbytes, c.dotbytes);
    EXPECT_EQ(opt.dotspacing, c.spacing);
    EXPECT_EQ(opt.dots_in_line, c.in_line);
    if (c.error) {
      EXPECT_NE(err.find("Invalid dot style specification"), std::string::npos);
      EXPECT_NE(err.find("foo"), std::string::npos);
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_FALSE(progress_interactive_p());
  }
}

TEST_F(ProgressTest, MegaRowsOfADownload) {
  set_progress_implementation("dot:mega");
  StderrCapture cap;
  void *p = progress_create(0, 0);
  // In this style a dot is 65,536 bytes and a row 48 dots, so 3 MiB fill exactly one row. The
  // closing row is empty and starts at 3072K.
  progress_update(p, 3 * 1048576, 1.0);
  progress_finish(p, 1.0);
  std::string row;
  for (int i = 0; i < 6; i++)
    row += " " + dots(8);
  EXPECT_EQ(cap.text(), "\n     0K" + row + " 3.00M" + "\n  3072K" +
                            blanks(48 + 6) + " 0.00 =1.0s\n\n");
}

TEST_F(ProgressTest, OddDotSettingsDoNotBreakTheRows) {
  // Zeros that cannot be divided by, a dot size whose product with the row length overflows 64
  // bits, single-dot rows, and clusters longer than the row.
  struct Case {
    int64_t dotbytes;
    int in_line;
    int spacing;
  };
  const Case cases[] = {
    {0, 0, 0},
    {INT64_MAX, 50, 10},
    {1, 1, 1},
    {1024, 10, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dotbytes);
    opt.dotbytes = c.dotbytes;
    opt.dots_in_line = c.in_line;
    opt.dotspacing = c.spacing;
    set_progress_implementation("dot");
    StderrCapture cap;
    void *p = progress_create(5000, 20000);
    progress_update(p, 3000, 1.0);
    progress_finish(p, 2.0);
    std::string out = cap.text();
    // The exact rows are left open; what counts is that the display gets to its closing blank
    // line.
    EXPECT_NE(out.find("\n\n"), std::string::npos);
  }
}

TEST(ProgressChoice, ValidNames) {
  // The part before the colon must be a beginning of "dot" or "bar", and an empty one counts.
  // "dots" is too long, and "Dot" fails because, unlike the styles, names are case-sensitive. What
  // follows the colon is not judged here: \":x\" passes.
  struct Case {
    const char *name;
    bool valid;
  };
  const Case cases[] = {
    {"dot", true},       {"bar", true},      {"d", true},
    {"ba", true},        {"", true},         {"bar:force", true},
    {"dot:mega", true},  {":x", true},       {"dots", false},
    {"barx:force", false}, {"x", false},     {"Dot", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(valid_progress_implementation_p(c.name), c.valid) << c.name;
}

TEST_F(ProgressTest, UnforcedBarGivesWayOffATerminal) {
  // Standard error is not a terminal here.
  StderrCapture cap;
  set_progress_implementation("bar");
  EXPECT_FALSE(progress_interactive_p());
  set_progress_implementation(nullptr);  // the default is the bar too
  EXPECT_FALSE(progress_interactive_p());
  set_progress_implementation("bar:force");
  EXPECT_TRUE(progress_interactive_p());
  opt.logfile = const_cast<char *>("log");
  // "noscroll" is not "force", so the bar gives way again.
  set_progress_implementation("bar:noscroll");
  EXPECT_FALSE(progress_interactive_p());
}

TEST_F(ProgressTest, RedirectionSwitchesToDotsUnlessForced) {
  StderrCapture cap;
  set_progress_implementation("bar:force");
  // Asks for the change to dots; after the next progress_create the forced bar must still be in
  // place.
  progress_schedule_redirect();
  void *p = progress_create(0, 0);
  EXPECT_TRUE(progress_interactive_p());
  progress_finish(p, 0.1);
  cap.text();
  // TearDown restores the options but not the chosen display, so it is put back by hand.
  set_progress_implementation("dot");
}

TEST(ProgressEta, ShortTexts) {
  // At most two units are shown and the rest is dropped: 7322 s is 2h 2m 2s and gives 2h2m.
  // Seconds stand alone up to 99, and 100 becomes 1m40s; 3725 s stays in minutes, 62m5s. 8639999 s
  // is one second short of 100 days and still shows hours, while 120 days show none.
  struct Case {
    int secs;
    bool condensed;
    const char *text;
  };
  const Case cases[] = {
    {3725, true, "62m5s"},    {3725, false, "62m 5s"}, {7322, true, "2h2m"},
    {99, false, "99s"},       {100, true, "1m40s"},    {0, false, "0s"},
    {245, false, "4m 5s"},    {97380, false, "27h 3m"},
    {273600, false, "3d 4h"}, {273600, true, "3d4h"},
    {10368000, false, "120d"}, {8639999, false, "99d 23h"},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(eta_to_human_short(c.secs, c.condensed), c.text)
        << c.secs << (c.condensed ? " condensed" : "");
}

TEST(ProgressEta, CacheKeepsTheCondensedFlagApart) {
  // Each result is copied into a string at once, so the comparison does not depend on how long the
  // returned text stays valid. The same 4000 s, 66 x 60 + 40, is asked for in both forms in turn,
  // so a text remembered without its flag would show up.
  std::string a = eta_to_human_short(4000, false);
  std::string b = eta_to_human_short(4000, true);
  std::string c = eta_to_human_short(4000, false);
  EXPECT_EQ(a, "66m 40s");
  EXPECT_EQ(b, "66m40s");
  EXPECT_EQ(c, "66m 40s");
}

TEST(ProgressCols, CountsColumnsNotBytes) {
  EXPECT_EQ(count_cols("abc"), 3);
  EXPECT_EQ(count_cols(""), 0);
  // Multibyte text is decoded by the current locale, and the "C" locale would not read these bytes
  // as UTF-8.
  ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  EXPECT_EQ(count_cols("\xc3\xa9t\xc3\xa9"), 3);       // été
  EXPECT_EQ(count_cols("\xe6\x97\xa5\xe6\x9c\xac"), 4);  // two wide ones
  EXPECT_EQ(count_cols("a\xff\xfe"), 3);  // invalid: a column per byte
  // The locale belongs to the whole process, so it is set back for the other tests.
  setlocale(LC_CTYPE, "C");
}

// ---------------------------------------------------------------------------
// The bar's image.

// The part between the brackets, or "" when there is no bar.
std::string bar_part(const std::string &line) {
  // Looks for the first bracket of each kind, which is enough for a line with a single bar.
  size_t open = line.find('[');
  size_t close = line.find(']');
  if (open == std::string::npos || close == std::string::npos)
    return "";
  return line.substr(open + 1, close - open - 1);
}

TEST_F(ProgressTest, BarImageGeometry) {
  struct Case {
    int terminal;
    int bar_cols;  // 0: no bar
  };
  // The line is one column narrower than the terminal, and the other fields take 40 columns: 79 -
  // 40 = 39, 199 - 40 = 159, 49 - 40 = 9. A terminal of 45 would leave 4, too few for a bar, and
  // the line keeps its full width without one.
  const Case cases[] = {{80, 39}, {200, 159}, {45, 0}, {50, 9}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.terminal);
    // The braces zero the plain fields, so the test sets only those that matter to the image.
    bar_progress bp{};
    bp.width = c.terminal - 1;
    bp.expected_bytes = 1000;
    bp.session_bytes = 500;
    create_image(&bp, 1.0, false);
    EXPECT_EQ(static_cast<int>(bp.line.size()), c.terminal - 1);
    EXPECT_EQ(bp.line.substr(0, 4), "50% ");
    std::string bar = bar_part(bp.line);
    EXPECT_EQ(static_cast<int>(bar.size()), c.bar_cols);
    if (c.bar_cols) {
      // Half the bar, rounded down, with the arrow head as its last column: 39 / 2 = 19 gives 18
      // '=', the '>' and 20 blanks.
      int filled = c.bar_cols / 2;
      EXPECT_EQ(bar, std::string(filled - 1, '=') + ">" +
                         blanks(c.bar_cols - filled));
    }
    EXPECT_NE(bp.line.find(" 500 "), std::string::npos);
    // No samples have been put into the speed ring, so there is no speed to show.
    EXPECT_NE(bp.line.find(" --.-K/s"), std::string::npos);
  }
}

TEST_F(ProgressTest, BarImageOfAResumedDownload) {
  bar_progress bp{};
  bp.width = 79;
  // 250 old and 250 new bytes of 1000. The old part fills 39 x 250 / 1000 = 9 columns and both
  // together 39 x 500 / 1000 = 19, both rounded down, which leaves 10 for the new part.
  bp.start_bytes = 250;
  bp.expected_bytes = 1000;
  bp.session_bytes = 250;
  create_image(&bp, 1.0, false);
  // 39 columns: 9 '+' for what was there, then 10 more.
  EXPECT_EQ(bar_part(bp.line),
            std::string(9, '+') + std::string(9, '=') + ">" + blanks(20));
}

TEST_F(ProgressTest, BarImageWithoutAKnownSize) {
  bar_progress bp{};
  bp.width = 79;
  bp.start_bytes = 5000;
  bp.expected_bytes = 0;
  bp.session_bytes = 1234;
  // The three-column marker has 37 places in a bar of 39, and over a hundred images it must stay
  // whole and inside the brackets.
  for (int tick = 0; tick < 100; tick++) {
    create_image(&bp, 1.0, false);
    EXPECT_EQ(bp.line.substr(0, 4), "    ");
    std::string bar = bar_part(bp.line);
    ASSERT_EQ(bar.size(), 39u);
    size_t marker = bar.find("<=>");
    ASSERT_NE(marker, std::string::npos) << tick;
    // First and last non-blank columns are those of the marker, so nothing else is drawn in the
    // bar.
    EXPECT_EQ(bar.find_first_not_of(' '), marker);
    EXPECT_EQ(bar.find_last_not_of(' '), marker + 2);
    EXPECT_EQ(bp.line.find('%'), std::string::npos);
    // The count includes what was there before: 5,000 + 1,234.
    EXPECT_NE(bp.line.find(" 6,234 "), std::string::npos);
    EXPECT_EQ(static_cast<int>(bp.line.size()), 79);
  }
}

TEST_F(ProgressTest, BarImageSpeedEstimateAndDone) {
  bar_progress bp{};
  bp.width = 79;
  bp.expected_bytes = 100000;
  // 10,000 bytes a second for four seconds.
  for (int i = 1; i <= 16; i++) {
    bp.session_bytes += 2500;
    update_speed_ring(&bp, 2500, i * 0.25);
  }
  // 40,000 bytes in 4 s are 10,000 a second, shown as 9.77KB/s with 1024 to the K. The 60,000
  // still to come take 6 s more.
  create_image(&bp, 4.0, false);
  EXPECT_NE(bp.line.find(" 9.77KB/s"), std::string::npos) << bp.line;
  EXPECT_NE(bp.line.find("  eta 6s"), std::string::npos) << bp.line;
  // The final image shows the time taken in place of the estimate, at the same width.
  create_image(&bp, 4.0, true);
  EXPECT_NE(bp.line.find("   in 4.0s"), std::string::npos) << bp.line;
  EXPECT_EQ(static_cast<int>(bp.line.size()), 79);
  create_image(&bp, 125.0, true);
  EXPECT_NE(bp.line.find("   in 2m 5s"), std::string::npos) << bp.line;
}

TEST_F(ProgressTest, StallForgetsTheSpeed) {
  bar_progress bp{};
  bp.width = 79;
  bp.expected_bytes = 100000;
  bp.session_bytes = 1000;
  // The second argument is the bytes of this sample and the third the time since the start, not
  // since the last sample.
  update_speed_ring(&bp, 1000, 0.5);
  EXPECT_GT(bp.ring_total_bytes, 0);
  // 2.5 s after the last data: the earlier samples must still count.
  update_speed_ring(&bp, 0, 3.0);  // not yet a stall
  EXPECT_GT(bp.ring_total_bytes, 0);
  update_speed_ring(&bp, 0, 6.0);  // 5.5 s without data
  EXPECT_TRUE(bp.stalled);
  EXPECT_EQ(bp.ring_total_bytes, 0);
  create_image(&bp, 6.0, false);
  EXPECT_NE(bp.line.find(" --.-K/s"), std::string::npos);
  // The first sample after the stall counts one second.
  update_speed_ring(&bp, 2048, 9.0);
  EXPECT_FALSE(bp.stalled);
  // The time since the last data is much longer, but taking it in would make the speed after a
  // stall look far too low.
  EXPECT_DOUBLE_EQ(bp.ring_total_secs, 1.0);
  EXPECT_EQ(bp.ring_total_bytes, 2048);
}

// Every "NN%" in a display's output.
std::vector<int> percentages(const std::string &out) {
  std::vector<int> v;
  // Walks back from each percent sign over the digits before it; a sign without digits is left
  // out.
  for (size_t pos = out.find('%'); pos != std::string::npos;
       pos = out.find('%', pos + 1)) {
    size_t begin = pos;
    // isdigit is undefined for negative values, which a plain char can have, hence the cast.
    while (begin > 0 && isdigit(static_cast<unsigned char>(out[begin - 1])))
      --begin;
    if (begin < pos)
      v.push_back(std::stoi(out.substr(begin, pos - begin)));
  }
  return v;
}

TEST_F(ProgressTest, BarTotalGrowsWithTheData) {
  set_progress_implementation("bar:force");
  StderrCapture cap;
  void *p = progress_create(0, 100);
  // More data than announced: against the fixed total of 100 this would read 250%.
  progress_update(p, 250, 0.5);
  progress_finish(p, 1.0);
  std::string out = cap.text();
  set_progress_implementation("dot");
  std::vector<int> pcts = percentages(out);
  // Without this the loop below would pass on output that holds no percentage at all.
  ASSERT_FALSE(pcts.empty());
  for (int pct : pcts)
    EXPECT_LE(pct, 100);
  EXPECT_EQ(pcts.back(), 100);
}

TEST_F(ProgressTest, ResumedBodyOfUnknownLengthShowsNoPercentage) {
  // A resumed download whose length is not known: the display must not
  // take the start offset for the total (that would show a full bar and
  // percentages above 100 throughout).
  set_progress_implementation("bar:force");
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string body(30000, 'b');
  // The whole body is written before anyone reads, so it has to fit into the socket's buffer; the
  // check on the count makes sure that it did.
  ASSERT_EQ(write(sv[1], body.data(), body.size()),
            static_cast<ssize_t>(body.size()));
  // Gives the reader an end of data, which is how a body of unknown length ends.
  shutdown(sv[1], SHUT_WR);
  StderrCapture cap;
  int64_t rd = 0;
  int ret = fd_read_body(sv[0], nullptr, 0, 5000, &rd, nullptr, nullptr, 0,
                         nullptr);
  std::string out = cap.text();
  fd_close(sv[0]);
  close(sv[1]);
  set_progress_implementation("dot");
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(rd, 30000);
  EXPECT_TRUE(percentages(out).empty()) << out;
  // Plus signs mark the part that was there before, which can be drawn only against a known total.
  EXPECT_EQ(out.find('+'), std::string::npos);
  // The 5,000 bytes from before and the 30,000 read now.
  EXPECT_NE(out.find("35,000"), std::string::npos);
}

}  // namespace
