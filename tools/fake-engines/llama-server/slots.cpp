/*
 * Hands out slots by longest shared prompt prefix; take() marks a slot busy and give_back() frees
 * it with new cache contents, both under one mutex.
 */
#include "slots.h"

#include <algorithm>

namespace fake_llama {

namespace {

int common_prefix(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  // The four-iterator form stops at the shorter sequence.
  const auto [end, unused] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<int>(end - a.begin());
}

}  // namespace

Slots::Slots(int count, int context) : slots_(static_cast<std::size_t>(std::max(count, 1))), context_(context) {}

Slots::Lease Slots::take(const std::vector<std::uint32_t>& prompt, bool use_cache) {
  std::lock_guard lock{mutex_};
  int best = -1;
  int best_prefix = -1;
  for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
    const Slot& slot = slots_[static_cast<std::size_t>(i)];
    if (slot.busy) continue;
    const int prefix = common_prefix(prompt, slot.cache);
    // The first free slot wins on the first test, since any prefix exceeds -1, so best is a valid
    // index once the tie-break reads it.
    const bool better = prefix > best_prefix ||
                        (prefix == best_prefix && slot.last_used < slots_[static_cast<std::size_t>(best)].last_used);
    if (better) {
      best = i;
      best_prefix = prefix;
    }
  }
  if (best < 0) return {};
  Slot& slot = slots_[static_cast<std::size_t>(best)];
  slot.busy = true;
  slot.last_used = ++clock_;
  // A fully cached 10-token prompt reuses 9; an empty prompt gives -1, raised to 0 below.
  const int reusable = std::min(best_prefix, static_cast<int>(prompt.size()) - 1);
  return {best, use_cache ? std::max(reusable, 0) : 0};
}

void Slots::give_back(int index, std::vector<std::uint32_t> tokens) {
  // A lease with index -1 holds no slot.
  if (index < 0) return;
  std::lock_guard lock{mutex_};
  Slot& slot = slots_[static_cast<std::size_t>(index)];
  slot.busy = false;
  slot.cache = std::move(tokens);
}

}  // namespace fake_llama
