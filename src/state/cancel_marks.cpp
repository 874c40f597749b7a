#include "state/cancel_marks.h"

namespace state {

namespace {

using Order = std::deque<std::pair<CancelMarks::Clock::time_point, std::string>>;
using Marks = std::map<std::string, CancelMarks::Clock::time_point, std::less<>>;

// Far more than the tasks a node runs or queues at once.
constexpr std::size_t max_marks = 10000;

// An order entry counts only while it is its id's latest mark.
bool is_live(const Marks& marks, const Order::value_type& entry) {
  auto it = marks.find(entry.second);
  return it != marks.end() && it->second == entry.first;
}

void drop_oldest(Marks& marks, Order& order) {
  while (!order.empty()) {
    const bool live = is_live(marks, order.front());
    if (live) marks.erase(order.front().second);
    order.pop_front();
    if (live) return;
  }
}

// Taken and re-marked ids leave stale entries behind; they must not pile up either.
void compact(const Marks& marks, Order& order) {
  Order kept;
  for (auto& entry : order) {
    if (is_live(marks, entry)) kept.push_back(std::move(entry));
  }
  order = std::move(kept);
}

}  // namespace

void CancelMarks::mark(std::string id, Clock::time_point now, Clock::duration max_age) {
  std::lock_guard lock{mutex_};
  prune(now - max_age);
  marks_.insert_or_assign(id, now);
  order_.emplace_back(now, std::move(id));
  while (marks_.size() > max_marks) drop_oldest(marks_, order_);
  if (order_.size() > 2 * max_marks) compact(marks_, order_);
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
