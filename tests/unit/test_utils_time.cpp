// Time-outs, waits, random numbers and the screen width.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "options.h"
#include "utils.h"

namespace {

// The steady clock does not jump when the system time is set, so the limits checked below hold.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Carries the input and the results of one call. The flag is atomic because the call may run on
// another thread while the test goes on.
struct sleeper {
  double seconds;
  std::atomic<bool> finished{false};
  pthread_t thread{};
  int errno_out = 0;
};

// errno is set last, since the sleep before it may change it. It belongs to the thread, so a call
// made on another thread needs its value carried back to the caller.
void sleep_then_fail(void *arg) {
  sleeper *s = static_cast<sleeper *>(arg);
  s->thread = pthread_self();
  xsleep(s->seconds);
  s->finished = true;
  errno = s->errno_out;
}

std::atomic<int> released{0};
// Owns the argument of an abandoned call. The count goes up after the delete, so a test that sees
// 1 knows the object is gone.
void release_sleeper(void *arg) {
  sleeper *s = static_cast<sleeper *>(arg);
  EXPECT_TRUE(s->finished);  // only after fn has returned
  delete s;
  ++released;
}

TEST(RunWithTimeout, FinishedCallKeepsItsErrno) {
  for (double timeout : {0.0, 5.0}) {
    sleeper s;
    s.seconds = 0.01;
    s.errno_out = ECONNREFUSED;
    errno = 0;
    // The argument may live on the stack here because the call ends within its limit: 0.01 s of
    // sleep against 5 s, or no limit at all when the time-out is 0.
    EXPECT_EQ(run_with_timeout(timeout, sleep_then_fail, &s), 0) << timeout;
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(errno, ECONNREFUSED) << timeout;
    // No limit: the call runs on the caller's own thread.
    EXPECT_EQ(pthread_equal(s.thread, pthread_self()) != 0, timeout == 0) << timeout;
  }
}

TEST(RunWithTimeout, TimeOutAbandonsTheCallAndReleasesItsArgumentLater) {
  released = 0;
  // Allocated on the heap because the abandoned call goes on using it after run_with_timeout has
  // returned; release_sleeper deletes it.
  sleeper *s = new sleeper;
  s->seconds = 0.5;
  auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(run_with_timeout(0.05, sleep_then_fail, s, release_sleeper), 1);
  EXPECT_EQ(errno, ETIMEDOUT);
  double waited = seconds_since(start);
  // The lower bound leaves 5 ms for timer tolerance. The upper one lies below the 0.5 s sleep, so
  // passing it shows that the caller did not wait for the call to end.
  EXPECT_GE(waited, 0.045);
  EXPECT_LT(waited, 0.4);

  // A later call works normally.
  sleeper quick;
  quick.seconds = 0;
  EXPECT_EQ(run_with_timeout(1.0, sleep_then_fail, &quick), 0);
  EXPECT_TRUE(quick.finished);

  // The abandoned call ends by itself and its argument is then released.
  for (int i = 0; i < 300 && released == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives up after 300 steps of 10 ms, at least 3 s, which is ample for a 0.5 s
  // sleep.
  EXPECT_EQ(released, 1);
}

TEST(RunWithTimeout, TinyTimeOutStillTimesOut) {
  released = 0;
  sleeper *s = new sleeper;
  s->seconds = 0.2;
  // 100 ns is less than one microsecond. Cut to whole microseconds it would become 0, and 0 stands
  // for no limit.
  EXPECT_EQ(run_with_timeout(0.0000001, sleep_then_fail, s, release_sleeper), 1);
  for (int i = 0; i < 300 && released == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(released, 1);
}

TEST(RunWithTimeout, LeavesNoTimerOrSignalBehind) {
  sleeper s;
  s.seconds = 0.01;
  ASSERT_EQ(run_with_timeout(2.5, sleep_then_fail, &s), 0);
  struct itimerval timer;
  getitimer(ITIMER_REAL, &timer);
  EXPECT_EQ(timer.it_value.tv_sec, 0);
  EXPECT_EQ(timer.it_value.tv_usec, 0);
  struct sigaction action;
  // A null new action only reads the current one; the mask query below works the same way.
  sigaction(SIGALRM, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGALRM));
}

void note_signal(int) {}

TEST(Xsleep, SignalsDoNotShortenTheSleep) {
  struct sigaction action = {}, previous;
  // The default action of SIGUSR2 would end the process, so a handler has to be in place before
  // the first signal.
  action.sa_handler = note_signal;
  sigaction(SIGUSR2, &action, &previous);
  pthread_t sleeping = pthread_self();
  // The signals arrive about 60, 120 and 180 ms into the 300 ms sleep. The thread id is taken
  // outside the lambda, where pthread_self would name the interrupter.
  std::thread interrupter([sleeping] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      pthread_kill(sleeping, SIGUSR2);
    }
  });
  auto start = std::chrono::steady_clock::now();
  xsleep(0.3);
  double slept = seconds_since(start);
  // Joining first makes sure that no signal is sent after the old action is back.
  interrupter.join();
  sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_GE(slept, 0.299);
  EXPECT_LT(slept, 1.5);
}

