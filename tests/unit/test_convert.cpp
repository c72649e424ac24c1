// Link conversion: the quoting helpers and the rewriting of documents.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "convert.h"
#include "options.h"
#include "retr.h"
#include "url.h"
#include "utils.h"
#include "test_retr_support.h"

namespace {

// Copies the text and frees the C string, so an expectation can compare a returned buffer by value
// without leaking it. S must not be null, since a std::string cannot be built from a null pointer.
std::string take(char *s) {
  std::string r(s);
  xfree(s);
  return r;
}

// The five are blank, '&', '<', '>' and the double quote. Apostrophe, tab, '%' and bytes past
// ASCII must come through unchanged.
TEST(HtmlQuote, EscapesTheFiveBytesAndNothingElse) {
  EXPECT_EQ(take(html_quote_string("")), "");
  EXPECT_EQ(take(html_quote_string("plain/name.html")), "plain/name.html");
  EXPECT_EQ(take(html_quote_string("a b&c")), "a&#32;b&amp;c");
  EXPECT_EQ(take(html_quote_string("<\"x\">")), "&lt;&quot;x&quot;&gt;");
  EXPECT_EQ(take(html_quote_string("it's\t%41")), "it's\t%41");
  EXPECT_EQ(take(html_quote_string("\xc3\xa9 ")), "\xc3\xa9&#32;");
}

// Directories shared by both names drop out, and each one left in the base becomes "../": from
// h/d/x/a.html to h/b.html, "h/" is shared and d and x remain, giving ../../b.html. The dir/dirt
// case requires whole directory names to be compared, not just their common leading bytes.
TEST(ConstructRelative, WalksUpFromTheBaseDirectory) {
  const struct {
    const char *base, *link, *want;
  } cases[] = {
      {"h/d/a.html", "h/d/b.png", "b.png"},
      {"h/d/a.html", "h/e/c.html", "../e/c.html"},
      {"h/a.html", "h/d/e/f.html", "d/e/f.html"},
      {"a.html", "b.html", "b.html"},
      {"h/d/x/a.html", "h/b.html", "../../b.html"},
      {"h/dir/a.html", "h/dirt/b.html", "../dirt/b.html"},
      {"x/a.html", "y/b.html", "../y/b.html"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(construct_relative(c.base, c.link)), c.want)
        << c.base << " -> " << c.link;
}

TEST(LocalQuote, EscapesWhatWouldChangeTheLinksMeaning) {
  // The option is global, so it is put back at the end. The EXPECT checks in between do not return
  // early, so a failed one still reaches that line.
  bool saved = opt.adjustextension;
  opt.adjustextension = false;
  EXPECT_EQ(take(local_quote_string("a b&c", false)), "a&#32;b&amp;c");
  EXPECT_EQ(take(local_quote_string("p;q#r%s", false)), "p%3Bq%23r%25s");
  EXPECT_EQ(take(local_quote_string("f?x=1", false)), "f?x=1");
  // In CSS nothing is HTML-quoted, but url(...) must survive the name.
  EXPECT_EQ(take(local_quote_string("a b&c", true)), "a%20b&c");
  // Parentheses, quotes and backslash would end or alter a url(...) token, so in CSS each must
  // come out percent-encoded.
  EXPECT_EQ(take(local_quote_string("x(1)'\"\\.png", true)),
            "x%281%29%27%22%5C.png");
  opt.adjustextension = true;
  // The '?' is encoded only with adjustextension on; the same name kept it above with the option
  // off.
  EXPECT_EQ(take(local_quote_string("f?x=1", false)), "f%3Fx=1");
  opt.adjustextension = saved;
}

// A scratch directory of its own for each test.
class ConvertDoc : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quon-convert-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_verbose_ = opt.verbose;
    saved_backup_ = opt.backupconverted;
    // A fixed level keeps the log texts compared below independent of what an earlier test left in
    // opt.
    opt.verbose = 1;
  }
  void TearDown() override {
    // A test that stopped while the directory was read-only would otherwise keep rm from deleting
    // the entries in it.
    chmod(dir_.c_str(), 0755);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    for (urlpos *l : made_)
      free_urlpos(l);
    opt.verbose = saved_verbose_;
    opt.backupconverted = saved_backup_;
  }

