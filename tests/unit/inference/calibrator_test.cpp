/*
 * Tests a smoothed speed estimate and the number of parallel slots derived from it. A calibrator
 * starts from a seed; a sample's per-stream speed times its stream count gives a total, which is
 * blended into an average that replaces the seed once three samples are accepted. Unusable samples
 * and those far from the average are dropped without being counted.
 */
#include <limits>

#include <gtest/gtest.h>

#include "inference/calibrator.h"

namespace {

using namespace inference;

TEST(Calibrator, FreshOneAnswersFromTheSeed) {
  Calibrator c(40, 0.3);
  EXPECT_DOUBLE_EQ(calibrator_estimate(c), 40);
  EXPECT_DOUBLE_EQ(calibrator_per_stream(c, 2.0), 40);
  // The seed is already a per-stream speed, so the gain multiplies it here: 40 * 1.5 / 30 = 2.
  EXPECT_EQ(calibrator_slots(c, 30, 1.5), 2u);
  EXPECT_EQ(calibrator_samples(c), 0u);
}

TEST(Calibrator, ThreeSamplesMakeItTrusted) {
  Calibrator c(40, 0.3);
  calibrator_record(c, 50, 2);
  calibrator_record(c, 60, 2);
  EXPECT_DOUBLE_EQ(calibrator_estimate(c), 40) << "two samples are not trusted yet";
  EXPECT_EQ(calibrator_slots(c, 30, 1.0), 1u) << "still the seed: 40 / 30";
  calibrator_record(c, 40, 2);
  EXPECT_EQ(calibrator_samples(c), 3u);
  // The totals are 100, 120 and 80: 0.3 * 120 + 0.7 * 100 = 106, then 0.3 * 80 + 0.7 * 106 = 98.2.
  EXPECT_NEAR(calibrator_estimate(c), 98.2, 1e-9);
  EXPECT_NEAR(calibrator_per_stream(c, 1.0), 98.2, 1e-9);
  EXPECT_NEAR(calibrator_per_stream(c, 2.0), 49.1, 1e-9);
  EXPECT_NEAR(calibrator_per_stream(c, 0.0), 98.2, 1e-9) << "no gain divides nothing";
  // 98.2 / 30 = 3.27, cut to 3.
  EXPECT_EQ(calibrator_slots(c, 30, 1.0), 3u);
}

TEST(Calibrator, AcceptanceBoundsAroundTheAverage) {
  // A sample must lie between a third of the average and three times it, both ends included: for
  // 100, from 33.33 to 300.
  const struct {
    double total;
    bool accepted;
  } cases[] = {{301, false}, {33.3, false}, {300, true}, {100.0 / 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    Calibrator cal(1, 0.5);
    calibrator_record(cal, 100, 1);
    calibrator_record(cal, c.total, 1);
    EXPECT_EQ(calibrator_samples(cal), c.accepted ? 2u : 1u);
  }
}

TEST(Calibrator, UnusableSamplesChangeNothing) {
  Calibrator c(10, 0.3);
  calibrator_record(c, 50, 0);
  calibrator_record(c, 0, 2);
  calibrator_record(c, -5, 2);
  // A NaN blended in once would keep the average NaN from then on.
  calibrator_record(c, std::numeric_limits<double>::quiet_NaN(), 1);
  calibrator_record(c, std::numeric_limits<double>::infinity(), 1);
  EXPECT_EQ(calibrator_samples(c), 0u);
  calibrator_record(c, 20, 1);
  EXPECT_EQ(calibrator_samples(c), 1u) << "the first usable sample is accepted";
}

TEST(Calibrator, SeedOnlyChangesToAPositiveValue) {
  Calibrator c(10, 0.3);
  calibrator_set_seed(c, 0);
  calibrator_set_seed(c, -3);
  calibrator_set_seed(c, std::numeric_limits<double>::quiet_NaN());
  EXPECT_DOUBLE_EQ(calibrator_estimate(c), 10);
  calibrator_set_seed(c, 25);
  EXPECT_DOUBLE_EQ(calibrator_estimate(c), 25);
}

TEST(Calibrator, SlotsLimits) {
  Calibrator c(1e12, 0.3);
  EXPECT_EQ(calibrator_slots(c, 0, 1), 1u);
  EXPECT_EQ(calibrator_slots(c, -1, 1), 1u);
  // 1e12 / 1e-3 = 1e15 does not fit 32 bits, so the count stops at the largest value.
  EXPECT_EQ(calibrator_slots(c, 1e-3, 1), std::numeric_limits<std::uint32_t>::max());
  // If a NaN gain counted as 1, 1e12 / 30 would hit the upper limit; instead the answer drops to
  // one slot.
  EXPECT_EQ(calibrator_slots(c, 30, std::numeric_limits<double>::quiet_NaN()), 1u);
}

TEST(Calibrator, ResetReturnsToTheSeedAndAcceptsAnyFirstSample) {
  Calibrator c(40, 0.3);
  for (int i = 0; i < 3; ++i) calibrator_record(c, 100, 1);
  EXPECT_DOUBLE_EQ(calibrator_estimate(c), 100);
  calibrator_reset(c);
  EXPECT_EQ(calibrator_samples(c), 0u);
  EXPECT_DOUBLE_EQ(calibrator_estimate(c), 40);
  calibrator_record(c, 10'000, 1);  // far outside the old bounds
  EXPECT_EQ(calibrator_samples(c), 1u);
}

TEST(Calibrator, AlphaExtremesAndClamping) {
  Calibrator keep_first(1, -0.5);  // clamps to 0
  Calibrator take_latest(1, 7);    // clamps to 1
  EXPECT_DOUBLE_EQ(keep_first.alpha(), 0);
  EXPECT_DOUBLE_EQ(take_latest.alpha(), 1);
  // The steps stay inside the acceptance bounds, even against an average that never leaves 100 and
  // so allows up to 300.
  for (double s : {100.0, 150.0, 200.0, 250.0}) {
    calibrator_record(keep_first, s, 1);
    calibrator_record(take_latest, s, 1);
  }
  EXPECT_EQ(calibrator_samples(keep_first), 4u);
  EXPECT_DOUBLE_EQ(calibrator_estimate(keep_first), 100);
  EXPECT_DOUBLE_EQ(calibrator_estimate(take_latest), 250);
}

}  // namespace
