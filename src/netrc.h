// Credentials from the user's ~/.netrc file.
#pragma once

struct netrc_entry {
  char *host;      // null for the default entry
  char *login;
  char *password;  // or null
  netrc_entry *next;
};

// Completes a missing user and password for `host` from ~/.netrc (read once
// per run, at the first call; nothing happens with the netrc setting off).
// `acc` and `passwd` are in-out (null = not given); texts handed back belong
// to the list and must not be freed.  `slack_default`: the default entry
// serves hosts without an entry of their own (FTP only).
void search_netrc(const char *host, const char **acc, const char **passwd,
                  bool slack_default);

// The lookup of search_netrc over a given list of entries.
void netrc_lookup(const netrc_entry *list, const char *host, const char **acc,
                  const char **passwd, bool slack_default);

// The entries of a .netrc file in file order, or null.  Problems in the file
// are warnings on standard error.
netrc_entry *parse_netrc(const char *file);

// Frees every entry with its strings.
void free_netrc(netrc_entry *list);
