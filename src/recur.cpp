// Recursive retrieval: the breadth-first crawl.  Each URL taken from the
// queue is retrieved (or the file saved for it earlier in the run is
// reused), the links of a saved HTML or CSS document are read, every link
// passes the acceptance tests, and the survivors are queued one level
// deeper.  The queue is a linked list and the blacklist a hash set, so the
// work per URL does not grow with the size of the crawl.

#include "recur.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "convert.h"
#include "css-url.h"
#include "exits.h"
#include "hash.h"
#include "host.h"
#include "html-url.h"
#include "iri.h"
#include "log.h"
#include "options.h"
#include "res.h"
#include "retr.h"
#include "url.h"
#include "utils.h"

// ---------------------------------------------------------------------------
// The queue.

url_queue *url_queue_new() { return xnew0<url_queue>(); }

void url_queue_delete(url_queue *queue) {
  while (queue->head) {
    queue_element *next = queue->head->next;
    xfree(queue->head->url);
    xfree(queue->head->referer);
    iri_free(queue->head->i);
    xfree(queue->head);
    queue->head = next;
  }
  xfree(queue);
}

void url_enqueue(url_queue *queue, iri *i, char *url, char *referer, int depth,
                 bool expect_html, bool expect_css) {
  queue_element *qel = xnew0<queue_element>();
  qel->i = i;
  qel->url = url;
  qel->referer = referer;
  qel->depth = depth;
  qel->expect_html = expect_html;
  qel->expect_css = expect_css;

  ++queue->count;
  if (queue->count > queue->maxcount)
    queue->maxcount = queue->count;

  if (opt.debug) {
    debug_logprintf("Enqueuing %s at depth %d\n", escnonprint_uri(url), depth);
    debug_logprintf("Queue count %d, maxcount %d.\n", queue->count,
                    queue->maxcount);
    if (i)
      debug_logprintf("[IRI Enqueuing %s with %s\n", quote(url),
                      i->uri_encoding ? quote(i->uri_encoding) : "None");
  }

  if (queue->tail)
    queue->tail->next = qel;
  queue->tail = qel;
  if (!queue->head)
    queue->head = qel;
}

bool url_dequeue(url_queue *queue, iri **i, char **url, char **referer,
                 int *depth, bool *expect_html, bool *expect_css) {
  queue_element *qel = queue->head;
  if (!qel)
    return false;
  queue->head = qel->next;
  if (!queue->head)
    queue->tail = nullptr;

  *i = qel->i;
  *url = qel->url;
  *referer = qel->referer;
  *depth = qel->depth;
  *expect_html = qel->expect_html;
  *expect_css = qel->expect_css;

  --queue->count;
  if (opt.debug) {
    debug_logprintf("Dequeuing %s at depth %d\n", escnonprint_uri(qel->url),
                    qel->depth);
    debug_logprintf("Queue count %d, maxcount %d.\n", queue->count,
                    queue->maxcount);
  }
  xfree(qel);
  return true;
}

// ---------------------------------------------------------------------------
// Acceptance of links.

