// Files and directories: tests, unique names, exclusive creation, whole
// files in memory, and the detach into the background.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "log.h"
#include "options.h"
#include "utils.h"

bool file_exists_p(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool file_non_directory_p(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

int64_t file_size(const char *path) {
  // O_NONBLOCK: a FIFO in the way must not hang the run.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  off_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  return size < 0 ? -1 : static_cast<int64_t>(size);
}

namespace {

// The limits measured of directories that exist, by name and limit: a crawl
// asks again for every file it writes into the same directory.
struct measured_limits {
  std::unordered_map<std::string, long> by_key;
  static constexpr size_t MAX_ENTRIES = 4096;  // then measured afresh
};

measured_limits *limits;

std::string limit_key(const char *dir, int name) {
  std::string key = std::to_string(name);
  key += ':';
  key += dir;
  return key;
}

}  // namespace

long get_max_length(const char *path, size_t length, int name) {
  char *dir = path ? xstrndup(path, strnlen(path, length)) : xstrdup("");
  if (!limits) limits = new measured_limits;
  std::string key = limit_key(dir, name);
  auto known = limits->by_key.find(key);
  if (known != limits->by_key.end()) {
    xfree(dir);
    return known->second;
  }
  long answer;
  bool measured_itself = true;
  for (;;) {
    errno = 0;
    answer = pathconf(*dir ? dir : ".", name);
    if (answer >= 0 || errno != ENOENT || !*dir || strcmp(dir, "/") == 0) break;
    // Measure the parent instead: a directory not made yet.
    measured_itself = false;
    char *slash = strrchr(dir, '/');
    if (!slash)
      *dir = '\0';
    else if (slash == dir)
      dir[1] = '\0';
    else
      *slash = '\0';
  }
  int error = errno;
  if (answer < 0 && error && opt.debug)
    debug_logprintf("pathconf(%s): %s\n", *dir ? dir : ".", strerror(error));
  xfree(dir);
  if (answer >= 0 && measured_itself) {
    if (limits->by_key.size() >= measured_limits::MAX_ENTRIES) limits->by_key.clear();
    limits->by_key.emplace(std::move(key), answer);
  }
  // No limit found.  A directory that cannot be measured cannot be made
  // either, and the attempt to make it is what reports the cause.
  return answer >= 0 ? answer : 0;
}

void touch(const char *path, time_t time) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = time;
  times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, path, times, 0) < 0)
    logprintf(LOG_NOT_QUIET, "utime(%s): %s\n", path, strerror(errno));
}

int remove_link(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
  if (opt.debug) debug_logprintf("Unlinking %s (symlink).\n", path);
  int result = unlink(path);
  if (result != 0)
    logprintf(LOG_VERBOSE, _("Failed to unlink symlink %s: %s\n"), quote(path), strerror(errno));
  return result;
}

int make_directory(const char *path) {
  char *dir = xstrdup(path);
  char *p = dir + (*dir == '/' ? 1 : 0);
  int result = 0;
  // The error of the first step that failed since the last one that worked:
  // the steps below a failed one fail only as its consequence ("No such file
  // or directory" under a directory the file system refused to make).
  int first_error = 0;
  for (;;) {
    p += strcspn(p, "/");
    char saved = *p;
    *p = '\0';
    struct stat st;
    if (stat(dir, &st) == 0) {
      // Something in the way that is not a directory fails the walk below
      // it; at the end of the path it is the result.
      result = S_ISDIR(st.st_mode) ? 0 : -1;
      if (result != 0) errno = ENOTDIR;
    } else {
      result = mkdir(dir, 0777);
    }
    if (result == 0)
      first_error = 0;
    else if (!first_error)
      first_error = errno;
    if (!saved) break;
    *p++ = saved;
  }
  xfree(dir);
  if (result != 0) errno = first_error;
  return result;
}

