// The program's entry: start-up, the command line, help and version texts,
// the URL loop and the shut-down.
#include "main.h"

#include <getopt.h>
#include <libintl.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "build_info.h"
#include "cookies.h"
#include "convert.h"
#include "exits.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "options.h"
#include "progress.h"
#include "ptimer.h"
#include "recur.h"
#include "retr.h"
#include "spider.h"
#include "url.h"
#include "utils.h"
#include "version.h"
#include "warc.h"

#ifndef _
// Guarded, so a header that already defines the macro keeps its own version. Text inside it is
// looked up in the message catalogue at the moment the expression runs, which means
// i18n_initialize must have run first for a translation to appear.
#define _(text) gettext(text)
#endif
#ifndef N_
// Marks a string for the catalogue without translating it. It is needed in static tables such as
// help_lines, whose initialisers cannot wait for the locale to be set.
#define N_(text) text
#endif

namespace {

// Takes the array by reference, so N is deduced at compile time. A plain pointer does not match
// the template and fails to compile instead of giving a wrong count.
template <class T, size_t N>
constexpr size_t countof(T (&)[N]) {
  return N;
}

// ---------------------------------------------------------------------------
// The option table.

enum option_kind {
  // Needs a value, which goes unchanged to setoptval under the row's command.
  KIND_VALUE = 0,
  // Gets two entries in long_options: the name with an optional value, and a "no-" form without
  // one.
  KIND_BOOLEAN = 1,
  // Runs the row's function, which for both such rows prints a text and ends the process.
  KIND_CALL = 2,
  // Sets the log file like --output-file and also switches append_to_log on.
  KIND_APPEND_OUTPUT = 3,
  // Drives the opposite setting: a true value stores noclobber as 0, a false one as 1.
  KIND_CLOBBER = 4,
  KIND_DONT_REMOVE_LISTING = 5,
  KIND_EXECUTE = 6,
  // Takes a string of letters, each of which switches one setting, so -nHd equals -nH -nd.
  KIND_NO_LETTERS = 7,
  // Inverted like KIND_CLOBBER, but for the noparent setting.
  KIND_PARENT = 8,
};

// Declared ahead because option_data stores the addresses of these two functions.
[[noreturn]] void print_help();
[[noreturn]] void print_version();

// One option as the user knows it. init_switches turns the rows into getopt's own tables, and the
// parsing loops get back from a getopt entry to its row through the index kept in the entry's val.
struct option_row {
  const char *long_name;
  // Zero when the option has no letter. A letter must lie in the range 32 to 127, because optmap
  // is indexed with the letter minus 32.
  char short_name;
  option_kind kind;
  const char *data;      // the command of KIND_VALUE and KIND_BOOLEAN rows
  void (*call)();        // the function of KIND_CALL rows
  // The value -1 is meant for KIND_VALUE and KIND_BOOLEAN rows. For every other kind init_switches
  // asserts that a real mode is given.
  int argtype;           // -1: the kind decides; else a getopt_long mode
};

// Marks a generated "no-" entry in the value of a long_options entry.
constexpr int BOOLEAN_NEG_MARKER = 0x400;

// The row's command is the name passed to setoptval, and it may differ from the option's name:
// "input-file" sets "input".
#define VALUE(name, letter, command) \
  { name, letter, KIND_VALUE, command, nullptr, -1 }
// The option's name and its command can differ here too. "--directories" and "--force-directories"
// both feed "dirstruct", so whichever stands later on the command line is applied last.
#define BOOLEAN(name, letter, command) \
  { name, letter, KIND_BOOLEAN, command, nullptr, -1 }
// For rows whose handling is written out in apply_pass. They carry neither command nor function,
// so the kind alone selects the action.
#define SPECIAL(name, letter, kind, argtype) \
  { name, letter, kind, nullptr, nullptr, argtype }

// A row's position is its identity: it is stored in val and used to index this table again. Rows
// may be moved freely, since init_switches rebuilds the links at each start. Two rows may share a
// letter, as 'E' does for "adjust-extension" and "html-extension". The later row then owns the
// letter in optmap, which does no harm there because both use the same command.
const option_row option_data[] = {
    VALUE("accept", 'A', "accept"),
    VALUE("accept-regex", 0, "acceptregex"),
    BOOLEAN("adjust-extension", 'E', "adjustextension"),
    SPECIAL("append-output", 'a', KIND_APPEND_OUTPUT, required_argument),
    BOOLEAN("ask-password", 0, "askpassword"),
    BOOLEAN("auth-no-challenge", 0, "authnochallenge"),
    BOOLEAN("background", 'b', "background"),
    BOOLEAN("backup-converted", 'K', "backupconverted"),
    BOOLEAN("backups", 0, "backups"),
    VALUE("base", 'B', "base"),
    VALUE("bind-address", 0, "bindaddress"),
    VALUE("body-data", 0, "bodydata"),
    VALUE("body-file", 0, "bodyfile"),
    VALUE("ca-certificate", 0, "cacertificate"),
    VALUE("ca-directory", 0, "cadirectory"),
    BOOLEAN("cache", 0, "cache"),
    VALUE("certificate", 0, "certificate"),
    VALUE("certificate-type", 0, "certificatetype"),
    BOOLEAN("check-certificate", 0, "checkcertificate"),
    SPECIAL("clobber", 0, KIND_CLOBBER, optional_argument),
    VALUE("config", 0, "chooseconfig"),
    VALUE("connect-timeout", 0, "connecttimeout"),
    BOOLEAN("content-disposition", 0, "contentdisposition"),
    BOOLEAN("content-on-error", 0, "contentonerror"),
    BOOLEAN("continue", 'c', "continue"),
    BOOLEAN("convert-links", 'k', "convertlinks"),
    BOOLEAN("cookies", 0, "cookies"),
    VALUE("cut-dirs", 0, "cutdirs"),
    BOOLEAN("debug", 'd', "debug"),
    VALUE("default-page", 0, "defaultpage"),
    BOOLEAN("delete-after", 0, "deleteafter"),
    BOOLEAN("directories", 0, "dirstruct"),
    VALUE("directory-prefix", 'P', "dirprefix"),
    BOOLEAN("dns-cache", 0, "dnscache"),
    VALUE("dns-timeout", 0, "dnstimeout"),
    VALUE("domains", 'D', "domains"),
    SPECIAL("dont-remove-listing", 0, KIND_DONT_REMOVE_LISTING, no_argument),
    VALUE("dot-style", 0, "dotstyle"),
    VALUE("egd-file", 0, "egdfile"),
    VALUE("exclude-directories", 'X', "excludedirectories"),
    VALUE("exclude-domains", 0, "excludedomains"),
    SPECIAL("execute", 'e', KIND_EXECUTE, required_argument),
    BOOLEAN("follow-ftp", 0, "followftp"),
    VALUE("follow-tags", 0, "followtags"),
    BOOLEAN("force-directories", 'x', "dirstruct"),
    BOOLEAN("force-html", 'F', "forcehtml"),
    VALUE("ftp-password", 0, "ftppassword"),
    VALUE("ftp-user", 0, "ftpuser"),
    BOOLEAN("glob", 0, "glob"),
    VALUE("header", 0, "header"),
    {"help", 'h', KIND_CALL, nullptr, print_help, no_argument},
    BOOLEAN("host-directories", 0, "addhostdir"),
    BOOLEAN("html-extension", 'E', "adjustextension"),
    BOOLEAN("htmlify", 0, "htmlify"),
    BOOLEAN("http-keep-alive", 0, "httpkeepalive"),
    VALUE("http-passwd", 0, "httppassword"),
    VALUE("http-password", 0, "httppassword"),
    VALUE("http-user", 0, "httpuser"),
    BOOLEAN("https-only", 0, "httpsonly"),
    BOOLEAN("ignore-case", 0, "ignorecase"),
    BOOLEAN("ignore-length", 0, "ignorelength"),
    VALUE("ignore-tags", 0, "ignoretags"),
    VALUE("include-directories", 'I', "includedirectories"),
    VALUE("input-file", 'i', "input"),
    BOOLEAN("iri", 0, "iri"),
    BOOLEAN("keep-session-cookies", 0, "keepsessioncookies"),
    VALUE("level", 'l', "reclevel"),
    VALUE("limit-rate", 0, "limitrate"),
    VALUE("load-cookies", 0, "loadcookies"),
    VALUE("local-encoding", 0, "localencoding"),
    VALUE("max-redirect", 0, "maxredirect"),
    VALUE("method", 0, "method"),
    BOOLEAN("mirror", 'm', "mirror"),
    SPECIAL("no", 'n', KIND_NO_LETTERS, required_argument),
    BOOLEAN("no-clobber", 0, "noclobber"),
    BOOLEAN("no-parent", 0, "noparent"),
    VALUE("output-document", 'O', "outputdocument"),
    VALUE("output-file", 'o', "logfile"),
    BOOLEAN("page-requisites", 'p', "pagerequisites"),
    SPECIAL("parent", 0, KIND_PARENT, optional_argument),
    BOOLEAN("passive-ftp", 0, "passiveftp"),
    VALUE("password", 0, "password"),
    VALUE("post-data", 0, "postdata"),
    VALUE("post-file", 0, "postfile"),
    VALUE("prefer-family", 0, "preferfamily"),
    BOOLEAN("preserve-permissions", 0, "preservepermissions"),
    VALUE("private-key", 0, "privatekey"),
    VALUE("private-key-type", 0, "privatekeytype"),
    VALUE("progress", 0, "progress"),
    BOOLEAN("protocol-directories", 0, "protocoldirectories"),
    BOOLEAN("proxy", 0, "useproxy"),
    VALUE("proxy__compat", 'Y', "useproxy"),
    VALUE("proxy-passwd", 0, "proxypassword"),
    VALUE("proxy-password", 0, "proxypassword"),
    VALUE("proxy-user", 0, "proxyuser"),
    BOOLEAN("quiet", 'q', "quiet"),
    VALUE("quota", 'Q', "quota"),
    BOOLEAN("random-wait", 0, "randomwait"),
    VALUE("random-file", 0, "randomfile"),
    VALUE("read-timeout", 0, "readtimeout"),
    BOOLEAN("recursive", 'r', "recursive"),
    VALUE("referer", 0, "referer"),
    VALUE("regex-type", 0, "regextype"),
    VALUE("reject", 'R', "reject"),
    VALUE("reject-regex", 0, "rejectregex"),
    BOOLEAN("relative", 'L', "relativeonly"),
    VALUE("remote-encoding", 0, "remoteencoding"),
    BOOLEAN("remove-listing", 0, "removelisting"),
    BOOLEAN("report-speed", 0, "reportspeed"),
    BOOLEAN("restrict-file-names", 0, "restrictfilenames"),
    BOOLEAN("retr-symlinks", 0, "retrsymlinks"),
    BOOLEAN("retry-connrefused", 0, "retryconnrefused"),
    VALUE("save-cookies", 0, "savecookies"),
    BOOLEAN("save-headers", 0, "saveheaders"),
    VALUE("secure-protocol", 0, "secureprotocol"),
    BOOLEAN("server-response", 'S', "serverresponse"),
    BOOLEAN("span-hosts", 'H', "spanhosts"),
    BOOLEAN("spider", 0, "spider"),
    BOOLEAN("strict-comments", 0, "strictcomments"),
    VALUE("timeout", 'T', "timeout"),
    BOOLEAN("timestamping", 'N', "timestamping"),
    VALUE("tries", 't', "tries"),
    BOOLEAN("trust-server-names", 0, "trustservernames"),
    BOOLEAN("unlink", 0, "unlink"),
    BOOLEAN("use-server-timestamps", 0, "useservertimestamps"),
    VALUE("user", 0, "user"),
    VALUE("user-agent", 'U', "useragent"),
    BOOLEAN("verbose", 'v', "verbose"),
    {"version", 'V', KIND_CALL, nullptr, print_version, no_argument},
    VALUE("wait", 'w', "wait"),
    VALUE("waitretry", 0, "waitretry"),
    BOOLEAN("warc-cdx", 0, "warccdx"),
    BOOLEAN("warc-compression", 0, "warccompression"),
    VALUE("warc-dedup", 0, "warccdxdedup"),
    BOOLEAN("warc-digests", 0, "warcdigests"),
    VALUE("warc-file", 0, "warcfile"),
    VALUE("warc-header", 0, "warcheader"),
    BOOLEAN("warc-keep-log", 0, "warckeeplog"),
    VALUE("warc-max-size", 0, "warcmaxsize"),
    VALUE("warc-tempdir", 0, "warctempdir"),
};

#undef VALUE
#undef BOOLEAN
#undef SPECIAL

// Every row, plus a "no-" entry per boolean row, plus the terminator.
option long_options[283 + 1];
// The letters in getopt's notation, a colon after each letter that needs a value. The buffer must
// hold all letters, their colons and the closing NUL, and init_switches does not check its size.
char short_options[128];
// Maps a letter minus 32 to its index in long_options, so that short and long options can share
// the code after the lookup. The elements are single bytes, so an option with a letter must have
// its entry at index 255 or below.
unsigned char optmap[96];

// "no-" + name of each boolean row, one after another.
char negated_pool[1024];
// The next unused byte of the pool. It moves forward and never back, because the names handed out
// stay referenced by long_options for the whole run.
char *negated_pool_cursor = negated_pool;

// Returns a pointer into negated_pool, which the caller must not free. The 4 extra bytes are "no-"
// and the NUL: for "iri" the size is 7, and the second copy moves 4 bytes, the name and its NUL.
const char *no_prefix(const char *name) {
  size_t size = strlen(name) + 4;
  // Stops the program when the pool is too small, rather than writing past it. This can be
  // triggered only by a change to option_data, so the cure is a larger negated_pool.
  if (negated_pool_cursor + size >= negated_pool + sizeof negated_pool)
    abort();
  char *p = negated_pool_cursor;
  memcpy(p, "no-", 3);
  memcpy(p + 3, name, size - 3);  // the name with its NUL
  negated_pool_cursor += size;
  return p;
}

// Builds long_options, short_options and optmap from option_data. Two counters run side by side: i
// counts rows and o counts entries, and they drift apart by one with each boolean row. Must run
// once, before the first getopt_long call, as a second run would append the negated names to the
// pool again.
void init_switches() {
  char *p = short_options;
  size_t o = 0;
  for (size_t i = 0; i < countof(option_data); i++) {
    const option_row *row = &option_data[i];
    option *entry = &long_options[o++];
    entry->name = row->long_name;
    entry->flag = nullptr;
    // The row index, not the entry index. Row 2, "adjust-extension", fills entry 2 with val 2 and
    // entry 3, "no-adjust-extension", with val 0x402.
    entry->val = static_cast<int>(i);
    if (row->short_name) {
      *p++ = row->short_name;
      // o has already been advanced, so o - 1 is the entry just filled. For a boolean row this is
      // the positive form, which is why a single letter can switch a setting on but never off.
      optmap[row->short_name - 32] = static_cast<unsigned char>(o - 1);
    }
    switch (row->kind) {
      case KIND_VALUE:
        entry->has_arg = required_argument;
        if (row->short_name)
          *p++ = ':';
        break;
      case KIND_BOOLEAN:
        // An optional value must be attached with '='. In "--backups 3" the 3 is a separate
        // operand, while "--backups=3" hands it over. No colon is added for the letter, so the
        // short form takes no value at all.
        entry->has_arg = optional_argument;
        entry = &long_options[o++];
        entry->name = no_prefix(row->long_name);
        entry->has_arg = no_argument;
        entry->flag = nullptr;
        // Shares the row of the positive form and differs in the marker bit alone. The number of
        // rows must therefore stay below 0x400, or an index would look like a negated entry.
        entry->val = static_cast<int>(i) | BOOLEAN_NEG_MARKER;
        break;
      default:
        // These kinds have no default mode, so a row left at -1 would give getopt_long a
        // meaningless has_arg.
        assert(row->argtype != -1);
        entry->has_arg = row->argtype;
        if (row->short_name && row->argtype == required_argument)
          *p++ = ':';
        break;
    }
  }
  *p = '\0';
  // The array has static storage, so entries left unfilled are all zero, and the first of them
  // ends the list for getopt_long.
  assert(o <= countof(long_options));
  (void)o;
}

// ---------------------------------------------------------------------------
// Usage, help and version.

// Nonzero `to_stderr` writes to standard error, else to standard output.
// Returns false when the write failed.
bool print_usage(int to_stderr) {
  return fprintf(to_stderr ? stderr : stdout,
                 _("Usage: %s [OPTION]... [URL]...\n"), exec_name) >= 0;
}

// Goes to standard error even when standard output is redirected, so the hint never mixes with
// downloaded data.
void print_try_help() {
  fprintf(stderr, _("Try `%s --help' for more options.\n"), exec_name);
}

// Usage, an empty line and the try-help line, all on standard error.
void print_usage_and_try_help() {
  print_usage(1);
  fputs("\n", stderr);
  print_try_help();
}

// Ends a help or version text: status 0 once everything has reached standard
// output, 3 when any part of it could not be written.
[[noreturn]] void finish_stdout_text() {
  // Output is buffered, so a full disk or a closed pipe may show up first at the flush. ferror
  // also catches a failure from an earlier write that the last flush no longer reports.
  if (fflush(stdout) == EOF || ferror(stdout))
    exit(EXIT_IO_FAIL);
  exit(EXIT_OK);
}

// The attribute lets the compiler check the arguments against the format, which an ordinary
// variadic function would not get.
void stdout_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Ends the run at the first failed write, so callers need no checks of their own. Success means
// only that the text was accepted into the buffer. The final word comes from finish_stdout_text.
void stdout_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vprintf(format, args);
  va_end(args);
  if (n < 0)
    exit(EXIT_IO_FAIL);
}

