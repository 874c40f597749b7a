/*
 * Checks the private temporary folder and the files placed in it: their access modes, their names
 * and the moment they disappear. The folder tests build a set of application folders inside a
 * temporary home and look at what private_temp_dir makes of them, including when something else
 * already stands in the place. TempFile and TempPathGuard remove their file when they are
 * destroyed, so their tests use inner blocks and look at the path after the block ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/private_temp.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using testing_support::stands;
using testing_support::TempDir;

// Uses lstat so that a symlink would show its own mode, not that of its target. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so comparing with 0700 is exact.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(PrivateTempDir, CreatedPrivateUnderTheCacheFolderAndTightened) {
  TempDir home;
  const platform::Folders folders{home / "config", home / "data", home / "cache"};
  auto dir = platform::private_temp_dir(folders);
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_EQ(*dir, home / "cache" / "tmp");
  EXPECT_EQ(mode_of(*dir), 0700u);

  // Loosens the existing folder by hand: the next call must accept it and set it back to 0700, not
  // just leave what it finds.
  ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
  ASSERT_TRUE(platform::private_temp_dir(folders));
  EXPECT_EQ(mode_of(*dir), 0700u);

  // Without a cache folder the local data folder holds it.
  auto local = platform::private_temp_dir(platform::Folders{home / "config", home / "data", {}});
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, home / "data" / "tmp");
}

TEST(PrivateTempDir, RefusesASymlinkOrAFile) {
  TempDir home;
  // The link points to a real, usable folder, so a check that followed it would succeed.
  fs::create_directories(home / "elsewhere");
  fs::create_directories(home / "cache");
  fs::create_directory_symlink(home / "elsewhere", home / "cache" / "tmp");
  // Refusal must not turn into a fallback either: the data folder is set, yet the call fails.
  EXPECT_FALSE(platform::private_temp_dir(platform::Folders{home / "c", home / "d", home / "cache"}));

  testing_support::write_file(home / "file-cache" / "tmp", "x");
  EXPECT_FALSE(platform::private_temp_dir(platform::Folders{home / "c", home / "d", home / "file-cache"}));
}

// Unsafe bytes become underscores one by one: the two Chinese characters take 3 bytes each in
// UTF-8 and give 6. A leading dot gets an underscore in front, so ".." becomes "_..", an empty
// name becomes "_", and long names are cut to 96 characters.
TEST(SafeFileName, KeepsASafeSetOfCharacters) {
  const struct { std::string in, want; } cases[] = {
      {"inf-123_abc.wav", "inf-123_abc.wav"},
      {"../../etc/passwd", "_.._.._etc_passwd"},
      {"..", "_.."},
      {".hidden", "_.hidden"},
      {"", "_"},
      {"a b/c\\d\n", "a_b_c_d_"},
      {"语音", "______"},
      {std::string(200, 'x'), std::string(96, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::safe_file_name(c.in), c.want);
  }
}

TEST(TempFile, CreatedExclusivelyAndRemovedOnEveryPath) {
  TempDir dir;
  // Kept outside the block, because the path is still needed after the file object is gone.
  fs::path path;
  {
    auto file = platform::TempFile::create(dir.path(), "run-1.wav");
    ASSERT_TRUE(file) << file.error().text;
    path = file->path();
    EXPECT_EQ(mode_of(path), 0600u);
    ASSERT_TRUE(file->write("RIFF"));
    ASSERT_TRUE(file->close());
    EXPECT_EQ(testing_support::read_file(path), "RIFF");
    // Moving hands the removal over without removing early.
    platform::TempFile moved = std::move(*file);
    EXPECT_TRUE(stands(path));
  }
  // The moved-to object owned the file, so its destructor is the one that removed it.
  EXPECT_FALSE(stands(path));

  // A leftover of the same name is replaced, a symlink is never followed.
  testing_support::write_file(dir / "left.wav", "old");
  {
    auto file = platform::TempFile::create(dir.path(), "left.wav");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new"));
    // Read while the file is still open: write must not leave the text in a buffer until close.
    EXPECT_EQ(testing_support::read_file(dir / "left.wav"), "new");
  }
  testing_support::write_file(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "link.wav");
  {
    auto file = platform::TempFile::create(dir.path(), "link.wav");
    ASSERT_TRUE(file);  // the link itself was the leftover and went
    ASSERT_TRUE(file->write("x"));
  }
  // Had the link been followed, this file would now hold "x".
  EXPECT_EQ(testing_support::read_file(dir / "target"), "keep");
  EXPECT_FALSE(stands(dir / "link.wav"));
}

TEST(TempPathGuard, RemovesWhatAnotherWroteAndToleratesNothing) {
  TempDir dir;
  {
    // The guard is given only a path; the content comes from other code, as when a separate
    // program writes its output there.
    platform::TempPathGuard guard(dir / "out.json");
    testing_support::write_file(guard.path(), "{}");
  }
  EXPECT_FALSE(stands(dir / "out.json"));
  { platform::TempPathGuard never_written(dir / "none.json"); }
  // Destroying a guard whose file was never written must pass quietly.
  EXPECT_FALSE(stands(dir / "none.json"));
}

}  // namespace
