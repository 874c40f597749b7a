#pragma once

// The files of a model as the front end hands them over, the listing of the
// models folder, and the local GGUF models picked from that listing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.h"
#include "core/json_record.h"
#include "state/types.h"

namespace model {

// One file to download into the models folder (argument "files" of
// download_model): {"role", "filename", "downloadUrl"} or the array of the
// three texts in that order.
struct DownloadFileArg {
  std::string role;
  std::string filename;
  std::string downloadUrl;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("DownloadFileArg", field("role", &DownloadFileArg::role),
                  field("filename", &DownloadFileArg::filename),
                  field("downloadUrl", &DownloadFileArg::downloadUrl));
  }
};

// A file the engine of a model uses (argument "modelFiles" of load_model);
// the record is state::ModelFileSpec.
using ModelFileSpec = state::ModelFileSpec;

// Reads a command's argument list of such records: the first bad element
// fails the whole list, with the reader's message.
core::json::DecodeResult<std::vector<DownloadFileArg>> read_download_file_args(const nlohmann::json& value);
core::json::DecodeResult<std::vector<ModelFileSpec>> read_model_file_specs(const nlohmann::json& value);

// File name → size in bytes of the regular files directly in a folder.
using LocalFiles = std::map<std::string, std::uint64_t>;

// The listing of the models folder. Never fails: an empty text or a folder
// that is missing or unreadable gives an empty map; entries that are not
// regular files (links followed), cannot be read or whose names are not
// valid UTF-8 are left out.
LocalFiles scan_models_dir(std::string_view models_dir);

// One row of list_models.
struct LocalModelEntry {
  std::string name;
  std::uint64_t sizeMb = 0;
  bool loaded = false;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("LocalModelEntry", field("name", &LocalModelEntry::name),
                  field("sizeMb", &LocalModelEntry::sizeMb), field("loaded", &LocalModelEntry::loaded));
  }
  bool operator==(const LocalModelEntry&) const = default;
};

// The GGUF models of a listing: names ending in ".gguf" in any letter case
// that do not start with "mmproj-" (projectors). The row name drops every
// trailing ".gguf" (exact case); a row is loaded when its name equals
// loaded_model byte for byte.
std::vector<LocalModelEntry> pick_local_gguf_models(const LocalFiles& listing,
                                                    const std::optional<std::string>& loaded_model);

}  // namespace model
