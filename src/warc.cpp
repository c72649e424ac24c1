#include "warc.h"

#include <cstdlib>

#include "exits.h"
#include "log.h"
#include "options.h"

void warc_init() {
  if (!opt.warcfile)
    return;
  // No archive writer is built in: stop before any URL is fetched rather
  // than run without the archive the user asked for.
  logputs(LOG_NOT_QUIET, _("WARC output is not supported yet.\n"));
  exit(EXIT_GENERIC_ERROR);
}

void warc_close() {}