mode_t process_umask() {
  static const mode_t mask = [] {
    mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return mask;
}

char *file_merge(const char *base, const char *name) {
  const char *slash = strrchr(base, '/');
  if (!slash) return xstrdup(name);
  size_t dirlen = static_cast<size_t>(slash - base) + 1;
  size_t namelen = strlen(name);
  char *result = static_cast<char *>(xmalloc(dirlen + namelen + 1));
  memcpy(result, base, dirlen);
  memcpy(result + dirlen, name, namelen + 1);
  return result;
}

bool file_entry_exists_p(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// A name is taken by any directory entry, a dangling symbolic link too:
// writing through one would create a file elsewhere, and the exclusive
// creation refuses it anyway, so treating it as free would make
// unique_create retry forever.
namespace {
char *unique_name_1(const char *prefix) {
  size_t plen = strlen(prefix);
  char *name = static_cast<char *>(xmalloc(plen + 1 + NUMBER_BUFFER_SIZE));
  memcpy(name, prefix, plen);
  name[plen] = '.';
  for (int64_t count = 1;; ++count) {
    number_to_string(name + plen + 1, count);
    if (!file_entry_exists_p(name)) return name;
  }
}
}  // namespace

bool unique_local_names_p() {
  return !opt.noclobber && !opt.alwaysrest && !opt.timestamping &&
         !opt.dirstruct && !opt.outputdocument && opt.backups <= 0;
}

char *unique_name(const char *name, bool allow_passthrough) {
  if (!file_entry_exists_p(name)) return allow_passthrough ? const_cast<char *>(name) : xstrdup(name);
  return unique_name_1(name);
}

FILE *fopen_excl(const char *name, bool binary) {
  // "x" is O_EXCL and "e" O_CLOEXEC: one open, no descriptor to adopt.
  return fopen(name, binary ? "wbxe" : "wxe");
}

FILE *unique_create(const char *name, bool binary, char **opened_name) {
  // The exclusive creation is the test: a name found free is not looked up
  // first, one that is taken gives way to the first free numbered one.
  char *uname = xstrdup(name);
  FILE *fp;
  while (!(fp = fopen_excl(uname, binary)) && errno == EEXIST) {
    xfree(uname);
    uname = unique_name_1(name);
  }
  if (opened_name) {
    *opened_name = fp ? uname : nullptr;
    if (!fp) xfree(uname);
  } else {
    xfree(uname);
  }
  return fp;
}

file_contents *quon_read_file(const char *name) {
  bool is_stdin = name[0] == '-' && name[1] == '\0';
  int fd = is_stdin ? fileno(stdin) : open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  file_contents *fc = xnew0<file_contents>();

  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      if (!is_stdin) close(fd);
      fc->content = static_cast<char *>(map);
      fc->length = st.st_size;
      fc->mapped = true;
      return fc;
    }
  }

  size_t size = 512;
  fc->content = static_cast<char *>(xmalloc(size));
  size_t length = 0;
  for (;;) {
    if (length > size / 2) {
      size *= 2;
      fc->content = static_cast<char *>(xrealloc(fc->content, size));
    }
    ssize_t n = read(fd, fc->content + length, size - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      xfree(fc->content);
      xfree(fc);
      if (!is_stdin) close(fd);
      errno = err;
      return nullptr;
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  if (!is_stdin) close(fd);
  if (length > 0 && length < size)
    fc->content = static_cast<char *>(xrealloc(fc->content, length));
  fc->length = static_cast<int64_t>(length);
  return fc;
}

void quon_read_file_free(file_contents *fc) {
  if (!fc) return;
  if (fc->mapped)
    munmap(fc->content, static_cast<size_t>(fc->length));
  else
    xfree(fc->content);
  xfree(fc);
}

namespace {
FILE *background_log;
}  // namespace

FILE *background_log_stream() {
  FILE *fp = background_log;
  background_log = nullptr;
  return fp;
}

void fork_to_background() {
  bool logfile_changed = false;
  if (!opt.logfile && (!opt.quiet || opt.serverresponse)) {
    FILE *fp = unique_create("quon-log", false, &opt.logfile);
    if (fp) {
      background_log = fp;
      logfile_changed = true;
    }
  }
  // Nothing buffered may be written twice, once by each process.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(1);
  }
  if (pid != 0) {
    printf(_("Continuing in background, pid %d.\n"), static_cast<int>(pid));
    if (logfile_changed) printf(_("Output will be written to %s.\n"), quote(opt.logfile));
    exit(0);
  }
  setsid();
  if (!freopen("/dev/null", "r", stdin)) { /* nothing better to read from */ }
  if (!freopen("/dev/null", "w", stdout)) { /* output has nowhere to go */ }
  if (!freopen("/dev/null", "w", stderr)) { /* likewise */ }
}

namespace {

char *cached_home;
bool home_looked_up;

}  // namespace

char *home_dir() {
  if (!home_looked_up) {
    home_looked_up = true;
    const char *home = getenv("HOME");
    if (!home) {
      const struct passwd *pw = getpwuid(getuid());
      if (pw && pw->pw_dir) home = pw->pw_dir;
    }
    if (home) cached_home = xstrdup(home);
  }
  return cached_home ? xstrdup(cached_home) : nullptr;
}

void home_dir_reset() {
  xfree(cached_home);
  cached_home = nullptr;
  home_looked_up = false;
}
