// Progress displays: "dot" writes rows of dots into the log and suits log
// files; "bar" redraws one line with percentage, size, speed and estimate
// in place on a terminal.

#include "progress.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <strings.h>
#include <unistd.h>

#include "log.h"
#include "options.h"
#include "utils.h"

#include <libintl.h>
#ifndef _
#define _(s) gettext(s)
#endif

// The implementation table below holds pointers to these static functions, so they are declared
// ahead of it.
static void *dot_create(int64_t start, int64_t total);
static void dot_update(void *progress, int64_t bytes, double elapsed);
static void dot_finish(void *progress, double elapsed);
static void dot_set_params(const char *params);

static void *bar_create(int64_t start, int64_t total);
static void bar_update(void *progress, int64_t bytes, double elapsed);
static void bar_finish(void *progress, double elapsed);
static void bar_set_params(const char *params);

// Order matters for abbreviated names: both lookups below walk this table from the top and take
// the first entry whose name begins with the given text.
static progress_implementation implementations[] = {
  {"dot", false, dot_create, dot_update, dot_finish, dot_set_params},
  {"bar", true, bar_create, bar_update, bar_finish, bar_set_params},
};

// Null until an implementation is chosen. progress_create falls back to the bar, while
// progress_update and progress_finish use the pointer unchecked and so rely on an earlier create.
static progress_implementation *current_impl;
// Set by the bar's "force" parameter. It keeps the bar both when stderr is not a terminal and when
// output is redirected later.
static int current_impl_locked;

// Set from signal handlers, read at the next creation or update.
static volatile sig_atomic_t output_redirected;
static volatile sig_atomic_t received_sigwinch;

// The last known terminal width; 0 until the first bar.
static int screen_width;

// Length of the name part of a progress setting (before ':').
static size_t progress_name_length(const char *name) {
  const char *colon = strchr(name, ':');
  return colon ? static_cast<size_t>(colon - name) : strlen(name);
}

// The comparison covers just the characters before the colon, so "bar:force" is judged by "bar",
// and a prefix such as "do" is accepted as "dot".
bool valid_progress_implementation_p(const char *name) {
  size_t namelen = progress_name_length(name);
  for (const progress_implementation &pi : implementations)
    if (strncmp(pi.name, name, namelen) == 0)
      return true;
  return false;
}

// Selects the implementation and hands it the text after the colon, or null if there is none. A
// null NAME means the bar, which may in turn replace itself with dots through bar_set_params.
void set_progress_implementation(const char *name) {
  if (!name)
    name = "bar";
  size_t namelen = progress_name_length(name);
  for (progress_implementation &pi : implementations) {
    if (strncmp(pi.name, name, namelen) == 0) {
      // Both assignments must come before set_params. The bar's set_params may call this function
      // again to select "dot", and it may set the lock; assigning afterwards would undo either
      // result.
      current_impl = &pi;
      current_impl_locked = 0;
      const char *colon = strchr(name, ':');
      pi.set_params(colon ? colon + 1 : nullptr);
      return;
    }
  }
  abort();  // names are validated by the progress command
}

// Leaves just a flag, so a transfer in progress keeps its display. Switching at once would pass a
// bar record to the dot functions; the change waits for the next progress_create.
void progress_schedule_redirect() { output_redirected = 1; }

// The returned record belongs to the implementation current at this moment. It must go back to
// progress_update and finally to progress_finish, which frees it.
void *progress_create(int64_t start, int64_t total) {
  if (output_redirected) {
    if (!current_impl_locked)
      set_progress_implementation("dot");
    // The request is used up even when the lock made it ineffective, so it is not looked at again
    // for later transfers.
    output_redirected = 0;
  }
  if (!current_impl)
    set_progress_implementation(nullptr);
  return current_impl->create(start, total);
}

bool progress_interactive_p() {
  return current_impl && current_impl->interactive;
}

// PROGRESS must come from the create function of the implementation that is still current, because
// the callee casts the pointer without a check. BYTES is the amount since the last call, not a
// running total; ELAPSED counts from the start of the transfer.
void progress_update(void *progress, int64_t bytes, double elapsed) {
  current_impl->update(progress, bytes, elapsed);
}

void progress_finish(void *progress, double elapsed) {
  current_impl->finish(progress, elapsed);
}

