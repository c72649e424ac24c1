#include "warc.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "exits.h"
#include "hash.h"
#include "host.h"
#include "log.h"
#include "options.h"
#include "utils.h"
#include "version.h"

// When set, this text is archived as the argument line in place of program_argstring.
char *warc_archived_argstring = nullptr;

namespace {

// Fixed texts of the records.
const char CONFORMS_TO_URL[] =
    "http://netpreserve.org/WARC/WARC_ISO_28500_version1_latestdraft.pdf";
// Value of WARC-Profile in revisit records: the payload is known to be identical by its digest.
const char REVISIT_PROFILE_URL[] =
    "http://netpreserve.org/warc/1.0/revisit/identical-payload-digest";
// Common front of the target URIs of the closing records. A file name is appended directly, so the
// final slash has to stay.
const char METADATA_URI_BASE[] = "metadata://quon.invalid/software/quon/warc/";
const char CDX_HEADER[] = " CDX a b a m s k r M V g u\n";

// Bytes of the gzip header the compressor writes, and of the "sl" extra
// field that each member carries behind it.
constexpr size_t GZIP_HEADER_SIZE = 10;
constexpr size_t SL_EXTRA_SIZE = 14;
constexpr size_t BLOCK_COPY_SIZE = 65536;
constexpr size_t DIGEST_READ_SIZE = 32768;
constexpr size_t ARCHIVE_BUFFER_SIZE = 65536;

// The process-wide state of WARC output, from warc_init to warc_close.
struct warc_output {
  FILE *current_file = nullptr;        // the archive file being written
  char *current_filename = nullptr;    // its name as opened
  int current_file_number = -1;        // incremented per file opened
  char current_warcinfo_uuid_str[WARC_ID_SIZE] = "";
  bool write_ok = false;               // sticky: cleared by the first failure
  // The record being written: where it began (its gzip member, when
  // compressed) and whether one is open.
  bool in_record = false;
  int64_t record_offset = 0;
  // Compression of the current record into one gzip member.
  bool gz_open = false;
  FILE *manifest_fp = nullptr;         // warcinfo ids of every file opened
  FILE *log_fp = nullptr;              // copy of the log, with warckeeplog
  FILE *current_cdx_file = nullptr;    // the CDX index
  hash_table *cdx_dedup_table = nullptr;
  char *archive_buffer = nullptr;      // stdio buffer of the archive file
  // The first archive file stays locked until the end of the run, also
  // once rotation has closed it, so that no other run starts on it.
  int first_file_lock = -1;
  // Set when the size limit was tested for the next record already.
  bool rotation_checked = false;
  // The gzip member of the current record while it is short: written to
  // the file in one piece once its header is filled in.
  std::vector<unsigned char> member;
  bool member_buffered = false;
};

// Used by the functions below without a lock, so only one thread at a time may write records.
warc_output warc;

// ---------------------------------------------------------------------------
// Failure and the raw archive file.

bool warc_block_digests(FILE *file, int64_t payload_offset,
                        unsigned char *block, unsigned char *payload);
bool warc_truncate_block(FILE *file, int64_t size);
FILE *temp_block_open(int fd);
void warc_drop_gzip_member();
bool warc_copy_block_in_kernel(FILE *file, int64_t size);
bool warc_append_descriptor(int fd, int64_t from, int64_t n);
bool warc_write_spooled_block(FILE *file, int64_t size);
bool warc_write_block_from_memory(FILE *file, int64_t size);
bool warc_temp_block_to_file(FILE *file);

// Clears the write-ok flag.  A record in progress is cut away: the archive
// file goes back to the end of the last complete record, so that what
// stands in it stays readable.
void warc_fail() {
  warc.write_ok = false;
  if (!warc.in_record) return;
  warc.in_record = false;
  warc.member_buffered = false;
  warc.member.clear();
  if (warc.gz_open) warc_drop_gzip_member();
  warc.gz_open = false;
  if (!warc.current_file) return;
  __fpurge(warc.current_file);
  if (ftruncate(fileno(warc.current_file), warc.record_offset) != 0)
    logprintf(LOG_NOT_QUIET, _("Cannot truncate WARC file %s: %s\n"),
              quote(warc.current_filename), strerror(errno));
  clearerr(warc.current_file);
  fseeko(warc.current_file, warc.record_offset, SEEK_SET);
}

// Writes bytes as they are, past the compressor. A short write counts as a failure.
bool warc_write_raw(const void *data, size_t size) {
  return fwrite(data, 1, size, warc.current_file) == size;
}

// Stores the low 32 bits, lowest byte first: 0x01020304 becomes 04 03 02 01. A length of 4 GiB or
// more wraps around.
void put_le32(unsigned char *p, uint64_t value) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// ---------------------------------------------------------------------------
// Compression of one record into one gzip member.
//
// The record's bytes are cut into blocks.  A record of one block (nearly
// every record of a crawl) is deflated here, in one piece.  A longer record
// is deflated on worker threads, one block per job: each job is a raw
// deflate stream primed with the 32 KiB that come before its block and
// ended on a byte boundary (a sync flush, the last job a finish), so that
// the jobs' outputs laid end to end are one deflate stream, and their
// CRC-32s combine into the member's.  The threads see nothing but their
// jobs (no logging, no other state), live for one record and are joined at
// its end; at most two jobs per thread are in flight, so memory stays flat
// whatever the size of the record.

// The gzip header of every member: FEXTRA set, no time, the maximum
// compression flag and Unix as the system, then the "sl" field behind it.
const unsigned char GZIP_HEADER[GZIP_HEADER_SIZE] = {0x1f, 0x8b, 8, 0x04, 0, 0,
                                                     0,    0,    2, 3};
constexpr int DEFLATE_LEVEL = 9;
constexpr size_t DEFLATE_BLOCK_SIZE = 128 * 1024;
constexpr size_t DEFLATE_WINDOW = 32 * 1024;
constexpr unsigned MAX_DEFLATE_THREADS = 8;

// Blocks every signal while it lives, so that the threads started meanwhile
// inherit a full mask: every signal goes to the main thread, whose handlers
// expect to run there.
class signals_blocked {
 public:
  signals_blocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  signals_blocked(const signals_blocked &) = delete;
  signals_blocked &operator=(const signals_blocked &) = delete;

 private:
  sigset_t saved_;
};

struct deflate_job {
  std::vector<unsigned char> in;   // the dictionary, then the block
  size_t dict = 0;                 // bytes of dictionary in front
  bool last = false;               // the member's last block
  std::vector<unsigned char> out;  // raw deflate data
  uLong crc = 0;                   // CRC-32 of the block
  bool ok = false;
  bool done = false;
};

// Whether SIZE bytes at DATA look incompressible: three samples that the
// fastest level cannot make smaller by a twentieth.  Deflating such a
// block at the top level costs most of the time and gains nothing.
// The two raw deflate streams of one thread: the one that deflates jobs,
// and one at the fastest level that samples blocks.
struct deflate_streams {
  z_stream job{};
  z_stream probe{};
  bool ready = false;

  bool init() {
    if (ready) return true;
    if (deflateInit2(&job, DEFLATE_LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return false;
    if (deflateInit2(&probe, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      deflateEnd(&job);
      return false;
    }
    return ready = true;
  }
  ~deflate_streams() {
    if (!ready) return;
    deflateEnd(&job);
    deflateEnd(&probe);
  }
};

bool incompressible_p(z_stream *zs, const unsigned char *data, size_t size) {
  constexpr size_t SAMPLE = 4096;
  if (size < 8 * SAMPLE) return false;
  unsigned char out[SAMPLE + 256];
  for (size_t at : {size_t{0}, size / 2, size - SAMPLE}) {
    if (deflateReset(zs) != Z_OK) return false;
    zs->next_in = const_cast<Bytef *>(data + at);
    zs->avail_in = SAMPLE;
    zs->next_out = out;
    zs->avail_out = sizeof out;
    if (deflate(zs, Z_FINISH) != Z_STREAM_END ||
        sizeof out - zs->avail_out < SAMPLE - SAMPLE / 20)
      return false;
  }
  return true;
}

// Deflates one job with the streams of the thread; a block that looks
// incompressible goes into stored blocks instead.
bool deflate_job_run(deflate_streams *streams, deflate_job *job) {
  if (!streams->init()) return false;
  z_stream *zs = &streams->job;
  if (deflateReset(zs) != Z_OK) return false;
  int level = incompressible_p(&streams->probe, job->in.data() + job->dict,
                               job->in.size() - job->dict)
                  ? 0 : DEFLATE_LEVEL;
  if (deflateParams(zs, level, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  if (job->dict > 0 &&
      deflateSetDictionary(zs, job->in.data(), static_cast<uInt>(job->dict)) != Z_OK)
    return false;
  size_t size = job->in.size() - job->dict;
  const unsigned char *data = job->in.data() + job->dict;
  job->crc = crc32(0, data, static_cast<uInt>(size));
  job->out.resize(deflateBound(zs, size) + 16);
  zs->next_in = const_cast<Bytef *>(data);
  zs->avail_in = static_cast<uInt>(size);
  size_t have = 0;
  int flush = job->last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    zs->next_out = job->out.data() + have;
    zs->avail_out = static_cast<uInt>(job->out.size() - have);
    int rc = deflate(zs, flush);
    if (rc == Z_STREAM_ERROR) return false;
    have = job->out.size() - zs->avail_out;
    bool finished = job->last ? rc == Z_STREAM_END
                              : zs->avail_in == 0 && zs->avail_out != 0;
    if (finished) break;
    job->out.resize(job->out.size() * 2);
  }
  job->out.resize(have);
  return true;
}

// Where a deflater's output goes, in order; false when it cannot be written.
using deflate_sink = bool (*)(void *context, const unsigned char *data, size_t n);

class block_deflater {
 public:
  block_deflater(deflate_sink sink, void *context) : sink_(sink), context_(context) {}
  ~block_deflater() {
    stop_workers();
  }

  // A new stream whose first block is primed with the N bytes of DICT (the
  // data that comes before it, at most 32 KiB of which count).
  void begin(const unsigned char *dict = nullptr, size_t n = 0) {
    submitted_ = written_ = 0;
    crc_ = 0;
    length_ = 0;
    ring_.resize(0);
    prime(dict, n);
  }

  // Takes N more bytes; compressed data goes to the sink as it comes.
  bool add(const unsigned char *data, size_t n) {
    length_ += n;
    while (n > 0) {
      if (current_.in.size() - current_.dict == DEFLATE_BLOCK_SIZE &&
          !submit_current())
        return false;
      size_t room = DEFLATE_BLOCK_SIZE - (current_.in.size() - current_.dict);
      size_t take = n < room ? n : room;
      current_.in.insert(current_.in.end(), data, data + take);
      data += take;
      n -= take;
    }
    return true;
  }

  // Compresses everything taken so far and hands it to the sink, ending on
  // a byte boundary (LAST: with the final block of the stream).  The
  // workers are joined.
  bool flush(bool last) {
    current_.last = last;
    bool ok;
    if (workers_.empty()) {
      ok = deflate_job_run(&inline_streams_, &current_) &&
           sink_(context_, current_.out.data(), current_.out.size());
      crc_ = crc32_combine(crc_, current_.crc,
                           static_cast<z_off_t>(current_.in.size() - current_.dict));
      std::vector<unsigned char> in;
      std::swap(in, current_.in);
      size_t dict = current_.dict;
      prime(in.data() + dict, in.size() - dict);
    } else {
      ok = submit_current();
      while (ok && written_ < submitted_) ok = write_oldest();
    }
    stop_workers();
    current_.last = false;
    return ok;
  }

  // Counts N bytes of data, CRC-32 CRC, whose deflate data (ending on a
  // byte boundary) the caller put behind what this stream gave so far;
  // the next block is primed with DICT, the last DICT_N bytes of them.
  void splice(uLong crc, int64_t n, const unsigned char *dict, size_t dict_n) {
    crc_ = crc32_combine(crc_, crc, static_cast<z_off_t>(n));
    length_ += n;
    prime(dict, dict_n);
  }

  uLong crc() const { return crc_; }
  int64_t length() const { return length_; }

  // Drops the stream: the workers stop, nothing more is written.
  void abort() { stop_workers(); }

 private:
  void prime(const unsigned char *dict, size_t n) {
    if (n > DEFLATE_WINDOW) {
      dict += n - DEFLATE_WINDOW;
      n = DEFLATE_WINDOW;
    }
    current_.in.assign(dict, dict + n);
    current_.dict = n;
    current_.last = false;
  }

  // Hands the block being filled to the workers and starts the next one,
  // primed with the last 32 KiB of this one.
  bool submit_current() {
    if (workers_.empty() && !start_workers()) return false;
    if (submitted_ - written_ == ring_.size() && !write_oldest()) return false;
    deflate_job &slot = *ring_[submitted_ % ring_.size()];
    std::swap(slot.in, current_.in);
    slot.dict = current_.dict;
    slot.last = current_.last;
    slot.done = false;
    prime(slot.in.data() + slot.dict, slot.in.size() - slot.dict);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      submitted_++;
    }
    work_cv_.notify_one();
    return true;
  }

  // Waits for the oldest job in flight and hands its output to the sink.
  bool write_oldest() {
    deflate_job &job = *ring_[written_ % ring_.size()];
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_cv_.wait(lock, [&] { return job.done; });
    }
    if (!job.ok || !sink_(context_, job.out.data(), job.out.size())) return false;
    crc_ = crc32_combine(crc_, job.crc, static_cast<z_off_t>(job.in.size() - job.dict));
    written_++;
    return true;
  }

  bool start_workers() {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    if (n > MAX_DEFLATE_THREADS) n = MAX_DEFLATE_THREADS;
    ring_.clear();
    for (unsigned i = 0; i < 2 * n; i++) ring_.push_back(std::make_unique<deflate_job>());
    submitted_ = written_ = taken_ = 0;
    stopping_ = false;
    try {
      signals_blocked quiet;
      for (unsigned i = 0; i < n; i++) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error &) {
      stop_workers();
      return false;
    }
    return true;
  }

  void stop_workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    for (std::thread &t : workers_) t.join();
    workers_.clear();
  }

  // A worker: takes the jobs in order of submission until told to stop.
  void work() {
    deflate_streams streams;
    for (;;) {
      deflate_job *job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_cv_.wait(lock, [&] { return stopping_ || taken_ < submitted_; });
        if (taken_ == submitted_) break;
        job = ring_[taken_ % ring_.size()].get();
        taken_++;
      }
      bool ok = deflate_job_run(&streams, job);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job->ok = ok;
        job->done = true;
      }
      done_cv_.notify_all();
    }
  }

