/*
 * Unpacks ZIP and tar.gz packages, written on the spot or taken from the fixtures folder, and
 * checks what lands on disk. Many tests send the same entries through both formats, because the
 * two answer a bad entry differently: ZIP ends with an error, while tar skips it and goes on. Each
 * test works in a temporary folder with the destination inside it, so that files outside the
 * destination can be checked as well. The last part covers limits on unpacked size and entry
 * count.
 */
#include "download/archive.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "download/failure_texts.h"
#include "support/archive_writer.h"
#include "support/test_support.h"

namespace {

using testing_support::stands;

namespace fs = std::filesystem;
using testing_support::ArchiveEntry;
using testing_support::ArchiveFormat;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_archive;
using E = ArchiveEntry;

// The source folder comes from the build as a macro, so the fixtures are found from any working
// directory.
const fs::path fixtures = fs::path(VELMORASTIC_SOURCE_DIR) / "tests" / "fixtures" / "archives";

// Has to match the file packed in the method fixtures: 20 lines of 23 bytes, 460 bytes in all.
std::string hello_text() {
  std::string s;
  for (int i = 0; i < 20; ++i) s += "hello from the package\n";
  return s;
}

// Uses the default limits; the size test further down calls the two functions itself to pass
// smaller ones.
core::Result<void> extract(ArchiveFormat format, const fs::path& archive, const fs::path& dest) {
  return format == ArchiveFormat::zip ? download::extract_zip(archive, dest) : download::extract_tar_gz(archive, dest);
}

TEST(ExtractZip, ReadsEveryEntryMethodOfEnginePackages) {
  // There is one fixture for each method. Each is unpacked into a new folder, so a file left by
  // one method cannot pass for the result of the next.
  for (const char* method : {"deflate", "bzip2", "lzma", "xz", "zstd", "ppmd"}) {
    SCOPED_TRACE(method);
    TempDir dir;
    auto done = download::extract_zip(fixtures / ("method-" + std::string(method) + ".zip"), dir.path());
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(read_file(dir / "hello.txt"), hello_text());
  }
}

TEST(ExtractZip, AnUnreadableMethodIsADamagedPackageWithTheMethodInTheLog) {
  testing_support::LogCapture logs;
  TempDir dir;
  auto done = download::extract_zip(fixtures / "method-deflate64.zip", dir.path());
  ASSERT_FALSE(done);
  // The user gets the general text for a damaged package; the name of the method goes to the log
  // only.
  EXPECT_EQ(done.error().text, download::texts::package_damaged);
  EXPECT_TRUE(logs.contains("compression method")) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("deflation-64-bit")) << ::testing::PrintToString(logs.lines());
}

// The hostile entries of packages. ZIP stops at them with an error, tar passes
// over them; neither writes anything outside the destination.
TEST(Extract, NeverWritesOutsideTheDestination) {
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;  // "{outside}" in a name or target is replaced
    std::vector<std::string> outside_must_not_exist;
  };
  // The link cases need two entries, because the link itself writes nothing outside: it is the
  // file sent through it that would.
  const std::vector<Case> cases = {
      {"climbing entry", {E::file("../escaped.txt", "x")}, {"escaped.txt"}},
      {"climbing inside a folder", {E::file("sub/../../escaped.txt", "x")}, {"escaped.txt"}},
      {"absolute entry", {E::file("{outside}/absolute.txt", "x")}, {"absolute.txt"}},
      {"link to an outside folder, then a file through it",
       {E::symlink("out", "{outside}"), E::file("out/through.txt", "x")},
       {"through.txt"}},
      {"climbing relative link", {E::symlink("up", "../.."), E::file("up/through.txt", "x")},
       {"through.txt"}},
  };
  for (auto format : {ArchiveFormat::zip, ArchiveFormat::tar_gz}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (format == ArchiveFormat::zip ? " (zip)" : " (tar.gz)"));
      TempDir base;
      const fs::path outside = base / "outside";
      // The destination lies two levels down, so a climb still ends inside the temporary folder
      // where the checks can see it: ../escaped.txt would land in root, and up/through.txt in
      // base.
      const fs::path dest = base / "root" / "scratch";
      fs::create_directories(outside);
      fs::create_directories(dest);
      std::vector<ArchiveEntry> entries = {E::file("good.txt", "good")};
      // Each entry is copied, so the table keeps its placeholder for the second format.
      for (auto e : c.entries) {
        for (std::string* s : {&e.name, &e.link}) {
          // 9 is the length of "{outside}". The real path is known only now, as the temporary
          // folder is new for each case.
          if (auto at = s->find("{outside}"); at != std::string::npos) s->replace(at, 9, outside.string());
        }
        entries.push_back(e);
      }
      const fs::path archive = base / "pkg";
      write_archive(archive, format, entries);

      auto done = extract(format, archive, dest);
      if (format == ArchiveFormat::zip) {
        ASSERT_FALSE(done);
        // Only the fixed opening is compared; what follows the colon is left open.
        EXPECT_TRUE(done.error().text.starts_with("引擎包含有指向包外的路径，已拒绝安装: ")) << done.error().text;
      } else {
        ASSERT_TRUE(done) << done.error().text;
      }
      EXPECT_EQ(read_file(dest / "good.txt"), "good");  // written before the bad entry
      for (const auto& name : c.outside_must_not_exist) {
        // The name is looked for in each folder a climb or a link could reach: the outside folder,
        // the destination's parent and the one above it.
        EXPECT_FALSE(stands(outside / name));
        EXPECT_FALSE(stands(base / "root" / name));
        EXPECT_FALSE(stands(base / name));
      }
      // The links must not remain either, since one left in place would lead a later write
      // outside.
      EXPECT_FALSE(fs::is_symlink(dest / "out"));
      EXPECT_FALSE(fs::is_symlink(dest / "up"));
    }
  }
}

