#pragma once

// The inference ids the platform has cancelled. A run (or an engine) that
// meets its id takes the mark and ends with "task cancelled". A task holds
// its id from its arrival to its end, and the mark of a held id is never
// dropped: however many tasks wait at a gate, each still finds its cancel.
// Marks of ids no task holds — the task ended already, never came, or only
// a testing engine saw them — are dropped once they are older than the age
// given to mark(), and beyond a fixed count the oldest go first: those stay
// bounded. A held mark no run took ends with its task.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace state {

class CancelMarks {
 public:
  using Clock = std::chrono::steady_clock;
  struct Book;

  // One live task's claim on its id; released when destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) = delete;
    ~Hold();

   private:
    friend class CancelMarks;
    Hold(std::shared_ptr<Book> book, std::string id) : book_(std::move(book)), id_(std::move(id)) {}
    std::shared_ptr<Book> book_;  // shared: a task may end after the marks' owner
    std::string id_;
  };

  CancelMarks();

  // Sets the mark of id (a second mark of the same id refreshes it) and
  // drops the unheld marks set before now - max_age, then the oldest unheld
  // ones beyond the count.
  void mark(std::string id, Clock::time_point now, Clock::duration max_age);
  // Removes the mark of id; true when it was set. Atomic with the test.
  bool take(std::string_view id);
  // Whether id is marked; the mark stays.
  bool contains(std::string_view id) const;
  std::size_t size() const;
  // Holds id until the Hold ends; a mark set before keeps its place.
  Hold hold(std::string id);

 private:
  std::shared_ptr<Book> book_;
};

}  // namespace state
