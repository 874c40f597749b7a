#pragma once

#include <mutex>
#include <utility>

namespace core {

// A value behind its own mutex. The lock is held only inside these calls,
// never across a wait.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Copy of the current value.
  T get() const {
    std::lock_guard lock{mutex_};
    return value_;
  }
  void set(T value) {
    std::lock_guard lock{mutex_};
    value_ = std::move(value);
  }
  // Replaces the value and returns the previous one.
  T exchange(T value) {
    std::lock_guard lock{mutex_};
    return std::exchange(value_, std::move(value));
  }
  // Runs fn(T&) under the lock and returns what it returns. fn must not wait.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock{mutex_};
    return std::forward<F>(fn)(value_);
  }
  // Holds the lock for as long as the returned object lives; for the rare
  // places that must hold several field locks in a fixed order.
  struct Locked {
    std::unique_lock<std::mutex> lock;
    T& value;
  };
  Locked lock() { return Locked{std::unique_lock{mutex_}, value_}; }

  template <class F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard lock{mutex_};
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace core