  deflate_sink sink_;
  void *context_;
  deflate_job current_;                             // the block being filled
  std::vector<std::unique_ptr<deflate_job>> ring_;  // jobs, by number mod size
  size_t submitted_ = 0, written_ = 0, taken_ = 0;
  uLong crc_ = 0;
  int64_t length_ = 0;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable work_cv_, done_cv_;
  bool stopping_ = false;
  deflate_streams inline_streams_;
};

// Writes N bytes at OFFSET of descriptor FD, the descriptor's own position
// untouched.
bool pwrite_all(int fd, const void *data, size_t n, off_t offset) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return true;
}

constexpr size_t MEMBER_BUFFER_LIMIT = 1 << 20;

// Sends the buffered start of the current member to the file; from then on
// the member goes to the file as it comes.
bool warc_member_unbuffer() {
  if (!warc.member_buffered) return true;
  warc.member_buffered = false;
  bool ok = warc_write_raw(warc.member.data(), warc.member.size());
  warc.member.clear();
  if (warc.member.capacity() > MEMBER_BUFFER_LIMIT)
    std::vector<unsigned char>().swap(warc.member);
  return ok;
}

// N bytes of the current gzip member.
bool warc_member_write(const unsigned char *data, size_t n) {
  if (warc.member_buffered && warc.member.size() + n <= MEMBER_BUFFER_LIMIT) {
    warc.member.insert(warc.member.end(), data, data + n);
    return true;
  }
  return warc_member_unbuffer() && warc_write_raw(data, n);
}

bool archive_sink(void *, const unsigned char *data, size_t n) {
  return warc_member_write(data, n);
}

block_deflater *compressor;

// The gzip member of a record cut away: its deflate work is dropped.
void warc_drop_gzip_member() { compressor->abort(); }


// Opens the gzip member of a new record at the current end of the file.
bool warc_open_gzip_member() {
  if (!compressor) compressor = new block_deflater(archive_sink, nullptr);
  // Room for the header and the extra field, filled in at the end.
  warc.member.assign(GZIP_HEADER_SIZE + SL_EXTRA_SIZE, 0);
  warc.member_buffered = true;
  compressor->begin();
  warc.gz_open = true;
  return true;
}

// The gzip header and "sl" field of the current member, SIZE bytes long.
void warc_fill_member_head(unsigned char *head, int64_t size) {
  memcpy(head, GZIP_HEADER, GZIP_HEADER_SIZE);
  unsigned char *x = head + GZIP_HEADER_SIZE;
  x[0] = 12;
  x[1] = 0;
  x[2] = 's';
  x[3] = 'l';
  x[4] = 8;
  x[5] = 0;
  put_le32(x + 6, static_cast<uint64_t>(size));
  put_le32(x + 10, static_cast<uint64_t>(compressor->length()));
}

// Ends the gzip member: the last deflate data and the trailer, then the
// header and the "sl" field with the member's compressed and uncompressed
// lengths at the member's start.
bool warc_close_gzip_member() {
  warc.gz_open = false;
  if (!compressor->flush(true)) return false;
  unsigned char trailer[8];
  put_le32(trailer, compressor->crc());
  put_le32(trailer + 4, static_cast<uint64_t>(compressor->length()));
  if (!warc_member_write(trailer, sizeof trailer)) return false;
  unsigned char head[GZIP_HEADER_SIZE + SL_EXTRA_SIZE];
  if (warc.member_buffered) {
    warc.member_buffered = false;
    warc_fill_member_head(head, static_cast<int64_t>(warc.member.size()));
    memcpy(warc.member.data(), head, sizeof head);
    bool ok = warc_write_raw(warc.member.data(), warc.member.size()) &&
              fflush(warc.current_file) == 0;
    warc.member.clear();
    return ok;
  }
  if (fflush(warc.current_file) != 0) return false;
  off_t end = ftello(warc.current_file);
  if (end < 0) return false;
  warc_fill_member_head(head, end - warc.record_offset);
  // Written in place, behind the stream's back: its buffer is empty and
  // its position stays at the end.
  return pwrite_all(fileno(warc.current_file), head, sizeof head, warc.record_offset);
}

// ---------------------------------------------------------------------------
// Framing.

bool warc_start_new_file(bool meta);

size_t warc_write_buffer(const void *data, size_t size) {
  if (warc.gz_open) {
    return compressor->add(static_cast<const unsigned char *>(data), size) ? size : 0;
  }
  return fwrite(data, 1, size, warc.current_file);
}

// Does nothing once a write has failed, so a record writer can issue a series of these calls and
// look at the flag once at the end.
bool warc_write_string(const char *text) {
  if (!warc.write_ok) return false;
  size_t size = strlen(text);
  if (warc_write_buffer(text, size) != size) warc_fail();
  return warc.write_ok;
}

// Moves on to the next numbered file when the current one has reached the
// size limit.  The limit is tested before each record only: no record is
// split.
bool warc_rotate_if_full() {
  if (!warc.current_file || fflush(warc.current_file) != 0) return false;
  if (opt.warcmaxsize > 0 && ftello(warc.current_file) >= opt.warcmaxsize)
    return warc_start_new_file(false);
  return true;
}

bool warc_write_start_record() {
  if (!warc.write_ok) return false;
  bool checked = warc.rotation_checked;
  warc.rotation_checked = false;
  if (!checked && !warc_rotate_if_full()) {
    warc_fail();
    return false;
  }
  off_t start = ftello(warc.current_file);
  if (start < 0) {
    warc_fail();
    return false;
  }
  warc.record_offset = start;
  warc.in_record = true;
  if (opt.warccompression && !warc_open_gzip_member()) {
    logputs(LOG_NOT_QUIET, _("Error opening GZIP stream to WARC file.\n"));
    warc_fail();
    return false;
  }
  return warc_write_string("WARC/1.0\r\n");
}

// Writes one "Name: value" line. A null value leaves the header out, which is how the record
// writers handle optional fields. The results in between can be ignored because the failure flag
// is sticky.
bool warc_write_header(const char *name, const char *value) {
  if (!value) return warc.write_ok;
  warc_write_string(name);
  warc_write_string(": ");
  warc_write_string(value);
  return warc_write_string("\r\n");
}

// A null date stands for the current time, so this header is never dropped for want of a value.
bool warc_write_date_header(const char *date) {
  char now[WARC_DATE_SIZE];
  return warc_write_header("WARC-Date", date ? date : warc_timestamp(now));
}

bool warc_write_ip_header(const ip_address *ip) {
  return ip ? warc_write_header("WARC-IP-Address", print_address(ip))
            : warc.write_ok;
}

bool warc_write_digest_headers(FILE *file, int64_t payload_offset) {
  if (!opt.warcdigests) return warc.write_ok;
  unsigned char block[WARC_SHA1_SIZE], payload[WARC_SHA1_SIZE];
  if (!warc_block_digests(file, payload_offset, block, payload))
    return warc.write_ok;
  char *text = warc_base32_sha1_digest(block);
  warc_write_header("WARC-Block-Digest", text);
  xfree(text);
  if (payload_offset >= 0) {
    text = warc_base32_sha1_digest(payload);
    warc_write_header("WARC-Payload-Digest", text);
    xfree(text);
  }
  return warc.write_ok;
}

bool warc_write_block_from_file(FILE *file) {
  if (!warc.write_ok) return false;
  if (fseeko(file, 0, SEEK_END) != 0) {
    warc_fail();
    return false;
  }
  int64_t length = ftello(file);
  char size[NUMBER_BUFFER_SIZE];
  number_to_string(size, length);
  warc_write_header("Content-Length", size);
  warc_write_string("\r\n");
  if (warc.write_ok && warc_write_block_from_memory(file, length)) return warc.write_ok;
  if (warc.write_ok && !warc.gz_open && warc_copy_block_in_kernel(file, length))
    return warc.write_ok;
  if (warc.write_ok && warc.gz_open && warc_write_spooled_block(file, length))
    return warc.write_ok;
  if (fseeko(file, 0, SEEK_SET) != 0) warc_fail();
  char piece[BLOCK_COPY_SIZE];
  while (warc.write_ok) {
    size_t n = fread(piece, 1, sizeof piece, file);
    if (n == 0) {
      // A block that cannot be read back would leave the record shorter
      // than its Content-Length.
      if (ferror(file)) warc_fail();
      break;
    }
    if (warc_write_buffer(piece, n) != n) warc_fail();
  }
  return warc.write_ok;
}

// Adds the two line ends that close a record and are not counted in Content-Length, then closes
// the gzip member or flushes. The record counts as open until that has succeeded, so that a late
// failure still cuts it away.
bool warc_write_end_record() {
  if (!warc.write_ok) return false;
  warc_write_string("\r\n\r\n");
  if (!warc.write_ok) return false;
  bool ok = warc.gz_open ? warc_close_gzip_member()
                         : fflush(warc.current_file) == 0;
  if (!ok) {
    warc_fail();
    return false;
  }
  warc.in_record = false;
  return true;
}

