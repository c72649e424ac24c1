// Features of the build and the settings it was compiled with.
#pragma once

#include <cstdint>

// Null-terminated list of feature words, '+' (built in) or '-' (left out)
// followed by the name.
extern const char *compiled_features[];

// The compiled-in system start-up file.
extern const char *system_quonrc;

// The message-catalogue directory.
extern const char *locale_dir;

// The compiler and linker command lines of the build, or null.
extern const char *compilation_string;
extern const char *link_string;

// ---------------------------------------------------------------------------
// Process-wide values of the program run, set by main() and read by every
// module.  They are defined in build_info.cpp so that the library and the
// unit tests link without the entry point.

// The program name for messages: argv[0] after its last '/'.  Holds "quon"
// until main() sets it, so library code and unit tests can print it.
extern const char *exec_name;

// argv[0] unchanged, for the allocation-failure message.
extern const char *program_name;

// Every argument after the program name as "arg" followed by a blank, in
// command-line order ("" when there are none).  Never freed.
extern char *program_argstring;

// Totals of the run, added to by the protocol loops (through count_download
// and add_download_time in retr.cpp) and printed in the summary.
extern int numurls;
extern int64_t total_downloaded_bytes;
extern double total_download_time;
