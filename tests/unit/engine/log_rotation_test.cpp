/*
 * Checks how an engine log is moved aside once it is large enough, how numbered copies shift up
 * and which one is dropped, using files in temporary folders.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

namespace {

TEST(RotateEngineLog, RotatesFromExactlyTenMebibytes) {
  // 10485760 is 10 × 1024 × 1024, and one byte less leaves the log in place.
  const struct { std::uintmax_t size; bool rotated; } cases[] = {
      {10485759, false}, {10485760, true}, {12 * 1024 * 1024, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    testing_support::TempDir dir;
    write_file(dir / "e.log", std::string(c.size, 'x'));
    engine::rotate_engine_log(dir / "e.log");
    EXPECT_EQ(fs::exists(dir / "e.log.1"), c.rotated);
    EXPECT_EQ(fs::exists(dir / "e.log"), !c.rotated);
  }
}

TEST(RotateEngineLog, ShiftsCopiesAndDropsTheOldest) {
  testing_support::TempDir dir;
  write_file(dir / "llama-server.log", std::string(12 * 1024 * 1024, 'n'));
  write_file(dir / "llama-server.log.1", "copy1");
  // There is no copy 2, yet copy 3 must go as well: it is dropped at each rotation and not just
  // when another copy needs its place.
  write_file(dir / "llama-server.log.3", "copy3");
  engine::rotate_engine_log(dir / "llama-server.log");
  EXPECT_EQ(fs::file_size(dir / "llama-server.log.1"), 12u * 1024 * 1024);
  EXPECT_EQ(read_file(dir / "llama-server.log.2"), "copy1");
  EXPECT_FALSE(fs::exists(dir / "llama-server.log.3"));
}

TEST(RotateEngineLog, MissingFileIsIgnored) {
  testing_support::TempDir dir;
  engine::rotate_engine_log(dir / "none.log");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
