// WARC output: the archive of every request and response of the run.
#pragma once

// Starts WARC output when the warcfile setting names a base name.  Ends the
// run with status 1 when it cannot be started.
void warc_init();

// Writes the closing records and closes the files; nothing when WARC output
// never started.
void warc_close();
