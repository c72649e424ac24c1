// Elapsed-time timers, in seconds as a double.  They read the monotonic
// clock, so a change of the system time cannot distort a duration, a rate
// or the rate limiter; a measurement never goes below the previous one.
#pragma once

#include <ctime>

struct ptimer {
  struct timespec start;     // clock reading at the last reset or rebase
  double elapsed_last;       // the last ptimer_measure result
  double elapsed_pre_start;  // seconds counted before `start`
};

// A new timer, reset.  The first call of the run chooses the clock.
ptimer *ptimer_new();
void ptimer_destroy(ptimer *timer);
void ptimer_reset(ptimer *timer);
// Seconds since the reset; never smaller than the previous result.
double ptimer_measure(ptimer *timer);
// The last ptimer_measure result, without reading the clock.
double ptimer_read(const ptimer *timer);
// The clock's resolution in seconds.
double ptimer_resolution();

// The function timers read the clock through: a clock_gettime() of the
// chosen clock by default.  Tests replace it to step the clock; null
// restores the default.  Returns the previous function.
typedef void (*ptimer_clock_fn)(struct timespec *now);
ptimer_clock_fn ptimer_set_clock(ptimer_clock_fn fn);
