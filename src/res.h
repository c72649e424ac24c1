// robots.txt: parsing a host's rules, keeping them per host and port for
// the run, fetching them through the retrieval driver, and matching URL
// paths against them.
#pragma once

struct iri;

// One Allow or Disallow line that applies to this program.
struct robot_path_rule {
  char *path;        // without one leading '/', still percent-encoded
  bool allowed;
  bool exact_agent;  // from a record whose User-agent named this program
};

// The rules of one host, in file order.
struct robot_specs {
  int rule_count;
  int capacity;
  robot_path_rule *rules;
};

// The rules of TEXT[0..LENGTH) that apply to this program; never null.
robot_specs *res_parse(const char *text, int length);
// The rules of a saved file, or null (after a message) when it cannot be
// read.
robot_specs *res_parse_from_file(const char *file);
void free_specs(robot_specs *specs);

// Keeps SPECS (owned from now on) for HOST and PORT, replacing and freeing
// earlier ones.
void res_register_specs(const char *host, int port, robot_specs *specs);
// The rules kept for HOST and PORT, or null.
robot_specs *res_get_specs(const char *host, int port);

// Whether the URL path PATH (without its leading '/') may be fetched; null
// specs allow everything.
bool res_match_path(const robot_specs *specs, const char *path);

// Fetches the robots.txt of URL's host.  True with *FILE set to the saved
// file (the caller's) when it was retrieved into a local file; otherwise
// false with *FILE null.
bool res_retrieve_file(const char *url, char **file, iri *i);

// Whether URL is its host's robots.txt URL.
bool is_robots_txt_url(const char *url);

// Forgets every registered host (for tests).
void res_cleanup();
