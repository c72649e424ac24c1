// Directory listings of FTP servers: the Unix, Windows and VMS parsers that
// turn a listing file into fileinfo entries, and the HTML index page of a
// parsed listing.
#pragma once

#include <cstddef>

struct fileinfo;
struct parsed_url;

// The entries of the listing FILE, parsed as the server type (stype)
// suggests; null when the file cannot be opened or holds no entry.
fileinfo *ftp_parse_ls(const char *file, int server_type);

// The three parsers.  IGNORE_PERMS gives 0755 to directories and 0644 to
// everything else instead of the listed permissions.
fileinfo *ftp_parse_unix_ls(const char *file, bool ignore_perms);
fileinfo *ftp_parse_winnt_ls(const char *file);
fileinfo *ftp_parse_vms_ls(const char *file);

// Removes every trailing CR and LF of the LENGTH bytes of LINE, then turns
// tabs into blanks; returns the new length.
int clean_line(char *line, int length);

// Permission bits of a nine-character text such as "rwxr-xr-x"; 0 when it
// is shorter.
int symperms(const char *text);

// Decodes the '^' escapes of a VMS file name in place and returns its new
// length (a decoded NUL byte ends the string early).
size_t eat_carets(char *name);

// Writes the HTML index page of LIST for the directory URL U to FILE (or
// to the output document when one is open).  RS_FTP_OK, RS_FILE_OPEN_ERROR,
// or RS_LOCAL_WRITE_FAILED when the page could not be written whole.
int ftp_index(const char *file, const parsed_url *u, const fileinfo *list);
