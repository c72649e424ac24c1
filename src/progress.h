// Progress displays: rows of dots written into the log, or a one-line bar
// redrawn in place on a terminal.  fd_read_body is their only caller for
// create, update and finish.
#pragma once

#include <cstdint>
#include <string>

// One row of the display table.
struct progress_implementation {
  const char *name;  // "dot" or "bar"
  bool interactive;  // wants to be refreshed while data stalls
  void *(*create)(int64_t start, int64_t total);
  void (*update)(void *state, int64_t bytes, double elapsed);
  void (*finish)(void *state, double elapsed);
  void (*set_params)(const char *params);
};

// Whether the part of NAME before an optional ':' prefixes "dot" or "bar".
bool valid_progress_implementation_p(const char *name);

// Selects the display NAME names (null: "bar"), with its parameters after
// the first ':'.
void set_progress_implementation(const char *name);

// From the log-redirection signal handler: the next display becomes "dot"
// unless the bar was forced.
void progress_schedule_redirect();

// START is the bytes present before the transfer, TOTAL the expected total
// (0 when not known).
void *progress_create(int64_t start, int64_t total);
bool progress_interactive_p();
void progress_update(void *progress, int64_t bytes, double elapsed);
void progress_finish(void *progress, double elapsed);

// The SIGWINCH handler: the bar reads the terminal width again.
void progress_handle_sigwinch(int sig);

// "59s", "4m 5s", "27h 3m", "3d 4h", "120d"; without the blank when
// CONDENSED.  A static buffer overwritten by the next call.
const char *eta_to_human_short(int secs, bool condensed);

// Terminal columns of a multibyte text in the current locale.
int count_cols(const char *mbs);

// ---------------------------------------------------------------------------
// The bar's state and its image, exposed so that the drawing can be tested
// without a terminal.

constexpr int SPEED_RING_SIZE = 20;

struct bar_progress {
  int64_t start_bytes;     // bytes present before the transfer
  int64_t expected_bytes;  // expected total; 0 or less when not known
  int64_t session_bytes;   // bytes received in this transfer
  double last_draw_time;
  int width;               // line width: terminal width - 1
  std::string line;        // the image last built
  int bounce_pos;          // tick of the moving marker (size not known)
  // Recent speed: SPEED_RING_SIZE samples of at least 0.15 seconds.
  int ring_pos;
  double ring_secs[SPEED_RING_SIZE];
  int64_t ring_bytes[SPEED_RING_SIZE];
  double ring_total_secs;
  int64_t ring_total_bytes;
  double sample_start;     // the sample being collected
  int64_t sample_bytes;
  bool stalled;
  double eta_time;         // the estimate last shown and when
  int eta_value;
};

void update_speed_ring(bar_progress *bp, int64_t bytes, double elapsed);
void create_image(bar_progress *bp, double elapsed, bool done);
