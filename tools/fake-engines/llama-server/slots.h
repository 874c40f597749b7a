#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace fake_llama {

// The server's parallel slots, each keeping the tokens of its last request so that a
// request starting the same way reuses that prefix (the prompt cache).
class Slots {
 public:
  // `context`: tokens one slot holds, prompt and answer together.
  Slots(int count, int context);

  int context() const { return context_; }

  struct Lease {
    int index = -1;  // -1: every slot was busy, nothing is reused
    int cached = 0;  // prompt tokens taken from the slot's cache
  };
  // Takes the free slot that shares the longest prefix with `prompt`, else the one
  // used least recently. At least the last prompt token is always processed again.
  Lease take(const std::vector<std::uint32_t>& prompt, bool use_cache);
  // Frees the slot, which now holds `tokens`.
  void give_back(int index, std::vector<std::uint32_t> tokens);

 private:
  struct Slot {
    bool busy = false;
    std::vector<std::uint32_t> cache;
    std::uint64_t last_used = 0;
  };

  std::mutex mutex_;
  std::vector<Slot> slots_;
  int context_;
  std::uint64_t clock_ = 0;
};

}  // namespace fake_llama