void progress_handle_sigwinch(int sig) {
  (void)sig;
  received_sigwinch = 1;
  // Some systems reset a handler to the default once it has run, so it installs itself again for
  // the next resize.
  signal(SIGWINCH, progress_handle_sigwinch);
}

// Decimals that keep at most three significant digits below 1000.
static int rate_precision(double rate) {
  // The limits sit where rounding would add a digit: 9.996 with two decimals would print as 10.00,
  // so it gets one and prints 10.0; 99.96 likewise prints as 100.
  return rate >= 99.95 ? 0 : rate >= 9.995 ? 1 : 2;
}

// ---------------------------------------------------------------------------
// Dot display.

struct dot_progress {
  int64_t start_bytes;     // bytes present before the transfer
  int64_t expected_bytes;  // expected total; 0 when not known
  int64_t pending_bytes;   // received but not yet drawn as a dot
  int64_t rows_done;       // complete rows
  int dots;                // dots in the current row, below dots_in_line
  double row_start_time;   // when the current row's speed measurement began
  double last_update_time; // elapsed seconds at the previous update
  // The dot settings in force for this transfer.
  int64_t dot_bytes;
  int dots_in_line;
  int dot_spacing;
};

// With the fallback settings this is 1024 * 50 = 51200 bytes. dot_create limits dot_bytes so that
// the product cannot overflow.
static int64_t row_bytes_of(const dot_progress *dp) {
  return dp->dot_bytes * dp->dots_in_line;
}

// Whether the percentage and the estimate can be shown at DISPLAYED bytes:
// past the announced total the size is as good as unknown.
static bool dot_total_known(const dot_progress *dp, int64_t displayed) {
  return dp->expected_bytes != 0 && displayed <= dp->expected_bytes;
}

// Appends the rate of BYTES received over SECS to the current line.  A
// row too quick for the timer takes the average of the transfer so far
// (TRANSFERRED bytes over WHEN seconds) instead of a rate no link has.
static void print_row_rate(int64_t bytes, double secs, int64_t transferred,
                           double when) {
  if (bytes > 0 && secs <= 0) {
    bytes = transferred;
    secs = when;
  }
  if (bytes > 0 && secs <= 0) {
    logputs(LOG_VERBOSE, " --.-K");
    return;
  }
  int units = 0;
  double rate = calc_rate(bytes, secs, &units);
  logprintf(LOG_VERBOSE, " %4.*f%c", rate_precision(rate), rate,
            " KMG"[units]);
}

// Appends the statistics of the row just completed (or of the last row when
// LAST) to the current line.  WHEN is the elapsed time at which the row was
// complete.
static void print_row_stats(dot_progress *dp, double when, bool last) {
  const int64_t row_bytes = row_bytes_of(dp);
  int64_t displayed = dp->rows_done * row_bytes + dp->dots * dp->dot_bytes;
  if (last)
    displayed += dp->pending_bytes;
  const bool total_known = dot_total_known(dp, displayed);

  if (total_known) {
    int percentage =
        static_cast<int>(100.0 * displayed / dp->expected_bytes);
    logprintf(LOG_VERBOSE, "%3d%%", percentage);
  }

  // The bytes this row received in this transfer: the row that held the
  // start offset began with bytes that were already there.
  int64_t bytes_this_row =
      last ? dp->dots * dp->dot_bytes + dp->pending_bytes : row_bytes;
  int64_t row_index = last ? dp->rows_done : dp->rows_done - 1;
  if (row_index == dp->start_bytes / row_bytes)
    bytes_this_row -= dp->start_bytes % row_bytes;
  if (bytes_this_row < 0)
    bytes_this_row = 0;
  print_row_rate(bytes_this_row, when - dp->row_start_time,
                 displayed - dp->start_bytes, when);
  dp->row_start_time = when;

  if (!last) {
    if (total_known && displayed > dp->start_bytes) {
      double eta = when * (dp->expected_bytes - displayed) /
                   static_cast<double>(displayed - dp->start_bytes);
      if (eta >= 0 && eta < INT32_MAX - 1)
        logprintf(LOG_VERBOSE, " %s",
                  eta_to_human_short(static_cast<int>(eta + 0.5), true));
    }
  } else if (when >= 10) {
    logprintf(LOG_VERBOSE, "=%s",
              eta_to_human_short(static_cast<int>(when + 0.5), true));
  } else {
    logprintf(LOG_VERBOSE, "=%ss", print_decimal(when));
  }
}

