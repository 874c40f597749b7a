/*
 * Does the folder work of an engine install: it prepares the scratch folder, unpacks archives,
 * arranges the files and exchanges the result for the installed folder. The exchange renames the
 * old folder into scratch, then the new one into place. If it is cut between the two, the old
 * folder exists only under its aside name, which previous_kind_folder derives from the paths
 * alone; restore_cut_swap can therefore find it after a restart, and clear_scratch_dir spares it.
 * These folder renames need the scratch and kind folders on one file system.
 */
#include "download/package_files.h"

#include <signal.h>

#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
#include "download/archive.h"
#include "engine/port_reclaim.h"
#include "download/log.h"

namespace download {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {


// Shared by the rename of the old folder in replace_kind_folder and the deletion in
// remove_dir_with_retry.
constexpr int removal_attempts = 3;
constexpr std::chrono::milliseconds removal_pause{500};

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Compares whole components, so "a..b" passes while "bin/../x" is refused even though it stays
// inside. An empty path is refused too, as joined to a folder it would name the folder itself.
bool climbs_or_absolute(const fs::path& p) {
  if (p.empty() || p.has_root_path()) return true;
  for (const auto& part : p) {
    if (part == "..") return true;
  }
  return false;
}

}  // namespace

core::Result<void> reset_scratch_dir(const fs::path& scratch, const fs::path& kind_dir) {
  clear_scratch_dir(scratch, kind_dir);
  return core::create_dirs(scratch);
}

void clear_scratch_dir(const fs::path& scratch, const fs::path& kind_dir) {
  // Must come before any deletion: after a cut swap, scratch holds the only copy of the old
  // engine.
  restore_cut_swap(kind_dir, scratch);
  std::error_code ec;
  // A previous folder still there could not be put back: it is the only copy
  // of the old engine and of the user's files beside it.
  if (fs::exists(fs::symlink_status(kind_dir, ec)) ||
      !fs::is_directory(fs::symlink_status(previous_kind_folder(scratch, kind_dir), ec))) {
    fs::remove_all(scratch, ec);
    return;
  }
  logger()->warn("scratch folder kept: it holds the previous engine folder {}", core::debug_path(kind_dir));
}

fs::path previous_kind_folder(const fs::path& scratch, const fs::path& kind_dir) {
  // For a kind folder named "llama" this is "_previous_llama" in scratch. Swap, restore and
  // clearing must agree on the name, so they all take it from here.
  return scratch / ("_previous_" + core::path_text(kind_dir.filename()));
}

// False means that nothing was to be restored or that the rename failed. clear_scratch_dir
// therefore looks at the disk again instead of relying on the answer.
bool restore_cut_swap(const fs::path& kind_dir, const fs::path& scratch) {
  const fs::path aside = previous_kind_folder(scratch, kind_dir);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(aside, ec))) return false;
  // With a kind folder in place the swap got past its second rename: the old
  // folder is what is left to remove.
  if (fs::exists(fs::symlink_status(kind_dir, ec))) return false;
  fs::rename(aside, kind_dir, ec);
  if (ec) {
    logger()->error("engine folder restore failed: {} ({})", core::debug_path(kind_dir), ec.message());
    return false;
  }
  logger()->warn("引擎目录替换曾中断，已恢复原引擎目录: {}", core::debug_path(kind_dir));
  return true;
}

core::Result<fs::path> package_archive_path(const fs::path& scratch, std::string_view file_name) {
  const fs::path name{std::string(file_name)};
  // A single path component is required: "a.zip" lands in scratch, while "../a.zip" would leave it
  // and is refused.
  const bool plain = !file_name.empty() && file_name != "." && file_name != ".." &&
                     file_name.find('/') == std::string_view::npos && file_name.find('\0') == std::string_view::npos;
  if (!plain) return core::Error{fmt::format(fmt::runtime(texts::bad_package_file_name), file_name)};
  return scratch / name;
}

core::Result<void> unpack_package_file(const fs::path& archive, std::string_view file_name, const fs::path& destination) {
  // The name alone decides, with case counting; a file with neither ending is opened as a zip.
  if (ends_with(file_name, ".tar.gz") || ends_with(file_name, ".tgz")) return extract_tar_gz(archive, destination);
  return extract_zip(archive, destination);
}

void merge_files_flat(const fs::path& source, const fs::path& destination) {
  // The whole list first, so a destination inside the source is not walked
  // while it fills.
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) files.push_back(it->path());
  }
  for (const auto& file : files) {
    const fs::path target = destination / file.filename();
    std::error_code x;
    // This also covers a file that already lies directly in a destination inside the source: its
    // target is itself.
    if (fs::exists(fs::symlink_status(target, x))) continue;
    // The source is thrown away afterwards: moving is enough, and a copy of
    // a large runtime costs seconds. Across file systems, copy.
    fs::rename(file, target, x);
    if (x) fs::copy_file(file, target, x);
  }
}

core::Result<void> carry_over_files(const fs::path& old_folder, const fs::path& new_folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(old_folder, ec))) return core::ok();
  fs::recursive_directory_iterator it(old_folder, ec);
  if (ec) return core::Error{ec.message()};
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return core::Error{ec.message()};
    // The walk meets a folder before its content, so the parent of each target is already there.
    const fs::path target = new_folder / it->path().lexically_relative(old_folder);
    std::error_code x;
    const auto there = fs::symlink_status(target, x);
    const auto here = it->symlink_status(x);
    if (fs::exists(there)) {
      // A folder of the package takes the old one's content; anything else there wins.
      if (!(fs::is_directory(here) && fs::is_directory(there))) it.disable_recursion_pending();
      continue;
    }
    if (fs::is_symlink(here)) {
      // Copies the link itself, not what it points to.
      fs::copy_symlink(it->path(), target, x);
    } else if (fs::is_directory(here)) {
      fs::create_directory(target, x);
    } else if (fs::is_regular_file(here)) {
      // A link costs no copying and leaves the old folder complete, so the old engine still works
      // if the new one is rejected. Both names share one content until the old one is removed.
      fs::create_hard_link(it->path(), target, x);
      // A successful copy clears the link's error in x, so the check below sees only the last
      // step's result.
      if (x) fs::copy_file(it->path(), target, x);
    } else {
      continue;  // sockets, pipes and devices are no part of an engine
    }
    if (x) return core::Error{x.message()};
  }
  return core::ok();
}

