// Elapsed-time timers on the monotonic clock.
#include "ptimer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "utils.h"

namespace {

// The clocks to try, in order of preference, each with the system
// configuration feature it needs (0 for none).
struct clock_row {
  clockid_t id;
  int sysconf_feature;
};
const clock_row clocks[] = {
    {CLOCK_MONOTONIC, _SC_MONOTONIC_CLOCK},
};

clockid_t posix_clock_id;
double posix_clock_resolution;
bool clock_chosen;

// Takes the first row that passes both the sysconf and the clock_getres check. When no row does,
// the wall clock serves with an assumed resolution of 1 ms.
void posix_init() {
  for (const clock_row &row : clocks) {
    struct timespec r;
    if (row.sysconf_feature && sysconf(row.sysconf_feature) < 0) continue;
    if (clock_getres(row.id, &r) < 0) continue;
    posix_clock_id = row.id;
    posix_clock_resolution = static_cast<double>(r.tv_sec) + r.tv_nsec / 1e9;
    // A reported resolution of zero becomes 1 ms, so ptimer_resolution never returns 0.
    if (posix_clock_resolution == 0) posix_clock_resolution = 0.001;
    return;
  }
  logprintf(LOG_NOT_QUIET, _("Cannot get REALTIME clock frequency: %s\n"), strerror(errno));
  posix_clock_id = CLOCK_REALTIME;
  posix_clock_resolution = 0.001;
}

void posix_measure(struct timespec *now) { clock_gettime(posix_clock_id, now); }

double posix_diff(const struct timespec &a, const struct timespec &b) {
  // The nanosecond part may be negative and still sums correctly: 5.1 s minus 3.9 s is 2 + (-0.8)
  // = 1.2.
  return static_cast<double>(a.tv_sec - b.tv_sec) + (a.tv_nsec - b.tv_nsec) / 1e9;
}

// Shared by all timers; a timer's start and its later readings must come from the same clock, so
// reset running timers after a swap.
ptimer_clock_fn read_clock = posix_measure;

void choose_clock() {
  if (clock_chosen) return;
  posix_init();
  clock_chosen = true;
}

}  // namespace

ptimer_clock_fn ptimer_set_clock(ptimer_clock_fn fn) {
  ptimer_clock_fn previous = read_clock;
  read_clock = fn ? fn : posix_measure;
  return previous;
}

ptimer *ptimer_new() {
  choose_clock();
  ptimer *timer = xnew0<ptimer>();
  // Must follow choose_clock, because the default reader uses the chosen clock id.
  ptimer_reset(timer);
  return timer;
}

void ptimer_destroy(ptimer *timer) { xfree(timer); }

void ptimer_reset(ptimer *timer) {
  read_clock(&timer->start);
  timer->elapsed_last = 0;
  timer->elapsed_pre_start = 0;
}

double ptimer_measure(ptimer *timer) {
  struct timespec now;
  read_clock(&now);
  double elapsed = timer->elapsed_pre_start + posix_diff(now, timer->start);
  if (elapsed < timer->elapsed_last) {
    // The clock went back: go on from the last value.
    timer->start = now;
    // With start 100 and last result 7, a reading of 104 gives 4, so 7 is returned; a later
    // reading of 106 gives 7 + 2 = 9.
    timer->elapsed_pre_start = timer->elapsed_last;
    elapsed = timer->elapsed_last;
  }
  timer->elapsed_last = elapsed;
  return elapsed;
}

double ptimer_read(const ptimer *timer) { return timer->elapsed_last; }

double ptimer_resolution() {
  // Lets the resolution be asked for before any timer exists.
  choose_clock();
  return posix_clock_resolution;
}