// Begins a new line and labels it with the offset of the row's first byte in units of 1024. The
// row before it has no line end of its own.
static void dot_row_header(const dot_progress *dp) {
  logprintf(LOG_VERBOSE, "\n%6sK",
            number_to_static_string(dp->rows_done * row_bytes_of(dp) / 1024));
}

// Copies the dot settings into the record so that later changes to opt do not disturb this
// transfer, then draws the bytes already present as commas.
static void *dot_create(int64_t start, int64_t total) {
  dot_progress *dp = xnew0<dot_progress>();
  dp->start_bytes = start;
  dp->expected_bytes = total;
  dp->dot_bytes = opt.dotbytes > 0 ? opt.dotbytes : 1024;
  dp->dots_in_line = opt.dots_in_line > 0 ? opt.dots_in_line : 50;
  dp->dot_spacing = opt.dotspacing > 0 ? opt.dotspacing : dp->dots_in_line;
  // A row's size must stay a number.
  if (dp->dot_bytes > INT64_MAX / dp->dots_in_line)
    dp->dot_bytes = INT64_MAX / dp->dots_in_line;

  if (start > 0) {
    const int64_t row_bytes = row_bytes_of(dp);
    // Splits the start into whole rows, which are summed up in one message, and a rest drawn as
    // commas. For 60000 with the fallback settings: one row of 51200 bytes, shown as 50K, 8 commas
    // for 8192 bytes, and 608 bytes left pending.
    int64_t remainder = start % row_bytes;
    int64_t skipped = start - remainder;
    int64_t skipped_k = skipped / 1024;
    if (skipped) {
      // The blanks match the offset label, its "K" and the space after it, so the bracket stands
      // above the first dot of the rows below.
      int skipped_k_len = std::max(6, numdigit(skipped_k));
      logprintf(LOG_VERBOSE, _("\n%*s[ skipping %sK ]"), 2 + skipped_k_len,
                "", number_to_static_string(skipped_k));
    }
    logprintf(LOG_VERBOSE, "\n%6sK", number_to_static_string(skipped_k));
    for (; remainder >= dp->dot_bytes; remainder -= dp->dot_bytes) {
      if (dp->dots % dp->dot_spacing == 0)
        logputs(LOG_VERBOSE, " ");
      logputs(LOG_VERBOSE, ",");
      ++dp->dots;
    }
    // The rest is too small for a comma but still counts towards the first dot of this transfer.
    dp->pending_bytes = remainder;
    dp->rows_done = skipped / row_bytes;
  }
  return dp;
}

// The elapsed time at which the first USED bytes of an update of BYTES
// had arrived: the update's time since the previous one is shared among
// its bytes, so that rows completed by one large read each get their part.
static double dot_time_at(const dot_progress *dp, int64_t used, int64_t bytes,
                          double elapsed) {
  double span = elapsed - dp->last_update_time;
  if (bytes <= 0 || span <= 0)
    return elapsed;
  used = std::clamp<int64_t>(used, 0, bytes);
  return dp->last_update_time +
         span * static_cast<double>(used) / static_cast<double>(bytes);
}

static void dot_update(void *progress, int64_t bytes, double elapsed) {
  dot_progress *dp = static_cast<dot_progress *>(progress);
  log_set_flush(false);
  // Bytes of this update drawn so far (the pending ones came before it).
  int64_t used = -dp->pending_bytes;
  dp->pending_bytes += bytes;
  while (dp->pending_bytes >= dp->dot_bytes) {
    if (dp->dots == 0)
      dot_row_header(dp);
    if (dp->dots % dp->dot_spacing == 0)
      logputs(LOG_VERBOSE, " ");
    logputs(LOG_VERBOSE, ".");
    ++dp->dots;
    used += dp->dot_bytes;
    if (dp->dots >= dp->dots_in_line) {
      ++dp->rows_done;
      dp->dots = 0;
      print_row_stats(dp, dot_time_at(dp, used, bytes, elapsed), false);
    }
    dp->pending_bytes -= dp->dot_bytes;
  }
  if (elapsed > dp->last_update_time)
    dp->last_update_time = elapsed;
  log_set_flush(true);
}

