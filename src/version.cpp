/*
 * Holds the two constant texts that identify the running build.
 */
#include "version.h"

const char *version_string = "1.15";
const char *system_tag = "linux-gnu";
