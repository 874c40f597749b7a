/*
 * Exercises the file-system steps of an engine package install on real temporary trees: flattening
 * or gathering the unpacked files, swapping the result in for the installed folder, and undoing a
 * swap that was cut short. The steps share a scratch folder in which the old folder waits as
 * `_previous_<folder name>`; the restore tests build that name by hand, so it has to match what
 * the swap uses. The later tests cover the name checks that keep paths inside a folder, the choice
 * of archive reader and the killing of programs that run from an engine folder. Error and log
 * texts are compared literally, so rewording one breaks a test.
 */
#include "download/package_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/archive_writer.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

using testing_support::stands;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Only the last path component survives the merge: `llama-b5000-bin/lib/libggml.so` arrives as
// `libggml.so`. When the destination already has a file of that name, the destination wins.
TEST(MergeFilesFlat, PutsEveryFileDirectlyInTheDestinationAndKeepsWhatIsThere) {
  TempDir dir;
  const fs::path src = dir / "scratch";
  const fs::path dst = dir / "llama";
  write_file(src / "llama-b5000-bin" / "llama-server", "new server");
  write_file(src / "llama-b5000-bin" / "lib" / "libggml.so", "new lib");
  write_file(src / "README.md", "readme");
  write_file(dst / "llama-server", "old server");  // already installed: stays
  // The link target is relative to the link's own folder, so it resolves to src/README.md. A merge
  // that followed links would therefore leave a second copy of the readme as `readme-link`.
  fs::create_symlink("README.md", src / "readme-link");

  download::merge_files_flat(src, dst);

  EXPECT_EQ(read_file(dst / "llama-server"), "old server");
  EXPECT_EQ(read_file(dst / "libggml.so"), "new lib");
  EXPECT_EQ(read_file(dst / "README.md"), "readme");
  EXPECT_FALSE(stands(dst / "lib"));
  EXPECT_FALSE(stands(dst / "llama-b5000-bin"));
  EXPECT_FALSE(stands(dst / "readme-link"));  // links are not followed
}

