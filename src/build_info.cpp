// Build settings and the process-wide values of the run.  These live in the
// library rather than in main.cpp so that every module and the unit tests
// can link without the entry point.
#include "build_info.h"

#include "build_config.h"
#include "retr.h"

const char *compiled_features[] = {
    "+digest", "+https", "-ipv6", "+iri", "+large-file",
    "+nls",    "+ntlm",  "+opie", "+ssl/openssl", nullptr,
};

const char *system_quonrc = SYSTEM_QUONRC_PATH;
const char *locale_dir = LOCALEDIR;
// An empty line means the build recorded none.
const char *compilation_string = QUON_COMPILE_LINE[0] ? QUON_COMPILE_LINE : nullptr;
const char *link_string = QUON_LINK_LINE[0] ? QUON_LINK_LINE : nullptr;

const char *exec_name = "quon";
const char *program_name = "quon";
char *program_argstring = nullptr;
int numurls = 0;
int64_t total_downloaded_bytes = 0;
double total_download_time = 0;
FILE *output_stream = nullptr;
bool output_stream_regular = false;