namespace {

// Whether the scheme is one of the two HTTP schemes.
bool http_scheme_p(int scheme) {
  return scheme == SCHEME_HTTP || scheme == SCHEME_HTTPS;
}

// Removes FILE, saved only to be looked at, with the verbose MESSAGE (a
// format holding the file name).  The output document holds the data of
// every URL and is never removed.
void remove_saved_file(const char *file, const char *message) {
  if (opt.outputdocument && strcmp(file, opt.outputdocument) == 0)
    return;
  logprintf(LOG_VERBOSE, message, file);
  if (unlink(file) != 0)
    logprintf(LOG_NOT_QUIET, "unlink: %s\n", strerror(errno));
}

// The robots.txt rules of U's host, fetched and registered on first use.
// A file that cannot be fetched or read gives empty rules, so that it is
// not tried again.
robot_specs *host_robot_specs(const parsed_url *u, iri *i) {
  robot_specs *specs = res_get_specs(u->host, u->port);
  if (specs)
    return specs;
  char *file = nullptr;
  if (res_retrieve_file(u->url, &file, i)) {
    specs = res_parse_from_file(file);
    if (opt.deleteafter || opt.spider)
      remove_saved_file(file, _("Removing %s.\n"));
    xfree(file);
  }
  if (!specs)
    specs = res_parse("", 0);
  res_register_specs(u->host, u->port, specs);
  return specs;
}

// A directory link and a non-leaf HTML page pass whatever the accept and
// reject lists say.
bool name_refused_p(const parsed_url *u, int depth) {
  if (!*u->file)
    return false;
  bool leaf = opt.reclevel != -1 && depth >= opt.reclevel - 1 &&
              !opt.pagerequisites;
  if (has_html_suffix_p(u->file) && !leaf)
    return false;
  return !acceptable(u->file);
}

bool escapes_parent_p(const urlpos *link, const parsed_url *u,
                      const parsed_url *start) {
  return opt.noparent && schemes_are_similar_p(u->scheme, start->scheme) &&
         strcasecmp(u->host, start->host) == 0 &&
         (u->scheme != start->scheme || u->port == start->port) &&
         !(opt.pagerequisites && link->link_requisite) &&
         !subdir_p(start->dir, u->dir);
}

// The tests in their order; the first that refuses decides.
bool child_refused_p(const urlpos *link, const parsed_url *parent, int depth,
                     const parsed_url *start, hash_table *blacklist, iri *i) {
  const parsed_url *u = link->url;
  const char *url = u->url;

  if (string_set_contains(blacklist, url)) {
    if (opt.spider)
      debug_logprintf("download_child_p: parent->url is: %s\n",
                      quote(parent->url));
    debug_logprintf("Already on the black list.\n");
    return true;
  }
  if (opt.httpsonly && u->scheme != SCHEME_HTTPS) {
    debug_logprintf("Not following non-HTTPS links.\n");
    return true;
  }
  if (!http_scheme_p(u->scheme) &&
      !(u->scheme == SCHEME_FTP && opt.followftp)) {
    debug_logprintf("Not following non-HTTP schemes.\n");
    return true;
  }
  if (http_scheme_p(u->scheme) && opt.relativeonly && !link->link_relative) {
    debug_logprintf("It doesn't really look like a relative link.\n");
    return true;
  }
  if (!accept_domain(u)) {
    debug_logprintf("The domain was not accepted.\n");
    return true;
  }
  if (escapes_parent_p(link, u, start)) {
    debug_logprintf("Going to \"%s\" would escape \"%s\" with no_parent on.\n",
                    u->dir, start->dir);
    return true;
  }
  if ((opt.includedirectories || opt.excludedirectories) && !accdir(u->dir)) {
    debug_logprintf("%s (%s) is excluded/not-included.\n", url, u->dir);
    return true;
  }
  if (!accept_url(url)) {
    debug_logprintf("%s is excluded/not-included through regex.\n", url);
    return true;
  }
  if (name_refused_p(u, depth)) {
    debug_logprintf("%s (%s) does not match acc/rej rules.\n", url, u->file);
    return true;
  }
  if (schemes_are_similar_p(u->scheme, parent->scheme) && !opt.spanhosts &&
      strcasecmp(u->host, parent->host) != 0) {
    debug_logprintf(
        "This is not the same hostname as the parent's (%s and %s).\n",
        u->host, parent->host);
    return true;
  }
  if (opt.robots && http_scheme_p(u->scheme) &&
      !res_match_path(host_robot_specs(u, i), u->path)) {
    debug_logprintf("Not following %s because robots.txt forbids it.\n", url);
    string_set_add(blacklist, url);
    return true;
  }
  return false;
}

}  // namespace

bool download_child_p(const urlpos *link, const parsed_url *parent, int depth,
                      const parsed_url *start, hash_table *blacklist, iri *i) {
  debug_logprintf("Deciding whether to enqueue \"%s\".\n", link->url->url);
  if (child_refused_p(link, parent, depth, start, blacklist, i)) {
    debug_logprintf("Decided NOT to load it.\n");
    return false;
  }
  debug_logprintf("Decided to load it.\n");
  return true;
}

bool descend_redirect_p(const char *redirected, const parsed_url *parent,
                        int depth, const parsed_url *start,
                        hash_table *blacklist, iri *i) {
  if (!parent)
    return false;
  parsed_url *new_parsed = url_parse(redirected, nullptr, nullptr, false);
  if (!new_parsed)
    return false;
  urlpos temp{};
  temp.url = new_parsed;
  bool success = download_child_p(&temp, parent, depth, start, blacklist, i);
  url_free(new_parsed);
  if (!success)
    debug_logprintf("Redirection \"%s\" failed the test.\n", redirected);
  return success;
}