TEST(ExtractTarGz, DropsLeadingRootComponents) {
  TempDir base;
  fs::create_directories(base / "dest");
  // Tar takes an absolute path as relative to the destination, so /opt/engine/bin/tool ends up as
  // dest/opt/engine/bin/tool. ZIP refuses such an entry, as the table above shows.
  write_archive(base / "pkg.tgz", ArchiveFormat::tar_gz, {E::file("/opt/engine/bin/tool", "t")});
  ASSERT_TRUE(download::extract_tar_gz(base / "pkg.tgz", base / "dest"));
  EXPECT_EQ(read_file(base / "dest" / "opt" / "engine" / "bin" / "tool"), "t");
}

TEST(Extract, KeepsLinksThatStayInside) {
  for (auto format : {ArchiveFormat::zip, ArchiveFormat::tar_gz}) {
    SCOPED_TRACE(format == ArchiveFormat::zip ? "zip" : "tar.gz");
    TempDir base;
    fs::create_directories(base / "dest");
    // The link bin/lib climbs with "../lib", but from inside bin, so it ends at dest/lib. A link
    // has to be judged from the folder it is in; refusing every ".." would break packages like
    // this one.
    write_archive(base / "pkg", format,
                  {E::file("lib/libengine.so.1", "so"),
                   E::symlink("lib/libengine.so", "libengine.so.1"),
                   E::file("bin/engine", "exe", 0755),
                   E::symlink("bin/lib", "../lib")});
    auto done = extract(format, base / "pkg", base / "dest");
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(read_file(base / "dest" / "lib" / "libengine.so"), "so");
    EXPECT_TRUE(fs::is_symlink(base / "dest" / "bin" / "lib"));
    EXPECT_EQ(read_file(base / "dest" / "bin" / "lib" / "libengine.so.1"), "so");
  }
}

// Each link alone points inside; together the first one resolves outside.
TEST(Extract, RemovesALinkThatLeavesThroughAnotherLink) {
  for (auto format : {ArchiveFormat::zip, ArchiveFormat::tar_gz}) {
    SCOPED_TRACE(format == ArchiveFormat::zip ? "zip" : "tar.gz");
    TempDir base;
    fs::create_directories(base / "dest");
    // Read as plain text, q/.. is the destination itself. Once q points to ".", q is the
    // destination and q/.. is its parent. The link p is written first, when q does not exist yet,
    // so the escape shows only when both are there.
    write_archive(base / "pkg", format, {E::symlink("p", "q/.."), E::symlink("q", ".")});
    auto done = extract(format, base / "pkg", base / "dest");
    // ZIP reports the escape as a failure and tar does not, but with both formats p is gone and
    // the harmless q stays.
    EXPECT_EQ(static_cast<bool>(done), format == ArchiveFormat::tar_gz);
    EXPECT_FALSE(stands(base / "dest" / "p"));
    EXPECT_TRUE(fs::is_symlink(base / "dest" / "q"));
  }
}

