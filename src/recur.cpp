#include "recur.h"

#include "exits.h"
#include "log.h"

// This build has no crawler: the start URL is reported and counted as a
// failure, so the run never claims to have mirrored anything.
int retrieve_tree(parsed_url *, iri *) {
  logputs(LOG_NOT_QUIET, _("Recursive retrieval is not supported yet.\n"));
  inform_exit_status(RS_NO_CLIENT);
  return RS_NO_CLIENT;
}
