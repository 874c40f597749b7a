#include "core/wake_batch.h"

#include <algorithm>

namespace core {

namespace {
// The open batch of this thread, if any.
thread_local WakeBatch* open_batch = nullptr;
}  // namespace

WakeBatch::WakeBatch() {
  if (open_batch) return;
  open_batch = this;
  outermost_ = true;
}

WakeBatch::~WakeBatch() {
  if (!outermost_) return;
  open_batch = nullptr;
  // A wake may open a batch of its own or ask for another; both run at once now.
  for (auto& entry : wakes_) entry.second();
}

void WakeBatch::wake(const void* key, std::function<void()> wake) {
  if (!open_batch) {
    wake();
    return;
  }
  auto& wakes = open_batch->wakes_;
  const bool asked = std::any_of(wakes.begin(), wakes.end(), [key](const auto& entry) { return entry.first == key; });
  if (!asked) wakes.emplace_back(key, std::move(wake));
}

}  // namespace core
