/*
 * Derives the names of the two files kept beside a download target and moves the resume record
 * between memory and its JSON file. Reading turns each failure into an empty result, so callers
 * treat a damaged record like a missing one, while writing reports its error.
 */
#include "model/download_sidecar.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"

namespace model {

namespace fs = std::filesystem;

std::optional<ModelDownloadMeta> decode_download_meta(std::string_view text) {
  auto decoded = core::json::decode<ModelDownloadMeta>(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string download_meta_text(const ModelDownloadMeta& meta) { return core::json::to_text(meta, 2); }

namespace {

// The suffix is appended to the full name instead of replacing the extension: /m/a.gguf gives
// /m/a.gguf.part, so a.gguf and a.bin do not collide.
fs::path beside_target(const fs::path& target, std::string_view suffix) {
  const fs::path name = target.filename();
  std::string base = name.empty() || !core::is_valid_utf8(name.native()) ? std::string(fallback_file_name)
                                                                         : name.native();
  base += suffix;
  return target.parent_path() / base;
}

}  // namespace

fs::path download_meta_path(const fs::path& target) { return beside_target(target, meta_suffix); }
fs::path download_part_path(const fs::path& target) { return beside_target(target, part_suffix); }

std::optional<ModelDownloadMeta> read_download_meta(const fs::path& path) {
  auto text = core::read_file(path);
  if (!text) return std::nullopt;
  return decode_download_meta(*text);
}

core::Result<void> write_download_meta(const fs::path& path, const ModelDownloadMeta& meta) {
  // Not synced: the partial file it describes is not synced either, and a
  // resume goes by the partial file's size.
  auto written = core::write_file_atomic(path, download_meta_text(meta), std::nullopt, /*sync=*/false);
  if (!written) return core::Error{fmt::format("写入下载元信息失败: {}", written.error().text)};
  return core::ok();
}

void remove_download_meta(const fs::path& path) {
  // With an error code, remove does not throw on a file system error, and a file that is already
  // gone is not an error at all.
  std::error_code ec;
  fs::remove(path, ec);
}

std::string stored_path_text(const fs::path& path) {
  // POSIX file names are arbitrary bytes while JSON text must be UTF-8, so a path that does not
  // fit is stored as empty instead of altered.
  return core::is_valid_utf8(path.native()) ? path.native() : std::string();
}

}  // namespace model