// Kept in the original language and translated line by line in print_help. Each element is one
// catalogue key, so a changed text loses its translation until the catalogue follows. Entries that
// hold a line break are one message for the translator.
const char *const help_lines[] = {
    N_("\n"),
    N_("Mandatory arguments to long options are mandatory for short options too.\n\n"),
    N_("Startup:\n"),
    N_("  -V,  --version           display the version of Quon and exit.\n"),
    N_("  -h,  --help              print this help.\n"),
    N_("  -b,  --background        go to background after startup.\n"),
    N_("  -e,  --execute=COMMAND   execute a `.quonrc'-style command.\n"),
    N_("\n"),
    N_("Logging and input file:\n"),
    N_("  -o,  --output-file=FILE    write the log to FILE.\n"),
    N_("  -a,  --append-output=FILE  append the log to FILE.\n"),
    N_("  -d,  --debug               write debugging messages.\n"),
    N_("  -q,  --quiet               write no messages at all.\n"),
    N_("  -v,  --verbose             write verbose messages (the default).\n"),
    N_("  -nv, --no-verbose          turn off verboseness, without being quiet.\n"),
    N_("       --report-speed=TYPE   show rates as TYPE; TYPE can be bits.\n"),
    N_("  -i,  --input-file=FILE     retrieve the URLs listed in FILE (a local file, a\n                             URL, or - for standard input).\n"),
    N_("  -F,  --force-html          read the input file as HTML.\n"),
    N_("  -B,  --base=URL            resolve relative links of the input file against\n                             URL.\n"),
    N_("       --config=FILE         read settings from FILE instead of the start-up\n                             files.\n"),
    N_("\n"),
    N_("Download:\n"),
    N_("  -t,  --tries=NUMBER            set number of retries to NUMBER (0 unlimits).\n"),
    N_("       --retry-connrefused       retry also when the connection is refused.\n"),
    N_("  -O,  --output-document=FILE    write every document into FILE (- for standard\n                                 output).\n"),
    N_("  -nc, --no-clobber              never overwrite existing files; skip their\n                                 download.\n"),
    N_("  -c,  --continue                resume partly downloaded files.\n"),
    N_("       --progress=TYPE           choose the progress display (dot or bar).\n"),
    N_("  -N,  --timestamping            retrieve only files newer than their local\n                                 copy.\n"),
    N_("  --no-use-server-timestamps     keep the local time of saved files instead of\n                                 the server's.\n"),
    N_("  -S,  --server-response         show the replies of the server.\n"),
    N_("       --spider                  check that files exist; keep nothing.\n"),
    N_("  -T,  --timeout=SECONDS         set the lookup, connect and read time-outs to\n                                 SECONDS.\n"),
    N_("       --dns-timeout=SECS        give up a name lookup after SECS.\n"),
    N_("       --connect-timeout=SECS    give up connecting after SECS.\n"),
    N_("       --read-timeout=SECS       give up a read that waits longer than SECS.\n"),
    N_("  -w,  --wait=SECONDS            pause SECONDS between retrievals.\n"),
    N_("       --waitretry=SECONDS       pause up to SECONDS between tries of one URL.\n"),
    N_("       --random-wait             vary the pause between 0.5 and 1.5 times WAIT.\n"),
    N_("       --no-proxy                use no proxy.\n"),
    N_("  -Q,  --quota=NUMBER            stop once NUMBER bytes have been retrieved.\n"),
    N_("       --bind-address=ADDRESS    connect from the local ADDRESS (name or IP).\n"),
    N_("       --limit-rate=RATE         download at most RATE bytes per second.\n"),
    N_("       --no-dns-cache            look names up anew every time.\n"),
    N_("       --restrict-file-names=OS  use only characters in file names that OS\n                                 allows (unix, windows, lowercase, uppercase,\n                                 nocontrol, ascii).\n"),
    N_("       --ignore-case             match file and directory names ignoring case.\n"),
    N_("       --user=USER               log in as USER over both FTP and HTTP.\n"),
    N_("       --password=PASS           use PASS over both FTP and HTTP.\n"),
    N_("       --ask-password            ask for the password at the terminal.\n"),
    N_("       --no-iri                  treat URLs as plain bytes (no IRI support).\n"),
    N_("       --local-encoding=ENC      take ENC as the character set of local text.\n"),
    N_("       --remote-encoding=ENC     take ENC as the character set of remote\n                                 documents.\n"),
    N_("       --unlink                  remove an existing file before writing it\n                                 anew.\n"),
    N_("\n"),
    N_("Directories:\n"),
    N_("  -nd, --no-directories           save every file in the current directory.\n"),
    N_("  -x,  --force-directories        always create the directories of the URL.\n"),
    N_("  -nH, --no-host-directories      create no directory per host.\n"),
    N_("       --protocol-directories     put the scheme name before the host\n                                  directory.\n"),
    N_("  -P,  --directory-prefix=PREFIX  save files under PREFIX/.\n"),
    N_("       --cut-dirs=NUMBER          drop NUMBER leading remote directories.\n"),
    N_("\n"),
    N_("HTTP options:\n"),
    N_("       --http-user=USER        log in as USER over HTTP.\n"),
    N_("       --http-password=PASS    use PASS over HTTP.\n"),
    N_("       --no-cache              ask for fresh data, not cached copies.\n"),
    N_("       --default-page=NAME     save URLs ending in / as NAME (not\n                               `index.html').\n"),
    N_("  -E,  --adjust-extension      add .html or .css to file names that lack it.\n"),
    N_("       --ignore-length         pay no heed to the `Content-Length' header.\n"),
    N_("       --header=STRING         send STRING as an extra request header.\n"),
    N_("       --max-redirect=NUMBER   follow at most NUMBER redirections per URL.\n"),
    N_("       --proxy-user=USER       log in to the proxy as USER.\n"),
    N_("       --proxy-password=PASS   use PASS for the proxy.\n"),
    N_("       --referer=URL           send `Referer: URL' with each request.\n"),
    N_("       --save-headers          write the response head into the saved file.\n"),
    N_("  -U,  --user-agent=AGENT      identify as AGENT instead of Quon/VERSION.\n"),
    N_("       --no-http-keep-alive    close the connection after every request.\n"),
    N_("       --no-cookies            send and accept no cookies.\n"),
    N_("       --load-cookies=FILE     read cookies from FILE at start.\n"),
    N_("       --save-cookies=FILE     write cookies to FILE at the end.\n"),
    N_("       --keep-session-cookies  also load and save session cookies.\n"),
    N_("       --post-data=STRING      send STRING in a POST request.\n"),
    N_("       --post-file=FILE        send the contents of FILE in a POST request.\n"),
    N_("       --method=HTTPMethod     send requests with the method HTTPMethod.\n"),
    N_("       --body-data=STRING      send STRING as the request body (needs\n                               --method).\n"),
    N_("       --body-file=FILE        send FILE as the request body (needs --method).\n"),
    N_("       --content-disposition   name files after the Content-Disposition header.\n"),
    N_("       --content-on-error      keep the body of error responses too.\n"),
    N_("       --auth-no-challenge     send Basic credentials without waiting for a\n                               challenge.\n"),
    N_("\n"),
    N_("HTTPS (SSL/TLS) options:\n"),
    N_("       --secure-protocol=PR     use the protocol PR: auto, SSLv2, SSLv3, TLSv1\n                                or PFS.\n"),
    N_("       --https-only             follow only HTTPS links.\n"),
    N_("       --no-check-certificate   accept any server certificate.\n"),
    N_("       --certificate=FILE       present the client certificate in FILE.\n"),
    N_("       --certificate-type=TYPE  the certificate's format, PEM or DER.\n"),
    N_("       --private-key=FILE       read the client key from FILE.\n"),
    N_("       --private-key-type=TYPE  the key's format, PEM or DER.\n"),
    N_("       --ca-certificate=FILE    trust the CA certificates in FILE.\n"),
    N_("       --ca-directory=DIR       trust the CA certificates in DIR.\n"),
    N_("       --random-file=FILE       seed the random generator from FILE.\n"),
    N_("       --egd-file=FILE          seed the random generator from the EGD socket\n                                FILE.\n"),
    N_("\n"),
    N_("FTP options:\n"),
    N_("       --ftp-user=USER         log in as USER over FTP.\n"),
    N_("       --ftp-password=PASS     use PASS over FTP.\n"),
    N_("       --no-remove-listing     keep the `.listing' files.\n"),
    N_("       --no-glob               take FTP wildcards literally.\n"),
    N_("       --no-passive-ftp        open FTP data connections actively.\n"),
    N_("       --preserve-permissions  give FTP files their remote permissions.\n"),
    N_("       --retr-symlinks         fetch the files that FTP links point to.\n"),
    N_("\n"),
    N_("WARC options:\n"),
    N_("       --warc-file=FILENAME      archive requests and responses in\n                                 FILENAME.warc.gz.\n"),
    N_("       --warc-header=STRING      add STRING to the warcinfo record.\n"),
    N_("       --warc-max-size=NUMBER    start a new WARC file past NUMBER bytes.\n"),
    N_("       --warc-cdx                also write a CDX index.\n"),
    N_("       --warc-dedup=FILENAME     store no record listed in the CDX file\n                                 FILENAME.\n"),
    N_("       --no-warc-compression     write WARC records uncompressed.\n"),
    N_("       --no-warc-digests         compute no SHA-1 digests.\n"),
    N_("       --no-warc-keep-log        keep the log out of the WARC file.\n"),
    N_("       --warc-tempdir=DIRECTORY  keep WARC temporary files in DIRECTORY.\n"),
    N_("\n"),
    N_("Recursive download:\n"),
    N_("  -r,  --recursive          follow links recursively.\n"),
    N_("  -l,  --level=NUMBER       follow links NUMBER levels deep (inf or 0: no\n                            limit).\n"),
    N_("       --delete-after       remove each file once downloaded.\n"),
    N_("  -k,  --convert-links      point the links of saved HTML and CSS at the local\n                            files.\n"),
    N_("  --backups=N   before writing file X, rotate up to N backup files.\n"),
    N_("  -K,  --backup-converted   keep X.orig before converting X.\n"),
    N_("  -m,  --mirror             shortcut for -N -r -l inf --no-remove-listing.\n"),
    N_("  -p,  --page-requisites    also fetch what each page needs for display.\n"),
    N_("       --strict-comments    read HTML comments by the strict SGML rules.\n"),
    N_("\n"),
    N_("Recursive accept/reject:\n"),
    N_("  -A,  --accept=LIST               accept the names or suffixes in LIST\n                                   (comma-separated).\n"),
    N_("  -R,  --reject=LIST               reject the names or suffixes in LIST\n                                   (comma-separated).\n"),
    N_("       --accept-regex=REGEX        accept URLs that REGEX matches.\n"),
    N_("       --reject-regex=REGEX        reject URLs that REGEX matches.\n"),
    N_("       --regex-type=TYPE           regex type (posix|pcre).\n"),
    N_("  -D,  --domains=LIST              follow links into the domains in LIST.\n"),
    N_("       --exclude-domains=LIST      follow no links into the domains in LIST.\n"),
    N_("       --follow-ftp                also follow FTP links of HTML documents.\n"),
    N_("       --follow-tags=LIST          follow links of the HTML tags in LIST only.\n"),
    N_("       --ignore-tags=LIST          ignore links of the HTML tags in LIST.\n"),
    N_("  -H,  --span-hosts                follow links to other hosts.\n"),
    N_("  -L,  --relative                  follow only relative links.\n"),
    N_("  -I,  --include-directories=LIST  follow links into the directories in LIST\n                                   only.\n"),
    N_("  --trust-server-names             name files after the last URL of a\n                                   redirection.\n"),
    N_("  -X,  --exclude-directories=LIST  follow no links into the directories in\n                                   LIST.\n"),
    N_("  -np, --no-parent                 never ascend to the parent directory.\n"),
    N_("\n"),
};

