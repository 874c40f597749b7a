#pragma once

// The user's words for what stops an engine install or upgrade. The system's
// or the library's own words go to the log beside them.

#include <string>
#include <string_view>

#include "core/result.h"

namespace download {

namespace texts {
inline constexpr std::string_view disk_full = "磁盘空间不足，请清理磁盘空间后重试";
inline constexpr std::string_view no_write_access = "没有写入引擎目录的权限，请检查引擎目录及其权限设置";
inline constexpr std::string_view disk_failed = "读写引擎目录失败，请检查引擎目录所在的磁盘";
inline constexpr std::string_view package_damaged = "引擎包已损坏，无法解压，请重新安装";
inline constexpr std::string_view unsafe_entry = "引擎包含有指向包外的路径，已拒绝安装: {}";
inline constexpr std::string_view download_failed = "引擎包下载失败，请检查网络后重试";
}  // namespace texts

// The words for a file operation that failed with this errno.
std::string_view file_failure_text(int error);

// The same for a failure known by the system's text only (the strerror text
// the file helpers answer); text that is not one counts as a disk failure.
std::string_view file_failure_text(std::string_view system_text);

// The user's text as the error, the cause logged beside it.
core::Error told(std::string_view user_text, std::string_view cause);

// A file helper's error in the user's words.
core::Error told_file_failure(const core::Error& system_error);

}  // namespace download