TEST(MergeFilesFlat, KeepsTheExecutableBit) {
  TempDir dir;
  write_file(dir / "src" / "bin" / "llama-server", "#!/bin/sh\n");
  fs::permissions(dir / "src" / "bin" / "llama-server", fs::perms(0755));
  fs::create_directories(dir / "dst");
  download::merge_files_flat(dir / "src", dir / "dst");
  // Masking with owner_exec keeps the check to that one bit: 0755 & 0100 is 0100, which differs
  // from none. The other mode bits may change in the copy without failing here.
  EXPECT_NE(fs::status(dir / "dst" / "llama-server").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// Each block is one layout an archive can unpack to, and the wanted result is the same: a folder
// of the given name holding the program. A failed ASSERT leaves the whole test function, so the
// blocks after it do not run.
TEST(GatherFlatPackage, GathersTheUnpackedPackageIntoOneFolder) {
  {
    SCOPED_TRACE("flat archive");
    TempDir dir;
    write_file(dir / "audiocpp_server", "exe");
    write_file(dir / "lib" / "libaudio.so", "so");
    auto g = download::gather_flat_package(dir.path(), "audiocpp");
    ASSERT_TRUE(g) << g.error().text;
    EXPECT_EQ(*g, dir / "audiocpp");
    EXPECT_EQ(read_file(dir / "audiocpp" / "audiocpp_server"), "exe");
    // Unlike the flat merge, gathering keeps subfolders, so `lib/libaudio.so` stays under `lib`.
    EXPECT_EQ(read_file(dir / "audiocpp" / "lib" / "libaudio.so"), "so");
    EXPECT_FALSE(stands(dir / "audiocpp_server"));
  }
  {
    SCOPED_TRACE("top folder of that name");
    TempDir dir;
    // A top folder that already has the wanted name is taken as the package itself, and its
    // siblings are not pulled in.
    write_file(dir / "audiocpp" / "audiocpp_server", "exe");
    write_file(dir / "stray.txt", "x");
    auto g = download::gather_flat_package(dir.path(), "audiocpp");
    ASSERT_TRUE(g);
    EXPECT_EQ(read_file(dir / "audiocpp" / "audiocpp_server"), "exe");
    EXPECT_FALSE(stands(dir / "audiocpp" / "stray.txt"));  // left behind, goes with the scratch folder
    EXPECT_TRUE(stands(dir / "stray.txt"));
  }
  {
    SCOPED_TRACE("a file with the folder's name");
    TempDir dir;
    // This file occupies the very path the new folder needs. It has to step aside before the
    // folder can be created and then ends up inside it under its own name, as sd_cpp/sd_cpp.
    write_file(dir / "sd_cpp", "file named like the folder");
    write_file(dir / "sd-cli", "exe");
    auto g = download::gather_flat_package(dir.path(), "sd_cpp");
    ASSERT_TRUE(g);
    EXPECT_EQ(read_file(dir / "sd_cpp" / "sd_cpp"), "file named like the folder");
    EXPECT_EQ(read_file(dir / "sd_cpp" / "sd-cli"), "exe");
    // A temporary name used while resolving the clash must not remain beside the finished folder.
    EXPECT_FALSE(stands(dir / "_gather_collision"));
  }
}

// The arguments are the new folder, the place it belongs, and the scratch folder where the old one
// is parked meanwhile. Parking instead of deleting is what makes a way back possible when the
// second move fails.
TEST(ReplaceKindFolder, LeavesEitherTheOldFolderOrTheCompleteNewOne) {
  {
    SCOPED_TRACE("new folder moves in, old one is gone");
    TempDir root;
    write_file(root / "sd_cpp" / "sd-cli", "old");
    // A file that exists only in the old folder tells a replacement from a merge: after the swap
    // it must be gone.
    write_file(root / "sd_cpp" / "old-only.txt", "old");
    write_file(root / "scratch" / "sd_cpp" / "sd-cli", "new");
    auto done = download::replace_kind_folder(root / "scratch" / "sd_cpp", root / "sd_cpp", root / "scratch");
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(read_file(root / "sd_cpp" / "sd-cli"), "new");
    EXPECT_FALSE(stands(root / "sd_cpp" / "old-only.txt"));
    EXPECT_FALSE(stands(root / "scratch" / "_previous_sd_cpp"));
  }
  {
    SCOPED_TRACE("new folder cannot move in: the old one is back");
    TempDir root;
    write_file(root / "sd_cpp" / "sd-cli", "old");
    // The scratch folder exists but `missing` does not, so the old folder can be parked and the
    // failure comes from moving the new one in.
    fs::create_directories(root / "scratch");
    auto done = download::replace_kind_folder(root / "scratch" / "missing", root / "sd_cpp", root / "scratch");
    ASSERT_FALSE(done);
    // Just the prefix is pinned; the cause that follows it is left open.
    EXPECT_TRUE(done.error().text.starts_with("引擎目录替换失败: ")) << done.error().text;
    EXPECT_EQ(read_file(root / "sd_cpp" / "sd-cli"), "old");
  }
  {
    SCOPED_TRACE("a file where the folder belongs");
    TempDir root;
    write_file(root / "crispasr", "stray file");
    write_file(root / "scratch" / "crispasr" / "crispasr", "new");
    ASSERT_TRUE(download::replace_kind_folder(root / "scratch" / "crispasr", root / "crispasr", root / "scratch"));
    EXPECT_EQ(read_file(root / "crispasr" / "crispasr"), "new");
  }
  {
    SCOPED_TRACE("a link where the folder belongs: its target is left alone");
    TempDir root;
    write_file(root / "elsewhere" / "keep.txt", "keep");
    // The swap has to act on the link itself. Deleting or writing through it would reach
    // `elsewhere`, which keep.txt would show.
    fs::create_directory_symlink(root / "elsewhere", root / "rapidocr");
    write_file(root / "scratch" / "rapidocr" / "ocr_server.py", "new");
    ASSERT_TRUE(download::replace_kind_folder(root / "scratch" / "rapidocr", root / "rapidocr", root / "scratch"));
    EXPECT_FALSE(fs::is_symlink(root / "rapidocr"));
    EXPECT_EQ(read_file(root / "elsewhere" / "keep.txt"), "keep");
  }
}

// The state a kill between the two renames of replace_kind_folder leaves.
TEST(RestoreCutSwap, PutsTheOldFolderBackBeforeAnyScratchFolderIsCleared) {
  // Rebuilds the cut state: no `llama` folder at all, the old one parked and the new one still
  // staged. The notes under `mine` are in the old folder only, so clearing scratch before
  // restoring would lose them for good.
  const auto cut_swap = [](const fs::path& root) {
    write_file(root / "scratch" / "_previous_llama" / "llama-server", "old");
    write_file(root / "scratch" / "_previous_llama" / "mine" / "notes.txt", "mine");
    write_file(root / "scratch" / "_staged_llama" / "llama-server", "new");
  };
  {
    SCOPED_TRACE("at start");
    TempDir root;
    cut_swap(root.path());
    // The result says whether something was put back. The second call below finds no parked folder
    // and returns false, so repeating it does no harm.
    EXPECT_TRUE(download::restore_cut_swap(root / "llama", root / "scratch"));
    EXPECT_EQ(read_file(root / "llama" / "llama-server"), "old");
    EXPECT_EQ(read_file(root / "llama" / "mine" / "notes.txt"), "mine");
    EXPECT_FALSE(download::restore_cut_swap(root / "llama", root / "scratch")) << "nothing left to put back";
  }
  {
    SCOPED_TRACE("the next install's reset of the scratch folder");
    TempDir root;
    cut_swap(root.path());
    // Here the scratch folder comes first and the kind folder second, the reverse of
    // restore_cut_swap. Both are paths, so the compiler will not catch a mix-up.
    ASSERT_TRUE(download::reset_scratch_dir(root / "scratch", root / "llama"));
    EXPECT_EQ(read_file(root / "llama" / "mine" / "notes.txt"), "mine");
    EXPECT_FALSE(stands(root / "scratch" / "_staged_llama"));
  }
  {
    SCOPED_TRACE("past the second rename: the new folder stays");
    TempDir root;
    cut_swap(root.path());
    // An existing `llama` folder is the sign that the second rename went through. The parked copy
    // is then outdated, and clearing scratch removes it along with the scratch folder itself.
    write_file(root / "llama" / "llama-server", "new");
    EXPECT_FALSE(download::restore_cut_swap(root / "llama", root / "scratch"));
    download::clear_scratch_dir(root / "scratch", root / "llama");
    EXPECT_EQ(read_file(root / "llama" / "llama-server"), "new");
    EXPECT_FALSE(stands(root / "scratch"));
  }
}

TEST(LocateEngineProgram, NamesOnlyFilesInsideTheKindFolder) {
  TempDir root;
  write_file(root / "llama" / "llama-server", "exe");
  write_file(root / "rapidocr" / "python" / "bin" / "python3", "exe");
  write_file(root / "outside-program", "exe");
  EXPECT_EQ(*download::locate_engine_program(root / "llama", "llama-server"), root / "llama" / "llama-server");
  EXPECT_TRUE(download::locate_engine_program(root / "rapidocr", "python/bin/python3"));
  // `sd-cli` is absent, while `../outside-program` does exist but lies outside the folder. With
  // `/bin/sh`, joining by operator/ would drop the folder and yield the absolute path, so
  // existence alone cannot be the test.
  for (const std::string name : {"sd-cli", "../outside-program", "/bin/sh", ""}) {
    SCOPED_TRACE(name);
    auto found = download::locate_engine_program(root / "llama", name);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text, "包内未找到 " + name + "，请检查包内容");
  }
}

TEST(PackageArchivePath, TakesOnlyPlainFileNames) {
  TempDir scratch;
  EXPECT_EQ(*download::package_archive_path(scratch.path(), "llama.zip"), scratch / "llama.zip");
  // Refused names include those with a folder part and the dot entries. `/tmp/llama.zip` matters
  // because joining an absolute path to the scratch folder discards the scratch folder.
  for (const std::string name : {"../llama.zip", "sub/llama.zip", "/tmp/llama.zip", "..", ".", ""}) {
    SCOPED_TRACE(name);
    auto path = download::package_archive_path(scratch.path(), name);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text, "引擎包文件名无效: " + name);
  }
}