// The common ending of every writer: the file is closed on every path.
bool warc_finish_with(FILE *body) {
  // The body belongs to the writer from the call on: the caller must neither use nor close it
  // afterwards.
  if (body) fclose(body);
  return warc.write_ok;
}

// ---------------------------------------------------------------------------
// Header tables.  Each record type lists its header lines in the order they
// are written; one writer frames any record from its table.

// Where the value of a header line comes from.
enum class header_source : unsigned char {
  FIXED,           // the row's own text
  TYPE,
  RECORD_ID,
  WARCINFO_ID,     // the warcinfo record of the file receiving the record
  CONCURRENT_TO,
  REFERS_TO,
  TARGET_URI,
  DATE,            // the given date, or the current one
  IP_ADDRESS,      // left out without an address
  FILENAME,
  BLOCK_DIGEST,    // digest texts made by the caller
  PAYLOAD_DIGEST,
  DIGESTS,         // both digests of the block, computed here
  CONTENT_TYPE,
};

struct header_row {
  const char *name;
  header_source source;
  const char *fixed = nullptr;
};

// The values of one record.  A null value leaves its line out.
struct record_fields {
  const char *type = nullptr;
  const char *record_id = nullptr;
  const char *concurrent_to = nullptr;
  const char *refers_to = nullptr;
  const char *target_uri = nullptr;
  const char *date = nullptr;
  const ip_address *ip = nullptr;
  const char *filename = nullptr;
  const char *block_digest = nullptr;
  const char *payload_digest = nullptr;
  const char *content_type = nullptr;
  FILE *block = nullptr;
  int64_t payload_offset = -1;
};

using hs = header_source;

const char HTTP_REQUEST_TYPE[] = "application/http;msgtype=request";
const char HTTP_RESPONSE_TYPE[] = "application/http;msgtype=response";

const header_row WARCINFO_HEADERS[] = {
    {"WARC-Type", hs::FIXED, "warcinfo"},
    {"Content-Type", hs::FIXED, "application/warc-fields"},
    {"WARC-Date", hs::DATE},
    {"WARC-Record-ID", hs::RECORD_ID},
    {"WARC-Filename", hs::FILENAME},
    {nullptr, hs::DIGESTS},
};

const header_row REQUEST_HEADERS[] = {
    {"WARC-Type", hs::FIXED, "request"},
    {"WARC-Target-URI", hs::TARGET_URI},
    {"Content-Type", hs::FIXED, HTTP_REQUEST_TYPE},
    {"WARC-Date", hs::DATE},
    {"WARC-Record-ID", hs::RECORD_ID},
    {"WARC-IP-Address", hs::IP_ADDRESS},
    {"WARC-Warcinfo-ID", hs::WARCINFO_ID},
    {nullptr, hs::DIGESTS},
};

const header_row RESPONSE_HEADERS[] = {
    {"WARC-Type", hs::FIXED, "response"},
    {"WARC-Record-ID", hs::RECORD_ID},
    {"WARC-Warcinfo-ID", hs::WARCINFO_ID},
    {"WARC-Concurrent-To", hs::CONCURRENT_TO},
    {"WARC-Target-URI", hs::TARGET_URI},
    {"WARC-Date", hs::DATE},
    {"WARC-IP-Address", hs::IP_ADDRESS},
    {"WARC-Block-Digest", hs::BLOCK_DIGEST},
    {"WARC-Payload-Digest", hs::PAYLOAD_DIGEST},
    {"Content-Type", hs::FIXED, HTTP_RESPONSE_TYPE},
};

const header_row REVISIT_HEADERS[] = {
    {"WARC-Type", hs::FIXED, "revisit"},
    {"WARC-Record-ID", hs::RECORD_ID},
    {"WARC-Warcinfo-ID", hs::WARCINFO_ID},
    {"WARC-Concurrent-To", hs::CONCURRENT_TO},
    {"WARC-Refers-To", hs::REFERS_TO},
    {"WARC-Profile", hs::FIXED, REVISIT_PROFILE_URL},
    {"WARC-Truncated", hs::FIXED, "length"},
    {"WARC-Target-URI", hs::TARGET_URI},
    {"WARC-Date", hs::DATE},
    {"WARC-IP-Address", hs::IP_ADDRESS},
    {"Content-Type", hs::FIXED, HTTP_RESPONSE_TYPE},
    {"WARC-Block-Digest", hs::BLOCK_DIGEST},
    {"WARC-Payload-Digest", hs::PAYLOAD_DIGEST},
};

// Resource and metadata records, and any other type.
const header_row GENERIC_HEADERS[] = {
    {"WARC-Type", hs::TYPE},
    {"WARC-Record-ID", hs::RECORD_ID},
    {"WARC-Warcinfo-ID", hs::WARCINFO_ID},
    {"WARC-Concurrent-To", hs::CONCURRENT_TO},
    {"WARC-Target-URI", hs::TARGET_URI},
    {"WARC-Date", hs::DATE},
    {"WARC-IP-Address", hs::IP_ADDRESS},
    {nullptr, hs::DIGESTS},
    {"Content-Type", hs::CONTENT_TYPE},
};

// The value of a plain header row.
const char *header_value(const header_row &row, const record_fields &f) {
  switch (row.source) {
    case hs::FIXED: return row.fixed;
    case hs::TYPE: return f.type;
    case hs::RECORD_ID: return f.record_id;
    case hs::WARCINFO_ID: return warc.current_warcinfo_uuid_str;
    case hs::CONCURRENT_TO: return f.concurrent_to;
    case hs::REFERS_TO: return f.refers_to;
    case hs::TARGET_URI: return f.target_uri;
    case hs::FILENAME: return f.filename;
    case hs::BLOCK_DIGEST: return f.block_digest;
    case hs::PAYLOAD_DIGEST: return f.payload_digest;
    case hs::CONTENT_TYPE: return f.content_type;
    case hs::DATE:
    case hs::IP_ADDRESS:
    case hs::DIGESTS:
      break;
  }
  return nullptr;
}

bool warc_write_header_row(const header_row &row, const record_fields &f) {
  switch (row.source) {
    case hs::DATE: return warc_write_date_header(f.date);
    case hs::IP_ADDRESS: return warc_write_ip_header(f.ip);
    case hs::DIGESTS: return warc_write_digest_headers(f.block, f.payload_offset);
    default: return warc_write_header(row.name, header_value(row, f));
  }
}

// One record: start (which may rotate), the header lines of ROWS, the
// block and the end.  The block stays open; the result is the flag.
template <size_t N>
bool warc_write_framed_record(const header_row (&rows)[N],
                              const record_fields &f) {
  warc_write_start_record();
  for (const header_row &row : rows) warc_write_header_row(row, f);
  warc_write_block_from_file(f.block);
  return warc_write_end_record();
}

// ---------------------------------------------------------------------------
// Archive files.

// The directory of the temporary files: the warctempdir setting when it
// names a directory, else /var/tmp/, else /tmp; null when none exists.
const char *warc_temp_directory() {
  struct stat st;
  if (opt.warctempdir && stat(opt.warctempdir, &st) == 0 && S_ISDIR(st.st_mode))
    return opt.warctempdir;
  if (stat("/var/tmp/", &st) == 0 && S_ISDIR(st.st_mode)) return "/var/tmp/";
  if (stat("/tmp", &st) == 0 && S_ISDIR(st.st_mode)) return "/tmp";
  return nullptr;
}

