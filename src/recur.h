// Recursive retrieval: the breadth-first crawl from a start URL, its queue
// and the acceptance tests every link passes before it is queued.
#pragma once

#include "exits.h"

struct parsed_url;
struct iri;
struct urlpos;
struct hash_table;

// One URL waiting in the queue.
struct queue_element {
  char *url;          // owned: the URL text to retrieve
  char *referer;      // owned, or null
  int depth;          // link distance from the start URL
  bool expect_html;   // the document may be read as HTML
  iri *i;             // owned
  bool expect_css;    // the document is to be read as CSS
  queue_element *next;
};

// The crawl's FIFO queue.
struct url_queue {
  queue_element *head;
  queue_element *tail;
  int count;
  int maxcount;  // the largest count reached
};

url_queue *url_queue_new();
// Frees the queue and whatever is still in it.
void url_queue_delete(url_queue *queue);
// Appends an element; takes over I, URL and REFERER.
void url_enqueue(url_queue *queue, iri *i, char *url, char *referer, int depth,
                 bool expect_html, bool expect_css);
// False when the queue is empty; otherwise the head element's fields go to
// the caller, who owns its strings and its iri from now on.
bool url_dequeue(url_queue *queue, iri **i, char **url, char **referer,
                 int *depth, bool *expect_html, bool *expect_css);

// Whether LINK, found in the page PARENT at DEPTH, is to be queued.
// BLACKLIST is the crawl's set of URL texts already queued or refused by
// robots.txt; START its start URL; I the page's character-set context.
bool download_child_p(const urlpos *link, const parsed_url *parent, int depth,
                      const parsed_url *start, hash_table *blacklist, iri *i);

// The same test for the location REDIRECTED that a retrieval of PARENT was
// sent to.
bool descend_redirect_p(const char *redirected, const parsed_url *parent,
                        int depth, const parsed_url *start,
                        hash_table *blacklist, iri *i);

// Crawls from START (the caller's; not freed) with the character-set
// context I (the caller's, or null).  Every retrieval records its own
// result for the exit status.  Returns RS_QUOTA_REACHED when the quota was
// exceeded, RS_LOCAL_WRITE_FAILED after a local write failure, else RS_OK.
retrieval_status retrieve_tree(parsed_url *start, iri *i);

// The start URL of the crawl in progress, or null.  While a crawl runs, it
// and not the URL handed to the HTTP client names the server the user
// asked for, so that hosts reached by following links get no credentials
// either.
const parsed_url *crawl_user_url();