core::Result<fs::path> gather_flat_package(const fs::path& scratch, const std::string& name) {
  const fs::path gathered = scratch / name;
  const fs::path collision = scratch / "_gather_collision";
  std::error_code ec;
  const auto st = fs::symlink_status(gathered, ec);
  // The package brought its own folder of this name, which is used as it is.
  if (fs::is_directory(st)) return gathered;
  bool set_aside = false;
  // A file may bear the folder's name. With a file "llama" and "lib.so" in scratch, the file waits
  // under the collision name and ends as llama/llama beside llama/lib.so.
  if (fs::exists(st)) {
    fs::rename(gathered, collision, ec);
    if (ec) return core::Error{ec.message()};
    set_aside = true;
  }
  fs::create_directories(gathered, ec);
  if (ec) return core::Error{ec.message()};

  // Listed in full before the first rename, so the folder is not changed while it is being walked.
  // Whatever lies in scratch is moved, so a downloaded archive must be deleted before this call.
  std::vector<fs::path> entries;
  fs::directory_iterator it(scratch, ec);
  if (ec) return core::Error{ec.message()};
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p == gathered || p == collision) continue;
    entries.push_back(p);
  }
  for (const auto& entry : entries) {
    fs::rename(entry, gathered / entry.filename(), ec);
    if (ec) return core::Error{fmt::format(fmt::runtime(texts::gather_failed), ec.message())};
  }
  if (set_aside) {
    fs::rename(collision, gathered / name, ec);
    if (ec) return core::Error{fmt::format(fmt::runtime(texts::gather_failed), ec.message())};
  }
  return gathered;
}

void kill_engine_dir_processes(const fs::path& folder) {
  std::vector<std::string> stopped;
  for (const auto& program : engine::programs_running_from(folder)) {
    // SIGKILL cannot be caught, but kill does not wait for the process to end. Only processes that
    // could be signalled are listed in the log.
    if (::kill(program.pid, SIGKILL) == 0) stopped.push_back(fmt::format("{} (pid {})", program.exe, program.pid));
  }
  if (!stopped.empty()) logger()->info("已终止占用引擎目录的进程: {}", fmt::join(stopped, ", "));
}

core::Result<void> remove_dir_with_retry(const fs::path& folder) {
  std::error_code ec;
  for (int attempt = 1; attempt <= removal_attempts; ++attempt) {
    // A folder that does not exist is no error for remove_all, so it counts as removed.
    fs::remove_all(folder, ec);
    if (!ec) return core::ok();
    std::this_thread::sleep_for(core::scaled(removal_pause));
  }
  return core::Error{fmt::format(fmt::runtime(texts::dir_occupied), ec.message())};
}

core::Result<void> replace_kind_folder(const fs::path& new_folder, const fs::path& kind_dir, const fs::path& scratch) {
  std::error_code ec;
  const auto st = fs::symlink_status(kind_dir, ec);
  fs::path aside;
  if (fs::is_directory(st)) {
    aside = previous_kind_folder(scratch, kind_dir);
    // A leftover from an earlier swap; a folder cannot be renamed onto one that is not empty. The
    // kind folder is in place here, so this is not the only copy.
    fs::remove_all(aside, ec);
    for (int attempt = 1; attempt <= removal_attempts; ++attempt) {
      fs::rename(kind_dir, aside, ec);
      if (!ec) break;
      std::this_thread::sleep_for(core::scaled(removal_pause));
    }
    if (ec) return core::Error{fmt::format(fmt::runtime(texts::dir_occupied), ec.message())};
  } else if (fs::exists(st)) {
    fs::remove(kind_dir, ec);  // a file or link where the folder belongs
  }

  fs::rename(new_folder, kind_dir, ec);
  if (ec) {
    // Saved now, because putting the old folder back reuses ec.
    const std::string cause = ec.message();
    if (!aside.empty()) {
      fs::rename(aside, kind_dir, ec);
      if (ec) logger()->error("engine folder restore failed: {} ({})", core::debug_path(kind_dir), ec.message());
    }
    return core::Error{fmt::format(fmt::runtime(texts::dir_replace_failed), cause)};
  }
  // A failed removal is only logged, since the new engine is already in place.
  if (!aside.empty()) {
    // The new folder is in place; what is left of the old one goes with the scratch folder.
    if (auto removed = remove_dir_with_retry(aside); !removed) {
      logger()->warn("old engine folder not removed: {}", removed.error().text);
    }
  }
  return core::ok();
}

core::Result<fs::path> locate_engine_program(const fs::path& kind_dir, std::string_view exe_name) {
  const fs::path rel{std::string(exe_name)};
  const fs::path exe = kind_dir / rel;
  std::error_code ec;
  // The name comes from the platform: it may only name a file inside the kind folder.
  if (climbs_or_absolute(rel) || !fs::exists(exe, ec)) {
    return core::Error{fmt::format(fmt::runtime(texts::exe_missing), exe_name)};
  }
  if (!core::is_valid_utf8(exe.native())) return core::Error{std::string(texts::path_not_utf8)};
  return exe;
}

}  // namespace download