// A new unlinked temporary file in the temporary directory; -1 with errno
// set on failure.
int warc_temp_descriptor() {
  const char *dir = warc_temp_directory();
  if (!dir) {
    errno = ENOENT;
    return -1;
  }
  char name[100];
  size_t length = strlen(dir);
  const char *sep = length > 0 && dir[length - 1] == '/' ? "" : "/";
  int n = snprintf(name, sizeof name, "%s%squonXXXXXX", dir, sep);
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = mkostemp(name, 0);
  if (fd < 0) return -1;
  if (unlink(name) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Names the temporary directory and the system's error in errno.
void warc_temp_directory_failed() {
  const char *error = strerror(errno);
  const char *dir = warc_temp_directory();
  logprintf(LOG_NOT_QUIET, _("Cannot use the WARC temporary directory %s: %s\n"),
            quote(dir ? dir : "/tmp"), error);
}

const char *warc_argument_text() {
  if (warc_archived_argstring) return warc_archived_argstring;
  return program_argstring ? program_argstring : "";
}

// The block of a warcinfo record in a new temporary file; null, after a
// message naming the temporary directory, when it cannot be written.
FILE *warc_make_warcinfo_block() {
  FILE *block = warc_tempfile();
  if (!block) return nullptr;
  fprintf(block, "software: Quon/%s (%s)\r\n", version_string, system_tag);
  fputs("format: WARC File Format 1.0\r\n", block);
  fprintf(block, "conformsTo: %s\r\n", CONFORMS_TO_URL);
  fprintf(block, "robots: %s\r\n", opt.robots ? "classic" : "off");
  fprintf(block, "quon-arguments: %s\r\n", warc_argument_text());
  for (char **h = opt.warcheader; h && *h; h++) fprintf(block, "%s\r\n", *h);
  fputs("\r\n", block);
  // Put in its file, although short: a temporary directory that cannot be
  // written ends the run here, at start-up, and not at the first long body.
  if (fflush(block) != 0 || ferror(block) || !warc_temp_block_to_file(block)) {
    warc_temp_directory_failed();
    fclose(block);
    return nullptr;
  }
  return block;
}

// The warcinfo record that opens the archive file FILENAME, from BLOCK.
bool warc_write_warcinfo_record(const char *filename, FILE *block) {
  warc_uuid_str(warc.current_warcinfo_uuid_str);
  char date[WARC_DATE_SIZE];
  warc_timestamp(date);
  const char *slash = strrchr(filename, '/');
  record_fields f;
  f.record_id = warc.current_warcinfo_uuid_str;
  f.date = date;
  f.filename = slash ? slash + 1 : filename;
  f.block = block;
  if (!warc_write_framed_record(WARCINFO_HEADERS, f))
    logputs(LOG_NOT_QUIET, _("Error writing warcinfo record to WARC file.\n"));
  return warc_finish_with(block);
}

// Closing the stream ends its use of the shared stdio buffer, which the next file takes over. The
// warcinfo id is emptied because it described the closed file.
void warc_close_current_file() {
  if (warc.current_file) fclose(warc.current_file);
  warc.current_file = nullptr;
  xfree(warc.current_filename);
  warc.current_filename = nullptr;
  warc.current_warcinfo_uuid_str[0] = '\0';
}

// Opens NAME with FLAGS, creating it, and takes a lock that no other
// process can hold at the same time; only then is the file emptied.  The
// descriptor, or -1 with errno set, or FILE_IN_USE when another process
// holds the lock (the file is left as it was).
constexpr int FILE_IN_USE = -2;

int open_emptied_when_free(const char *name, int flags) {
  int fd = open(name, flags | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  // A file system without locks is written as before, unguarded.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    close(fd);
    return FILE_IN_USE;
  }
  if (ftruncate(fd, 0) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Opens the archive file NAME afresh as the current file; false after a
// message when it cannot be had.
bool warc_open_archive_file(const char *name) {
  int fd = open_emptied_when_free(name, O_RDWR);
  if (fd == FILE_IN_USE) {
    logprintf(LOG_NOT_QUIET, _("WARC file %s is being written by another process.\n"),
              quote(name));
    return false;
  }
  warc.current_file = fd >= 0 ? fdopen(fd, "w+") : nullptr;
  if (!warc.current_file) {
    if (fd >= 0) close(fd);
    logprintf(LOG_NOT_QUIET, _("Error opening WARC file %s.\n"), quote(name));
    return false;
  }
  if (warc.first_file_lock < 0) warc.first_file_lock = dup(fd);
  if (!warc.archive_buffer)
    warc.archive_buffer = static_cast<char *>(xmalloc(ARCHIVE_BUFFER_SIZE));
  setvbuf(warc.current_file, warc.archive_buffer, _IOFBF, ARCHIVE_BUFFER_SIZE);
  return true;
}

bool warc_start_new_file(bool meta) {
  const char *extension = opt.warccompression ? "warc.gz" : "warc";
  warc_close_current_file();
  warc.current_file_number++;
  // The warcinfo block first: a temporary directory that cannot take it
  // leaves no empty archive file behind.
  FILE *block = warc_make_warcinfo_block();
  if (!block) return false;
  char *name;
  if (meta)
    name = aprintf("%s-meta.%s", opt.warcfile, extension);
  else if (opt.warcmaxsize <= 0)
    name = aprintf("%s.%s", opt.warcfile, extension);
  else
    name = aprintf("%s-%05d.%s", opt.warcfile, warc.current_file_number,
                   extension);
  logprintf(LOG_VERBOSE, _("Opening WARC file %s.\n\n"), quote(name));
  if (!warc_open_archive_file(name)) {
    fclose(block);
    xfree(name);
    return false;
  }
  warc.current_filename = name;
  if (!warc_write_warcinfo_record(name, block)) return false;
  if (warc.manifest_fp)
    fprintf(warc.manifest_fp, "%s\n", warc.current_warcinfo_uuid_str);
  return true;
}

// Logs MESSAGE and ends the run with status 1: the failures that leave no
// archive worth having, at start-up and while the closing records are made.
[[noreturn]] void warc_exit_failed(const char *message) {
  logputs(LOG_NOT_QUIET, message);
  exit(EXIT_GENERIC_ERROR);
}

// The manifest, one warcinfo id per archive file, as the metadata record
// MANIFEST_ID.  The manifest stays attached while its own record starts, so
// that a file this record rotates into is listed too; the writer closes it,
// and files opened after that are not listed anywhere.
void warc_write_manifest_record(const char *manifest_id) {
  FILE *manifest = warc.manifest_fp;
  fflush(manifest);
  char *uri = concat_strings(METADATA_URI_BASE, "MANIFEST.txt", nullptr);
  warc_write_metadata_record(manifest_id, uri, nullptr, nullptr, nullptr,
                             "text/plain", manifest, -1);
  warc.manifest_fp = nullptr;
  xfree(uri);
}

// The argument line as a resource record beside the manifest.
void warc_write_arguments_record(const char *manifest_id) {
  FILE *args = warc_tempfile();
  if (!args) warc_exit_failed(_("Could not open temporary WARC file.\n"));
  fprintf(args, "%s\n", warc_argument_text());
  char *uri = concat_strings(METADATA_URI_BASE, "quon_arguments.txt", nullptr);
  warc_write_resource_record(nullptr, uri, nullptr, manifest_id, nullptr,
                             "text/plain", args, -1);
  xfree(uri);
}

// The copy of the log as a resource record beside the manifest.  It is
// detached before the record starts, so that no message lands in the copy
// while it is being archived.
void warc_write_log_record(const char *manifest_id) {
  if (!warc.log_fp) return;
  // The file that receives the record is opened while the copy still
  // listens, so that the copy ends with its line.
  if (warc.write_ok) {
    if (warc_rotate_if_full())
      warc.rotation_checked = true;
    else
      warc_fail();
  }
  log_set_warc_log_fp(nullptr);
  FILE *log_copy = warc.log_fp;
  warc.log_fp = nullptr;
  fflush(log_copy);
  char *uri = concat_strings(METADATA_URI_BASE, "quon.log", nullptr);
  warc_write_resource_record(nullptr, uri, nullptr, manifest_id, nullptr,
                             "text/plain", log_copy, -1);
  xfree(uri);
}

// The closing records: the manifest of warcinfo ids, the argument line and
// the copy of the log, in a "-meta" file of their own when files rotate.
void warc_write_metadata() {
  if (opt.warcmaxsize > 0 && !warc_start_new_file(true)) warc_fail();
  char manifest_id[WARC_ID_SIZE];
  warc_uuid_str(manifest_id);
  warc_write_manifest_record(manifest_id);
  warc_write_arguments_record(manifest_id);
  warc_write_log_record(manifest_id);
}

// ---------------------------------------------------------------------------
// Digests.

EVP_MD_CTX *sha1_start() {
  // The result is a started context, or null on failure; sha1_finish must be called on it, as that
  // is where it is freed.
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool sha1_finish(EVP_MD_CTX *ctx, unsigned char *digest) {
  unsigned int size = 0;
  bool ok = EVP_DigestFinal_ex(ctx, digest, &size) == 1 && size == WARC_SHA1_SIZE;
  // Freed whatever the outcome, so the context cannot be used again after this function.
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The digest of what CTX has taken so far; CTX goes on.
bool sha1_peek(const EVP_MD_CTX *ctx, unsigned char *digest) {
  EVP_MD_CTX *copy = EVP_MD_CTX_new();
  if (!copy) return false;
  if (EVP_MD_CTX_copy_ex(copy, ctx) != 1) {
    EVP_MD_CTX_free(copy);
    return false;
  }
  return sha1_finish(copy, digest);
}

const char BASE32_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// ---------------------------------------------------------------------------
// Temporary block files.
//
// The stream that warc_tempfile gives runs over an unlinked file and takes
// the SHA-1 of every byte written at its end as it goes: the block digest,
// and from the position that warc_tempfile_mark_payload marks on, the
// payload digest.  A record writer then has its digests without reading the
// block back; a block written otherwise (a seek and an overwrite, a cut)
// is hashed from the file as before.

// Hashing of a long block on two threads beside the transfer, one for the
// block digest and one for the payload digest.  The threads see only the
// chunks handed to them and their own digest; they are joined when the
// record asks for its digests, or when the file is closed.  At most
// HASH_RING chunks are held, so memory stays flat.
constexpr size_t HASH_INLINE_LIMIT = 256 * 1024;
constexpr size_t HASH_CHUNK_SIZE = 256 * 1024;
constexpr size_t HASH_RING = 8;

class digest_pipe {
 public:
  digest_pipe(EVP_MD_CTX *block, EVP_MD_CTX *payload) : ring_(HASH_RING) {
    ctx_[0] = block;
    ctx_[1] = payload;
    pending_.data.reserve(HASH_CHUNK_SIZE);
    try {
      signals_blocked quiet;
      for (int k = 0; k < 2; k++) threads_[k] = std::thread([this, k] { consume(k); });
    } catch (const std::system_error &) {
      finish();
      throw;
    }
  }
  ~digest_pipe() { finish(); }

  // Hands N bytes over; IN_PAYLOAD tells whether they belong to the payload.
  void push(const char *data, size_t n, bool in_payload) {
    if (!pending_.data.empty() && pending_.payload != in_payload) publish();
    pending_.payload = in_payload;
    while (n > 0) {
      size_t take = std::min(n, HASH_CHUNK_SIZE - pending_.data.size());
      pending_.data.insert(pending_.data.end(), data, data + take);
      data += take;
      n -= take;
      if (pending_.data.size() == HASH_CHUNK_SIZE) publish();
    }
  }

  // Waits until every byte handed over is hashed; true when all went well.
  bool finish() {
    if (!threads_[0].joinable()) return ok_[0] && ok_[1];
    if (!pending_.data.empty() && threads_[1].joinable()) publish();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread &t : threads_)
      if (t.joinable()) t.join();
    return ok_[0] && ok_[1];
  }

 private:
  struct chunk {
    std::vector<char> data;
    bool payload = false;
  };

  void publish() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return pushed_ - std::min(done_[0], done_[1]) < ring_.size(); });
    }
    // The slot is free: both threads are past its last use.
    chunk &slot = ring_[pushed_ % ring_.size()];
    std::swap(slot.data, pending_.data);
    slot.payload = pending_.payload;
    pending_.data.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pushed_++;
    }
    cv_.notify_all();
  }

  void consume(int k) {
    for (size_t i = 0;; i++) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return i < pushed_ || stop_; });
        if (i >= pushed_) break;
      }
      const chunk &c = ring_[i % ring_.size()];
      if ((k == 0 || c.payload) &&
          EVP_DigestUpdate(ctx_[k], c.data.data(), c.data.size()) != 1)
        ok_[k] = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_[k] = i + 1;
      }
      cv_.notify_all();
    }
  }

  EVP_MD_CTX *ctx_[2];
  std::vector<chunk> ring_;
  chunk pending_;
  size_t pushed_ = 0, done_[2] = {0, 0};
  bool ok_[2] = {true, true};
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread threads_[2];
};

struct temp_block {
  FILE *stream = nullptr;
  int fd = -1;
  int64_t position = 0;    // of the descriptor
  int64_t size = 0;        // bytes in the file
  EVP_MD_CTX *block = nullptr;
  EVP_MD_CTX *payload = nullptr;
  int64_t payload_start = -1;
  bool hashed = false;     // every byte went through the digests, in order
  bool payload_ok = true;  // and those after the mark through its digest
  std::unique_ptr<digest_pipe> pipe;  // for a long block
  // With compression, a long block is deflated while it is written: from
  // spool_start on, into the raw deflate data of spool_fd.
  bool sequential = true;  // written only at its end
  bool spool_failed = false;
  int64_t spool_start = -1;
  int spool_fd = -1;
  int64_t spool_bytes = 0;
  std::unique_ptr<block_deflater> spool;
  // Once the spool runs and the digests are taken as the bytes go by, the
  // bytes after spool_start are not stored at all: the spool is the
  // block's only copy beyond them, with the last 32 KiB kept here.  A
  // spool lost then makes the file fail.
  bool spool_only = false;
  bool broken = false;
  int64_t on_disk = 0;     // bytes in the descriptor's file
  std::vector<unsigned char> tail;
  // A short block (nearly every block of a crawl) is held here and never
  // reaches the descriptor, whose file stays empty and at offset 0; past
  // TEMP_MEMORY_LIMIT bytes it moves to the file for good.
  bool in_memory = true;
  bool file_touched = false;  // something was written to the file
  std::vector<char> memory;  // the block's bytes while in_memory
  // A long payload that also goes to a regular local file, byte for byte,
  // is not stored a second time: from borrow_start on, the block's bytes
  // are read from borrow_fd, the local file opened anew for reading, where
  // block offset p is local offset p + borrow_shift.
  // warc_tempfile_borrow_payload sets borrow_source, the local file's own
  // descriptor, and borrow_shift; borrow_source stays -1 where nothing may
  // be borrowed.
  int borrow_source = -1;
  int borrow_fd = -1;
  int64_t borrow_start = -1;
  int64_t borrow_shift = 0;
  // The first and the last bytes of the borrowed part as they were
  // written, held against the local file before the record takes it.
  std::string borrow_first, borrow_last;
  temp_block *next = nullptr;
};

void temp_block_keep_tail(temp_block *t, const char *data, size_t n) {
  const auto *p = reinterpret_cast<const unsigned char *>(data);
  if (n >= DEFLATE_WINDOW) {
    t->tail.assign(p + n - DEFLATE_WINDOW, p + n);
    return;
  }
  // Trimmed in batches: the reader takes only the last DEFLATE_WINDOW bytes.
  t->tail.insert(t->tail.end(), p, p + n);
  if (t->tail.size() > 2 * DEFLATE_WINDOW)
    t->tail.erase(t->tail.begin(),
                  t->tail.end() - static_cast<ptrdiff_t>(DEFLATE_WINDOW));
}