// Each write is checked, so a text cut short ends with EXIT_IO_FAIL and not with success. It never
// returns: options after --help are not looked at.
[[noreturn]] void print_help() {
  // A reader that went away must show up as a failed write, not kill us.
  signal(SIGPIPE, SIG_IGN);
  stdout_printf(_("Zelk Quon %s, a non-interactive network retriever.\n"),
                version_string);
  if (!print_usage(0))
    exit(EXIT_IO_FAIL);
  // The lines are written with fputs, not as a format, so a percent sign in a translation is
  // printed as it stands.
  for (const char *line : help_lines)
    if (fputs(_(line), stdout) == EOF)
      exit(EXIT_IO_FAIL);
  finish_stdout_text();
}

// Indentation of the continuation lines of format_and_print_line.
constexpr int TABULATION = 4;
// Width of the version text's wrapped lines.
constexpr int MAX_CHARS_PER_LINE = 72;

// Writes `prefix`, then the blank-separated words of `line` on lines of at
// most `line_length` characters, each line indented by TABULATION blanks.
int format_and_print_line(const char *prefix, const char *line, int line_length) {
  assert(prefix != nullptr);
  assert(line != nullptr);
  assert(line_length > TABULATION);

  if (printf("%s", prefix) < 0)
    return -1;
  // strtok_r writes NULs into its input, and the caller's string is constant.
  char *copy = xstrdup(line);
  // Starting at zero forces a break before the first word, so the prefix stands alone on its line.
  int remaining = 0;
  int rc = 0;
  char *save = nullptr;
  for (char *word = strtok_r(copy, " ", &save); word; word = strtok_r(nullptr, " ", &save)) {
    int length = static_cast<int>(strlen(word));
    // A word fits only if its trailing blank fits as well. With a length of 72 a fresh line has 68
    // left. A word of 66 letters leaves 1, and a following word of one letter then starts a new
    // line, since 1 <= 1.
    if (remaining <= length) {
      if (printf("\n%*c", TABULATION, ' ') < 0) {
        rc = -1;
        break;
      }
      remaining = line_length - TABULATION;
    }
    if (printf("%s ", word) < 0) {
      rc = -1;
      break;
    }
    // Goes below zero after an overlong word, which makes the next word start a new line.
    remaining -= length + 1;
  }
  // Reached on the error path as well, because the loop is left with break and not with return.
  // That keeps the copy from leaking.
  xfree(copy);
  if (rc == 0 && printf("\n") < 0)
    rc = -1;
  return rc;
}

