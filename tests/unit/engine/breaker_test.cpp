/*
 * Checks the breaker that restarts an engine after three failures in a row. Counting a failure
 * answers counted, trip or cooling from counters kept in the instance. Beginning a restart raises
 * the trip total and writes the trip time that later counting compares with, and it has to be
 * ended before another may begin. The last test drives the function that ties counting to the
 * error report and the restart callback. Times are passed in as milliseconds or come from a fake
 * clock, so nothing waits.
 */
#include "engine/breaker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "support/test_support.h"

namespace {

using engine::BreakerStep;
using testing_support::TestApp;

// Far above zero because times are unsigned: the cases subtract up to an hour from it and must not
// wrap around.
constexpr std::uint64_t start = 1'700'000'000'000;
constexpr std::uint64_t minute = 60'000;

// The model name "m" reappears in the report and log texts that the last test expects.
engine::InstancePtr llama(TestApp& t) {
  auto built = engine::build_instance(t.app(), "m", engine::EngineKind::llama, 8090, {{"m.gguf", "main"}}, 2, 2, 40.0,
                                      0.3, 20.0, 10.0);
  EXPECT_TRUE(built.has_value());
  return *built;
}

// Failures at the given times, from a fresh instance whose last trip was at `last_trip`.
std::vector<BreakerStep> failures_at(TestApp& t, std::vector<std::uint64_t> times, std::uint64_t last_trip = 0) {
  auto instance = llama(t);
  // Beginning and ending a restart is how the trip time gets into the instance. Passing 0 stands
  // for no earlier trip: in the case with times 0, 1 and 2 the third failure still trips, although
  // it is only 2 ms after 0.
  engine::begin_breaker_restart(*instance, last_trip);
  engine::end_breaker_restart(*instance);
  std::vector<BreakerStep> steps;
  for (auto now : times) steps.push_back(engine::count_engine_failure(*instance, now));
  return steps;
}

TEST(BreakerCount, WindowsCooldownsAndAClockSetBack) {
  TestApp t;
  using S = BreakerStep;
  // Two limits of 300000 ms are at work. A gap of up to 300000 since the previous failure
  // continues the run: 4 minutes are 240000 and continue it, 6 minutes are 360000 and start again
  // at one. A third failure less than 300000 after the last trip cools instead of tripping: 299999
  // cools, 300000 trips. Cooling also uses up the run, so the next two failures are merely
  // counted. With the clock set back, the failures lie before the trip and still count as inside
  // the cooldown.
  const struct {
    const char* name;
    std::vector<std::uint64_t> times;
    std::uint64_t last_trip;
    std::vector<BreakerStep> want;
  } cases[] = {
      {"4 minutes apart: the third trips", {start, start + 4 * minute, start + 8 * minute}, 0, {S::counted, S::counted, S::trip}},
      {"6 minutes before the third: a new run", {start, start + 4 * minute, start + 10 * minute}, 0,
       {S::counted, S::counted, S::counted}},
      {"exactly 300000 ms continues the run", {start, start + 300000, start + 600000}, 0, {S::counted, S::counted, S::trip}},
      {"300001 ms starts a new run", {start, start + 300000, start + 600001}, 0, {S::counted, S::counted, S::counted}},
      {"a run ending 299999 ms after the trip cools", {start, start + 1, start + 2}, start + 2 - 299999,
       {S::counted, S::counted, S::cooling}},
      {"a run ending 300000 ms after the trip trips", {start, start + 1, start + 2}, start + 2 - 300000,
       {S::counted, S::counted, S::trip}},
      {"after cooling three more failures are needed", {start, start + 1, start + 2, start + 3, start + 4}, start,
       {S::counted, S::counted, S::cooling, S::counted, S::counted}},
      {"clock set back an hour after a trip: one run, in cooldown", {start - 60 * minute, start - 59 * minute, start - 58 * minute},
       start, {S::counted, S::counted, S::cooling}},
      {"the very first failure counts 1 (no failure before)", {0, 1, 2}, 0, {S::counted, S::counted, S::trip}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failures_at(t, c.times, c.last_trip), c.want);
  }
}

TEST(BreakerCount, ACountedRunKeepsItsFieldsAndATripResetsTheCount) {
  TestApp t;
  auto instance = llama(t);
  engine::count_engine_failure(*instance, start);
  engine::count_engine_failure(*instance, start + 5);
  EXPECT_EQ(engine::breaker_counts(*instance).consecutive_failures, 2u);
  EXPECT_EQ(engine::breaker_counts(*instance).last_failure_ms, start + 5);
  EXPECT_EQ(engine::count_engine_failure(*instance, start + 9), BreakerStep::trip);
  // The trip empties the count but keeps the time of the failure that caused it, so the next trip
  // needs three new failures.
  EXPECT_EQ(engine::breaker_counts(*instance).consecutive_failures, 0u);
  EXPECT_EQ(engine::breaker_counts(*instance).last_failure_ms, start + 9);
  EXPECT_EQ(engine::breaker_counts(*instance).last_trip_ms, 0u) << "the restart task writes the trip time";
}

TEST(BreakerRestart, OneRestartAtATimeAndTheFourthTripIsTheDownTrip) {
  TestApp t;
  auto instance = llama(t);
  // The result is the number of trips so far, this one included. The refused second call must
  // leave both the total and the trip time alone, which the next two checks confirm.
  EXPECT_EQ(engine::begin_breaker_restart(*instance, start), 1u);
  EXPECT_EQ(engine::begin_breaker_restart(*instance, start + 7), std::nullopt) << "a trip while a restart runs";
  EXPECT_EQ(engine::breaker_counts(*instance).cumulative_trips, 1u);
  EXPECT_EQ(engine::breaker_counts(*instance).last_trip_ms, start);
  engine::end_breaker_restart(*instance);
  // Starts at 2 because the first trip was taken above. The down trip itself still returns its
  // number like the others.
  for (std::uint32_t trip = 2; trip <= engine::breaker_down_trip; ++trip) {
    EXPECT_EQ(engine::begin_breaker_restart(*instance, start + trip), trip);
    engine::end_breaker_restart(*instance);
  }
  EXPECT_EQ(engine::breaker_down_reason(4), "熔断累计 4 次：引擎反复坏死");
}

TEST(BreakerRecord, ATripReportsAndStartsTheRestartOnce) {
  TestApp t;
  auto instance = llama(t);
  std::vector<std::string> reports;
  state::NodeReports node_reports;
  node_reports.client_error_report = [&](std::string_view type, std::string_view message) {
    reports.push_back(std::string(type) + " " + std::string(message));
  };
  t.app().set_node_reports(node_reports);
  int restarts = 0;
  state::EngineRepairs repairs;
  // Only counts the calls and performs no restart, so the trip time stays unwritten until the test
  // writes it itself.
  repairs.breaker_restart = [&](std::shared_ptr<engine::EngineInstance> which) {
    EXPECT_EQ(which, instance);
    ++restarts;
  };
  t.app().set_engine_repairs(repairs);

  std::uint64_t now = start;
  // The clock reads `now` by reference, so changing the variable moves the time for the calls that
  // follow.
  engine::HealthClock clock{[&now] { return now; }, {}};
  testing_support::LogCapture logs;
  for (int i = 0; i < 3; ++i) engine::record_engine_failure(t.app(), instance, clock);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(reports, std::vector<std::string>{"engine_breaker m: 连续 3 次引擎层错误，自动重启"});
  EXPECT_TRUE(logs.contains("引擎连续 3 次推理失败，触发熔断重启: model=m"));

  // Inside the cooldown the next run of three starts nothing.
  engine::begin_breaker_restart(*instance, now);
  // The callback above does not record a trip, so the test does it with this pair of calls.
  // Without them the last trip would still be 0 and the next three failures would trip again.
  engine::end_breaker_restart(*instance);
  for (int i = 0; i < 3; ++i) engine::record_engine_failure(t.app(), instance, clock);
  EXPECT_EQ(restarts, 1);
  // Moves on by exactly the cooldown, which is already enough for the next run to trip.
  now += engine::breaker_trip_cooldown_ms;
  for (int i = 0; i < 3; ++i) engine::record_engine_failure(t.app(), instance, clock);
  EXPECT_EQ(restarts, 2);
}

}  // namespace