// Short blocks stay in memory up to this size; it is below SPOOL_LEAD and
// HASH_INLINE_LIMIT, so that a block is in its file before it is spooled
// or hashed on threads.
constexpr int64_t TEMP_MEMORY_LIMIT = 64 * 1024;

// Writes N bytes at the position of T while it is held in memory; false,
// with nothing done, when that would take it past the limit.
bool temp_block_memory_write(temp_block *t, const char *data, size_t n) {
  int64_t end = t->position + static_cast<int64_t>(n);
  if (end > TEMP_MEMORY_LIMIT) return false;
  if (static_cast<int64_t>(t->memory.size()) < end)
    t->memory.resize(static_cast<size_t>(end));  // a gap reads as zeros
  if (n > 0) memcpy(t->memory.data() + t->position, data, n);
  t->position = end;
  t->size = static_cast<int64_t>(t->memory.size());
  return true;
}

// Moves T from memory into its file, the descriptor at T's position.  On
// failure T stays in memory, whole, and its file is emptied when closed.
bool temp_block_spill(temp_block *t) {
  t->file_touched = true;
  if (!pwrite_all(t->fd, t->memory.data(), t->memory.size(), 0) ||
      lseek(t->fd, t->position, SEEK_SET) != t->position)
    return false;
  t->on_disk = static_cast<int64_t>(t->memory.size());
  t->in_memory = false;
  std::vector<char>().swap(t->memory);
  return true;
}

bool write_all_to(int fd, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool spool_sink(void *context, const unsigned char *data, size_t n) {
  auto *t = static_cast<temp_block *>(context);
  if (!write_all_to(t->spool_fd, data, n)) return false;
  t->spool_bytes += static_cast<int64_t>(n);
  return true;
}

void temp_block_drop_spool(temp_block *t) {
  t->spool.reset();
  if (t->spool_fd >= 0) close(t->spool_fd);
  t->spool_fd = -1;
  t->spool_failed = true;
  if (t->spool_only) t->broken = true;
}

// Starts deflating T from its current end on, primed with the 32 KiB
// before it.
void temp_block_start_spool(temp_block *t) {
  unsigned char dict[DEFLATE_WINDOW];
  int64_t n = std::min<int64_t>(t->size, DEFLATE_WINDOW);
  t->spool_fd = warc_temp_descriptor();
  if (t->spool_fd < 0 ||
      pread(t->fd, dict, static_cast<size_t>(n), t->size - n) != n) {
    temp_block_drop_spool(t);
    return;
  }
  t->spool = std::make_unique<block_deflater>(spool_sink, t);
  t->spool->begin(dict, static_cast<size_t>(n));
  t->spool_start = t->size;
  if (!opt.warcdigests || t->hashed) {
    t->spool_only = true;
    t->tail.assign(dict, dict + n);
  }
}

constexpr int64_t SPOOL_LEAD = 256 * 1024;

// Deflates N more bytes that came at the end of T, once T is long enough.
void temp_block_spool(temp_block *t, const char *data, size_t n) {
  if (!opt.warccompression || t->spool_failed) return;
  if (!t->sequential) {
    temp_block_drop_spool(t);
    return;
  }
  if (!t->spool && t->size >= SPOOL_LEAD) temp_block_start_spool(t);
  if (t->spool && !t->spool->add(reinterpret_cast<const unsigned char *>(data), n))
    temp_block_drop_spool(t);
}

// Waits for the hashing threads of T, if any.
void temp_block_settle(temp_block *t) {
  if (!t->pipe) return;
  if (!t->pipe->finish()) t->hashed = false;
  t->pipe.reset();
}

temp_block *temp_blocks;  // every open one

temp_block *temp_block_of(FILE *stream) {
  for (temp_block *t = temp_blocks; t; t = t->next)
    if (t->stream == stream) return t;
  return nullptr;
}

// Moves the block of FILE, flushed, into its file when it is held in memory;
// false, with errno set, when it cannot be written there.
bool warc_temp_block_to_file(FILE *file) {
  temp_block *t = temp_block_of(file);
  if (!t || !t->in_memory) return true;
  return temp_block_spill(t);
}

void temp_block_hash(temp_block *t, const char *data, size_t n) {
  if (!t->hashed) return;
  if (t->position != t->size) {
    t->hashed = false;
    return;
  }
  if (!t->pipe && t->size + static_cast<int64_t>(n) > static_cast<int64_t>(HASH_INLINE_LIMIT)) {
    try {
      t->pipe = std::make_unique<digest_pipe>(t->block, t->payload);
    } catch (const std::system_error &) {
      t->pipe.reset();  // hashed here, then
    }
  }
  if (t->pipe) {
    t->pipe->push(data, n, t->payload_start >= 0);
  } else if (EVP_DigestUpdate(t->block, data, n) != 1 ||
             (t->payload_start >= 0 && EVP_DigestUpdate(t->payload, data, n) != 1)) {
    t->hashed = false;
  }
}

constexpr size_t BORROW_CHECK_SIZE = 64;

// Starts borrowing T's bytes from its local file at T's end, once that
// file can be read; else T stores every byte.
void temp_block_start_borrowing(temp_block *t) {
  char name[64];
  snprintf(name, sizeof name, "/proc/self/fd/%d", t->borrow_source);
  t->borrow_source = -1;
  t->borrow_fd = open(name, O_RDONLY | O_CLOEXEC);
  if (t->borrow_fd >= 0) t->borrow_start = t->size;
}

// Makes T again the stored start of its block alone, before a cut.
void temp_block_stop_borrowing(temp_block *t) {
  close(t->borrow_fd);
  t->borrow_fd = -1;
  t->borrow_start = -1;
  t->size = t->in_memory ? static_cast<int64_t>(t->memory.size()) : t->on_disk;
}

// Takes N bytes at the end of a block that borrows them: they are counted
// and their first and last bytes kept, nothing is stored.
ssize_t temp_block_borrow(temp_block *t, const char *data, size_t n) {
  if (t->position != t->size) {  // an overwrite cannot be borrowed
    t->broken = true;
    errno = EIO;
    return -1;
  }
  if (t->borrow_first.size() < BORROW_CHECK_SIZE)
    t->borrow_first.append(data, std::min(n, BORROW_CHECK_SIZE - t->borrow_first.size()));
  if (n >= BORROW_CHECK_SIZE) t->borrow_last.clear();
  t->borrow_last.append(data + n - std::min(n, BORROW_CHECK_SIZE), std::min(n, BORROW_CHECK_SIZE));
  if (t->borrow_last.size() > BORROW_CHECK_SIZE)
    t->borrow_last.erase(0, t->borrow_last.size() - BORROW_CHECK_SIZE);
  t->position += static_cast<int64_t>(n);
  t->size = t->position;
  return static_cast<ssize_t>(n);
}

ssize_t temp_block_write(void *cookie, const char *data, size_t n) {
  auto *t = static_cast<temp_block *>(cookie);
  if (t->broken) {
    errno = EIO;
    return -1;
  }
  temp_block_hash(t, data, n);
  if (t->position != t->size) t->sequential = false;
  if (t->borrow_source >= 0 && t->sequential &&
      t->size + static_cast<int64_t>(n) > TEMP_MEMORY_LIMIT)
    temp_block_start_borrowing(t);
  if (t->borrow_start >= 0) return temp_block_borrow(t, data, n);
  temp_block_spool(t, data, n);
  if (t->spool_only) {
    if (t->broken) {
      errno = EIO;
      return -1;
    }
    temp_block_keep_tail(t, data, n);
    t->position += static_cast<int64_t>(n);
    t->size = t->position;
    return static_cast<ssize_t>(n);
  }
  if (t->in_memory) {
    if (temp_block_memory_write(t, data, n)) return static_cast<ssize_t>(n);
    if (!temp_block_spill(t)) {
      t->hashed = false;
      t->sequential = false;
      return -1;
    }
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(t->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->hashed = false;
      t->sequential = false;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<size_t>(w);
    t->position += w;
  }
  if (t->position > t->size) t->size = t->position;
  if (t->position > t->on_disk) t->on_disk = t->position;
  return static_cast<ssize_t>(done);
}

// Reads from the borrowed part of T, at T's position.
ssize_t temp_block_read_borrowed(temp_block *t, char *data, size_t n) {
  if (t->position >= t->size) return 0;
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), t->size - t->position));
  ssize_t r;
  do r = pread(t->borrow_fd, data, n, t->position + t->borrow_shift);
  while (r < 0 && errno == EINTR);
  if (r == 0) {  // the local file lost its end
    errno = EIO;
    return -1;
  }
  if (r > 0) t->position += r;
  return r;
}

ssize_t temp_block_read(void *cookie, char *data, size_t n) {
  auto *t = static_cast<temp_block *>(cookie);
  if (t->borrow_start >= 0 && t->position >= t->borrow_start)
    return temp_block_read_borrowed(t, data, n);
  if (t->in_memory) {
    int64_t stored = static_cast<int64_t>(t->memory.size());
    if (t->position >= stored) return 0;
    size_t k = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(n), stored - t->position));
    memcpy(data, t->memory.data() + t->position, k);
    t->position += static_cast<int64_t>(k);
    return static_cast<ssize_t>(k);
  }
  if (t->position >= t->on_disk) return 0;
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), t->on_disk - t->position));
  ssize_t r;
  do r = read(t->fd, data, n);
  while (r < 0 && errno == EINTR);
  if (r > 0) t->position += r;
  return r;
}

int temp_block_seek(void *cookie, off64_t *offset, int whence) {
  auto *t = static_cast<temp_block *>(cookie);
  off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? t->position : t->size;
  off64_t at = base + *offset;
  if (at < 0 || (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)) {
    errno = EINVAL;
    return -1;
  }
  if (!t->in_memory && lseek64(t->fd, std::min<off64_t>(at, t->on_disk), SEEK_SET) < 0)
    return -1;
  *offset = at;
  t->position = at;
  return 0;
}

void temp_block_free(temp_block *t) {
  if (t->borrow_fd >= 0) close(t->borrow_fd);
  t->pipe.reset();
  temp_block_drop_spool(t);
  if (t->block) EVP_MD_CTX_free(t->block);
  if (t->payload) EVP_MD_CTX_free(t->payload);
  delete t;
}

// Emptied temporary files kept for the next ones, so that a crawl does
// not create and remove two files per exchange; each is reused only while
// the warctempdir setting is the one it was made under.
constexpr size_t TEMP_POOL_SIZE = 4;

struct temp_pool_entry {
  int fd;
  std::string setting;
};

std::vector<temp_pool_entry> temp_pool;

std::string temp_dir_setting() { return opt.warctempdir ? opt.warctempdir : ""; }

int temp_block_close(void *cookie) {
  auto *t = static_cast<temp_block *>(cookie);
  for (temp_block **p = &temp_blocks; *p; p = &(*p)->next)
    if (*p == t) {
      *p = t->next;
      break;
    }
  int rc = 0;
  // A block that stayed in memory left its file empty and at offset 0.
  bool emptied = (t->in_memory && !t->file_touched) ||
                 (ftruncate(t->fd, 0) == 0 && lseek(t->fd, 0, SEEK_SET) == 0);
  if (temp_pool.size() < TEMP_POOL_SIZE && emptied)
    temp_pool.push_back({t->fd, temp_dir_setting()});
  else
    rc = close(t->fd);
  temp_block_free(t);
  return rc;
}

// A descriptor from the pool, or -1.
int temp_pool_take() {
  std::string setting = temp_dir_setting();
  for (size_t i = temp_pool.size(); i-- > 0;)
    if (temp_pool[i].setting == setting) {
      int fd = temp_pool[i].fd;
      temp_pool.erase(temp_pool.begin() + static_cast<ptrdiff_t>(i));
      return fd;
    }
  return -1;
}

void temp_pool_clear() {
  for (const temp_pool_entry &e : temp_pool) close(e.fd);
  temp_pool.clear();
}

