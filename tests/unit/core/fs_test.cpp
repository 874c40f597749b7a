/*
 * Fills a folder with names that do and do not look like leftovers of an atomic write and checks
 * which ones the clean-up removes.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(StaleTempFiles, OnlyTheTemporaryFilesOfAtomicWritesGo) {
  testing_support::TempDir dir;
  // A name goes when something precedes ".tmp-" and 1 to 20 digits follow it; 20 digits is the
  // length of the largest unsigned 64-bit number.
  const struct {
    const char* name;
    bool removed;
  } cases[] = {
      {"config.json.tmp-12345678901234567890", true},
      {"auth.json.tmp-7", true},
      {"a.gguf.download.json.tmp-0", true},
      {"config.json", false},
      {"config.json.tmp-", false},
      {"config.json.tmp-12x", false},
      {"config.json.tmp-123456789012345678901", false},  // longer than any 64-bit number
      {".tmp-5", false},
      {"notes.tmp", false},
  };
  for (const auto& c : cases) testing_support::write_file(dir / c.name, "x");
  // The folder and the link bear matching names, so it is their type that must spare them.
  fs::create_directory(dir / "folder.tmp-1");
  fs::create_symlink(dir / "config.json", dir / "link.tmp-2");

  core::remove_stale_temp_files(dir.path());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / "folder.tmp-1"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.tmp-2"));
  EXPECT_TRUE(core::remove_stale_temp_files(dir / "missing").empty());
}

}  // namespace
