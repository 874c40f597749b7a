/*
 * Covers the lock file beside a download target: taking it, being refused while it is held, and
 * its release when the holder goes out of scope. try_take() answers on two levels: a failed result
 * means the file could not be created, while a successful result with nothing inside means that
 * another holder has the lock.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "model/download_lock.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using model::DownloadLock;

TEST(DownloadLock, OneHolderAtATimeInThisProcess) {
  TempDir dir;
  const fs::path lock = model::download_lock_path(dir / "a.gguf");
  EXPECT_EQ(lock, dir / "a.gguf.download.lock");
  EXPECT_FALSE(model::download_lock_held(lock));
  {
    auto first = DownloadLock::try_take(lock);
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(model::download_lock_held(lock));
    auto second = DownloadLock::try_take(lock);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    // Moving keeps the one lock.
    DownloadLock moved = std::move(**first);
    EXPECT_TRUE(model::download_lock_held(lock));
  }
  // Released: the file is gone and the next one takes it.
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(model::download_lock_held(lock));
  auto again = DownloadLock::try_take(lock);
  ASSERT_TRUE(again && *again);
}

TEST(DownloadLock, AFileLeftByAClientThatDiedIsNoLock) {
  TempDir dir;
  const fs::path lock = model::download_lock_path(dir / "a.gguf");
  write_file(lock, "");
  EXPECT_FALSE(model::download_lock_held(lock));
  {
    // Whoever takes over a leftover file also removes it on release, as the check after this block
    // confirms.
    auto taken = DownloadLock::try_take(lock);
    ASSERT_TRUE(taken && *taken);
  }
  EXPECT_FALSE(fs::exists(lock));
}

TEST(DownloadLock, AFolderThatCannotHoldTheFileIsAnError) {
  TempDir dir;
  auto taken = DownloadLock::try_take(dir / "missing" / "a.gguf.download.lock");
  ASSERT_FALSE(taken);
  EXPECT_FALSE(taken.error().text.empty());
}

}  // namespace