constexpr size_t TEMP_BLOCK_BUFFER_SIZE = 65536;

// A stream over the descriptor FD of an unlinked file; null on failure,
// the descriptor then closed.
FILE *temp_block_open(int fd) {
  auto *t = new temp_block;
  t->fd = fd;
  if (opt.warcdigests) {
    t->block = sha1_start();
    t->payload = sha1_start();
    t->hashed = t->block && t->payload;
  }
  cookie_io_functions_t io = {temp_block_read, temp_block_write, temp_block_seek,
                              temp_block_close};
  t->stream = fopencookie(t, "w+", io);
  if (!t->stream) {
    close(fd);
    temp_block_free(t);
    return nullptr;
  }
  setvbuf(t->stream, nullptr, _IOFBF, TEMP_BLOCK_BUFFER_SIZE);
  t->next = temp_blocks;
  temp_blocks = t;
  return t->stream;
}

// The digests of FILE taken while it was written, when they cover it: the
// block digest, and for a PAYLOAD_OFFSET of 0 or more the payload digest
// from that offset.
bool temp_block_digests(FILE *file, int64_t payload_offset,
                        unsigned char *block, unsigned char *payload) {
  temp_block *t = temp_block_of(file);
  if (!t || fflush(file) != 0) return false;
  temp_block_settle(t);
  if (!t->hashed) return false;
  if (payload_offset >= 0 &&
      (!payload || !t->payload_ok || t->payload_start != payload_offset))
    return false;
  return sha1_peek(t->block, block) &&
         (payload_offset < 0 || sha1_peek(t->payload, payload));
}

// Both digests of FILE, from what was seen while it was written or else
// read from its start.
bool warc_block_digests(FILE *file, int64_t payload_offset,
                        unsigned char *block, unsigned char *payload) {
  if (temp_block_digests(file, payload_offset, block, payload)) return true;
  temp_block *t = temp_block_of(file);
  if (t && t->spool_only) return false;  // not all of it is stored
  rewind(file);
  return warc_sha1_stream_with_payload(file, block, payload, payload_offset) == 0;
}

// Writes the block of FILE, SIZE bytes, from memory when it is held there;
// false, with nothing written, when it is not.
bool warc_write_block_from_memory(FILE *file, int64_t size) {
  temp_block *t = temp_block_of(file);
  if (!t || fflush(file) != 0 || !t->in_memory || t->borrow_start >= 0 ||
      t->size != size)
    return false;
  size_t n = static_cast<size_t>(size);
  if (n > 0 && warc_write_buffer(t->memory.data(), n) != n) warc_fail();
  return true;
}

// Whether the local file still holds, where T borrows them, the first and
// the last bytes that were written to T.
bool temp_block_borrowed_intact(const temp_block *t) {
  char got[BORROW_CHECK_SIZE];
  const std::string *ends[2] = {&t->borrow_first, &t->borrow_last};
  int64_t at[2] = {t->borrow_start,
                   t->size - static_cast<int64_t>(t->borrow_last.size())};
  for (int k = 0; k < 2; k++) {
    size_t n = ends[k]->size();
    if (pread(t->borrow_fd, got, n, at[k] + t->borrow_shift) != static_cast<ssize_t>(n) ||
        memcmp(got, ends[k]->data(), n) != 0)
      return false;
  }
  return true;
}

// The block of T, SIZE bytes, into the archive: its stored start, then
// the part it borrows, copied from the local file.
bool warc_write_borrowed_block(temp_block *t, int64_t size) {
  if (size != t->size || !temp_block_borrowed_intact(t)) return false;
  size_t stored = static_cast<size_t>(t->borrow_start);
  bool ok = t->in_memory ? warc_write_buffer(t->memory.data(), stored) == stored
                         : warc_append_descriptor(t->fd, 0, t->borrow_start);
  return ok && warc_append_descriptor(t->borrow_fd, t->borrow_start + t->borrow_shift,
                                      size - t->borrow_start);
}

// Copies the block of FILE, SIZE bytes of a temporary block file, into the
// archive file (inside the kernel where it can).  False, with nothing
// copied, when FILE is no such file (the caller copies by hand); a failure
// part way clears the flag.
bool warc_copy_block_in_kernel(FILE *file, int64_t size) {
  temp_block *t = temp_block_of(file);
  if (!t || size <= 0 || fflush(file) != 0) return false;
  bool ok = t->borrow_start >= 0 ? warc_write_borrowed_block(t, size)
                                 : warc_append_descriptor(t->fd, 0, size);
  if (!ok) warc_fail();
  return true;
}

// Appends the N bytes of descriptor FD from offset FROM to the archive file.
bool warc_append_descriptor(int fd, int64_t from, int64_t n) {
  if (!warc_member_unbuffer() || fflush(warc.current_file) != 0) return false;
  off64_t in_offset = from;
  int64_t end = from + n;
  off64_t out_offset = ftello(warc.current_file);
  if (out_offset < 0) return false;
  int out = fileno(warc.current_file);
  bool by_hand = false;
  while (in_offset < end) {
    ssize_t got;
    if (!by_hand) {
      got = copy_file_range(fd, &in_offset, out, &out_offset,
                            static_cast<size_t>(end - in_offset), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && in_offset == from) {
        by_hand = true;
        continue;
      }
      if (got <= 0) return false;
      continue;
    }
    char piece[BLOCK_COPY_SIZE];
    got = pread(fd, piece, static_cast<size_t>(std::min<int64_t>(end - in_offset, sizeof piece)),
                in_offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || pwrite(out, piece, static_cast<size_t>(got), out_offset) != got)
      return false;
    in_offset += got;
    out_offset += got;
  }
  return fseeko(warc.current_file, out_offset, SEEK_SET) == 0;
}

// The block of FILE, SIZE bytes, into the record's gzip member from what
// was deflated while it was written: the bytes before the spool go through
// the member's compressor, the spool's deflate data is appended as it
// stands, and the member goes on primed with the block's last 32 KiB.
// False, with nothing written, when FILE has no spool that covers it.
bool warc_write_spooled_block(FILE *file, int64_t size) {
  temp_block *t = temp_block_of(file);
  if (!t) return false;
  bool usable = fflush(file) == 0 && t->spool && t->sequential && t->size == size &&
                t->spool->flush(false);
  if (!usable) {
    temp_block_drop_spool(t);
    if (t->spool_only) warc_fail();  // the block is nowhere else
    return t->spool_only;
  }
  if (fseeko(file, 0, SEEK_SET) != 0) {
    warc_fail();
    return true;
  }
  char piece[BLOCK_COPY_SIZE];
  for (int64_t left = t->spool_start; left > 0 && warc.write_ok;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, sizeof piece));
    size_t n = fread(piece, 1, want, file);
    if (n != want || warc_write_buffer(piece, n) != n) warc_fail();
    left -= static_cast<int64_t>(n);
  }
  unsigned char tail[DEFLATE_WINDOW];
  int64_t tail_n = std::min<int64_t>(size, DEFLATE_WINDOW);
  if (t->spool_only)
    memcpy(tail, t->tail.data() + t->tail.size() - static_cast<size_t>(tail_n),
           static_cast<size_t>(tail_n));
  else if (pread(t->fd, tail, static_cast<size_t>(tail_n), size - tail_n) != tail_n)
    warc_fail();
  if (warc.write_ok &&
      (!compressor->flush(false) || !warc_append_descriptor(t->spool_fd, 0, t->spool_bytes)))
    warc_fail();
  if (warc.write_ok)
    compressor->splice(t->spool->crc(), t->spool->length(), tail, static_cast<size_t>(tail_n));
  return true;
}

// Cuts FILE to SIZE bytes.
bool warc_truncate_block(FILE *file, int64_t size) {
  if (fflush(file) != 0) return false;
  temp_block *t = temp_block_of(file);
  if (t && t->borrow_start >= 0) {
    if (size > t->borrow_start) return false;  // the local file is not cut
    temp_block_stop_borrowing(t);
  }
  if (t && t->in_memory) {
    if (size > TEMP_MEMORY_LIMIT) return false;
    t->memory.resize(static_cast<size_t>(size));  // longer: zeros, as a file
    t->size = size;
    t->hashed = false;
    t->sequential = false;
    return true;
  }
  if (t) {
    temp_block_settle(t);
    if (t->spool_only) {
      if (size > t->on_disk) return false;
      t->spool_only = false;
      temp_block_drop_spool(t);
      t->broken = false;
    }
  }
  int fd = t ? t->fd : fileno(file);
  if (ftruncate(fd, size) != 0) return false;
  if (t) {
    t->size = t->on_disk = size;
    t->hashed = false;
    t->sequential = false;
  }
  return true;
}


// ---------------------------------------------------------------------------
// CDX.

uint64_t warc_hash_sha1_digest(const void *key) {
  // SHA-1 output is evenly spread, so its first eight bytes serve as the hash without further
  // mixing. Copying avoids a 64-bit read from an address that may not be aligned for it.
  uint64_t value;
  memcpy(&value, key, sizeof value);
  return value;
}

int warc_cmp_sha1_digest(const void *a, const void *b) {
  // Nonzero means equal, the reverse of memcmp.
  return memcmp(a, b, WARC_SHA1_SIZE) == 0;
}

