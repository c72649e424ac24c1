// WARC output: the archive of every HTTP request and response and of every
// file fetched over FTP, in WARC 1.0 files with one gzip member per record,
// size rotation, SHA-1 digests, a CDX index and deduplication against the
// CDX file of an earlier crawl.
//
// Record API.  A caller makes a temporary file with warc_tempfile, writes
// the record's block into it (an HTTP head as sent or received and its
// body, or a retrieved file's bytes) and hands it to one of the record
// writers below.  A writer takes the file over and closes it on every path,
// also when it fails, and returns true only when the record stands complete
// in the archive.  Once a write to the archive has failed, every later
// record is refused (false): the callers report that as
// RS_WARC_RECORD_FAILED.
//
// Target URIs are the URL as url_string prints it with AUTH_HIDE, so no
// user name or password reaches a record header or the CDX index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct ip_address;

// Sizes of the buffers of warc_timestamp and warc_uuid_str.
constexpr size_t WARC_DATE_SIZE = 21;  // "YYYY-MM-DDThh:mm:ssZ" and NUL
constexpr size_t WARC_ID_SIZE = 48;    // "<urn:uuid:...>" and NUL
// SHA-1 digest bytes, and the digest text "sha1:" + Base32 with its NUL.
constexpr size_t WARC_SHA1_SIZE = 20;
constexpr size_t WARC_DIGEST_TEXT_SIZE = 38;

// ---------------------------------------------------------------------------
// Life cycle.

// The argument string written into the archive (the warcinfo record and the
// closing arguments record), with credentials masked; main sets it before
// warc_init.  Null means program_argstring.
extern char *warc_archived_argstring;

// Starts WARC output when the warcfile setting names a base name: loads the
// deduplication file, opens the first archive file with its warcinfo record
// and the CDX file.  Ends the run with status 1 after its message when any
// of that fails.
void warc_init();

// Writes the closing records (manifest, arguments, log copy) and closes
// every file; nothing when WARC output never started.
void warc_close();

// ---------------------------------------------------------------------------
// Helpers of the callers.

// A new, already unlinked temporary file open for reading and writing, in
// the warctempdir setting when it names a directory, else /var/tmp/, else
// /tmp.  Null on failure.
FILE *warc_tempfile();

// Marks the current end of `file`, a file of warc_tempfile, as the start of
// the payload: the record writers then have its payload digest from what
// is written after it, without reading the file back.  Nothing happens for
// any other stream.
void warc_tempfile_mark_payload(FILE *file);

// Tells the temporary file `file` that every byte written to it from now
// on is also written, in the same order and just before, at the end of
// the stream `local` (the downloaded file), and that nothing else is
// written there until the record is made.  With an uncompressed archive, a
// long body is then not stored twice: the record copies it from the local
// file, which must keep those bytes until the record writer has taken
// `file`.  `length` is the payload's announced length, or -1.  Nothing
// happens for any other stream, for a block short enough to stay in
// memory, or when `local` is not a regular file.
void warc_tempfile_borrow_payload(FILE *file, FILE *local, int64_t length);

// Fills `buffer` (WARC_DATE_SIZE bytes) with the current UTC date in WARC
// form and returns it.
char *warc_timestamp(char *buffer);

// Fills `buffer` (WARC_ID_SIZE bytes) with a new record id
// "<urn:uuid:xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx>" (random version-4 UUID).
void warc_uuid_str(char *buffer);

// ---------------------------------------------------------------------------
// Record writers.  Each takes `body` over and closes it.  `payload_offset`
// is where the payload starts in the block, or -1 when the block has no
// payload of its own.  A null date means the current date; a null address
// leaves WARC-IP-Address out.

// The request as sent (head, then body when one was sent; payload offset =
// the head's length, or -1 without a body).  `record_id` and `date` were
// made by the caller before the request went out; the response record of
// the same exchange names the id as WARC-Concurrent-To and uses the date.
bool warc_write_request_record(const char *target_uri, const char *date,
                               const char *record_id, const ip_address *ip,
                               FILE *body, int64_t payload_offset);

// The response as received: head, then body; payload offset = the head's
// length.  `content_type` is the media type without parameters (or null),
// `redirect_location` the Location of a redirection (or null); both and the
// status code go to the CDX index.  When the deduplication file holds the
// payload under the same URL, a revisit record is written instead.
bool warc_write_response_record(const char *target_uri, const char *date,
                                const char *concurrent_to, const ip_address *ip,
                                FILE *body, int64_t payload_offset,
                                const char *content_type, int status_code,
                                const char *redirect_location);