TEST(ExtractTarGz, HardLinksOnlyToFilesInside) {
  TempDir base;
  fs::create_directories(base / "dest");
  testing_support::write_file(base / "secret.txt", "secret");
  // A hard link is a second name for the same file, so stolen.txt would give the package access to
  // secret.txt. The entry through.txt tries the same by way of p, which resolves to the
  // destination's parent.
  write_archive(base / "pkg.tgz", ArchiveFormat::tar_gz,
                {E::file("a.txt", "inside"),
                 E::hardlink("same.txt", "a.txt"),
                 E::hardlink("stolen.txt", "../secret.txt"),
                 E::symlink("q", "."),
                 E::symlink("p", "q/.."),
                 E::hardlink("through.txt", "p/secret.txt")});
  auto done = download::extract_tar_gz(base / "pkg.tgz", base / "dest");
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(read_file(base / "dest" / "same.txt"), "inside");
  EXPECT_FALSE(stands(base / "dest" / "stolen.txt"));
  EXPECT_FALSE(stands(base / "dest" / "through.txt"));
  // A count of 1 shows that the file got no second name anywhere, not just under the two names
  // checked above.
  EXPECT_EQ(fs::hard_link_count(base / "secret.txt"), 1u);
}

TEST(Extract, RestoresNoSetuidBitsButKeepsExecutableOnes) {
  for (auto format : {ArchiveFormat::zip, ArchiveFormat::tar_gz}) {
    SCOPED_TRACE(format == ArchiveFormat::zip ? "zip" : "tar.gz");
    TempDir base;
    fs::create_directories(base / "dest");
    // 06755 is setuid and setgid on top of rwxr-xr-x. The first two must be dropped, while the
    // owner's execute bit has to survive or the engine could not be started.
    write_archive(base / "pkg", format, {E::file("engine", "#!/bin/sh\n", 06755)});
    ASSERT_TRUE(extract(format, base / "pkg", base / "dest"));
    struct stat st {};
    ASSERT_EQ(::stat((base / "dest" / "engine").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  }
}

TEST(Extract, ReplacesExistingFiles) {
  for (auto format : {ArchiveFormat::zip, ArchiveFormat::tar_gz}) {
    TempDir base;
    // The old content is 14 bytes long and the new one 3, so a file overwritten without being cut
    // short would keep a tail and fail the comparison.
    testing_support::write_file(base / "dest" / "bin" / "engine", "old and longer");
    write_archive(base / "pkg", format, {E::file("bin/engine", "new")});
    ASSERT_TRUE(extract(format, base / "pkg", base / "dest"));
    EXPECT_EQ(read_file(base / "dest" / "bin" / "engine"), "new");
  }
}

TEST(ExtractTarGz, TakesModificationTimesFromTheArchive) {
  TempDir base;
  fs::create_directories(base / "dest");
  write_archive(base / "pkg.tgz", ArchiveFormat::tar_gz, {E::file("f", "x")});
  ASSERT_TRUE(download::extract_tar_gz(base / "pkg.tgz", base / "dest"));
  struct stat st {};
  ASSERT_EQ(::stat((base / "dest" / "f").c_str(), &st), 0);
  // A file that kept the time of its extraction would show the current clock and not this fixed
  // value.
  EXPECT_EQ(st.st_mtime, 1700000000);
}

// Damaged packages fail instead of leaving a half-written engine that looks whole.
TEST(Extract, DamagedArchivesFail) {
  TempDir base;
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "engine bytes " + std::to_string(i) + "\n";

  // A stored ZIP entry with one byte changed: only its CRC tells (a warning of the reader).
  write_archive(base / "stored.zip", ArchiveFormat::zip, {E::file("engine", body)}, true);
  std::string zip = read_file(base / "stored.zip");
  // The search works because the entry is stored uncompressed, so its text stands in the archive
  // as it is. Changing one letter keeps all sizes and offsets intact.
  const auto at = zip.find("engine bytes 1000");
  ASSERT_NE(at, std::string::npos);
  zip[at] = 'E';
  testing_support::write_file(base / "crc.zip", zip);

  write_archive(base / "whole.tgz", ArchiveFormat::tar_gz, {E::file("engine", body)});
  const std::string tgz = read_file(base / "whole.tgz");
  // Half of a tar.gz breaks off inside the compressed stream; half of a ZIP, on the next line,
  // also lacks the central directory, which stands at its end.
  testing_support::write_file(base / "cut.tgz", tgz.substr(0, tgz.size() / 2));
  testing_support::write_file(base / "cut.zip", zip.substr(0, zip.size() / 2));
  testing_support::write_file(base / "not-an-archive", "plain text");

  // A file that is not there is no damaged package: the "missing" row expects the text for disk
  // failures.
  const struct {
    const char* file;
    ArchiveFormat format;
    std::string_view said;
  } cases[] = {{"crc.zip", ArchiveFormat::zip, download::texts::package_damaged},
               {"cut.zip", ArchiveFormat::zip, download::texts::package_damaged},
               {"cut.tgz", ArchiveFormat::tar_gz, download::texts::package_damaged},
               {"not-an-archive", ArchiveFormat::zip, download::texts::package_damaged},
               {"not-an-archive", ArchiveFormat::tar_gz, download::texts::package_damaged},
               {"missing", ArchiveFormat::zip, download::texts::disk_failed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testing_support::LogCapture logs;
    // Made anew for each row and removed at its end, so a partly written file does not reach the
    // next row.
    fs::create_directories(base / "dest");
    auto done = extract(c.format, base / c.file, base / "dest");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, c.said);
    // The library's own words are in the log beside the user's.
    const auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      // The full-width bracket takes three bytes in UTF-8, so a pair of them would add 6. More
      // than 8 bytes beyond the user's text means that words stand between them.
      return l.starts_with(std::string(c.said) + "（") && l.size() > c.said.size() + 8;
    })) << ::testing::PrintToString(lines);
    fs::remove_all(base / "dest");
  }
}

}  // namespace

