// Elapsed-time timers.
#include <gtest/gtest.h>

#include "ptimer.h"

namespace {

// A clock the test steps by hand.
struct timespec fake_now;
// Matches the shape ptimer_set_clock takes, so a reading returns whatever fake_now holds at that
// moment.
void fake_clock(struct timespec *now) { *now = fake_now; }

class PtimerFakeClock : public testing::Test {
 protected:
  void SetUp() override {
    fake_now = {1000, 0};
    // The setter hands back the clock it replaces. TearDown reinstalls it, so the real-clock test
    // below isn't left on fake_now.
    previous_ = ptimer_set_clock(fake_clock);
  }
  void TearDown() override { ptimer_set_clock(previous_); }
  void set(time_t sec, long nsec) { fake_now = {sec, nsec}; }

 private:
  ptimer_clock_fn previous_ = nullptr;
};

TEST_F(PtimerFakeClock, MeasuresAndRemembers) {
  ptimer *t = ptimer_new();
  EXPECT_EQ(ptimer_read(t), 0.0);
  set(1002, 500000000);
  // The timer started at 1000 s, so 1002.5 s reads as 2.5.
  EXPECT_DOUBLE_EQ(ptimer_measure(t), 2.5);
  set(1003, 0);
  EXPECT_DOUBLE_EQ(ptimer_read(t), 2.5);  // no clock reading
  EXPECT_DOUBLE_EQ(ptimer_measure(t), 3.0);
  // Nanoseconds that borrow from the seconds.
  set(1003, 999999999);
  set(1004, 1);
  EXPECT_NEAR(ptimer_measure(t), 4.000000001, 1e-12);
  ptimer_reset(t);
  EXPECT_EQ(ptimer_read(t), 0.0);
  set(1005, 0);
  // The reset made 1004.000000001 the new start, and 1005 less that is 0.999999999.
  EXPECT_NEAR(ptimer_measure(t), 0.999999999, 1e-12);
  ptimer_destroy(t);
}

TEST_F(PtimerFakeClock, NeverGoesBackwards) {
  ptimer *t = ptimer_new();
  set(1010, 0);
  EXPECT_DOUBLE_EQ(ptimer_measure(t), 10.0);
  // The clock steps back: the value holds, then grows from there.
  set(1004, 0);
  EXPECT_DOUBLE_EQ(ptimer_measure(t), 10.0);
  set(1005, 250000000);
  // Growth counts from the stepped-back reading: 1005.25 - 1004 = 1.25, added to the held 10.
  EXPECT_DOUBLE_EQ(ptimer_measure(t), 11.25);
  set(1001, 0);
  EXPECT_DOUBLE_EQ(ptimer_measure(t), 11.25);
  set(1002, 0);
  // Again from the lower reading: 1002 - 1001 = 1 on top of 11.25.
  EXPECT_DOUBLE_EQ(ptimer_measure(t), 12.25);
  ptimer_destroy(t);
}

TEST(Ptimer, RealClockAdvancesWithAFineResolution) {
  ptimer *t = ptimer_new();
  double r = ptimer_resolution();
  EXPECT_GT(r, 0.0);
  EXPECT_LE(r, 0.001);
  double a = ptimer_measure(t);
  struct timespec pause = {0, 20000000};
  nanosleep(&pause, nullptr);
  double b = ptimer_measure(t);
  EXPECT_GE(a, 0.0);
  // The pause is 20 ms; the bound leaves 1 ms for clock granularity.
  EXPECT_GE(b - a, 0.019);
  EXPECT_LT(b, 5.0);
  ptimer_destroy(t);
}

}  // namespace