bool cdx_separator_p(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The fields of a CDX line, split at blanks, tabs, CR and LF.  Calls
// fn(index, begin, length) for each until fn returns false.
template <class Fn>
void cdx_for_each_field(const char *line, Fn fn) {
  // A run of separators counts as one: " a  b" gives field 0 "a" and field 1 "b", so an empty
  // field cannot be expressed. The text given to fn points into the line and is not terminated at
  // the field's end.
  const char *p = line;
  for (int index = 0;; index++) {
    while (*p && cdx_separator_p(*p)) p++;
    if (!*p) return;
    const char *begin = p;
    while (*p && !cdx_separator_p(*p)) p++;
    if (!fn(index, begin, static_cast<size_t>(p - begin))) return;
  }
}

// Writes one field of a CDX line.  The separators that split a line when
// it is read back are written as %XX, so that a blank inside a value (a
// Location, a file name) cannot move the columns after it.
void cdx_put_field(FILE *f, const char *value) {
  // A blank becomes %20 and a tab %09, while other bytes go out unchanged.
  for (const char *p = value; *p; p++) {
    if (cdx_separator_p(*p))
      fprintf(f, "%%%02X", static_cast<unsigned char>(*p));
    else
      putc(*p, f);
  }
}

void free_dedup_record(cdx_dedup_record *rec) {
  xfree(rec->url);
  xfree(rec->record_id);
  xfree(rec);
}

// An empty line counts as blank too.
bool blank_line_p(const char *line) {
  for (const char *p = line; *p; p++)
    if (!cdx_separator_p(*p)) return false;
  return true;
}

bool cdx_header_line_p(const char *line) {
  bool header = false;
  // Returning false at once stops the walk, so only the first field is compared. On a blank line
  // the function is not called and the result stays false.
  cdx_for_each_field(line, [&](int, const char *b, size_t n) {
    header = n == 3 && memcmp(b, "CDX", 3) == 0;
    return false;
  });
  return header;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle.

void warc_init() {
  warc.write_ok = true;
  if (!opt.warcfile) return;

  if (opt.warccdxdedup && !warc_load_cdx_dedup_file()) {
    logprintf(LOG_NOT_QUIET, _("Could not read CDX file %s for deduplication.\n"),
              quote(opt.warccdxdedup));
    exit(EXIT_GENERIC_ERROR);
  }
  warc.manifest_fp = warc_tempfile();
  if (!warc.manifest_fp)
    warc_exit_failed(_("Could not open temporary WARC manifest file.\n"));
  if (opt.warckeeplog) {
    warc.log_fp = warc_tempfile();
    if (!warc.log_fp)
      warc_exit_failed(_("Could not open temporary WARC log file.\n"));
    log_set_warc_log_fp(warc.log_fp);
  }
  warc.current_file_number = -1;
  if (!warc_start_new_file(false))
    warc_exit_failed(_("Could not open WARC file.\n"));
  if (opt.warccdx && !warc_start_cdx_file())
    warc_exit_failed(_("Could not open CDX file for output.\n"));
}

void warc_close() {
  if (warc.current_file) {
    warc_write_metadata();
    warc_close_current_file();
  }
  if (warc.manifest_fp) fclose(warc.manifest_fp);
  warc.manifest_fp = nullptr;
  if (warc.current_cdx_file) fclose(warc.current_cdx_file);
  warc.current_cdx_file = nullptr;
  if (warc.log_fp) {
    log_set_warc_log_fp(nullptr);
    fclose(warc.log_fp);
    warc.log_fp = nullptr;
  }
  warc_free_cdx_dedup_table();
  delete compressor;
  compressor = nullptr;
  temp_pool_clear();
  xfree(warc.archive_buffer);
  warc.archive_buffer = nullptr;
  if (warc.first_file_lock >= 0) close(warc.first_file_lock);
  warc.first_file_lock = -1;
  warc.write_ok = false;
}

// ---------------------------------------------------------------------------
// Helpers of the callers.

FILE *warc_tempfile() {
  int fd = temp_pool_take();
  if (fd < 0) fd = warc_temp_descriptor();
  if (fd < 0) {
    warc_temp_directory_failed();
    return nullptr;
  }
  return temp_block_open(fd);
}

void warc_tempfile_mark_payload(FILE *file) {
  temp_block *t = temp_block_of(file);
  if (!t || fflush(file) != 0) return;
  // One mark, at the end of what was written in order.
  if (t->payload_start >= 0 || !t->hashed || t->position != t->size)
    t->payload_ok = false;
  else
    t->payload_start = t->size;
}

void warc_tempfile_borrow_payload(FILE *file, FILE *local, int64_t length) {
  temp_block *t = temp_block_of(file);
  if (!t || opt.warccompression || t->position != t->size ||
      (length >= 0 && t->size + length <= TEMP_MEMORY_LIMIT) || fflush(file) != 0 ||
      fflush(local) != 0)
    return;
  // Local files are written at their end (created, emptied or appended
  // to), so what comes next in both streams starts at their present ends.
  struct stat st;
  int fd = fileno(local);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  t->borrow_source = fd;
  t->borrow_shift = st.st_size - t->size;
}

char *warc_timestamp(char *buffer) {
  time_t now = time(nullptr);
  struct tm tm;
  // UTC, as the final Z says. The fixed date takes over when the time cannot be converted or its
  // text does not fit, so the buffer holds a well-formed date in either case.
  if (!gmtime_r(&now, &tm) ||
      strftime(buffer, WARC_DATE_SIZE, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    snprintf(buffer, WARC_DATE_SIZE, "1970-01-01T00:00:00Z");
  return buffer;
}

void warc_uuid_str(char *buffer) {
  unsigned char bytes[16];
  // A record needs an id in any case, so the seeded generator steps in when the system source
  // fails.
  if (!random_bytes(bytes, sizeof bytes))
    for (unsigned char &b : bytes) b = static_cast<unsigned char>(random_number(256));
  // Marks a random UUID: version 4 in the upper half of byte 6 (0xAB becomes 0x4B) and binary 10
  // at the top of byte 8 (0xFF becomes 0xBF).
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  // The buffer must hold 48 bytes: 10 for this front, 32 hex digits, 4 hyphens, the closing
  // bracket and the NUL.
  char *p = buffer + sprintf(buffer, "<urn:uuid:");
  for (int i = 0; i < 16; i++) {
    p += sprintf(p, "%02x", bytes[i]);
    // Hyphens after 4, 6, 8 and 10 bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 3 || i == 5 || i == 7 || i == 9) *p++ = '-';
  }
  strcpy(p, ">");
}

// ---------------------------------------------------------------------------
// Record writers.

bool warc_write_request_record(const char *target_uri, const char *date,
                               const char *record_id, const ip_address *ip,
                               FILE *body, int64_t payload_offset) {
  record_fields f;
  f.target_uri = target_uri;
  f.date = date;
  f.record_id = record_id;
  f.ip = ip;
  f.block = body;
  f.payload_offset = payload_offset;
  warc_write_framed_record(REQUEST_HEADERS, f);
  return warc_finish_with(body);
}

namespace {

// The response that an earlier crawl holds already, as a revisit record:
// only the response head stays in the block.
bool warc_write_response_as_revisit(const char *target_uri, const char *date,
                                    const char *concurrent_to,
                                    const ip_address *ip, FILE *body,
                                    int64_t payload_offset,
                                    const unsigned char *payload,
                                    const cdx_dedup_record *earlier) {
  logputs(LOG_VERBOSE,
          _("Found exact match in CDX file. Saving revisit record to WARC.\n"));
  if (payload_offset > 0 && !warc_truncate_block(body, payload_offset)) {
    fclose(body);
    return false;
  }
  char *text = warc_base32_sha1_digest(payload);
  bool ok = warc_write_revisit_record(target_uri, date, concurrent_to, text,
                                      earlier->record_id, ip, body);
  xfree(text);
  return ok;
}

// The response record itself, and its line in the CDX index once it stands
// complete.  DIGESTS tells whether BLOCK and PAYLOAD hold the digests.
bool warc_write_full_response(const char *target_uri, const char *date,
                              const char *concurrent_to, const ip_address *ip,
                              FILE *body, const unsigned char *block,
                              const unsigned char *payload, bool digests,
                              const char *content_type, int status_code,
                              const char *redirect_location) {
  char *block_text = digests ? warc_base32_sha1_digest(block) : nullptr;
  char *payload_text = digests ? warc_base32_sha1_digest(payload) : nullptr;
  char record_id[WARC_ID_SIZE];
  warc_uuid_str(record_id);
  record_fields f;
  f.record_id = record_id;
  f.concurrent_to = concurrent_to;
  f.target_uri = target_uri;
  f.date = date;
  f.ip = ip;
  f.block_digest = block_text;
  f.payload_digest = payload_text;
  f.block = body;
  if (warc_write_framed_record(RESPONSE_HEADERS, f) && opt.warccdx)
    warc_write_cdx_record(target_uri, date, content_type, status_code,
                          payload_text, redirect_location, warc.record_offset,
                          warc.current_filename, record_id);
  xfree(block_text);
  xfree(payload_text);
  return warc_finish_with(body);
}

}  // namespace

bool warc_write_response_record(const char *target_uri, const char *date,
                                const char *concurrent_to, const ip_address *ip,
                                FILE *body, int64_t payload_offset,
                                const char *content_type, int status_code,
                                const char *redirect_location) {
  if (!warc.write_ok) return warc_finish_with(body);
  char now[WARC_DATE_SIZE];
  if (!date) date = warc_timestamp(now);
  unsigned char block[WARC_SHA1_SIZE], payload[WARC_SHA1_SIZE];
  bool digests = false;
  if (opt.warcdigests)
    digests = warc_block_digests(body, payload_offset, block, payload);
  const cdx_dedup_record *earlier =
      digests ? warc_find_duplicate_cdx_record(target_uri, payload) : nullptr;
  if (earlier)
    return warc_write_response_as_revisit(target_uri, date, concurrent_to, ip,
                                          body, payload_offset, payload,
                                          earlier);
  return warc_write_full_response(target_uri, date, concurrent_to, ip, body,
                                  block, payload, digests, content_type,
                                  status_code, redirect_location);
}

bool warc_write_revisit_record(const char *target_uri, const char *date,
                               const char *concurrent_to,
                               const char *payload_digest,
                               const char *refers_to, const ip_address *ip,
                               FILE *body) {
  char record_id[WARC_ID_SIZE];
  warc_uuid_str(record_id);
  unsigned char block[WARC_SHA1_SIZE];
  char *block_text = warc_block_digests(body, -1, block, nullptr)
                         ? warc_base32_sha1_digest(block)
                         : nullptr;
  record_fields f;
  f.record_id = record_id;
  f.concurrent_to = concurrent_to;
  f.refers_to = refers_to;
  f.target_uri = target_uri;
  f.date = date;
  f.ip = ip;
  f.block_digest = block_text;
  f.payload_digest = payload_digest;
  f.block = body;
  warc_write_framed_record(REVISIT_HEADERS, f);
  xfree(block_text);
  return warc_finish_with(body);
}

bool warc_write_record(const char *type, const char *record_id,
                       const char *target_uri, const char *date,
                       const char *concurrent_to, const ip_address *ip,
                       const char *content_type, FILE *body,
                       int64_t payload_offset) {
  char new_id[WARC_ID_SIZE];
  if (!record_id) {
    warc_uuid_str(new_id);
    record_id = new_id;
  }
  record_fields f;
  f.type = type;
  f.record_id = record_id;
  f.concurrent_to = concurrent_to;
  f.target_uri = target_uri;
  f.date = date;
  f.ip = ip;
  f.content_type = content_type ? content_type : "application/octet-stream";
  f.block = body;
  f.payload_offset = payload_offset;
  warc_write_framed_record(GENERIC_HEADERS, f);
  return warc_finish_with(body);
}

bool warc_write_resource_record(const char *record_id, const char *target_uri,
                                const char *date, const char *concurrent_to,
                                const ip_address *ip, const char *content_type,
                                FILE *body, int64_t payload_offset) {
  return warc_write_record("resource", record_id, target_uri, date,
                           concurrent_to, ip, content_type, body,
                           payload_offset);
}

bool warc_write_metadata_record(const char *record_id, const char *target_uri,
                                const char *date, const char *concurrent_to,
                                const ip_address *ip, const char *content_type,
                                FILE *body, int64_t payload_offset) {
  return warc_write_record("metadata", record_id, target_uri, date,
                           concurrent_to, ip, content_type, body,
                           payload_offset);
}

// ---------------------------------------------------------------------------
// Digests.

int warc_sha1_stream_with_payload(FILE *file, unsigned char *block_digest,
                                  unsigned char *payload_digest,
                                  int64_t payload_offset) {
  // Digests the stream in one pass from its current position, which must be its start for the
  // offset to fit. Returns 0, or 1 on failure, when the digest buffers must not be used. An offset
  // past the end gives the digest of no bytes.
  bool with_payload = payload_offset >= 0 && payload_digest;
  EVP_MD_CTX *block = sha1_start();
  EVP_MD_CTX *payload = with_payload ? sha1_start() : nullptr;
  // Plain malloc, so that a lack of memory makes this function return 1 and does not end the run.
  unsigned char *buffer = static_cast<unsigned char *>(malloc(DIGEST_READ_SIZE));
  bool ok = block && (!with_payload || payload) && buffer;
  int64_t position = 0;
  while (ok) {
    size_t n = fread(buffer, 1, DIGEST_READ_SIZE, file);
    if (n == 0) {
      ok = !ferror(file);
      break;
    }
    ok = EVP_DigestUpdate(block, buffer, n) == 1;
    if (ok && with_payload && position + static_cast<int64_t>(n) > payload_offset) {
      // With an offset of 40000, the first read of 32768 bytes adds nothing to the payload. The
      // second begins at 32768, skips 7232 bytes and adds the other 25536; after that nothing is
      // skipped.
      int64_t skip = payload_offset > position ? payload_offset - position : 0;
      ok = EVP_DigestUpdate(payload, buffer + skip, n - static_cast<size_t>(skip)) == 1;
    }
    position += static_cast<int64_t>(n);
  }
  free(buffer);
  // Finishing also frees the context, so it has to run even after an error. That is why the call
  // stands to the left of `ok`.
  if (block) ok = sha1_finish(block, block_digest) && ok;
  if (payload) ok = sha1_finish(payload, payload_digest) && ok;
  return ok ? 0 : 1;
}

// Turns each 5 bits into one character, highest bits first, without "=" padding. The single byte
// 0xFF gives 31, "7", and its last three bits, filled up with two zeros, give 28, "4". A SHA-1
// digest has 160 bits and comes out as exactly 32 characters.
void base32_encode(const unsigned char *data, size_t size, char *out) {
  uint32_t bits = 0;
  int have = 0;
  for (size_t i = 0; i < size; i++) {
    // Used bits are not cleared: they move up and out, and the mask below picks the five that are
    // wanted.
    bits = (bits << 8) | data[i];
    have += 8;
    while (have >= 5) {
      *out++ = BASE32_ALPHABET[(bits >> (have - 5)) & 31];
      have -= 5;
    }
  }
  if (have > 0) *out++ = BASE32_ALPHABET[(bits << (5 - have)) & 31];
  *out = '\0';
}

// Accepts exactly 32 characters of the upper-case alphabet and gives back 20 bytes. On false the
// digest buffer may be partly filled.
bool base32_decode_sha1(const char *text, unsigned char *digest) {
  constexpr size_t TEXT_SIZE = (WARC_SHA1_SIZE * 8) / 5;  // 32, no padding
  uint32_t bits = 0;
  int have = 0;
  size_t produced = 0;
  for (size_t i = 0; i < TEXT_SIZE; i++) {
    // The test for NUL is needed because strchr would find the alphabet's own terminator. It also
    // keeps the loop from reading past the end of a short text.
    const char *pos = text[i] ? strchr(BASE32_ALPHABET, text[i]) : nullptr;
    if (!pos) return false;
    bits = (bits << 5) | static_cast<uint32_t>(pos - BASE32_ALPHABET);
    have += 5;
    if (have >= 8) {
      // "74" gives 10 bits, 1020; shifted right by 2 that is 0xFF, and two bits wait for the next
      // character.
      digest[produced++] = static_cast<unsigned char>(bits >> (have - 8));
      have -= 8;
    }
  }
  return text[TEXT_SIZE] == '\0' && produced == WARC_SHA1_SIZE;
}

char *warc_base32_sha1_digest(const unsigned char *digest) {
  // Holds "sha1:", 32 characters and the NUL, 38 bytes in all. The encoder writes the terminator,
  // and the caller frees the text.
  char *text = static_cast<char *>(xmalloc(WARC_DIGEST_TEXT_SIZE));
  memcpy(text, "sha1:", 5);
  base32_encode(digest, WARC_SHA1_SIZE, text + 5);
  return text;
}

// ---------------------------------------------------------------------------
// CDX index and deduplication.

bool warc_start_cdx_file() {
  char *name = aprintf("%s.cdx", opt.warcfile);
  // The archive file is begun afresh by every run, so its index is too: no
  // line may point into a record that no longer exists.
  int fd = open_emptied_when_free(name, O_WRONLY);
  if (fd == FILE_IN_USE)
    logprintf(LOG_NOT_QUIET, _("CDX file %s is being written by another process.\n"),
              quote(name));
  xfree(name);
  warc.current_cdx_file = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!warc.current_cdx_file) {
    if (fd >= 0) close(fd);
    return false;
  }
  fputs(CDX_HEADER, warc.current_cdx_file);
  fflush(warc.current_cdx_file);
  return true;
}

bool warc_write_cdx_record(const char *url, const char *date,
                           const char *content_type, int status_code,
                           const char *payload_digest,
                           const char *redirect_location, int64_t offset,
                           const char *warc_filename, const char *record_id) {
  // Without an open index there is nothing to do, and that is no failure.
  if (!warc.current_cdx_file) return true;
  // YYYYMMDDhhmmss from YYYY-MM-DDThh:mm:ssZ.
  static const int digit_positions[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  char timestamp[15];
  size_t date_length = strlen(date);
  for (size_t i = 0; i < 14; i++) {
    size_t at = static_cast<size_t>(digit_positions[i]);
    // "2024-03-05T07:08:09Z" becomes 20240305070809. Digits missing from a short date become 0, so
    // the column keeps its width of 14.
    timestamp[i] = at < date_length ? date[at] : '0';
  }
  timestamp[14] = '\0';
  // The index holds the bare Base32 text without "sha1:", the form that base32_decode_sha1 expects
  // when the file is read back. A "-" fills a column that has no value, since an empty one would
  // shift those after it.
  const char *checksum = payload_digest && strlen(payload_digest) > 5 ? payload_digest + 5 : "-";
  if (!content_type || !*content_type) content_type = "-";
  if (!redirect_location || !*redirect_location) redirect_location = "-";
  FILE *f = warc.current_cdx_file;
  char numbers[64];
  snprintf(numbers, sizeof numbers, "%d", status_code);
  // The order must match the letters of CDX_HEADER, eleven columns in all. The null at index 8 is
  // the place of the offset, filled in below.
  const char *fields[] = {url, timestamp, url, content_type, numbers, checksum,
                          redirect_location, "-", nullptr, warc_filename, record_id};
  char offset_text[NUMBER_BUFFER_SIZE];
  number_to_string(offset_text, offset);
  fields[8] = offset_text;
  for (size_t i = 0; i < sizeof fields / sizeof *fields; i++) {
    if (i > 0) putc(' ', f);
    cdx_put_field(f, fields[i]);
  }
  putc('\n', f);
  // Flushed line by line, so that the index keeps up with the records already finished in the
  // archive.
  fflush(f);
  return true;
}

bool warc_parse_cdx_header(const char *line, int *url_column,
                           int *checksum_column, int *id_column) {
  *url_column = *checksum_column = *id_column = -1;
  bool cdx = false;
  // For " CDX a b a m s k r M V g u" the columns become 2, 5 and 10. They count from the field
  // after "CDX", as data lines have no such mark, and the later of the two "a" columns wins. A
  // first field other than "CDX" stops the walk with all three at -1.
  cdx_for_each_field(line, [&](int index, const char *b, size_t n) {
    if (index == 0) {
      cdx = n == 3 && memcmp(b, "CDX", 3) == 0;
      return cdx;
    }
    int column = index - 1;
    switch (b[0]) {
      case 'a': *url_column = column; break;
      case 'k': *checksum_column = column; break;
      case 'u': *id_column = column; break;
    }
    return true;
  });
  return *url_column >= 0 && *checksum_column >= 0 && *id_column >= 0;
}

// Adds one data line to the table. Returns false, with the table unchanged, when a needed column
// is missing or the checksum is not a SHA-1 digest in Base32; a "-" is refused that way too.
bool warc_process_cdx_line(const char *line, int url_column,
                           int checksum_column, int id_column) {
  const char *url = nullptr, *checksum = nullptr, *id = nullptr;
  size_t url_n = 0, checksum_n = 0, id_n = 0;
  cdx_for_each_field(line, [&](int index, const char *b, size_t n) {
    if (index == url_column) url = b, url_n = n;
    if (index == checksum_column) checksum = b, checksum_n = n;
    if (index == id_column) id = b, id_n = n;
    return true;
  });
  if (!url || !checksum || !id) return false;
  // Copied because the decoder needs a terminated text and the field ends inside the line.
  char *checksum_text = xstrndup(checksum, checksum_n);
  unsigned char digest[WARC_SHA1_SIZE];
  bool ok = base32_decode_sha1(checksum_text, digest);
  xfree(checksum_text);
  if (!ok) return false;

  auto *rec = xnew0<cdx_dedup_record>();
  rec->url = xstrndup(url, url_n);
  rec->record_id = xstrndup(id, id_n);
  memcpy(rec->digest, digest, WARC_SHA1_SIZE);
  if (!warc.cdx_dedup_table)
    warc.cdx_dedup_table = hash_table_new(1000, warc_hash_sha1_digest, warc_cmp_sha1_digest);
  // A later line with the same digest replaces the earlier entry.
  auto *old = static_cast<cdx_dedup_record *>(
      hash_table_get(warc.cdx_dedup_table, rec->digest));
  // The key is the digest inside the record itself. The old entry had to be looked up before this
  // call, which puts the new one in its place.
  hash_table_put(warc.cdx_dedup_table, rec->digest, rec);
  if (old) free_dedup_record(old);
  return true;
}

// Reads an index into the table and returns the number of entries, or -1 when the header lacks a
// needed column. Lines that cannot be used are reported and skipped. Entries sharing a digest
// count once.
int warc_read_cdx_dedup(FILE *stream, const char *name) {
  char *line = nullptr;
  size_t capacity = 0;
  int url_column = -1, checksum_column = -1, id_column = -1;
  bool header = getline(&line, &capacity, stream) > 0 &&
                warc_parse_cdx_header(line, &url_column, &checksum_column, &id_column);
  if (!header) {
    if (url_column < 0)
      logputs(LOG_NOT_QUIET, _("CDX file does not list original urls. (Missing column 'a'.)\n"));
    if (checksum_column < 0)
      logputs(LOG_NOT_QUIET, _("CDX file does not list checksums. (Missing column 'k'.)\n"));
    if (id_column < 0)
      logputs(LOG_NOT_QUIET, _("CDX file does not list record ids. (Missing column 'u'.)\n"));
    free(line);
    return -1;
  }
  // Created even if no line turns out usable, because the count below needs a table.
  if (!warc.cdx_dedup_table)
    warc.cdx_dedup_table = hash_table_new(1000, warc_hash_sha1_digest, warc_cmp_sha1_digest);
  int line_number = 1;
  while (getline(&line, &capacity, stream) != -1) {
    line_number++;
    // Header lines further down are skipped; the columns found in the first one stay in force.
    if (blank_line_p(line) || cdx_header_line_p(line)) continue;
    if (!warc_process_cdx_line(line, url_column, checksum_column, id_column))
      logprintf(LOG_NOT_QUIET, _("Skipping malformed line %d of CDX file %s.\n"),
                line_number, quote(name));
  }
  // getline allocates with malloc, so this is free and not xfree.
  free(line);
  int count = hash_table_count(warc.cdx_dedup_table);
  logprintf(LOG_VERBOSE,
            ngettext("Loaded %d record from CDX.\n\n",
                      "Loaded %d records from CDX.\n\n", static_cast<unsigned long>(count)),
            count);
  return count;
}

bool warc_load_cdx_dedup_file() {
  FILE *stream = fopen(opt.warccdxdedup, "r");
  if (!stream) return false;
  // The result is not looked at: an index without the needed columns has been reported, and the
  // run goes on without deduplication. Only a file that cannot be opened gives false, which makes
  // warc_init end the run.
  warc_read_cdx_dedup(stream, opt.warccdxdedup);
  fclose(stream);
  return true;
}

const cdx_dedup_record *warc_find_duplicate_cdx_record(
    const char *url, const unsigned char *digest) {
  if (!warc.cdx_dedup_table) return nullptr;
  auto *rec = static_cast<const cdx_dedup_record *>(
      hash_table_get(warc.cdx_dedup_table, digest));
  // The table keeps one record per digest, so for a payload listed under several URLs only the URL
  // of the last such line matches. The result stays owned by the table.
  return rec && strcmp(rec->url, url) == 0 ? rec : nullptr;
}

void warc_free_cdx_dedup_table() {
  if (!warc.cdx_dedup_table) return;
  // Frees the records first, then the table that refers to them.
  hash_table_iterator iter;
  for (hash_table_iterate(warc.cdx_dedup_table, &iter); hash_table_iter_next(&iter);)
    free_dedup_record(static_cast<cdx_dedup_record *>(iter.value));
  hash_table_destroy(warc.cdx_dedup_table);
  // Lookups after this find no table and report no duplicate.
  warc.cdx_dedup_table = nullptr;
}