// Prints the build's features, the start-up files and the build strings, then ends the process. An
// option placed before --version on the command line has been applied by then, one placed after it
// is never read.
[[noreturn]] void print_version() {
  signal(SIGPIPE, SIG_IGN);
  const char *quonrc_title = _("Quonrc: ");
  const char *locale_title = _("Locale: ");
  const char *compile_title = _("Compile: ");
  const char *link_title = _("Link: ");

  stdout_printf(_("Zelk Quon %s built on %s.\n\n"), version_string, system_tag);

  // The feature list ends with a null pointer. The outer loop has no step of its own: i advances
  // in the inner loop, which always takes at least one feature because width starts positive.
  for (int i = 0; compiled_features[i];) {
    int width = MAX_CHARS_PER_LINE;
    while (width > 0 && compiled_features[i]) {
      stdout_printf("%s ", compiled_features[i]);
      // Each feature costs its length plus 2. Features of 6 characters cost 8, so nine of them use
      // up the 72 of a line. The budget is tested before a feature is printed, so the last one on
      // a line may run past it.
      width -= static_cast<int>(strlen(compiled_features[i])) + 2;
      i++;
    }
    stdout_printf("\n");
  }
  stdout_printf("\n");

  stdout_printf("%s\n", quonrc_title);
  char *env_file = quonrc_env_file_name();
  // A variable that is set but empty counts as no file and gets no line.
  if (env_file && *env_file)
    stdout_printf(_("    %s (env)\n"), env_file);
  xfree(env_file);
  char *user_file = quonrc_user_file_name();
  if (user_file)
    stdout_printf(_("    %s (user)\n"), user_file);
  xfree(user_file);
  stdout_printf(_("    %s (system)\n"), system_quonrc);

  if (format_and_print_line(locale_title, locale_dir, MAX_CHARS_PER_LINE) < 0)
    exit(EXIT_IO_FAIL);
  // Both build strings may be null, and their section is then left out altogether.
  if (compilation_string &&
      format_and_print_line(compile_title, compilation_string, MAX_CHARS_PER_LINE) < 0)
    exit(EXIT_IO_FAIL);
  if (link_string && format_and_print_line(link_title, link_string, MAX_CHARS_PER_LINE) < 0)
    exit(EXIT_IO_FAIL);

  stdout_printf("\n");
  finish_stdout_text();
}

