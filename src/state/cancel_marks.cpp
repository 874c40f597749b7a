#include "state/cancel_marks.h"

namespace state {

void CancelMarks::mark(std::string id, Clock::time_point now, Clock::duration max_age) {
  std::lock_guard lock{mutex_};
  prune(now - max_age);
  marks_.insert_or_assign(id, now);
  order_.emplace_back(now, std::move(id));
}

bool CancelMarks::take(std::string_view id) {
  std::lock_guard lock{mutex_};
  auto it = marks_.find(id);
  if (it == marks_.end()) return false;
  marks_.erase(it);
  return true;
}

bool CancelMarks::contains(std::string_view id) const {
  std::lock_guard lock{mutex_};
  return marks_.find(id) != marks_.end();
}

std::size_t CancelMarks::size() const {
  std::lock_guard lock{mutex_};
  return marks_.size();
}

void CancelMarks::prune(Clock::time_point oldest_kept) {
  while (!order_.empty() && order_.front().first < oldest_kept) {
    auto it = marks_.find(order_.front().second);
    // Only the entry of the id's latest mark removes it.
    if (it != marks_.end() && it->second == order_.front().first) marks_.erase(it);
    order_.pop_front();
  }
}

}  // namespace state
