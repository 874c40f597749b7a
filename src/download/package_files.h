#pragma once

// The file work of installs and upgrades under the engine root. All of it is
// blocking: run it on the blocking pool.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace download {

namespace texts {
inline constexpr std::string_view dir_occupied =
    "引擎目录被占用，无法清理旧版本（可能有任务运行或杀毒软件扫描中），请稍后重试: {}";
inline constexpr std::string_view dir_replace_failed = "引擎目录替换失败: {}";
inline constexpr std::string_view gather_failed = "平铺包归拢失败: {}";
inline constexpr std::string_view exe_missing = "包内未找到 {}，请检查包内容";
inline constexpr std::string_view path_not_utf8 = "路径包含非 UTF-8 字符";
inline constexpr std::string_view bad_package_file_name = "引擎包文件名无效: {}";
}  // namespace texts

// Removes the scratch folder with its content (failures ignored) and creates
// it anew; an old kind folder left aside in it by a cut swap is put back
// first (restore_cut_swap).
core::Result<void> reset_scratch_dir(const std::filesystem::path& scratch, const std::filesystem::path& kind_dir);

// Removes the scratch folder with its content, failures ignored, after the
// same restore.
void clear_scratch_dir(const std::filesystem::path& scratch, const std::filesystem::path& kind_dir);

// Where replace_kind_folder sets the old kind folder aside.
std::filesystem::path previous_kind_folder(const std::filesystem::path& scratch, const std::filesystem::path& kind_dir);

// A swap cut short between its two renames (the client killed) leaves no
// kind folder and the old one aside in the scratch folder: it is renamed
// back, with whatever the user kept in it. True when it was put back.
bool restore_cut_swap(const std::filesystem::path& kind_dir, const std::filesystem::path& scratch);

// scratch / file_name, for a file name that is one plain name (no folder
// part, not "." or ".."): the name comes from the platform.
core::Result<std::filesystem::path> package_archive_path(const std::filesystem::path& scratch,
                                                         std::string_view file_name);

// Unpacks by the file name's ending (case-sensitive): ".tar.gz" and ".tgz"
// as tar+gzip, anything else as ZIP.
core::Result<void> unpack_package_file(const std::filesystem::path& archive, std::string_view file_name,
                                       const std::filesystem::path& destination);

// Moves every regular file of the source tree, at any depth, directly into
// the destination folder (copies where a move cannot be made); the source is
// left to be removed. Names already there win, and so does the first of
// two files of one name. Links are not followed; failures are skipped.
void merge_files_flat(const std::filesystem::path& source, const std::filesystem::path& destination);

// Puts every entry of the old folder, at any depth, into the new one where
// the new one has nothing of that name: files as hard links (copies across
// file systems), links as links, folders made and filled the same way. The
// old folder is left as it is; an old folder that does not exist gives
// nothing to carry. The error is the system's text.
core::Result<void> carry_over_files(const std::filesystem::path& old_folder, const std::filesystem::path& new_folder);

// Makes sure the unpacked package sits in scratch / name: a folder of that
// name is taken as it is; otherwise every entry of the scratch folder is moved
// into a new one (a file of that name ending up inside it under its name).
core::Result<std::filesystem::path> gather_flat_package(const std::filesystem::path& scratch, const std::string& name);

// Kills every process whose executable lies under the folder and logs them.
void kill_engine_dir_processes(const std::filesystem::path& folder);

// Removes the folder with its content: three attempts, 500 ms after each failure.
core::Result<void> remove_dir_with_retry(const std::filesystem::path& folder);

// Puts the new folder in place of the kind folder. The old one is renamed
// aside into the scratch folder first and removed only once the new one is in
// place; should the new one fail to move in, the old one is put back. So the
// kind folder is always either the old one or the complete new one.
core::Result<void> replace_kind_folder(const std::filesystem::path& new_folder, const std::filesystem::path& kind_dir,
                                       const std::filesystem::path& scratch);

// kind_dir / exe_name when that names something inside the kind folder that
// exists, else "包内未找到 {}，请检查包内容"; "路径包含非 UTF-8 字符" for a path
// that is not UTF-8.
core::Result<std::filesystem::path> locate_engine_program(const std::filesystem::path& kind_dir,
                                                          std::string_view exe_name);

}  // namespace download