TEST(Xsleep, ZeroAndNegativeReturnAtOnce) {
  auto start = std::chrono::steady_clock::now();
  xsleep(0);
  xsleep(-3);
  EXPECT_LT(seconds_since(start), 0.05);
}

TEST(Random, NumbersStayInRange) {
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    int n = random_number(7);
    ASSERT_GE(n, 0);
    ASSERT_LT(n, 7);
    seen.insert(n);
    double f = random_float();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  // With 2000 draws from seven values, missing one of them by chance is practically impossible.
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(random_number(1), 0);
  EXPECT_EQ(random_number(0), 0);  // no division by zero
}

TEST(Random, BytesFromTheSystemDiffer) {
  unsigned char a[32], b[32];
  ASSERT_TRUE(random_bytes(a, sizeof a));
  ASSERT_TRUE(random_bytes(b, sizeof b));
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  EXPECT_TRUE(random_bytes(a, 0));
}

// Standard error on a pseudo-terminal of 123 columns for the test's length.
class ScreenWidthOnTerminal : public testing::Test {
 protected:
  // The order is fixed: grantpt and unlockpt must succeed before the slave side can be opened.
  // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    struct winsize ws = {};
    ws.ws_col = 123;
    ws.ws_row = 40;
    ASSERT_EQ(ioctl(slave_, TIOCSWINSZ, &ws), 0);
    // Sends text that is still buffered to the real standard error before descriptor 2 changes.
    fflush(stderr);
    saved_stderr_ = dup(2);
    dup2(slave_, 2);
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT in SetUp; a descriptor that is still -1 was never
    // opened.
    if (saved_stderr_ >= 0) {
      dup2(saved_stderr_, 2);
      close(saved_stderr_);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

 private:
  int master_ = -1, slave_ = -1, saved_stderr_ = -1;
};

TEST_F(ScreenWidthOnTerminal, ColumnsUnlessALogFileIsSet) {
  EXPECT_EQ(determine_screen_width(), 123);
  char name[] = "log";
  char *saved = opt.logfile;
  opt.logfile = name;
  // Standard error is still the terminal here, so the 0 comes from the log file setting alone.
  EXPECT_EQ(determine_screen_width(), 0);
  opt.logfile = saved;
}

TEST(ScreenWidth, ZeroWithoutATerminal) {
  int saved = dup(2);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 2);
  int width = determine_screen_width();
  // Standard error is put back before the check, so a failed check cannot leave it on /dev/null.
  dup2(saved, 2);
  close(saved);
  close(null_fd);
  EXPECT_EQ(width, 0);
}

}  // namespace