// Pads the unfinished row to full width, with the same group gaps as real dots, so that its
// statistics line up with those above. Also frees the record.
static void dot_finish(void *progress, double elapsed) {
  dot_progress *dp = static_cast<dot_progress *>(progress);
  log_set_flush(false);
  if (dp->dots == 0)
    dot_row_header(dp);
  for (int i = dp->dots; i < dp->dots_in_line; i++) {
    if (i % dp->dot_spacing == 0)
      logputs(LOG_VERBOSE, " ");
    logputs(LOG_VERBOSE, " ");
  }
  print_row_stats(dp, elapsed, true);
  logputs(LOG_VERBOSE, "\n\n");
  log_set_flush(true);
  xfree(dp);
}

static void dot_set_params(const char *params) {
  // A parameter given with the progress setting wins over opt.dotstyle; if neither is present the
  // current dot settings stay.
  if (!params || !*params)
    params = opt.dotstyle;
  if (!params)
    return;

  struct style {
    const char *name;
    int64_t dot_bytes;
    int dot_spacing;
    int dots_in_line;
  };
  static const style styles[] = {
    {"default", 1024, 10, 50},
    {"binary", 8192, 16, 48},
    {"mega", 65536, 8, 48},
    {"giga", 1048576, 8, 32},
  };
  for (const style &s : styles) {
    if (strcasecmp(params, s.name) == 0) {
      // Stored in opt rather than in a record, as no transfer need exist yet; dot_create picks the
      // values up. "mega", for example, gives rows of 48 * 65536 bytes, which is 3 MiB.
      opt.dotbytes = s.dot_bytes;
      opt.dotspacing = s.dot_spacing;
      opt.dots_in_line = s.dots_in_line;
      return;
    }
  }
  fprintf(stderr, _("Invalid dot style specification %s; leaving unchanged.\n"),
          quote(params));
}

// ---------------------------------------------------------------------------
// Bar display.

// Redraws at least this far apart, in seconds.
static constexpr double REFRESH_INTERVAL = 0.2;
// A speed sample lasts at least this long.
static constexpr double SPEED_SAMPLE_MIN = 0.15;
// This long without data is a stall.
static constexpr double STALL_START_TIME = 5;
// The estimate changes at most about this often.
static constexpr double ETA_REFRESH_INTERVAL = 0.99;
// Columns besides the bar: percentage 4, brackets 2, blank 1, speed 9,
// estimate 13, and the size (at least MIN_SIZE_COLS).
static constexpr int FIXED_COLS = 4 + 2 + 1 + 9 + 13;
// In an 80-column terminal the line is 79 wide, which leaves 79 - 29 - 11 = 39 columns for the
// bar. A size text wider than this minimum takes its extra columns from the bar.
static constexpr int MIN_SIZE_COLS = 11;
static constexpr int MIN_BAR_COLS = 5;
// Terminal width when it cannot be determined, and the least width used.
static constexpr int DEFAULT_SCREEN_WIDTH = 80;
static constexpr int MINIMUM_SCREEN_WIDTH = 45;

static int terminal_width() {
  int w = determine_screen_width();
  if (w == 0)
    w = DEFAULT_SCREEN_WIDTH;
  if (w < MINIMUM_SCREEN_WIDTH)
    w = MINIMUM_SCREEN_WIDTH;
  return w;
}

// Returns to the start of the line and writes over it without erasing. LINE must therefore fill
// the full width, or the tail of a longer old line would stay visible; create_image pads it for
// this.
static void display_image(const std::string &line) {
  bool old = log_set_save_context(false);
  logputs(LOG_VERBOSE, "\r");
  logputs(LOG_VERBOSE, line.c_str());
  log_set_save_context(old);
}

static void *bar_create(int64_t start, int64_t total) {
  // The record holds a std::string, so it is made with new and released with delete in bar_finish,
  // unlike the plain dot record.
  bar_progress *bp = new bar_progress{};
  // An unknown total stays unknown, also when bytes are already present.
  if (total > 0 && start > total)
    total = start;
  bp->start_bytes = start;
  bp->expected_bytes = total;
  if (screen_width == 0 || received_sigwinch) {
    screen_width = terminal_width();
    received_sigwinch = 0;
  }
  // One column stays free, since writing into the last one makes many terminals wrap, and a
  // carriage return would then no longer reach the start of the line.
  bp->width = screen_width - 1;
  logputs(LOG_VERBOSE, "\n");
  create_image(bp, 0, false);
  display_image(bp->line);
  return bp;
}

