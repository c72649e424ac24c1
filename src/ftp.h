// The FTP client's entry point.
#pragma once

#include "exits.h"

struct parsed_url;

// Retrieves the FTP URL U (through the ftp:// proxy PROXY when given) and
// stores the local file name in *LOCAL_FILE; RECURSIVE and GLOB allow
// directory recursion and file-name wildcards.
retrieval_status ftp_loop(parsed_url *u, char **local_file, int *dt,
                          parsed_url *proxy, bool recursive, bool glob);
