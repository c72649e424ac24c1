// Features of the build and the settings it was compiled with.
#pragma once

// Null-terminated list of feature words, '+' (built in) or '-' (left out)
// followed by the name.
extern const char *compiled_features[];

// The compiled-in system start-up file.
extern const char *system_quonrc;

// The message-catalogue directory.
extern const char *locale_dir;

// The compiler and linker command lines of the build, or null.
extern const char *compilation_string;
extern const char *link_string;