// ---------------------------------------------------------------------------
// The crawl.

namespace {

// The crawl as a whole.
struct crawl {
  const parsed_url *start;
  url_queue *queue;
  string_set *blacklist;
  retrieval_status status;
};

// The element being worked on.
struct crawl_item {
  char *url;
  char *referer;
  int depth;
  bool html_allowed;
  bool css_allowed;
  iri *i;
  char *file;         // the local file, or null
  bool descend;       // read the document's links
  bool read_css;      // ... as CSS
  bool reqs_only;     // follow only the page's requisites
};

// The file saved for the URL earlier in the run, when there is one.
bool reuse_saved_file(crawl_item &it) {
  const char *saved = dl_file_of_url(it.url);
  if (!saved)
    return false;
  it.file = xstrdup(saved);
  debug_logprintf("Already downloaded \"%s\", reusing it from \"%s\".\n",
                  it.url, it.file);
  if (it.css_allowed && downloaded_css_p(it.file)) {
    it.descend = true;
    it.read_css = true;
  } else if (it.html_allowed && downloaded_html_p(it.file)) {
    it.descend = true;
  }
  return true;
}

// A redirection decides again whether the new location is to be read, and
// the element goes on under its final URL.
void follow_redirection(crawl &c, crawl_item &it, const parsed_url *parsed,
                        char *redirected) {
  if (redirected) {
    if (it.descend) {
      if (!descend_redirect_p(redirected, parsed, it.depth, c.start,
                              c.blacklist, it.i))
        it.descend = false;
      else
        string_set_add(c.blacklist, it.url);
    }
    xfree(it.url);
    it.url = redirected;
  } else {
    xfree(it.url);
    it.url = xstrdup(parsed->url);
  }
}

void retrieve_item(crawl &c, crawl_item &it) {
  int err = 0;
  parsed_url *parsed = url_parse(it.url, &err, it.i, true);
  if (!parsed) {
    // The text came from an earlier parse; should it fail now, the URL is
    // reported and skipped.
    char *error = url_error(it.url, err);
    logprintf(LOG_NOT_QUIET, "%s: %s.\n", it.url, error);
    xfree(error);
    inform_exit_status(RS_URL_INVALID);
    return;
  }
  int dt = 0;
  char *redirected = nullptr;
  c.status = retrieve_url(parsed, it.url, &it.file, &redirected, it.referer,
                          &dt, false, it.i, true);
  if (it.file && c.status == RS_OK && (dt & DOC_RETRIEVED)) {
    if (it.html_allowed && (dt & DOC_IS_HTML))
      it.descend = true;
    if ((dt & DOC_IS_CSS) || it.css_allowed) {
      it.descend = true;
      it.read_css = true;
    }
  }
  follow_redirection(c, it, parsed, redirected);
  url_free(parsed);
}

void check_depth(crawl_item &it) {
  if (!it.descend || opt.reclevel == -1 || it.depth < opt.reclevel)
    return;
  if (opt.pagerequisites &&
      (it.depth == opt.reclevel || it.depth == opt.reclevel + 1)) {
    it.reqs_only = true;
  } else {
    debug_logprintf("Not descending further; at depth %d, max. %d.\n",
                    it.depth, opt.reclevel);
    it.descend = false;
  }
}

// The links of the page being read, judged one by one in document order
// as link extraction finds them, so that a page's links are never all
// held at once.
struct link_judge {
  crawl *c;
  crawl_item *it;
  parsed_url *page;  // the page's URL, parsed once its charset is known
  char *referer;     // what its children send as referrer
  bool follow;       // false: the links are only passed over
};

// Once the page's robots nofollow and charset are known.
void judge_begin(bool nofollow, void *arg) {
  auto *j = static_cast<link_judge *>(arg);
  if (opt.robots && nofollow)
    return;
  j->page = url_parse(j->it->url, nullptr, j->it->i, true);
  if (!j->page)
    return;
  // No credentials travel in the referrer.
  j->referer = j->page->user ? url_string(j->page, AUTH_HIDE)
                             : xstrdup(j->it->url);
  j->follow = true;
}

void queue_child(link_judge *j, const urlpos *child) {
  crawl &c = *j->c;
  crawl_item &it = *j->it;
  if (child->link_convert_only)
    return;
  if (it.reqs_only && !child->link_requisite)
    return;
  if (!download_child_p(child, j->page, it.depth, c.start, c.blacklist, it.i))
    return;
  iri *ci = iri_new();
  set_uri_encoding(ci, it.i ? it.i->content_encoding : nullptr, false);
  url_enqueue(c.queue, ci, xstrdup(child->url->url), xstrdup(j->referer),
              it.depth + 1, child->link_expect_html, child->link_expect_css);
  string_set_add(c.blacklist, child->url->url);
}

long judge_link(urlpos *child, void *arg) {
  auto *j = static_cast<link_judge *>(arg);
  if (j->follow)
    queue_child(j, child);
  free_urlpos(child);
  return 0;
}

void read_links(crawl &c, crawl_item &it) {
  if (!it.descend || !it.file)
    return;
  file_contents *fc = read_link_document(it.file);
  if (!fc)
    return;
  link_judge j{&c, &it, nullptr, nullptr, false};
  const link_sink sink{judge_link, nullptr, judge_begin, &j, true};
  if (it.read_css)
    get_urls_css_text(fc->content, fc->length, it.file, it.url, &sink);
  else
    get_urls_html_text(fc->content, fc->length, it.file, it.url, nullptr,
                       it.i, &sink);
  quon_read_file_free(fc);
  xfree(j.referer);
  url_free(j.page);
}

// Files fetched only for their links, and files the accept and reject
// rules refuse, go once their links are read.
void remove_unwanted(crawl_item &it) {
  if (!it.file)
    return;
  const char *reason = opt.deleteafter       ? "--delete-after"
                       : opt.spider          ? "--spider"
                       : !acceptable(it.file) ? "recursive rejection criteria"
                                              : nullptr;
  if (!reason)
    return;
  if (opt.outputdocument && strcmp(it.file, opt.outputdocument) == 0)
    return;
  debug_logprintf("Removing file due to %s in recursive_retrieve():\n", reason);
  remove_saved_file(it.file, opt.deleteafter || opt.spider
                                 ? _("Removing %s.\n")
                                 : _("Removing %s since it should be rejected.\n"));
  logputs(LOG_VERBOSE, "\n");
  register_delete_file(it.file);
}

void handle_item(crawl &c, crawl_item &it) {
  if (!reuse_saved_file(it))
    retrieve_item(c, it);
  check_depth(it);
  read_links(c, it);
  remove_unwanted(it);
}

// The crawl in progress, whose start URL names the server the user asked
// for.
const crawl *current_crawl;

// Makes C the crawl in progress for the length of one retrieve_tree.
struct crawl_scope {
  const crawl *saved;
  explicit crawl_scope(const crawl *c) : saved(current_crawl) {
    current_crawl = c;
  }
  ~crawl_scope() { current_crawl = saved; }
  crawl_scope(const crawl_scope &) = delete;
  crawl_scope &operator=(const crawl_scope &) = delete;
};

}  // namespace

