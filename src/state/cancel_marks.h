#pragma once

// The inference ids the platform has cancelled. A run (or an engine) that
// meets its id takes the mark and ends with "task cancelled". Marks that no
// run takes — the task ended already, never came, or only a testing engine
// saw them — are dropped once they are older than the age given to mark(),
// and beyond a fixed count the oldest go first: the set stays bounded.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace state {

class CancelMarks {
 public:
  using Clock = std::chrono::steady_clock;

  // Sets the mark of id (a second mark of the same id refreshes it) and
  // drops the marks set before now - max_age, then the oldest beyond the count.
  void mark(std::string id, Clock::time_point now, Clock::duration max_age);
  // Removes the mark of id; true when it was set. Atomic with the test.
  bool take(std::string_view id);
  // Whether id is marked; the mark stays.
  bool contains(std::string_view id) const;
  std::size_t size() const;

 private:
  void prune(Clock::time_point oldest_kept);

  mutable std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> marks_;
  // Every mark() in time order; entries whose id was taken or re-marked
  // since are skipped when they come up for pruning.
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};

}  // namespace state