// ---------------------------------------------------------------------------
// The two passes over the command line.

// Set once -a/--append-output was seen; it stays set for the run.
bool append_to_log = false;

// Pass 1: only --config counts.  Returns true when a --config file was read
// (or failed to open), so the start-up files are to be skipped.
//
// The parser moves operands behind the options as it goes; it works on a
// copy of the argument array so that pass 2 sees the command line as typed.
// Otherwise an operand followed by an option lacking its value ("URL -O")
// would have been moved behind that option and taken as its value.
bool config_pass(int argc, char **argv) {
  // One element more than argc, so that the null pointer that ends the argument array is copied
  // too.
  char **args = static_cast<char **>(xmalloc((argc + 1) * sizeof(char *)));
  memcpy(args, argv, (argc + 1) * sizeof(char *));
  bool found = false;
  // This pass lets getopt print its own messages about bad options. apply_pass runs over the same
  // arguments with the messages off, so none appears twice.
  opterr = 1;
  // Zero, not one, makes the GNU parser forget all state of an earlier scan. The parser runs
  // several times per start, and make_archived_argstring has already used it.
  optind = 0;
  int longindex;
  int c;
  // getopt_long sets longindex for a recognised long option and leaves it alone otherwise.
  // Resetting it before each call is what tells a long option from a letter or an error. The scan
  // ends at the first --config.
  while (!found && (longindex = -1,
                    (c = getopt_long(argc, args, short_options, long_options, &longindex)) != -1)) {
    if (longindex < 0)
      continue;
    // The marker must be removed before indexing: a negated entry holds 0x400 plus the row, far
    // outside option_data.
    const option_row *row = &option_data[long_options[longindex].val & ~BOOLEAN_NEG_MARKER];
    // The comparison uses the row's full name and not the typed text, so an abbreviation that
    // getopt accepts as unique works as well.
    if (strcmp(row->long_name, "config") == 0) {
      if (!run_quonrc(optarg)) {
        fprintf(stderr, _("Exiting due to error in %s\n"), optarg);
        exit(EXIT_PARSE_ERROR);
      }
      found = true;
    }
  }
  xfree(args);
  return found;
}

// "1", "y", "Y" and "on" in any case are true; anything else false.  No value
// counts as true.
bool switch_value_true(const char *value) {
  if (!value)
    return true;
  return value[0] == '1' || value[0] == 'y' || value[0] == 'Y' ||
         strncasecmp(value, "on", 2) == 0;
}

// Applies the letters from left to right, so those before an unknown letter have taken effect when
// the run ends. The settings named in the negative, noclobber and noparent, are set to 1, the
// others to 0. An empty string changes nothing.
void apply_no_letters(const char *letters) {
  for (const char *p = letters; *p; p++) {
    switch (*p) {
      case 'v': setoptval("verbose", "0", "no"); break;
      case 'H': setoptval("addhostdir", "0", "no"); break;
      case 'd': setoptval("dirstruct", "0", "no"); break;
      case 'c': setoptval("noclobber", "1", "no"); break;
      case 'p': setoptval("noparent", "1", "no"); break;
      default:
        fprintf(stderr, _("%s: illegal option -- `-n%c'\n"), exec_name, *p);
        print_usage_and_try_help();
        exit(EXIT_GENERIC_ERROR);
    }
  }
}

// The passwords among the arguments, blanked once every option is read so
// that the process list does not show them.
std::vector<char *> password_args;

// Overwrites in place and keeps the length, since the argument strings cannot be resized. Call it
// only after everything that is needed from the operands has been copied: main builds its own URL
// strings first.
void blank_password_args(char **operands, int count) {
  for (char *p : password_args) memset(p, '*', strlen(p));
  password_args.clear();
  for (int i = 0; i < count; i++) blank_url_password(operands[i]);
}

// Pass 2: applies every option in command-line order.  Returns the index of
// the first URL operand.
int apply_pass(int argc, char **argv) {
  opterr = 0;
  optind = 0;
  int longindex;
  int c;
  // The comma expression resets longindex before each call, for the reason given in config_pass.
  while (longindex = -1,
         (c = getopt_long(argc, argv, short_options, long_options, &longindex)) != -1) {
    if (longindex == -1) {
      // The range check protects the optmap lookup, which has 96 elements for the characters 32 to
      // 127. '?' is getopt's answer to an unknown option or a missing value.
      if (c == '?' || c < 32 || c >= 128) {
        print_usage_and_try_help();
        exit(EXIT_PARSE_ERROR);
      }
      // From here on a letter is handled like its long option. The entry found is the positive
      // form, so -c gives the row of "continue" without the marker.
      longindex = optmap[c - 32];
    }
    int val = long_options[longindex].val;
    const option_row *row = &option_data[val & ~BOOLEAN_NEG_MARKER];
    switch (row->kind) {
      case KIND_VALUE:
        setoptval(row->data, optarg, row->long_name);
        // Only the address is noted here. The text is overwritten later, after all options have
        // been read.
        if (password_command_p(row->data)) password_args.push_back(optarg);
        break;
      case KIND_BOOLEAN:
        // An explicit value is passed on as typed, so "--cookies=off" hands over "off". Without
        // one the marker decides: "--no-cookies" stores 0 and "--cookies" stores 1.
        if (optarg)
          setoptval(row->data, optarg, row->long_name);
        else
          setoptval(row->data, (val & BOOLEAN_NEG_MARKER) ? "0" : "1", row->long_name);
        break;
      case KIND_CALL:
        // Neither function stored in the table returns, so the break is never reached for them.
        row->call();
        break;
      case KIND_APPEND_OUTPUT:
        setoptval("logfile", optarg, row->long_name);
        append_to_log = true;
        break;
      case KIND_CLOBBER:
        setoptval("noclobber", switch_value_true(optarg) ? "0" : "1", row->long_name);
        break;
      case KIND_PARENT:
        setoptval("noparent", switch_value_true(optarg) ? "0" : "1", row->long_name);
        break;
      case KIND_DONT_REMOVE_LISTING:
        setoptval("removelisting", "0", row->long_name);
        break;
      case KIND_EXECUTE:
        run_command(optarg);
        // The password can be part of a COMMAND=VALUE text. The function returns where it begins,
        // or null when there is nothing to blank.
        if (char *value = execute_command_password(optarg))
          password_args.push_back(value);
        break;
      case KIND_NO_LETTERS:
        apply_no_letters(optarg);
        break;
    }
  }
  return optind;
}

// ---------------------------------------------------------------------------
// Small routines of the run.

void i18n_initialize() {
  setlocale(LC_ALL, "");
  bindtextdomain("quon", locale_dir);
  textdomain("quon");
}

// Asks for the password at the terminal; a new string, or null.
char *prompt_for_password() {
  if (opt.user)
    fprintf(stderr, _("Password for user %s: "), quote(opt.user));
  else
    fprintf(stderr, _("Password: "));
  // The prompt is already on standard error, so getpass gets an empty one. It returns a buffer of
  // its own that a later call overwrites, hence the copy, which the caller owns. Null means that
  // no password could be read.
  const char *text = getpass("");
  return text ? xstrdup(text) : nullptr;
}

