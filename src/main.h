// Process-wide values of the program run, set by main() and read by every
// module.  They are defined in build_info.cpp so that the library and the
// unit tests link without the entry point.
#pragma once

#include <cstdint>
#include <cstdio>

#include "retr.h"

// The program name for messages: argv[0] after its last '/'.  Holds "quon"
// until main() sets it, so library code and unit tests can print it.
extern const char *exec_name;

// argv[0] unchanged, for the allocation-failure message.
extern const char *program_name;

// Every argument after the program name as "arg" followed by a blank, in
// command-line order ("" when there are none).  Never freed.
extern char *program_argstring;

// The totals of the run and the output document are the retrieval
// driver's (retr.h).

// Message text shown in seconds, minutes, hours and days ("1h 1m 1s", "59s",
// "0.5s"); one static buffer reused by every call.
const char *secs_to_human_time(double seconds);
