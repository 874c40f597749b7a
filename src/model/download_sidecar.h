#pragma once

// The sidecar of an unfinished model file download: "<file>.download.json"
// beside the file, describing what is fetched, from where, into which files,
// how far it came and how it stopped. Written pretty-printed with every key;
// read back strictly, and anything that does not read counts as no sidecar.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"

namespace model {

// The statuses a writer puts into a sidecar. A finished or cancelled download
// has no sidecar at all.
namespace meta_status {
inline constexpr std::string_view downloading = "downloading";
inline constexpr std::string_view paused = "paused";
inline constexpr std::string_view failed = "failed";
}  // namespace meta_status

struct ModelDownloadMeta {
  std::string model_name;
  std::string gguf_filename;
  std::string download_url;   // of the latest attempt
  std::string target_file;    // "" when the path is not valid UTF-8
  std::string part_file;      // same rule
  std::uint64_t expected_total_bytes = 0;  // 0: size unknown
  std::uint64_t downloaded_bytes = 0;      // bytes in the partial file when last written
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::string status;
  std::int64_t updated_at = 0;              // Unix seconds
  std::optional<std::string> message;       // label while running, error text after a failure

  bool operator==(const ModelDownloadMeta&) const = default;

  static constexpr auto json_record() {
    using namespace core::json;
    using M = ModelDownloadMeta;
    return record("ModelDownloadMeta", field("model_name", &M::model_name),
                  field("gguf_filename", &M::gguf_filename), field("download_url", &M::download_url),
                  field("target_file", &M::target_file), field("part_file", &M::part_file),
                  field("expected_total_bytes", &M::expected_total_bytes),
                  field("downloaded_bytes", &M::downloaded_bytes), field("etag", &M::etag),
                  field("last_modified", &M::last_modified), field("status", &M::status),
                  field("updated_at", &M::updated_at), field("message", &M::message));
  }
};

inline constexpr std::string_view meta_suffix = ".download.json";
inline constexpr std::string_view part_suffix = ".part";
// Stands in for a target without a usable (UTF-8) file name.
inline constexpr std::string_view fallback_file_name = "model.gguf";

// The record from a sidecar's whole text: an object by keys, or an array of
// all twelve values in order; nothing when the text is not exactly one such
// record. Pure.
std::optional<ModelDownloadMeta> decode_download_meta(std::string_view text);
// The file form: two-space indentation, keys in declared order, nulls kept.
std::string download_meta_text(const ModelDownloadMeta& meta);

// "<target name>.download.json" / "<target name>.part" beside the target.
std::filesystem::path download_meta_path(const std::filesystem::path& target);
std::filesystem::path download_part_path(const std::filesystem::path& target);

// Nothing when the file is missing, unreadable or not a record; never says why.
std::optional<ModelDownloadMeta> read_download_meta(const std::filesystem::path& path);
// Replaces the whole file through a temporary file, so an interrupted write
// never leaves half a record. Error: "写入下载元信息失败: {}".
core::Result<void> write_download_meta(const std::filesystem::path& path, const ModelDownloadMeta& meta);
// Removes the file; errors are ignored.
void remove_download_meta(const std::filesystem::path& path);

// The path as the sidecar stores it: its text when valid UTF-8, else "".
std::string stored_path_text(const std::filesystem::path& path);

}  // namespace model
