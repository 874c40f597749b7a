#include "core/wake_batch.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(WakeBatch, HoldsWakesToItsEndOncePerKeyAndRunsThemAtOnceWithoutOne) {
  std::vector<std::string> woken;
  const int a = 0;
  const int b = 0;
  core::WakeBatch::wake(&a, [&] { woken.push_back("a now"); });
  EXPECT_EQ(woken, std::vector<std::string>{"a now"});
  woken.clear();
  {
    core::WakeBatch batch;
    core::WakeBatch::wake(&a, [&] { woken.push_back("a"); });
    core::WakeBatch::wake(&b, [&] { woken.push_back("b"); });
    {
      core::WakeBatch inner;  // adds nothing: the outer batch runs them
      core::WakeBatch::wake(&a, [&] { woken.push_back("a again"); });
    }
    // Another thread has no batch of its own open.
    std::thread other([&] { core::WakeBatch::wake(&b, [&] { woken.push_back("other thread"); }); });
    other.join();
    EXPECT_EQ(woken, std::vector<std::string>{"other thread"});
  }
  EXPECT_EQ(woken, (std::vector<std::string>{"other thread", "a", "b"}));
  woken.clear();
  // Once the batch has ended, wakes run at once again.
  core::WakeBatch::wake(&a, [&] { woken.push_back("a after"); });
  EXPECT_EQ(woken, std::vector<std::string>{"a after"});
}

}  // namespace