// Serves SIGHUP and SIGUSR1. It asks the log to move its output elsewhere and tells the progress
// display about it.
void redirect_output_signal(int sig) {
  log_request_redirect_output(sig == SIGUSR1 ? "SIGUSR1" : "SIGHUP");
  progress_schedule_redirect();
  // On systems with the older signal semantics the handler is reset at delivery, and a second
  // signal would then kill the process. Elsewhere the call changes nothing.
  signal(sig, redirect_output_signal);
}

// Closes the archive, then the log, then the output document. It may still change the exit status,
// so main asks for the status afterwards.
void cleanup() {
  if (opt.warcfile)
    warc_close();
  log_close();
  // Buffered data may be written only at the close, so a full disk can show here for the first
  // time. With -O - this closes standard output.
  if (output_stream && fclose(output_stream) == EOF)
    inform_exit_status(RS_OUTPUT_CLOSE_FAILED);
}

// "Memory allocation problem" ends the run before the allocator's own
// handling is of any use.
[[noreturn]] void allocation_problem() {
  fprintf(stderr, _("Memory allocation problem\n"));
  exit(EXIT_PARSE_ERROR);
}

// Every argument after the program name as "arg" and a blank.
char *make_argstring(int argc, char **argv) {
  // The 1 is for the closing NUL. Each argument adds its length and 3: two quotes and a blank. For
  // the arguments -r and x that is 1 + 5 + 4 = 10 bytes.
  size_t size = 1;
  for (int i = 1; i < argc; i++)
    size += strlen(argv[i]) + 3;
  char *text = static_cast<char *>(malloc(size));
  if (!text)
    allocation_problem();
  char *p = text;
  // Quotes inside an argument are copied as they are, so the result is for reading and cannot be
  // split back reliably.
  for (int i = 1; i < argc; i++) {
    size_t length = strlen(argv[i]);
    *p++ = '"';
    memcpy(p, argv[i], length);
    p += length;
    *p++ = '"';
    *p++ = ' ';
  }
  *p = '\0';
  return text;
}

// ---------------------------------------------------------------------------
// The argument string of the archive.  The WARC records keep the command
// line, but never a credential: the values of the password settings, the
// password inside a URL and the value of an Authorization or Cookie header
// line are written as "*password*".

const char ARCHIVE_MASK[] = "*password*";

// Compares exactly, so the name must be in lower case without '-' or '_'. The commands in
// option_data are in that form, and mask_setting_value brings other names into it before it asks.
bool password_command_p(const char *command) {
  static const char *const names[] = {"password", "httppassword", "ftppassword",
                                      "proxypassword", "ftppasswd", "passwd",
                                      "httppasswd", "proxypasswd"};
  for (const char *name : names)
    if (strcmp(command, name) == 0)
      return true;
  return false;
}

// The header line with its value masked when its name carries credentials
// or cookies; null when it stays as typed.
char *mask_header_line(const char *line) {
  const char *colon = strchr(line, ':');
  if (!colon)
    return nullptr;
  // Narrows the name to the part between surrounding blanks. The comparison then also matches a
  // line such as "cookie : a=1".
  const char *b = line, *e = colon;
  while (b < e && (*b == ' ' || *b == '\t')) b++;
  while (e > b && (e[-1] == ' ' || e[-1] == '\t')) e--;
  size_t n = static_cast<size_t>(e - b);
  // The length is tested first, so the whole name has to match and not just its beginning.
  bool secret = (n == 13 && strncasecmp(b, "Authorization", n) == 0) ||
                (n == 6 && strncasecmp(b, "Cookie", n) == 0);
  if (!secret)
    return nullptr;
  // Keeps the typed text up to and including the colon. "cookie : a=1" becomes "cookie :
  // *password*".
  char *prefix = strdupdelim(line, colon + 1);
  char *masked = concat_strings(prefix, " ", ARCHIVE_MASK, nullptr);
  xfree(prefix);
  return masked;
}

// The masked form of VALUE given to the configuration command COMMAND (in
// any spelling: case, '-' and '_' do not count); null when it stays.
char *mask_setting_value(const char *command, const char *value) {
  char name[64];
  size_t n = 0;
  // Drops '-' and '_' and lowers the case, so "HTTP-Passwd" is compared as "httppasswd". At most
  // 63 characters are kept. A cut name is still far longer than any name it is compared with, so
  // it cannot match by accident.
  for (const char *p = command; *p && n + 1 < sizeof name; p++)
    if (*p != '-' && *p != '_')
      name[n++] = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  name[n] = '\0';
  if (password_command_p(name))
    return xstrdup(ARCHIVE_MASK);
  if (strcmp(name, "header") == 0)
    return mask_header_line(value);
  char *masked = url_mask_password_text(value);
  // url_mask_password_text returns a new string in either case. Equality means nothing was masked,
  // and the copy is released so that null can stand for "unchanged".
  if (strcmp(masked, value) == 0) {
    xfree(masked);
    return nullptr;
  }
  return masked;
}

// The masked form of the argument of "-e COMMAND=VALUE"; null when it stays.
char *mask_execute_argument(const char *text) {
  // The first '=' separates command and value, so further ones belong to the value. "header =
  // Cookie: a=1" splits into "header" and "Cookie: a=1" and ends up as "header = Cookie:
  // *password*".
  const char *eq = strchr(text, '=');
  if (!eq)
    return nullptr;
  const char *e = eq;
  while (e > text && (e[-1] == ' ' || e[-1] == '\t')) e--;
  const char *value = eq + 1;
  while (*value == ' ' || *value == '\t') value++;
  char *command = strdupdelim(text, e);
  char *masked = mask_setting_value(command, value);
  xfree(command);
  if (!masked)
    return nullptr;
  // The prefix runs to the start of the value and so keeps the command, the '=' and the blanks
  // around it as typed.
  char *prefix = strdupdelim(text, value);
  char *whole = concat_strings(prefix, masked, nullptr);
  xfree(prefix);
  xfree(masked);
  return whole;
}

// Built like make_argstring, from the arguments as typed.  A pass of the
// option parser over a copy of the arguments tells which bytes are values
// of which options, and which arguments are URL operands.
char *make_archived_argstring(int argc, char **argv) {
  struct replacement {
    const char *from = nullptr;  // where the masked part begins in argv[i]
    char *text = nullptr;        // what replaces it to the argument's end
  };
  // One slot per argument, indexed like argv. A slot without text means that the argument is
  // written out in full.
  replacement *masks = new replacement[argc + 1];
  // Finds the argument whose characters contain p. The end is included, because the empty value in
  // "--password=" points at the closing NUL. Returns -1 for a pointer that lies in none of them.
  auto index_of = [&](const char *p) {
    for (int i = 1; i < argc; i++)
      if (p >= argv[i] && p <= argv[i] + strlen(argv[i]))
        return i;
    return -1;
  };
  // Takes ownership of text, which is either stored or freed at once. A null text means there is
  // nothing to mask and leaves the slot as it was. A second mask for the same argument replaces
  // the first.
  auto mark = [&](const char *from, char *text) {
    int i = text ? index_of(from) : -1;
    if (i < 0) {
      xfree(text);
      return;
    }
    xfree(masks[i].text);
    masks[i].from = from;
    masks[i].text = text;
  };

  char **args = static_cast<char **>(xmalloc((argc + 1) * sizeof(char *)));
  // Copies the pointers, not the strings. The parser may reorder the copy while argv keeps the
  // typed order for the output, and optarg still points into the strings of argv, which index_of
  // depends on.
  memcpy(args, argv, (argc + 1) * sizeof(char *));
  opterr = 0;
  optind = 0;
  int longindex;
  int c;
  while (longindex = -1,
         (c = getopt_long(argc, args, short_options, long_options, &longindex)) != -1) {
    if (longindex == -1) {
      // Bad options are passed over silently here. The later passes report them and end the run.
      if (c == '?' || c < 32 || c >= 128)
        continue;
      longindex = optmap[c - 32];
    }
    if (!optarg)
      continue;
    const option_row *row = &option_data[long_options[longindex].val & ~BOOLEAN_NEG_MARKER];
    if (row->kind == KIND_EXECUTE)
      mark(optarg, mask_execute_argument(optarg));
    else if (row->kind == KIND_VALUE)
      mark(optarg, mask_setting_value(row->data, optarg));
  }
  // The operands are the arguments from optind on, since the parser has moved them behind the
  // options. "url" is neither a password command nor "header", so the value goes straight to the
  // URL masking.
  for (int i = optind; i < argc; i++)
    mark(args[i], mask_setting_value("url", args[i]));
  xfree(args);

  // An upper bound: a masked argument is counted with its full typed length as well as its mask,
  // though part of it will be dropped.
  size_t size = 1;
  for (int i = 1; i < argc; i++)
    size += strlen(argv[i]) + 3 + (masks[i].text ? strlen(masks[i].text) : 0);
  char *text = static_cast<char *>(xmalloc(size));
  char *p = text;
  for (int i = 1; i < argc; i++) {
    // Keeps the bytes before the masked part. In "--password=abc" that is 11 bytes, giving
    // "--password=*password*". With the value as a separate argument it is 0, and the mask stands
    // alone.
    size_t keep = masks[i].text ? static_cast<size_t>(masks[i].from - argv[i])
                                : strlen(argv[i]);
    *p++ = '"';
    memcpy(p, argv[i], keep);
    p += keep;
    if (masks[i].text) {
      size_t n = strlen(masks[i].text);
      memcpy(p, masks[i].text, n);
      p += n;
      xfree(masks[i].text);
    }
    *p++ = '"';
    *p++ = ' ';
  }
  *p = '\0';
  delete[] masks;
  return text;
}

