// The registries of downloaded files and the spider's broken-link report.
// The registries live for the process, so every test uses names of its own.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "convert.h"
#include "hash.h"
#include "options.h"
#include "spider.h"
#include "test_retr_support.h"

namespace {

TEST(Registries, IndexPageKeepsItsDirectoryUrl) {
  register_download("http://h1/d/", "h1/d/index.html");
  register_download("http://h1/d/index.html", "h1/d/index.html");
  EXPECT_STREQ(dl_url_of_file("h1/d/index.html"), "http://h1/d/");
  EXPECT_STREQ(dl_file_of_url("http://h1/d/"), "h1/d/index.html");
  EXPECT_STREQ(dl_file_of_url("http://h1/d/index.html"), "h1/d/index.html");
}

TEST(Registries, AnotherUrlTakesTheFileOver) {
  register_download("http://h2/a", "f2");
  register_download("http://h2/b", "f2");
  EXPECT_STREQ(dl_url_of_file("f2"), "http://h2/b");
  EXPECT_EQ(dl_file_of_url("http://h2/a"), nullptr);
  EXPECT_STREQ(dl_file_of_url("http://h2/b"), "f2");

  // The same pair again changes nothing.
  int urls = hash_table_count(dl_url_file_map);
  register_download("http://h2/b", "f2");
  EXPECT_EQ(hash_table_count(dl_url_file_map), urls);
  EXPECT_STREQ(dl_url_of_file("f2"), "http://h2/b");
}

TEST(Registries, AUrlSavedUnderANewName) {
  register_download("http://h3/a", "f3a");
  register_download("http://h3/a", "f3b");
  EXPECT_STREQ(dl_file_of_url("http://h3/a"), "f3b");
  EXPECT_STREQ(dl_url_of_file("f3a"), "http://h3/a");
  EXPECT_STREQ(dl_url_of_file("f3b"), "http://h3/a");
}

TEST(Registries, Redirections) {
  register_download("http://h4/new", "f4");
  register_redirection("http://h4/old", "http://h4/new");
  EXPECT_STREQ(dl_file_of_url("http://h4/old"), "f4");
  EXPECT_STREQ(dl_file_of_url("http://h4/new"), "f4");
  // An existing entry of the source stays.
  register_download("http://h4/other", "f4o");
  register_redirection("http://h4/old", "http://h4/other");
  EXPECT_STREQ(dl_file_of_url("http://h4/old"), "f4");
  // A target never registered maps nothing.
  register_redirection("http://h4/from", "http://h4/never");
  EXPECT_EQ(dl_file_of_url("http://h4/from"), nullptr);
}

TEST(Registries, IndexMatching) {
  struct Case {
    const char *first;
    const char *second;
    bool keeps;  // the file keeps its first URL
  };
  const Case cases[] = {
    {"http://h5/d", "http://h5/d/", true},
    {"http://h5/e/", "http://h5/e/index.html", true},
    {"http://h5/f", "http://h5/f/index.html", true},
    {"http://h5/g/a", "http://h5/g/b", false},
    {"http://h5/h/", "http://h5/h/index.htm", false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.second);
    std::string file = "f5-" + std::to_string(n++);
    register_download(c.first, file.c_str());
    register_download(c.second, file.c_str());
    EXPECT_STREQ(dl_url_of_file(file.c_str()), c.keeps ? c.first : c.second);
  }
}

TEST(Registries, DeletedFilesAreForgotten) {
  register_download("http://h6/a", "f6");
  register_redirection("http://h6/b", "http://h6/a");
  register_html("f6");
  register_delete_file("f6");
  EXPECT_EQ(dl_url_of_file("f6"), nullptr);
  EXPECT_EQ(dl_file_of_url("http://h6/a"), nullptr);
  EXPECT_EQ(dl_file_of_url("http://h6/b"), nullptr);
  // The HTML set keeps it.
  EXPECT_TRUE(string_set_contains(downloaded_html_set, "f6"));
  register_delete_file("never-registered");
}

TEST(Registries, HtmlAndCssSets) {
  register_html("f7.html");
  register_html("f7.html");
  register_css("f7.css");
  EXPECT_TRUE(string_set_contains(downloaded_html_set, "f7.html"));
  EXPECT_FALSE(string_set_contains(downloaded_html_set, "f7.css"));
  EXPECT_TRUE(string_set_contains(downloaded_css_set, "f7.css"));
}

TEST(Registries, FirstModeStays) {
  EXPECT_EQ(downloaded_file(DL_MODE_QUERY, "f8"), DL_MODE_NONE);
  EXPECT_EQ(downloaded_file(DL_MODE_SAVED, "f8"), DL_MODE_NONE);
  EXPECT_EQ(downloaded_file(DL_MODE_SAVED, "f8"), DL_MODE_SAVED);
  EXPECT_EQ(downloaded_file(DL_MODE_SAVED_HTML_EXT, "f8"), DL_MODE_SAVED);
  EXPECT_EQ(downloaded_file(DL_MODE_QUERY, "f8"), DL_MODE_SAVED);
  EXPECT_EQ(downloaded_file(DL_MODE_SAVED_HTML_EXT, "f8.html"), DL_MODE_NONE);
  EXPECT_EQ(downloaded_file(DL_MODE_QUERY, "f8.html"), DL_MODE_SAVED_HTML_EXT);
}

// A URL saved as another file, and then as its first file again, maps to
// that file once more, so that a redirection to it finds it.
TEST(Registries, UrlSavedAgainAsItsFirstFile) {
  register_download("http://h9/a", "f9");
  register_download("http://h9/a", "g9");
  register_download("http://h9/c", "g9");  // drops a -> g9 with g9's URLs
  EXPECT_EQ(dl_file_of_url("http://h9/a"), nullptr);
  register_download("http://h9/a", "f9");
  EXPECT_STREQ(dl_file_of_url("http://h9/a"), "f9");
  register_redirection("http://h9/x", "http://h9/a");
  EXPECT_STREQ(dl_file_of_url("http://h9/x"), "f9");
  EXPECT_STREQ(dl_url_of_file("f9"), "http://h9/a");
  EXPECT_STREQ(dl_url_of_file("g9"), "http://h9/c");
  EXPECT_STREQ(dl_file_of_url("http://h9/c"), "g9");

  // Saved as g10 in between, a URL registered for f10 again points at f10.
  register_download("http://h10/a", "f10");
  register_download("http://h10/a", "g10");
  register_download("http://h10/a", "f10");
  EXPECT_STREQ(dl_file_of_url("http://h10/a"), "f10");
  EXPECT_STREQ(dl_url_of_file("g10"), "http://h10/a");
}

// Removing a file takes exactly the URLs that map to it now: not those
// that moved on to another file, not those of other files.
TEST(Registries, RemovalTakesOnlyTheFilesCurrentUrls) {
  register_download("http://h11/u", "f11a");
  register_redirection("http://h11/r", "http://h11/u");
  register_download("http://h11/u", "f11b");  // u moves on; r stays with a
  register_download("http://h11/v", "f11c");
  register_redirection("http://h11/w", "http://h11/v");

  register_delete_file("f11a");
  EXPECT_EQ(dl_url_of_file("f11a"), nullptr);
  EXPECT_EQ(dl_file_of_url("http://h11/r"), nullptr);
  EXPECT_STREQ(dl_file_of_url("http://h11/u"), "f11b");
  EXPECT_STREQ(dl_file_of_url("http://h11/v"), "f11c");
  EXPECT_STREQ(dl_file_of_url("http://h11/w"), "f11c");

  // A file that lost its URL to a re-registration keeps none of the new
  // file's URLs: deleting it leaves them.
  register_download("http://h11/x", "f11d");
  register_download("http://h11/y", "f11d");
  register_redirection("http://h11/z", "http://h11/y");
  register_delete_file("f11b");
  EXPECT_EQ(dl_file_of_url("http://h11/u"), nullptr);
  EXPECT_STREQ(dl_file_of_url("http://h11/y"), "f11d");
  EXPECT_STREQ(dl_file_of_url("http://h11/z"), "f11d");
  EXPECT_EQ(dl_file_of_url("http://h11/x"), nullptr);
}

// The crawl deletes a page that the accept rules refuse after reading its
// links; the page's URLs are forgotten, a later save registers it anew,
// and the way it was first saved stays recorded.
TEST(Registries, RejectedPageDeletedAndSavedAgain) {
  register_download("http://h12/p/", "h12/p/index.html");
  register_download("http://h12/p/index.html", "h12/p/index.html");
  register_redirection("http://h12/q", "http://h12/p/");
  register_html("h12/p/index.html");
  EXPECT_EQ(downloaded_file(DL_MODE_SAVED, "h12/p/index.html"), DL_MODE_NONE);

  register_delete_file("h12/p/index.html");
  for (const char *u : {"http://h12/p/", "http://h12/p/index.html",
                        "http://h12/q"})
    EXPECT_EQ(dl_file_of_url(u), nullptr) << u;
  EXPECT_TRUE(string_set_contains(downloaded_html_set, "h12/p/index.html"));
  EXPECT_EQ(downloaded_file(DL_MODE_QUERY, "h12/p/index.html"),
            DL_MODE_SAVED);

  register_download("http://h12/p/index.html", "h12/p/index.html");
  EXPECT_STREQ(dl_url_of_file("h12/p/index.html"), "http://h12/p/index.html");
  EXPECT_STREQ(dl_file_of_url("http://h12/p/index.html"), "h12/p/index.html");
  EXPECT_EQ(dl_file_of_url("http://h12/q"), nullptr);
}

// Many files, each with URLs of its own, all deleted again: every entry
// goes, and only those.
TEST(Registries, ManyFilesDeleted) {
  const int n = 5000;
  register_download("http://h13/keep", "f13-keep");
  int files = hash_table_count(dl_file_url_map);
  int urls = hash_table_count(dl_url_file_map);
  for (int i = 0; i < n; ++i) {
    std::string f = "f13-" + std::to_string(i);
    std::string u = "http://h13/" + std::to_string(i);
    register_download(u.c_str(), f.c_str());
    register_redirection((u + "-r").c_str(), u.c_str());
  }
  EXPECT_EQ(hash_table_count(dl_file_url_map), files + n);
  EXPECT_EQ(hash_table_count(dl_url_file_map), urls + 2 * n);
  for (int i = 0; i < n; ++i)
    register_delete_file(("f13-" + std::to_string(i)).c_str());
  EXPECT_EQ(hash_table_count(dl_file_url_map), files);
  EXPECT_EQ(hash_table_count(dl_url_file_map), urls);
  EXPECT_STREQ(dl_file_of_url("http://h13/keep"), "f13-keep");
}

// ---------------------------------------------------------------------------
// Broken links.

std::string report() { return retr_test::captured_stderr(print_broken_links); }

TEST(BrokenLinks, Report) {
  opt.quiet = false;
  spider_cleanup();
  EXPECT_EQ(report(), "Found no broken links.\n\n");

  nonexisting_url("http://h9/robots.txt");  // never reported
  EXPECT_EQ(report(), "Found no broken links.\n\n");

  nonexisting_url("http://h9/missing");
  nonexisting_url("http://h9/missing");
  EXPECT_EQ(report(), "Found 1 broken link.\n\nhttp://h9/missing\n\n");

  nonexisting_url("http://h9/a/robots.txt");  // not the host's robots.txt
  std::string r = report();
  EXPECT_EQ(r.rfind("Found 2 broken links.\n\n", 0), 0u) << r;
  EXPECT_NE(r.find("http://h9/a/robots.txt\n"), std::string::npos);
  EXPECT_NE(r.find("http://h9/missing\n"), std::string::npos);
  spider_cleanup();
}

}  // namespace