// The server sent more than it announced: the total grows with the data.
static void adjust_expected(bar_progress *bp) {
  if (bp->expected_bytes > 0 &&
      bp->start_bytes + bp->session_bytes > bp->expected_bytes)
    bp->expected_bytes = bp->start_bytes + bp->session_bytes;
}

// The counters and speed samples take in every call; just the drawing is limited by the refresh
// interval. A changed terminal width overrides that limit.
static void bar_update(void *progress, int64_t bytes, double elapsed) {
  bar_progress *bp = static_cast<bar_progress *>(progress);
  bool force_redraw = false;
  bp->session_bytes += bytes;
  adjust_expected(bp);
  update_speed_ring(bp, bytes, elapsed);

  if (received_sigwinch) {
    int w = terminal_width();
    if (w != screen_width) {
      screen_width = w;
      bp->width = w - 1;
      force_redraw = true;
    }
    received_sigwinch = 0;
  }
  if (!force_redraw && elapsed - bp->last_draw_time < REFRESH_INTERVAL)
    return;
  create_image(bp, elapsed, false);
  display_image(bp->line);
  bp->last_draw_time = elapsed;
}

// Draws without regard to the refresh interval, so the last state shown includes bytes that
// bar_update counted but had not drawn yet.
static void bar_finish(void *progress, double elapsed) {
  bar_progress *bp = static_cast<bar_progress *>(progress);
  adjust_expected(bp);
  create_image(bp, elapsed, true);
  display_image(bp->line);
  logputs(LOG_VERBOSE, "\n\n");
  delete bp;
}

// Falls back to dots when messages go to a log file or stderr is not a terminal. "force" must be
// examined first, because the lock it sets skips this test.
static void bar_set_params(const char *params) {
  if (params && strcmp(params, "force") == 0)
    current_impl_locked = 1;
  if (current_impl_locked)
    return;
  const char *term = getenv("TERM");
  if (opt.logfile || !isatty(fileno(stderr)) ||
      (term && strcmp(term, "vokel") == 0))
    set_progress_implementation("dot");
}

// Keeps the totals of the latest SPEED_RING_SIZE samples, so the displayed rate follows recent
// speed rather than the average of the whole transfer. Calls that come too soon merely add to the
// open sample.
void update_speed_ring(bar_progress *bp, int64_t bytes, double elapsed) {
  double age = elapsed - bp->sample_start;
  bp->sample_bytes += bytes;
  if (age < SPEED_SAMPLE_MIN)
    return;

  // A call without data closes no sample. Its time stays in the open sample and lowers the rate
  // until data arrives or the stall limit is reached.
  if (bytes == 0) {
    if (age >= STALL_START_TIME) {
      // Nothing for a while: forget the history, the speed is unknown.
      bp->stalled = true;
      // With the totals at zero create_image shows a placeholder instead of a rate.
      bp->ring_pos = 0;
      std::fill(std::begin(bp->ring_secs), std::end(bp->ring_secs), 0.0);
      std::fill(std::begin(bp->ring_bytes), std::end(bp->ring_bytes), 0);
      bp->ring_total_secs = 0;
      bp->ring_total_bytes = 0;
      bp->sample_bytes = 0;
    }
    return;
  }
  if (bp->stalled) {
    // The stall itself is not averaged in.
    bp->stalled = false;
    // sample_start still lies before the stall, so the true age would include all the idle time.
    // One second is assumed for the first sample after it.
    age = 1;
  }

  // The slot about to be overwritten holds the oldest sample, or zeros while the ring is filling.
  // Taking it out of the totals first saves summing the ring on each call.
  bp->ring_total_secs -= bp->ring_secs[bp->ring_pos];
  bp->ring_total_bytes -= bp->ring_bytes[bp->ring_pos];
  bp->ring_secs[bp->ring_pos] = age;
  bp->ring_bytes[bp->ring_pos] = bp->sample_bytes;
  bp->ring_total_secs += age;
  bp->ring_total_bytes += bp->sample_bytes;

  bp->sample_start = elapsed;
  bp->sample_bytes = 0;
  if (++bp->ring_pos == SPEED_RING_SIZE)
    bp->ring_pos = 0;
}