TEST(UnpackPackageFile, ChoosesTheReaderByTheCaseSensitiveEnding) {
  TempDir dir;
  fs::create_directories(dir / "out");
  // The file on disk is called `pkg` without an ending, so the reader can only be chosen from the
  // separate name argument. The content is a tar.gz in every case below.
  testing_support::write_archive(dir / "pkg", testing_support::ArchiveFormat::tar_gz,
                                 {testing_support::ArchiveEntry::file("engine", "x")});
  for (const std::string name : {"pkg.tgz", "pkg.tar.gz"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(download::unpack_package_file(dir / "pkg", name, dir / "out"));
  }
  // `.TGZ` differs in case and `.tar.gz.bak` merely contains the ending, so neither selects the
  // tar reader, and gzip bytes do not parse as ZIP.
  for (const std::string name : {"pkg.TGZ", "pkg.zip", "pkg.tar.gz.bak"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(download::unpack_package_file(dir / "pkg", name, dir / "out"));  // read as ZIP
  }
}

TEST(KillEngineDirProcesses, KillsOnlyProgramsUnderTheFolder) {
  TempDir dir;
  fs::create_directories(dir / "engine" / "bin");
  fs::create_directories(dir / "engine2");
  // Running a copy of `sleep` gives the process an executable path under the folder, which is what
  // should mark it for killing.
  fs::copy_file("/bin/sleep", dir / "engine" / "bin" / "sleep");
  // A plain string comparison would take `engine2` for something under `engine`; the match has to
  // stop at a path separator.
  fs::copy_file("/bin/sleep", dir / "engine2" / "sleep");  // same prefix, another folder
  testing_support::ChildProcess inside((dir / "engine" / "bin" / "sleep").string(), {"30"});
  testing_support::ChildProcess beside((dir / "engine2" / "sleep").string(), {"30"});
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return fs::exists("/proc/" + std::to_string(inside.pid()) + "/exe"); }, 2s));

  testing_support::LogCapture logs;
  download::kill_engine_dir_processes(dir / "engine");

  // Both programs sleep for 30 seconds, far beyond these waits, so an exit within 2 s means a
  // kill. The second wait is expected to run out, which is why it is short.
  EXPECT_TRUE(inside.wait_exit(2s));
  EXPECT_FALSE(beside.wait_exit(200ms));
  EXPECT_TRUE(logs.contains("已终止占用引擎目录的进程: "));
  EXPECT_TRUE(logs.contains("(pid " + std::to_string(inside.pid()) + ")"));
}

}  // namespace
