// The entry point's view of the process-wide values of the run: the
// program name, arguments and run totals (build_info.h, through utils.h),
// and the output document (retr.h).  Lower modules include those headers
// themselves.
#pragma once

#include "retr.h"
#include "utils.h"
