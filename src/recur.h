// Recursive retrieval: the breadth-first crawl from a start URL.
#pragma once

struct parsed_url;
struct iri;

// Crawls from START (the caller's; not freed) with the character-set
// context I (the caller's, or null).  Records its own results for the exit
// status and returns the last one.
int retrieve_tree(parsed_url *start, iri *i);
