// The spider's set of broken links: the URLs that the HTTP loop found
// missing, reported at the end of a recursive spider run.

#include "spider.h"

#include <vector>

#include "hash.h"
#include "log.h"
#include "res.h"
#include "utils.h"

#include <libintl.h>
#ifndef _
#define _(s) gettext(s)
#endif

static string_set *nonexisting_urls_set;

void nonexisting_url(const char *url) {
  if (is_robots_txt_url(url))
    return;
  if (!nonexisting_urls_set)
    nonexisting_urls_set = make_string_hash_table(0);
  string_set_add(nonexisting_urls_set, url);
}

void print_broken_links() {
  if (!nonexisting_urls_set) {
    logprintf(LOG_NOT_QUIET, _("Found no broken links.\n\n"));
    return;
  }
  int num_elems = hash_table_count(nonexisting_urls_set);
  logprintf(LOG_NOT_QUIET,
            ngettext("Found %d broken link.\n\n", "Found %d broken links.\n\n",
                     num_elems),
            num_elems);

  std::vector<char *> urls(static_cast<size_t>(num_elems));
  string_set_to_array(nonexisting_urls_set, urls.data());
  for (char *url : urls)
    logprintf(LOG_NOT_QUIET, _("%s\n"), url);
  logputs(LOG_NOT_QUIET, "\n");
}

void spider_cleanup() {
  if (nonexisting_urls_set) {
    string_set_free(nonexisting_urls_set);
    nonexisting_urls_set = nullptr;
  }
}