  std::string path(const std::string &name) { return dir_ + "/" + name; }

  // An existing file is truncated, so a test can put the original text back under the same name.
  // Binary mode keeps the byte offsets equal to those in TEXT.
  void write_file(const std::string &name, const std::string &text) {
    FILE *f = fopen(path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }

  // A file that cannot be opened yields "<missing>", which keeps it distinct from an empty one;
  // tests use this to assert that no backup exists.
  std::string read_file(const std::string &name) {
    std::string out;
    FILE *f = fopen(path(name).c_str(), "rb");
    if (!f)
      return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
      out.append(buf, n);
    fclose(f);
    return out;
  }

  // A record for the raw text RAW found in DOC (its first occurrence at or
  // after FROM), pointing at URL, converted as KIND.
  urlpos *link(const std::string &doc, const std::string &raw,
               const char *url, link_conversion kind,
               const char *local = nullptr, size_t from = 0) {
    // Zeroed memory matters: next, local_name and the CSS and refresh flags stay null or 0 unless
    // set later.
    auto *l = static_cast<urlpos *>(xmalloc0(sizeof(urlpos)));
    int err = 0;
    l->url = url_parse(url, &err, nullptr, false);
    EXPECT_NE(l->url, nullptr) << url;
    size_t pos = doc.find(raw, from);
    EXPECT_NE(pos, std::string::npos) << raw;
    // The record covers exactly the bytes of RAW, including any quotes in it. In <a href="x.html">
    // the quoted raw text gives position 8 and size 8.
    l->position = static_cast<int>(pos);
    l->size = static_cast<int>(raw.size());
    l->convert = kind;
    // Steps over a leading double quote so that the scheme check starts at the link itself.
    l->link_complete = url_has_scheme(raw.c_str() + (raw[0] == '"'));
    if (local)
      l->local_name = xstrdup(local);
    return l;
  }

  // Chains RECORDS into a list that the fixture frees.
  urlpos *chain(std::vector<urlpos *> records) {
    // Writing i + 1 < size() rather than i < size() - 1 avoids unsigned wraparound for an empty
    // vector. The last record keeps the null next it was created with.
    for (size_t i = 0; i + 1 < records.size(); ++i)
      records[i]->next = records[i + 1];
    // Only the head is stored, and TearDown frees through it, so a record must belong to one chain
    // only. An empty vector stores nothing and returns null.
    if (!records.empty())
      made_.push_back(records[0]);
    return records.empty() ? nullptr : records[0];
  }

  // Runs the conversion on a file in the scratch directory and returns what it wrote to stderr,
  // which is where the tests look for progress and failure messages.
  std::string convert(const std::string &name, urlpos *links) {
    std::string file = path(name);
    return retr_test::captured_stderr([&] { convert_links(file.c_str(), links); });
  }

  std::string dir_;
  int saved_verbose_ = 0;
  bool saved_backup_ = false;
  std::vector<urlpos *> made_;
};

TEST_F(ConvertDoc, RelativeCompleteAndBaseLinks) {
  const std::string doc =
      "<base href=\"http://h/x/\"><a href=\"b.html#s\">b</a> "
      "<a href=c.html#t>c</a> <img src='http://u:secret@o/i.png'>";
  write_file("a.html", doc);
  std::string base = path("a.html");
  std::string target = path("b.html");
  urlpos *links = chain({
      link(doc, "\"http://h/x/\"", "http://h/x/", LINK_BLANK_BASE),
      link(doc, "\"b.html#s\"", "http://h/x/b.html", LINK_TO_RELATIVE,
           target.c_str()),
      link(doc, "c.html#t", "http://h/x/c.html", LINK_TO_COMPLETE),
      link(doc, "'http://u:secret@o/i.png'", "http://u:secret@o/i.png",
           LINK_TO_COMPLETE),
  });
  std::string log = convert("a.html", links);
  // The blanked base keeps its quotes, the fragments #s and #t survive, the unquoted link gains
  // double quotes, the single-quoted one keeps its own, and the user and password are dropped from
  // the image URL.
  EXPECT_EQ(read_file("a.html"),
            "<base href=\"\"><a href=\"b.html#s\">b</a> "
            "<a href=\"http://h/x/c.html#t\">c</a> <img src='http://o/i.png'>");
  // The counts are one relative link and two complete ones; the blanked base is in neither.
  EXPECT_EQ(log, "Converting " + base + "... 1-2\n");
}

TEST_F(ConvertDoc, RefreshAndCssLinks) {
  const std::string doc =
      "<meta http-equiv=refresh content=\"3; url=next.html\">"
      "<style>a{background:url( \"im g.png\" )}</style>";
  write_file("p.html", doc);
  std::string next = path("next.html");
  std::string img = path("im g.png");
  // This record spans the whole content value, so the delay has to be written anew from
  // refresh_timeout along with the link. That is why "url=" comes back as "URL=".
  urlpos *refresh = link(doc, "\"3; url=next.html\"", "http://h/next.html",
                         LINK_TO_RELATIVE, next.c_str());
  refresh->link_refresh = 1;
  refresh->refresh_timeout = 3;
  // The raw text leaves out the quotes, so they and the blanks inside url( ) stay as they were.
  // The blank in the name becomes %20, not the HTML form &#32;.
  urlpos *css = link(doc, "im g.png", "http://h/im%20g.png", LINK_TO_RELATIVE,
                     img.c_str());
  css->link_in_css = 1;
  convert("p.html", chain({refresh, css}));
  EXPECT_EQ(read_file("p.html"),
            "<meta http-equiv=refresh content=\"3; URL=next.html\">"
            "<style>a{background:url( \"im%20g.png\" )}</style>");
}

TEST_F(ConvertDoc, NothingToDoLeavesTheFileAlone) {
  const std::string doc = "<a href=\"http://o/x\">x</a>";
  write_file("n.html", doc);
  opt.backupconverted = true;
  // With backups on and the file registered as saved, a rewrite would be expected to leave
  // n.html.orig; its absence below shows that none took place.
  downloaded_file(DL_MODE_SAVED, path("n.html").c_str());
  std::string log =
      convert("n.html", chain({link(doc, "\"http://o/x\"", "http://o/x",
                                    LINK_KEEP)}));
  EXPECT_EQ(log, "Converting " + path("n.html") + "... nothing to do.\n");
  EXPECT_EQ(read_file("n.html"), doc);
  EXPECT_EQ(read_file("n.html.orig"), "<missing>");
}

TEST_F(ConvertDoc, OverlappingAndOutOfRangeRecordsAreSkipped) {
  const std::string doc = "<a href=\"x.html\">x</a><a href=\"y.html\">y</a>";
  write_file("o.html", doc);
  std::string x = path("x.html");
  urlpos *first = link(doc, "\"x.html\"", "http://h/x.html", LINK_TO_COMPLETE);
  // Starts one byte inside the first record, at 9 where that one covers 8 to 15, so it must be
  // dropped and not written into the replaced text.
  urlpos *overlap = link(doc, "x.html\"", "http://h/x.html", LINK_TO_RELATIVE,
                         x.c_str());
  urlpos *beyond = link(doc, "\"y.html\"", "http://h/y.html", LINK_TO_COMPLETE);
  // The document has 44 bytes, so this position is 49. The y.html link must then stay as it is.
  beyond->position = static_cast<int>(doc.size()) + 5;
  convert("o.html", chain({first, overlap, beyond}));
  EXPECT_EQ(read_file("o.html"),
            "<a href=\"http://h/x.html\">x</a><a href=\"y.html\">y</a>");
}

// Two records at one position: the first of the list is written, the
// other overlaps it.
TEST_F(ConvertDoc, AtOnePositionTheFirstRecordWins) {
  const std::string doc = "<a href=\"x.html\">x</a>";
  write_file("e.html", doc);
  std::string x = path("x.html");
  urlpos *relative = link(doc, "\"x.html\"", "http://h/x.html", LINK_TO_RELATIVE, x.c_str());
  urlpos *complete = link(doc, "\"x.html\"", "http://h/x.html", LINK_TO_COMPLETE);
  convert("e.html", chain({relative, complete}));
  EXPECT_EQ(read_file("e.html"), "<a href=\"x.html\">x</a>");
  write_file("e.html", doc);
  // New records are needed because the first pair already belongs to a chain that TearDown frees;
  // linking them again in reverse would also make a cycle.
  relative = link(doc, "\"x.html\"", "http://h/x.html", LINK_TO_RELATIVE, x.c_str());
  complete = link(doc, "\"x.html\"", "http://h/x.html", LINK_TO_COMPLETE);
  convert("e.html", chain({complete, relative}));
  EXPECT_EQ(read_file("e.html"), "<a href=\"http://h/x.html\">x</a>");
}

TEST_F(ConvertDoc, BackupNamesFollowTheSavedMode) {
  const struct {
    const char *name;
    downloaded_file_mode mode;
    const char *backup;
  } cases[] = {
      {"page.html", DL_MODE_SAVED_HTML_EXT, "page.orig"},
      {"a.php.css", DL_MODE_SAVED_HTML_EXT, "a.php.orig"},
      {"x.html", DL_MODE_SAVED, "x.html.orig"},
      {"s.css", DL_MODE_SAVED, "s.css.orig"},
  };
  opt.backupconverted = true;
  for (const auto &c : cases) {
    const std::string doc = "<a href=\"q.html\">q</a>";
    write_file(c.name, doc);
    // Must come before the conversion, since the recorded mode decides the backup name.
    // DL_MODE_SAVED appends .orig, while DL_MODE_SAVED_HTML_EXT puts it in place of the last
    // suffix: a.php.css gives a.php.orig.
    downloaded_file(c.mode, path(c.name).c_str());
    convert(c.name, chain({link(doc, "\"q.html\"", "http://h/q.html",
                                LINK_TO_COMPLETE)}));
    EXPECT_EQ(read_file(c.backup), doc) << c.name;
    EXPECT_EQ(read_file(c.name), "<a href=\"http://h/q.html\">q</a>")
        << c.name;
  }
  // A document that was not downloaded in this run gets no backup.
  const std::string doc = "<a href=\"q.html\">q</a>";
  write_file("kept.html", doc);
  convert("kept.html", chain({link(doc, "\"q.html\"", "http://h/q.html",
                                   LINK_TO_COMPLETE)}));
  EXPECT_EQ(read_file("kept.html.orig"), "<missing>");
}

TEST_F(ConvertDoc, ConvertedDocumentKeepsItsPermissions) {
  const std::string doc = "<a href=\"q.html\">q</a>";
  write_file("m.html", doc);
  // A mode unlike the 0644 that a new file gets under the common umask 022, so a copy made with
  // default permissions would be noticed.
  chmod(path("m.html").c_str(), 0640);
  convert("m.html", chain({link(doc, "\"q.html\"", "http://h/q.html",
                                LINK_TO_COMPLETE)}));
  struct stat st;
  ASSERT_EQ(stat(path("m.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The converted text takes the document's name: a second name of the old
// file keeps the old text, and no temporary file is left beside them.
TEST_F(ConvertDoc, ConvertedTextTakesTheNameAndNothingIsLeftBehind) {
  const std::string doc = "<a href=\"q.html\">q</a>";
  write_file("n.html", doc);
  // The leading :: is needed because the fixture's own link() hides the system call. Both names
  // now share one file, so writing in place would change "other" too.
  ASSERT_EQ(::link(path("n.html").c_str(), path("other").c_str()), 0);
  convert("n.html", chain({link(doc, "\"q.html\"", "http://h/q.html",
                                LINK_TO_COMPLETE)}));
  EXPECT_EQ(read_file("n.html"), "<a href=\"http://h/q.html\">q</a>");
  EXPECT_EQ(read_file("other"), doc);
  // ls -A also shows dot files, so a hidden temporary would be caught. The expected text ends in a
  // blank because tr has turned the last newline into one.
  std::string cmd = "test \"$(ls -A '" + dir_ + "' | tr '\\n' ' ')\" = 'n.html other '";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(ConvertDoc, UnwritableDirectoryLosesNothing) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root writes into read-only directories";
  const std::string doc = "<a href=\"q.html\">q</a>";
  write_file("r.html", doc);
  // Only the directory loses write permission; r.html itself stays writable. The refusal therefore
  // comes from creating a file beside it.
  chmod(dir_.c_str(), 0555);
  std::string log = convert("r.html", chain({link(doc, "\"q.html\"",
                                                  "http://h/q.html",
                                                  LINK_TO_COMPLETE)}));
  chmod(dir_.c_str(), 0755);
  EXPECT_EQ(read_file("r.html"), doc);
  EXPECT_NE(log.find("Cannot convert links in " + path("r.html") +
                     ": Permission denied\n"),
            std::string::npos)
      << log;
}

// A small file system of its own (root only): full, then read-only.
class ConvertOnTmpfs : public ConvertDoc {
 protected:
  // The base SetUp goes first because it creates the directory that serves as the mount point.
  void SetUp() override {
    ConvertDoc::SetUp();
    if (geteuid() != 0)
      GTEST_SKIP() << "mounting needs root";
    std::string cmd = "mount -t tmpfs -o size=64k tmpfs '" + dir_ + "' 2>/dev/null";
    if (system(cmd.c_str()) != 0)
      GTEST_SKIP() << "tmpfs cannot be mounted here";
    mounted_ = true;
  }
  // Unmounting has to precede the base TearDown, since a directory with something mounted on it
  // cannot be removed. After a skipped SetUp mounted_ is false and only the base part runs.
  void TearDown() override {
    if (mounted_) {
      std::string cmd = "umount '" + dir_ + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
    }
    ConvertDoc::TearDown();
  }
  bool mounted_ = false;
};

TEST_F(ConvertOnTmpfs, FullOrReadOnlyFileSystemLosesNothing) {
  // A document of 20 KiB whose links grow it, on a file system with less
  // room left than the converted copy needs.
  std::string doc;
  // Each line has 23 bytes, so the loop stops at 870 lines and 20010 bytes. Every link grows by 34
  // bytes, making the converted copy 49590 bytes, more than the 64 KiB leave beside the original.
  while (doc.size() < 20000)
    doc += "<a href=\"q.html\">q</a>\n";
  write_file("big.html", doc);
  std::vector<urlpos *> recs;
  // Passing pos on to link() ties each record to its own occurrence; without it all of them would
  // point at the first link.
  for (size_t pos = doc.find("\"q.html\""); pos != std::string::npos;
       pos = doc.find("\"q.html\"", pos + 1))
    recs.push_back(link(doc, "\"q.html\"", "http://a-much-longer-host.example/q.html",
                        LINK_TO_COMPLETE, nullptr, pos));
  urlpos *links = chain(recs);
  std::string filler;
  filler.assign(64 * 1024, 'x');
  write_file("filler", filler);  // fills what is left; short writes are fine

  std::string log = convert("big.html", links);
  EXPECT_EQ(read_file("big.html"), doc);
  EXPECT_NE(log.find("Cannot convert links in " + path("big.html") +
                     ": No space left on device\n"),
            std::string::npos)
      << log;

  std::string cmd = "mount -o remount,ro '" + dir_ + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  // The same records can be used again because the failed attempt left the document, and so their
  // positions, unchanged.
  log = convert("big.html", links);
  EXPECT_EQ(read_file("big.html"), doc);
  EXPECT_NE(log.find("Cannot convert links in " + path("big.html") +
                     ": Read-only file system\n"),
            std::string::npos)
      << log;
  // Nothing else was left behind.
  cmd = "test \"$(ls -A '" + dir_ + "' | tr '\\n' ' ')\" = 'big.html filler '";
  // This covers the first attempt as well: a partial copy it had left could not have been deleted
  // once the file system was read-only.
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
