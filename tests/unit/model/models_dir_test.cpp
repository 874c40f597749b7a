/*
 * Pins which names count as a plain file name, with no separators or drive prefix, and when a path
 * lies directly inside a directory.
 */
#include <gtest/gtest.h>

#include "model/models_dir.h"

namespace {

TEST(ModelsDir, PlainFileNames) {
  for (const char* name : {"a.wav", "..a", "a..b.txt", "qwen-7b.Q4_K_M.gguf", "模型.gguf"}) {
    EXPECT_TRUE(model::is_plain_file_name(name)) << name;
  }
  for (const char* name : {"", ".", "..", "../evil.wav", "/etc/passwd", "sub/a.wav", "a\\b.wav", "C:evil.gguf"}) {
    EXPECT_FALSE(model::is_plain_file_name(name)) << name;
  }
  // The explicit length keeps the NUL in the view; built from a bare literal it would end at "a",
  // which is accepted.
  EXPECT_FALSE(model::is_plain_file_name(std::string_view("a\0b", 3)));
}

TEST(ModelsDir, LiesDirectlyIn) {
  EXPECT_TRUE(model::lies_directly_in("/m/a.gguf", "/m"));
  EXPECT_TRUE(model::lies_directly_in("/m/a.gguf", "/m/"));
  // A "." segment adds no directory level, while ".." leads out of /m.
  EXPECT_TRUE(model::lies_directly_in("/m/./a.gguf", "/m"));
  EXPECT_FALSE(model::lies_directly_in("/m/sub/a.gguf", "/m"));
  EXPECT_FALSE(model::lies_directly_in("/m/../etc/a.gguf", "/m"));
  EXPECT_FALSE(model::lies_directly_in("/other/a.gguf", "/m"));
  EXPECT_FALSE(model::lies_directly_in("/m/..", "/m"));
}

}  // namespace