namespace bombs {

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Small limits stand in for the real ones: the archives stay tiny.
TEST(Extract, StopsAtTheUnpackedSizeAndTheEntryCount) {
  // Four times the size of these tiny archives is still below the floor, so 65536 bytes is the
  // bound that counts. Two entries of 40000 zeros make 80000 and are refused though each alone
  // would pass, so the sum over the archive is what is measured; 30000 + 2 stays within.
  const download::ExtractLimits limits{.size_factor = 4, .min_bytes = 64 * 1024, .max_bytes = 1 << 20, .max_entries = 5};
  const std::string zeros(512 * 1024, '\0');  // packs to a few hundred bytes
  std::vector<ArchiveEntry> many;
  // Six files of one byte: one more than max_entries, and so far below the size bound that only
  // the count can refuse them.
  for (int i = 0; i < 6; ++i) many.push_back(E::file("f" + std::to_string(i), "x"));
  const struct {
    const char* what;
    std::vector<ArchiveEntry> entries;
    std::string_view refusal;  // empty: unpacks
  } cases[] = {
      {"zeros far beyond the archive's size", {E::file("a.bin", "a"), E::file("bomb.bin", zeros)}, "引擎包解压后超过 "},
      {"the same bytes spread over entries", {E::file("a", zeros.substr(0, 40000)), E::file("b", zeros.substr(0, 40000))},
       "引擎包解压后超过 "},
      {"more entries than allowed", many, "引擎包条目超过 5 个，疑似异常包，已拒绝"},
      {"within both bounds", {E::file("a", zeros.substr(0, 30000)), E::file("b", "y"), E::file("c", "z")}, ""},
  };
  for (auto format : {ArchiveFormat::zip, ArchiveFormat::tar_gz}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (format == ArchiveFormat::zip ? " (zip)" : " (tar.gz)"));
      TempDir dir;
      const fs::path archive = dir / "pkg";
      write_archive(archive, format, c.entries);
      const fs::path dest = dir / "out";
      fs::create_directories(dest);
      auto done = format == ArchiveFormat::zip ? download::extract_zip(archive, dest, limits)
                                               : download::extract_tar_gz(archive, dest, limits);
      if (c.refusal.empty()) {
        EXPECT_TRUE(done) << done.error().text;
      } else {
        ASSERT_FALSE(done);
        // Both size rows stop at the fixed words before the figure, so the way the limit is
        // printed is not tied down here.
        EXPECT_TRUE(starts_with(done.error().text, c.refusal)) << done.error().text;
      }
    }
  }
}

TEST(ExtractLimits, ScaleWithTheArchiveBetweenAFloorAndACeiling) {
  const download::ExtractLimits limits;
  constexpr std::uint64_t mb = 1 << 20;
  EXPECT_EQ(limits.bytes_for(0), 64 * mb);
  EXPECT_EQ(limits.bytes_for(900 * 1024), 64 * mb);  // a 0.9 MB archive never unpacks to 200 MB
  // 10 MB giving 500 MB shows a default factor of 50. By that, 900 KB would give about 44 MB and
  // is raised to the floor of 64 MB, while 1024 MB would give 50 GB and is held at the ceiling of
  // 16 GB.
  EXPECT_EQ(limits.bytes_for(10 * mb), 500 * mb);
  EXPECT_EQ(limits.bytes_for(1024 * mb), std::uint64_t{16} << 30);
  // This size times 50 does not fit in 64 bits. The ceiling must come out all the same, and not a
  // product that has wrapped round.
  EXPECT_EQ(limits.bytes_for(UINT64_MAX / 2), std::uint64_t{16} << 30);
}

}  // namespace bombs
