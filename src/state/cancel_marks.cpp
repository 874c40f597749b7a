#include "state/cancel_marks.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace state {

namespace {

using Order = std::deque<std::pair<CancelMarks::Clock::time_point, std::string>>;
using Marks = std::map<std::string, CancelMarks::Clock::time_point, std::less<>>;

// Far more than cancels of tasks that never come; held marks do not count.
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

// Taken, held and re-marked ids leave stale entries behind; they must not pile up either.
void compact(const Marks& marks, Order& order) {
  Order kept;
  for (auto& entry : order) {
    if (is_live(marks, entry)) kept.push_back(std::move(entry));
  }
  order = std::move(kept);
}

void prune(Marks& marks, Order& order, CancelMarks::Clock::time_point oldest_kept) {
  while (!order.empty() && order.front().first < oldest_kept) {
    // Only the entry of the id's latest mark removes it.
    if (is_live(marks, order.front())) marks.erase(order.front().second);
    order.pop_front();
  }
}

struct Held {
  std::uint32_t holds = 0;  // tasks of this id alive (a repeated id counts twice)
  bool marked = false;
};

}  // namespace

struct CancelMarks::Book {
  std::mutex mutex;
  Marks unheld;
  // Every mark() of an unheld id in time order; entries whose id was taken,
  // held or re-marked since are skipped when they come up for pruning.
  Order order;
  std::map<std::string, Held, std::less<>> held;

  void release(const std::string& id) {
    std::lock_guard lock{mutex};
    auto it = held.find(id);
    if (it != held.end() && --it->second.holds == 0) held.erase(it);
  }
};

CancelMarks::Hold::~Hold() {
  if (book_) book_->release(id_);
}

CancelMarks::CancelMarks() : book_(std::make_shared<Book>()) {}

void CancelMarks::mark(std::string id, Clock::time_point now, Clock::duration max_age) {
  auto& b = *book_;
  std::lock_guard lock{b.mutex};
  prune(b.unheld, b.order, now - max_age);
  if (auto it = b.held.find(id); it != b.held.end()) {
    it->second.marked = true;
    return;
  }
  b.unheld.insert_or_assign(id, now);
  b.order.emplace_back(now, std::move(id));
  while (b.unheld.size() > max_marks) drop_oldest(b.unheld, b.order);
  if (b.order.size() > 2 * max_marks) compact(b.unheld, b.order);
}

bool CancelMarks::take(std::string_view id) {
  auto& b = *book_;
  std::lock_guard lock{b.mutex};
  if (auto it = b.held.find(id); it != b.held.end()) return std::exchange(it->second.marked, false);
  auto it = b.unheld.find(id);
  if (it == b.unheld.end()) return false;
  b.unheld.erase(it);
  return true;
}

bool CancelMarks::contains(std::string_view id) const {
  auto& b = *book_;
  std::lock_guard lock{b.mutex};
  if (auto it = b.held.find(id); it != b.held.end()) return it->second.marked;
  return b.unheld.find(id) != b.unheld.end();
}

std::size_t CancelMarks::size() const {
  auto& b = *book_;
  std::lock_guard lock{b.mutex};
  std::size_t count = b.unheld.size();
  for (const auto& [id, h] : b.held) count += h.marked ? 1 : 0;
  return count;
}

CancelMarks::Hold CancelMarks::hold(std::string id) {
  auto& b = *book_;
  std::lock_guard lock{b.mutex};
  auto [it, fresh] = b.held.try_emplace(id);
  ++it->second.holds;
  if (fresh) {
    // A cancel that came before its task moves under the hold.
    auto earlier = b.unheld.find(id);
    if (earlier != b.unheld.end()) {
      b.unheld.erase(earlier);
      it->second.marked = true;
    }
  }
  return Hold{book_, std::move(id)};
}

}  // namespace state
