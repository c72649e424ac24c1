// The options record: every setting of the program, one process-wide
// record `opt`.  defaults() (init.h) fills it first; the start-up files, the
// command line and main's derived settings then change it through the
// configuration commands, and only a few named run-time writers touch it
// afterwards.
//
// Field kinds:
//   bool, int (32-bit), int64_t, double (seconds unless said otherwise);
//   string:  char *, a heap string owned by opt (null = unset); a setter frees
//            the old value before it stores a copy;
//   list:    char **, a string vector (null-terminated array of heap
//            strings; null = empty);
//   pattern: void *, the opaque result of a regular-expression compile
//            function.
// Every field is value-initialised here to false, 0, 0.0 or null; the
// non-zero defaults are set by defaults().
#pragma once

#include <cstdint>

struct options {
  int verbose = 0;              // 1 on, 0 off; -1 = main decides (!quiet)
  bool quiet = false;           // no messages at all
  int tries = 0;                // tries per URL; 0 = no limit
  bool retryconnrefused = false;  // retry also when the connection is refused
  bool background = false;      // detach into the background after start-up
  bool ignorelength = false;    // ignore the Content-Length header
  bool recursive = false;       // recursive retrieval
  bool spanhosts = false;       // follow links to other hosts when recursive
  int maxredirect = 0;          // redirections allowed per URL
  bool relativeonly = false;    // follow relative links only
  bool noparent = false;        // never ascend to the parent directory
  int reclevel = 0;             // maximum recursion depth; -1 = infinite
  bool dirstruct = false;       // create the directory hierarchy of the URL
  bool dirstruct_off = false;   // directories were turned off explicitly
  int cutdirs = 0;              // remote directory components to drop
  bool addhostdir = false;      // create a directory per host
  bool protocoldirectories = false;  // scheme name in front of the host dir
  bool noclobber = false;       // never overwrite existing files
  bool unlink = false;          // remove an existing file before writing it
  char *dirprefix = nullptr;    // directory under which files are saved
  char *logfile = nullptr;      // log file name
  char *input = nullptr;        // input file of URLs
  char *chooseconfig = nullptr;  // the file named by --config
  bool forcehtml = false;       // read the input file as HTML
  char *defaultpage = nullptr;  // name for a URL ending in '/' (null = index.html)
  bool spider = false;          // spider mode: check, do not keep

  char **accept = nullptr;      // accepted name patterns or suffixes
  char **reject = nullptr;      // rejected name patterns or suffixes
  char **excludedirectories = nullptr;
  char **includedirectories = nullptr;
  bool ignorecase = false;      // ignore case when matching names and dirs
  char *acceptregex = nullptr;  // accept pattern for whole URLs
  char *rejectregex = nullptr;  // reject pattern for whole URLs
  void *accept_regex_compiled = nullptr;
  void *reject_regex_compiled = nullptr;
  int regextype = 0;            // 1 POSIX extended, 0 PCRE
  // Compile a pattern (null after reporting it invalid), and match one
  // compiled pattern against a text (1 match, 0 no match, -1 error).
  void *(*regex_compile_fn)(const char *pattern) = nullptr;
  int (*regex_match_fn)(const void *compiled, const char *text) = nullptr;

  char **domains = nullptr;        // accepted domain suffixes
  char **excludedomains = nullptr;  // rejected domain suffixes
  bool dnscache = false;        // cache name lookups
  char **followtags = nullptr;  // HTML tags whose links are followed
  char **ignoretags = nullptr;  // HTML tags whose links are ignored
  bool followftp = false;       // follow FTP links from HTML documents
  bool retrsymlinks = false;    // FTP recursion fetches what a link points to
  char *outputdocument = nullptr;  // single output document ("-" = stdout)

  char *warcfile = nullptr;     // WARC file base name; set = WARC output on
  char *warctempdir = nullptr;  // directory for WARC temporary files
  char *warccdxdedup = nullptr;  // CDX file of records not to store again
  int64_t warcmaxsize = 0;      // WARC file size limit in bytes; 0 = none
  bool warccompression = false;  // compress WARC records
  bool warcdigests = false;     // compute SHA-1 digests
  bool warccdx = false;         // write a CDX index
  bool warckeeplog = false;     // store the log in the WARC file
  char **warcheader = nullptr;  // extra lines for the warcinfo record

  char *user = nullptr;         // user for both FTP and HTTP
  char *password = nullptr;     // password for both FTP and HTTP
  bool askpassword = false;     // prompt for the password
  bool alwaysrest = false;      // resume partly downloaded files
  char *ftpuser = nullptr;      // FTP user
  char *ftppassword = nullptr;  // FTP password
  bool netrc = false;           // look credentials up in the .netrc file
  bool glob = false;            // FTP file-name wildcards
  bool passiveftp = false;      // passive FTP data connections
  char *httpuser = nullptr;     // HTTP user
  char *httppassword = nullptr;  // HTTP password
  char **header = nullptr;      // extra request header lines ("Name: value")
  bool httpkeepalive = false;   // persistent HTTP connections
  bool useproxy = false;        // use proxies
  bool cache = false;           // allow server-cached data
  char *httpproxy = nullptr;    // HTTP proxy URL
  char *ftpproxy = nullptr;     // FTP proxy URL
  char *httpsproxy = nullptr;   // HTTPS proxy URL
  char **noproxy = nullptr;     // host suffixes reached without proxy
  char *base = nullptr;         // base URL for relative links of the input
  char *progress = nullptr;     // "dot" or "bar", optionally ":" and parameters
  char *proxyuser = nullptr;    // proxy user
  char *proxypassword = nullptr;  // proxy password