// Counts terminal columns of a multibyte string in the current locale. Translated text and digit
// separators can take more bytes than columns, so strlen would misjudge the padding.
int count_cols(const char *mbs) {
  mbstate_t state;
  memset(&state, 0, sizeof state);
  int cols = 0;
  size_t remaining = strlen(mbs);
  while (remaining > 0) {
    wchar_t wc;
    size_t n = mbrtowc(&wc, mbs, remaining, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      // Not a valid character: one column per remaining byte.
      cols += static_cast<int>(remaining);
      break;
    }
    if (n == 0)
      break;
    // wcwidth gives 2 for wide characters, 0 for combining ones and -1 for unprintable ones, which
    // are counted as one column.
    int w = wcwidth(wc);
    cols += w < 0 ? 1 : w;
    mbs += n;
    remaining -= n;
  }
  return cols;
}

// Shows at most two units: 99 gives "99s", 100 gives "1m40s", 6000 gives "1h40m" and 172800 gives
// "2d0h", with a space between the units unless CONDENSED. The result lies in a static buffer that
// a later call may overwrite, so use or copy it at once.
const char *eta_to_human_short(int secs, bool condensed) {
  static char buf[32];
  static int last_secs = -1;
  static bool last_condensed;
  // Repeated requests for the same value, common while an estimate is held, return the text
  // already in the buffer.
  if (secs == last_secs && condensed == last_condensed)
    return buf;
  last_secs = secs;
  last_condensed = condensed;

  const char *space = condensed ? "" : " ";
  if (secs < 100)
    snprintf(buf, sizeof buf, "%ds", secs);
  else if (secs < 100 * 60)
    snprintf(buf, sizeof buf, "%dm%s%ds", secs / 60, space, secs % 60);
  else if (secs < 48 * 3600)
    snprintf(buf, sizeof buf, "%dh%s%dm", secs / 3600, space,
             (secs / 60) % 60);
  else if (secs < 100 * 86400)
    snprintf(buf, sizeof buf, "%dd%s%dh", secs / 86400, space,
             (secs / 3600) % 24);
  else
    snprintf(buf, sizeof buf, "%dd", secs / 86400);
  return buf;
}

static void append_blanks(std::string &s, int n) {
  if (n > 0)
    s.append(static_cast<size_t>(n), ' ');
}

