#pragma once

// File helpers shared by every module. None of them throws.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace core {

// The whole file as bytes, or the cause's text.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes through a temporary file in the same folder and renames it into
// place, so a crash never leaves half a file. mode (e.g. 0600) applies to the
// new file when given. Creates no folders. Without sync the content is not
// forced to the disk first (still whole after a process crash; for files
// rewritten often whose loss at a power cut costs nothing).
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               std::optional<unsigned> mode = std::nullopt, bool sync = true);

// True for the name of write_file_atomic's temporary file: the target's
// name, ".tmp-" and a decimal number.
bool is_atomic_temp_name(std::string_view name);

// Removes the temporary files of write_file_atomic that a process killed
// mid-write leaves, directly in dir (links and folders stay). Only safe while
// no writer can be at work there, e.g. at start under the single instance.
// Answers the names removed; a folder that cannot be listed gives none.
std::vector<std::string> remove_stale_temp_files(const std::filesystem::path& dir);

// Writes every byte to the descriptor, through short writes and EINTR.
// 0, or the errno of the write that failed.
[[nodiscard]] int write_all(int fd, std::string_view data);

// Creates the folder and its parents; failures are returned, not thrown.
Result<void> create_dirs(const std::filesystem::path& dir);

// create_dirs for a folder of the client's own: the folder itself (not its
// parents) is made 0700 whatever the umask, also when an earlier run left it
// open to others. One of another owner is left as it is.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Size of a regular file, or nothing when its metadata cannot be read.
std::optional<std::uintmax_t> file_size(const std::filesystem::path& path);

// True when `path` lies inside `dir` component-wise after normalisation
// (lexically; no symlinks are resolved).
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

// A path as text, invalid sequences replaced (the form stored in config.json).
std::string path_text(const std::filesystem::path& path);

// A name that stays in the folder it is joined to: one component, no
// separator of either kind, not "", "." or "..", no drive prefix ("C:"), no
// NUL. File names from the page and the catalog must be like this.
bool is_plain_file_name(std::string_view name);

inline constexpr std::string_view unsafe_file_name_text = "模型文件名不合法（只能是模型目录中的文件名）: {}";

// The file `name` directly in `dir`; a name that is not plain is refused with
// unsafe_file_name_text, so a catalog row never reaches outside the folder.
Result<std::filesystem::path> join_file_name(const std::filesystem::path& dir, std::string_view name);

}  // namespace core