  double readtimeout = 0;       // read time-out
  double dnstimeout = 0;        // name-lookup time-out; 0 = none
  double connecttimeout = 0;    // connect time-out; 0 = none
  bool randomwait = false;      // vary the wait between 0.5 and 1.5 times wait
  double wait = 0;              // wait between retrievals
  double waitretry = 0;         // longest wait between tries of one URL
  bool robots = false;          // obey robots.txt
  int64_t limitrate = 0;        // rate limit in bytes per second; 0 = none
  int64_t quota = 0;            // download quota in bytes; 0 = none
  bool serverresponse = false;  // print server responses
  bool saveheaders = false;     // save the HTTP response head into the file
  bool contentonerror = false;  // save the body of an error response
  bool debug = false;           // debug messages
  bool timestamping = false;    // skip files not newer than the local copy
  bool backupconverted = false;  // keep a ".orig" copy before converting
  int backups = 0;              // numbered backups of an overwritten file
  char *useragent = nullptr;    // User-Agent text (null = the program's own)
  char *referer = nullptr;      // Referer header value
  bool convertlinks = false;    // convert links for local viewing at the end
  bool removelisting = false;   // remove FTP ".listing" files
  bool htmlify = false;         // write an HTML index page for FTP listings
  char *dotstyle = nullptr;     // dot parameters when the progress gives none
  int64_t dotbytes = 0;         // bytes per dot
  int dots_in_line = 0;         // dots per row
  int dotspacing = 0;           // dots per cluster
  bool deleteafter = false;     // delete files after download
  bool adjustextension = false;  // add ".html" or ".css" to file names
  bool pagerequisites = false;  // also fetch what a page needs for display
  char *bindaddress = nullptr;  // local address to bind to

  int secureprotocol = 0;       // 0 auto, 1 SSLv2, 2 SSLv3, 3 TLSv1, 4 PFS
  bool checkcertificate = false;  // verify server certificates
  char *certificate = nullptr;  // client certificate file
  char *privatekey = nullptr;   // client key file (defaults to the certificate's)
  int certificatetype = 0;      // 0 PEM, 1 DER
  int privatekeytype = 0;       // as certificatetype
  char *cadirectory = nullptr;  // directory of CA certificates
  char *cacertificate = nullptr;  // file of CA certificates
  char *randomfile = nullptr;   // file of random data for seeding
  char *egdfile = nullptr;      // entropy-gathering daemon socket
  bool httpsonly = false;       // follow only HTTPS links

  bool cookies = false;         // use cookies
  char *loadcookies = nullptr;  // cookie file to load
  char *savecookies = nullptr;  // cookie file to save at the end
  bool keepsessioncookies = false;  // load and save session cookies too
  char *postdata = nullptr;     // POST body text (main turns it into bodydata)
  char *postfile = nullptr;     // POST body file (main turns it into bodyfile)
  char *method = nullptr;       // request method, upper case
  char *bodydata = nullptr;     // request body text
  char *bodyfile = nullptr;     // request body file

  int restrict_os = 0;          // file-name rules: 0 unix, 1 windows
  bool restrict_control = false;  // escape control characters in file names
  bool restrict_ascii = false;  // escape bytes above 127 in file names
  int restrict_case = 0;        // 0 none, 1 lower, 2 upper

  bool strictcomments = false;  // strict SGML comments in HTML
  bool preservepermissions = false;  // give FTP files their remote permissions
  int preferfamily = 0;         // 0 IPv4, 1 IPv6, 2 none (lookups stay IPv4)
  bool contentdisposition = false;  // take file names from Content-Disposition
  bool authnochallenge = false;  // send Basic credentials before any challenge
  bool iri = false;             // international URL support
  char *remoteencoding = nullptr;  // default character set of remote documents
  char *localencoding = nullptr;   // local character set
  bool trustservernames = false;   // name files after the last redirection
  bool useservertimestamps = false;  // give files the server's time-stamp
  bool showalldnsentries = false;  // print every address a lookup returned
  bool reportspeed = false;     // report rates in bits

  // The password an anonymous FTP login sends when no other password is
  // known (default "-mavi@").
  char *ftpanonpassword = nullptr;
};

// Values of restrict_os and restrict_case.
enum { restrict_unix = 0, restrict_windows = 1 };
enum { restrict_no_case_restriction = 0, restrict_lowercase = 1,
       restrict_uppercase = 2 };

extern struct options opt;