// Builds the whole line in bp->line: percentage, bar, size, speed, then the estimate or, when
// DONE, the time taken. It also advances the bouncing marker and stores the estimate, so calling
// it changes more than the text.
void create_image(bar_progress *bp, double elapsed, bool done) {
  std::string &p = bp->line;
  p.clear();
  char buf[64];

  const int64_t size = bp->start_bytes + bp->session_bytes;
  const char *size_text = with_thousand_seps(size);
  const int size_cols = count_cols(size_text);
  // The bar gets what the other parts leave. Below MIN_BAR_COLS it is dropped entirely, brackets
  // included.
  int progress_size =
      bp->width - FIXED_COLS - std::max(MIN_SIZE_COLS, size_cols);
  if (progress_size < MIN_BAR_COLS)
    progress_size = 0;

  // "xx% " or "100%"; blanks when the total is not known.
  if (bp->expected_bytes > 0) {
    int percentage = static_cast<int>(100.0 * size / bp->expected_bytes);
    percentage = std::clamp(percentage, 0, 100);
    if (percentage < 100)
      snprintf(buf, sizeof buf, "%2d%% ", percentage);
    else
      snprintf(buf, sizeof buf, "100%%");
    p += buf;
  } else {
    append_blanks(p, 4);
  }

  if (progress_size && bp->expected_bytes > 0) {
    // "[++++=====>     ]": '+' for what was there before.
    double total = static_cast<double>(bp->expected_bytes);
    // Example with 39 columns, 25 of 100 bytes present before and 50 now: insz is 9 and dlsz is
    // 19, so 9 '+', 9 '=', one '>' and 20 blanks fill the bar. The clamps keep dlsz - insz and the
    // blanks from going negative.
    int insz = static_cast<int>(bp->start_bytes / total * progress_size);
    int dlsz = static_cast<int>(size / total * progress_size);
    insz = std::clamp(insz, 0, progress_size);
    dlsz = std::clamp(dlsz, insz, progress_size);
    p += '[';
    p.append(static_cast<size_t>(insz), '+');
    int d = dlsz - insz;
    if (d > 0) {
      p.append(static_cast<size_t>(d - 1), '=');
      p += '>';
    }
    append_blanks(p, progress_size - dlsz);
    p += ']';
  } else if (progress_size) {
    // Total not known: "<=>" bounces between the brackets.
    int ind = bp->bounce_pos % (progress_size * 2 - 6);
    // Position of the '=' with a '<' and '>' beside it. For 39 columns the cycle has 72 steps: 1
    // up to 37, then 36 back down to 2, so neither arrow leaves the bar. MIN_BAR_COLS of 5 keeps
    // the divisor above at 4 or more.
    int pos = ind < progress_size - 2 ? ind + 1
                                      : progress_size - (ind - progress_size + 5);
    p += '[';
    for (int i = 0; i < progress_size; i++) {
      if (i == pos - 1)
        p += '<';
      else if (i == pos)
        p += '=';
      else if (i == pos + 1)
        p += '>';
      else
        p += ' ';
    }
    p += ']';
    ++bp->bounce_pos;
  }

  p += ' ';
  p += size_text;
  append_blanks(p, MIN_SIZE_COLS - size_cols);

  if (bp->ring_total_secs > 0 && bp->ring_total_bytes != 0) {
    static const char *const short_units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
    static const char *const short_units_bits[] = {"b/s", "Kb/s", "Mb/s",
                                                   "Gb/s"};
    int units = 0;
    // The open sample's time and bytes are added to the ring, so the rate falls visibly when data
    // stops coming, even before a sample closes.
    double secs = bp->ring_total_secs + (elapsed - bp->sample_start);
    double rate = calc_rate(bp->ring_total_bytes + bp->sample_bytes,
                            secs > 0 ? secs : 0, &units);
    snprintf(buf, sizeof buf, " %4.*f%s", rate_precision(rate), rate,
             opt.reportspeed ? short_units_bits[units] : short_units[units]);
    p += buf;
  } else {
    p += " --.-K/s";
  }

  if (!done) {
    // Waits for three seconds of transfer so that the first estimates are not wild, and needs new
    // bytes because they are the divisor below.
    if (bp->expected_bytes > 0 && bp->session_bytes > 0 && elapsed > 3) {
      int eta;
      bool show = true;
      // Keeps the earlier estimate for about a second so the number does not flicker. Once the
      // size reaches the total it is computed afresh and comes out as 0.
      if (size != bp->expected_bytes && bp->eta_value != 0 &&
          elapsed - bp->eta_time < ETA_REFRESH_INTERVAL) {
        eta = bp->eta_value;
      } else {
        // Divides by the bytes of this transfer, not the size: with 200 of 1000 bytes present
        // before and 200 more after 10 seconds, 10 * 600 / 200 = 30 seconds remain.
        double e = elapsed * (bp->expected_bytes - size) /
                   static_cast<double>(bp->session_bytes);
        if (e >= INT32_MAX - 1 || e < 0) {
          show = false;
          eta = 0;
        } else {
          eta = static_cast<int>(e + 0.5);
          bp->eta_value = eta;
          bp->eta_time = elapsed;
        }
      }
      if (show) {
        char *text = aprintf(_("  eta %s"), eta_to_human_short(eta, false));
        p += text;
        xfree(text);
      } else {
        // The blanks take the place of the estimate's 13 columns, the two-space lead and "eta"
        // included.
        append_blanks(p, 13);
      }
    } else if (bp->expected_bytes > 0) {
      append_blanks(p, 13);
    }
  } else {
    // From ten seconds on the time is rounded to whole seconds and split into units; shorter times
    // keep their decimals.
    p += _("   in ");
    if (elapsed >= 10) {
      p += eta_to_human_short(static_cast<int>(elapsed + 0.5), false);
    } else {
      p += print_decimal(elapsed);
      p += 's';
    }
  }

  // Fill the line, counting columns, not bytes.
  append_blanks(p, bp->width - count_cols(p.c_str()));
}