// A revisit record (identical payload digest) whose block is `body`, the
// response head: `payload_digest` is the digest text that matched,
// `refers_to` the id of the earlier record.
bool warc_write_revisit_record(const char *target_uri, const char *date,
                               const char *concurrent_to,
                               const char *payload_digest,
                               const char *refers_to, const ip_address *ip,
                               FILE *body);

// Any record type.  A null record id gets a new one; a null content type is
// "application/octet-stream".
bool warc_write_record(const char *type, const char *record_id,
                       const char *target_uri, const char *date,
                       const char *concurrent_to, const ip_address *ip,
                       const char *content_type, FILE *body,
                       int64_t payload_offset);

// A resource record: the FTP client archives each retrieved file with
//   warc_write_resource_record(nullptr, <url_string(u, AUTH_HIDE)>, nullptr,
//                              nullptr, <server address or null>, nullptr,
//                              <temporary file holding the file's bytes>, -1);
// which gives Content-Type "application/octet-stream", a block digest and no
// payload digest.
bool warc_write_resource_record(const char *record_id, const char *target_uri,
                                const char *date, const char *concurrent_to,
                                const ip_address *ip, const char *content_type,
                                FILE *body, int64_t payload_offset);

// A metadata record, same arguments.
bool warc_write_metadata_record(const char *record_id, const char *target_uri,
                                const char *date, const char *concurrent_to,
                                const ip_address *ip, const char *content_type,
                                FILE *body, int64_t payload_offset);

// ---------------------------------------------------------------------------
// Digests.

// Reads `file` from its current position to its end in one pass: the SHA-1
// of every byte into `block_digest` and, for a payload offset of 0 or more,
// the SHA-1 of the bytes from that offset on (counted from where reading
// began) into `payload_digest`.  0 on success, 1 on a read error.
int warc_sha1_stream_with_payload(FILE *file, unsigned char *block_digest,
                                  unsigned char *payload_digest,
                                  int64_t payload_offset);

// "sha1:" and the Base32 text of a 20-byte digest: a new heap string.
char *warc_base32_sha1_digest(const unsigned char *digest);

// Base32 (RFC 4648, upper-case alphabet, no padding) of `size` bytes into
// `out`, which holds (size * 8 + 4) / 5 + 1 bytes; NUL-terminated.
void base32_encode(const unsigned char *data, size_t size, char *out);

// Strict decoding of the 32-character Base32 text of a SHA-1 digest into
// 20 bytes: only 'A'-'Z' and '2'-'7', exactly 32 of them.
bool base32_decode_sha1(const char *text, unsigned char *digest);

// ---------------------------------------------------------------------------
// CDX index and deduplication.

// One entry of the deduplication file.
struct cdx_dedup_record {
  char *url;
  char *record_id;  // as in the file, angle brackets included
  unsigned char digest[WARC_SHA1_SIZE];
};

// Opens "<warcfile>.cdx" afresh and writes its header line.
bool warc_start_cdx_file();

// One CDX line for a complete response record.
bool warc_write_cdx_record(const char *url, const char *date,
                           const char *content_type, int status_code,
                           const char *payload_digest,
                           const char *redirect_location, int64_t offset,
                           const char *warc_filename, const char *record_id);

// Reads the file of the warccdxdedup setting into the deduplication table;
// false only when it cannot be opened.
bool warc_load_cdx_dedup_file();

// The reading itself, from an open stream named `name` in messages; returns
// the number of entries in the table afterwards, or -1 when the header
// lacks a needed column (no table is made then).
int warc_read_cdx_dedup(FILE *stream, const char *name);

// Column numbers of the URL ('a'), checksum ('k') and record id ('u') in a
// CDX header line; each -1 when missing.  True when all three are found.
bool warc_parse_cdx_header(const char *line, int *url_column,
                           int *checksum_column, int *id_column);

// Adds the entry of one data line to the deduplication table.  False when
// the line does not hold the three fields or a valid checksum.
bool warc_process_cdx_line(const char *line, int url_column,
                           int checksum_column, int id_column);

// The entry stored under `digest` when its URL equals `url` byte for byte.
const cdx_dedup_record *warc_find_duplicate_cdx_record(
    const char *url, const unsigned char *digest);

// Drops the deduplication table and its entries.
void warc_free_cdx_dedup_table();