// Refuses a setting with a message, the usage line and status 1.
[[noreturn]] void refuse(const char *message) {
  fputs(message, stderr);
  print_usage(1);
  exit(EXIT_GENERIC_ERROR);
}

[[noreturn]] void refuse_without_usage(const char *message) {
  fputs(message, stderr);
  exit(EXIT_GENERIC_ERROR);
}

// The first checks: no-clobber against link conversion, the depth, the
// directory layout and the verbosity.
void check_modes() {
  if (opt.noclobber && opt.convertlinks) {
    fputs(_("Both --no-clobber and --convert-links were specified, only "
            "--convert-links will be used.\n"),
          stderr);
    opt.noclobber = false;
  }
  if (opt.reclevel == 0)
    opt.reclevel = -1;
  if (opt.spider || opt.deleteafter)
    opt.dirstruct_off = true;
  if (opt.pagerequisites && !opt.recursive) {
    opt.reclevel = 0;
    if (!opt.dirstruct_off)
      opt.dirstruct = true;
  }
  if (opt.verbose == -1)
    opt.verbose = !opt.quiet;
  if (opt.verbose && opt.quiet)
    refuse(_("Can't be verbose and quiet at the same time.\n"));
  if (opt.timestamping && opt.noclobber)
    refuse(_("Can't timestamp and not clobber old files at the same time.\n"));
}

// The output document of -O against the settings it does not work with.
void check_output_document(int nurl) {
  if (opt.outputdocument) {
    if (opt.convertlinks && (nurl > 1 || opt.pagerequisites || opt.recursive))
      refuse(_("Cannot specify both -k and -O if multiple URLs are given, or in "
               "combination\nwith -p or -r. See the manual for details.\n\n"));
    // A detached run has /dev/null as its standard output: the documents
    // would be lost.
    if (opt.background && strcmp(opt.outputdocument, "-") == 0)
      refuse(_("Cannot write the output document to standard output in the "
               "background (-b with -O -).\n"));
    if (opt.pagerequisites || opt.recursive)
      logprintf(LOG_NOT_QUIET,
                _("WARNING: combining -O with -r or -p will mean that all "
                  "downloaded content\nwill be placed in the single file you "
                  "specified.\n\n"));
    if (opt.timestamping) {
      logprintf(LOG_NOT_QUIET,
                _("WARNING: timestamping does nothing in combination with -O. "
                  "See the manual\nfor details.\n\n"));
      opt.timestamping = false;
    }
    if (opt.noclobber && file_exists_p(opt.outputdocument)) {
      logprintf(LOG_VERBOSE, _("File `%s' already there; not retrieving.\n"),
                opt.outputdocument);
      exit(EXIT_GENERIC_ERROR);
    }
  }
}

// WARC output against the settings it does not work with.
void check_warc() {
  if (opt.warcfile) {
    if (opt.noclobber) {
      fputs(_("WARC output does not work with --no-clobber, --no-clobber will "
              "be disabled.\n"),
            stderr);
      opt.noclobber = false;
    }
    if (opt.timestamping) {
      fputs(_("WARC output does not work with timestamping, timestamping will "
              "be disabled.\n"),
            stderr);
      opt.timestamping = false;
    }
    // --method=HEAD turns spider mode on further down: refused alike.
    if (opt.spider || (opt.method && strcasecmp(opt.method, "HEAD") == 0))
      refuse_without_usage(_("WARC output does not work with --spider.\n"));
    if (opt.alwaysrest) {
      fputs(_("WARC output does not work with --continue, --continue will be "
              "disabled.\n"),
            stderr);
      opt.alwaysrest = false;
    }
    if (opt.warccdxdedup && !opt.warcdigests)
      fputs(_("Digests are disabled; WARC deduplication will not find "
              "duplicate records.\n"),
            stderr);
    if (opt.warckeeplog) {
      xfree(opt.progress);
      opt.progress = xstrdup("dot");
    }
  }
}

// The regular-expression kind, and the accept and reject expressions
// compiled with it; a bad expression ends the run.
void compile_url_regexes() {
  if (opt.regextype == 0) {
    opt.regex_compile_fn = compile_pcre_regex;
    opt.regex_match_fn = match_pcre_regex;
  } else {
    opt.regex_compile_fn = compile_posix_regex;
    opt.regex_match_fn = match_posix_regex;
  }
  if (opt.acceptregex) {
    opt.accept_regex_compiled = opt.regex_compile_fn(opt.acceptregex);
    if (!opt.accept_regex_compiled)
      exit(EXIT_GENERIC_ERROR);
  }
  if (opt.rejectregex) {
    opt.reject_regex_compiled = opt.regex_compile_fn(opt.rejectregex);
    if (!opt.reject_regex_compiled)
      exit(EXIT_GENERIC_ERROR);
  }
}

// The request body settings against each other and the method, then the
// method and body that they stand for.
void settle_request_method() {
  if (opt.postdata || opt.postfile) {
    if (opt.postdata && opt.postfile)
      refuse_without_usage(_("You cannot specify both --post-data and --post-file.\n"));
    if (opt.method)
      refuse_without_usage(
          _("You cannot use --post-data or --post-file along with --method. "
            "--method expects data through --body-data and --body-file options"));
  }
  if (opt.bodydata || opt.bodyfile) {
    if (!opt.method)
      refuse_without_usage(_("You must specify a method through --method=HTTPMethod "
                             "to use with --body-data or --body-file.\n"));
    if (opt.bodydata && opt.bodyfile)
      refuse_without_usage(_("You cannot specify both --body-data and --body-file.\n"));
  }

  if (opt.method && strcasecmp(opt.method, "HEAD") == 0)
    setoptval("spider", "1", "spider");

  if (opt.postdata || opt.postfile) {
    setoptval("method", "POST", "method");
    if (opt.postdata) {
      setoptval("bodydata", opt.postdata, "body-data");
      xfree(opt.postdata);
      opt.postdata = nullptr;
    } else {
      setoptval("bodyfile", opt.postfile, "body-file");
      xfree(opt.postfile);
      opt.postfile = nullptr;
    }
  }
}

// The encoding names of the iri setting: unknown ones dropped, the local one
// taken from the locale when none is left.
void check_encodings() {
  if (opt.iri) {
    if (opt.localencoding && !check_encoding_name(opt.localencoding)) {
      xfree(opt.localencoding);
      opt.localencoding = nullptr;
    }
    if (!opt.localencoding)
      opt.localencoding = xstrdup(find_locale());
    if (opt.remoteencoding && !check_encoding_name(opt.remoteencoding)) {
      xfree(opt.remoteencoding);
      opt.remoteencoding = nullptr;
    }
  }
}

// The settings that depend on each other, and the combinations that cannot
// work, in their fixed order.
void check_settings(int nurl) {
  check_modes();
  check_output_document(nurl);
  check_warc();
  if (opt.askpassword && opt.password)
    refuse(_("Cannot specify both --ask-password and --password.\n"));
  if (nurl == 0 && !opt.input) {
    fprintf(stderr, _("%s: missing URL\n"), exec_name);
    print_usage_and_try_help();
    exit(EXIT_GENERIC_ERROR);
  }
  compile_url_regexes();
  settle_request_method();
  check_encodings();
}

