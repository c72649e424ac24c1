// Settings: the defaults of `opt`, the configuration command table with its
// setters, the start-up files and the "-e" commands, and the home directory
// that they and the .netrc reader share.
#pragma once

#include <cstddef>

#include "options.h"

// Fills `opt` with every default (fields not named there are false, 0, 0.0
// or null).  The no-proxy list comes from the environment variable no_proxy.
void defaults();
