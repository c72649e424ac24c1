// The FTP client.  Not built yet: every FTP URL fails with a clear message.

#include "ftp.h"

#include "exits.h"
#include "log.h"
#include "url.h"
#include "utils.h"

#include <libintl.h>
#ifndef _
#define _(s) gettext(s)
#endif

retrieval_status ftp_loop(parsed_url *u, char **local_file, int *dt,
                          parsed_url *proxy, bool recursive, bool glob) {
  (void)proxy;
  (void)recursive;
  (void)glob;
  if (dt)
    *dt = 0;
  if (local_file)
    *local_file = nullptr;
  char *shown = url_string(u, AUTH_MASK_PASSWORD);
  logprintf(LOG_NOT_QUIET, _("%s: FTP retrieval is not supported yet.\n"),
            shown);
  xfree(shown);
  return RS_NO_CLIENT;
}
