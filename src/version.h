// Version and build identification of the program.
#pragma once

// The version text, "1.15".
extern const char *version_string;

// The operating-system tag of the build, shown in the version text, the
// debug banner, the default User-Agent and the WARC info record.
extern const char *system_tag;