const parsed_url *crawl_user_url() {
  return current_crawl ? current_crawl->start : nullptr;
}

retrieval_status retrieve_tree(parsed_url *start, iri *i) {
  iri *ci;
  if (i) {
    ci = iri_dup(i);
    xfree(ci->source_url);
    ci->source_url = nullptr;
  } else {
    ci = iri_new();
    set_uri_encoding(ci, opt.localencoding, true);
  }

  crawl c{start, url_queue_new(), make_string_hash_table(0), RS_OK};
  crawl_scope scope(&c);
  url_enqueue(c.queue, ci, xstrdup(start->url), nullptr, 0, true, false);
  string_set_add(c.blacklist, start->url);

  while (!quota_exceeded_p() && c.status != RS_LOCAL_WRITE_FAILED) {
    crawl_item it{};
    if (!url_dequeue(c.queue, &it.i, &it.url, &it.referer, &it.depth,
                     &it.html_allowed, &it.css_allowed))
      break;
    handle_item(c, it);
    xfree(it.url);
    xfree(it.referer);
    xfree(it.file);
    iri_free(it.i);
  }

  url_queue_delete(c.queue);
  string_set_free(c.blacklist);

  if (quota_exceeded_p())
    return RS_QUOTA_REACHED;
  if (c.status == RS_LOCAL_WRITE_FAILED)
    return RS_LOCAL_WRITE_FAILED;
  return RS_OK;
}
