/*
 * Lists the regular files of a folder and picks the GGUF models from that listing. scan_models_dir
 * does all the disk access and yields a map of names to sizes; pick_local_gguf_models works on
 * that map alone. Two further functions decode JSON argument lists into records.
 */
#include "model/model_files.h"

#include <filesystem>
#include <system_error>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace model {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view gguf_suffix = ".gguf";

// Works byte by byte and leaves bytes outside A to Z alone, so multi-byte UTF-8 characters pass
// through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only ASCII letters lower-case to the letters of ".gguf" and "mmproj-", so
// ASCII folding decides these two tests exactly as full Unicode folding would.
bool is_gguf_model_name(std::string_view file_name) {
  const std::string lower = ascii_lower(file_name);
  return std::string_view(lower).ends_with(gguf_suffix) && !std::string_view(lower).starts_with("mmproj-");
}

// "a.gguf.gguf" becomes "a", while "A.GGUF" is listed as a model but keeps its full name, because
// this comparison is case-sensitive.
std::string strip_gguf_suffixes(std::string_view file_name) {
  while (file_name.ends_with(gguf_suffix)) file_name.remove_suffix(gguf_suffix.size());
  return std::string(file_name);
}

}  // namespace

core::json::DecodeResult<std::vector<DownloadFileArg>> read_download_file_args(const nlohmann::json& value) {
  return core::json::decode_value<std::vector<DownloadFileArg>>(value);
}

core::json::DecodeResult<std::vector<ModelFileSpec>> read_model_file_specs(const nlohmann::json& value) {
  return core::json::decode_value<std::vector<ModelFileSpec>>(value);
}

LocalFiles scan_models_dir(std::string_view models_dir) {
  LocalFiles files;
  if (models_dir.empty()) return files;
  std::error_code ec;
  fs::directory_iterator it(fs::path(models_dir), ec);
  if (ec) return files;
  // When increment fails, the iterator becomes the end iterator, so the entries gathered up to
  // then are returned.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Entries get an error code of their own, so that one unreadable file is skipped without
    // ending the scan.
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    std::string name = it->path().filename().string();
    // The names end up in JSON, and nlohmann's dump throws by default on invalid UTF-8.
    if (!core::is_valid_utf8(name)) continue;
    files.insert_or_assign(std::move(name), static_cast<std::uint64_t>(size));
  }
  return files;
}

std::vector<LocalModelEntry> pick_local_gguf_models(const LocalFiles& listing,
                                                    const std::optional<std::string>& loaded_model) {
  std::vector<LocalModelEntry> rows;
  for (const auto& [file_name, size_bytes] : listing) {
    if (!is_gguf_model_name(file_name)) continue;
    // The shift divides by 1048576 and rounds down: 5000000000 bytes show as 4768, and a file
    // under 1 MiB as 0.
    LocalModelEntry row{strip_gguf_suffixes(file_name), size_bytes >> 20, false};
    // Compared after the suffix is stripped, since loaded_model holds a model name and not a file
    // name.
    row.loaded = loaded_model && *loaded_model == row.name;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace model