// Opens the single output document of -O.
void open_output_document() {
  if (strcmp(opt.outputdocument, "-") == 0) {
    output_stream = stdout;
  } else {
    // With --continue new data is added to the end, otherwise an existing file is emptied at once.
    // A failure ends the run, as no document could be stored.
    output_stream = fopen(opt.outputdocument, opt.alwaysrest ? "ab" : "wb");
    if (!output_stream) {
      perror(opt.outputdocument);
      exit(EXIT_GENERIC_ERROR);
    }
    struct stat st;
    // A device or pipe opens like a file but cannot be rewritten afterwards, which the link
    // conversion needs.
    if (fstat(fileno(output_stream), &st) == 0 && S_ISREG(st.st_mode))
      output_stream_regular = true;
  }
  // The flag is not set above for "-", even if standard output is redirected to a file.
  if (!output_stream_regular && opt.convertlinks)
    refuse(_("-k can be used together with -O only if outputting to a regular file.\n"));
}

void install_signal_handlers() {
  // signal returns the former setting. If SIGHUP was ignored, as under nohup, it stays ignored,
  // otherwise the handler replaces it.
  if (signal(SIGHUP, SIG_IGN) != SIG_IGN)
    signal(SIGHUP, redirect_output_signal);
  signal(SIGUSR1, redirect_output_signal);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGWINCH, progress_handle_sigwinch);
}

// Retrieval of one URL that is not a crawl.
void retrieve_one(parsed_url *url, const char *text, iri *i) {
  char *filename = nullptr;
  char *redirected = nullptr;
  int dt = 0;
  retrieve_url(url, text, &filename, &redirected, nullptr, &dt, opt.recursive, i, true);
  // The output document holds every URL's data: it is never removed.
  if (opt.deleteafter && filename && !opt.outputdocument && file_exists_p(filename)) {
    if (opt.debug)
      debug_logprintf("Removing file due to --delete-after in main():\n");
    logprintf(LOG_VERBOSE, _("Removing %s.\n"), escnonprint(filename));
    // A failed removal is logged and does not stop the run.
    if (unlink(filename) != 0)
      logprintf(LOG_NOT_QUIET, "unlink: %s\n", strerror(errno));
  }
  xfree(redirected);
  xfree(filename);
}

void retrieve_operand(const char *text) {
  iri *i = iri_new();
  set_uri_encoding(i, opt.localencoding, true);
  int error = 0;
  parsed_url *url = url_parse(text, &error, i, true);
  if (!url) {
    // The operand may carry a password; it never reaches the log.
    char *shown = url_mask_password_text(text);
    char *message = url_error(text, error);
    logprintf(LOG_NOT_QUIET, "%s: %s.\n", shown, message);
    xfree(message);
    xfree(shown);
    inform_exit_status(RS_URL_INVALID);
    iri_free(i);
    return;
  }
  if ((opt.recursive || opt.pagerequisites) &&
      (url_scheme(text) != SCHEME_FTP || url_uses_proxy(url))) {
    bool old_followftp = opt.followftp;
    if (url_scheme(text) == SCHEME_FTP)
      opt.followftp = true;
    // The crawl records the result of each retrieval; a quota stop is the
    // crawl's own, and counts as it does for the FTP walk and the input file.
    if (retrieve_tree(url, nullptr) == RS_QUOTA_REACHED)
      inform_exit_status(RS_QUOTA_REACHED);
    opt.followftp = old_followftp;
  } else {
    retrieve_one(url, text, i);
  }
  url_free(url);
  iri_free(i);
}

// The closing report of a run that fetched several things.
void print_summary(ptimer *timer, double start_time, int nurl) {
  if (!(opt.recursive || opt.pagerequisites || nurl > 1 || opt.input) ||
      total_downloaded_bytes == 0)
    return;
  double end_time = ptimer_measure(timer);
  ptimer_destroy(timer);
  char *wall = xstrdup(secs_to_human_time(end_time - start_time));
  char *download = xstrdup(secs_to_human_time(total_download_time));
  logprintf(LOG_NOT_QUIET,
            _("FINISHED --%s--\nTotal wall clock time: %s\n"
              "Downloaded: %d files, %s in %s (%s)\n"),
            datetime_str(time(nullptr)), wall, numurls,
            human_readable(total_downloaded_bytes), download,
            retr_rate(total_downloaded_bytes, total_download_time));
  xfree(wall);
  xfree(download);
  if (quota_exceeded_p())
    logprintf(LOG_NOT_QUIET, _("Download quota of %s EXCEEDED!\n"),
              human_readable(opt.quota));
}

}  // namespace

// Sets the order on which the rest depends: tables before parsing, start-up files before options,
// checks before anything is opened, and the closing work after the last retrieval.
int main(int argc, char **argv) {
  // A reader that went away must show as a failed write, never as death by
  // signal, also for the messages written before the handlers are set.
  signal(SIGPIPE, SIG_IGN);
  total_downloaded_bytes = 0;
  program_name = argv[0];

  ptimer *timer = ptimer_new();
  double start_time = ptimer_measure(timer);

  i18n_initialize();

  const char *slash = strrchr(argv[0], '/');
  exec_name = slash ? slash + 1 : argv[0];

  // Taken while the arguments still stand as typed. apply_pass later reorders them, and
  // blank_password_args overwrites some.
  program_argstring = make_argstring(argc, argv);

  defaults();
  init_switches();
  warc_archived_argstring = make_archived_argstring(argc, argv);

  // A file given with --config takes the place of the start-up files. Either way the files are
  // read before apply_pass, so the command line has the last word.
  if (!config_pass(argc, argv))
    initialize();

  int first_operand = apply_pass(argc, argv);
  int nurl = argc - first_operand;

  check_settings(nurl);

  // Done before going to the background, where no terminal is left to ask at. No answer or an
  // empty one ends the run.
  if (opt.askpassword) {
    opt.password = prompt_for_password();
    if (!opt.password || !*opt.password)
      exit(EXIT_GENERIC_ERROR);
  }
  // Comes before the log, the archive and the output document are opened, so all of them belong to
  // the process that goes on running.
  if (opt.background)
    fork_to_background();
  // After check_settings, which may have replaced the chosen display by "dot".
  if (opt.verbose)
    set_progress_implementation(opt.progress);

  // One element more for the null pointer that ends the retrieval loop.
  char **urls = static_cast<char **>(malloc((nurl + 1) * sizeof(char *)));
  if (!urls)
    allocation_problem();
  for (int i = 0; i < nurl; i++) {
    const char *operand = argv[first_operand + i];
    char *rewritten = rewrite_shorthand_url(operand);
    // Null from the rewriting means the operand needs no change. Both branches give a string
    // independent of argv, so the passwords in the URLs survive the blanking below.
    urls[i] = rewritten ? rewritten : xstrdup(operand);
  }
  urls[nurl] = nullptr;
  blank_password_args(argv + first_operand, nurl);

  log_init(opt.logfile, append_to_log);
  if (opt.warcfile)
    warc_init();
  if (opt.debug)
    debug_logprintf("DEBUG output created by Quon %s on %s.\n\n", version_string,
                    system_tag);
  if (opt.outputdocument)
    open_output_document();
  // Installed after the log and the progress display are set up, because the handlers act on both.
  install_signal_handlers();

  for (char **t = urls; *t; t++)
    retrieve_operand(*t);

  if (opt.input) {
    int count = 0;
    // The result is merged into the exit status even if some URLs of the file succeeded. The count
    // tells an empty list apart from a failed retrieval.
    inform_exit_status(retrieve_from_file(opt.input, opt.forcehtml, &count));
    if (count == 0)
      logprintf(LOG_NOT_QUIET, _("No URLs found in %s.\n"), opt.input);
  }
  if (opt.recursive && opt.spider)
    print_broken_links();

  print_summary(timer, start_time, nurl);

  if (opt.savecookies)
    save_cookies();

  // Waits until all retrievals are done, since only then is it known which links have a local
  // file. With --delete-after there are no files left to convert.
  if (opt.convertlinks && !opt.deleteafter)
    convert_all_links();

  cleanup();
  // Read after cleanup, so that a failed close of the output document still shows in the status.
  exit(get_exit_status());
}
