#pragma once

// The platform's model catalog for this machine, and the catalog rows the
// front end shows: each model with what lies in the models folder and
// whether it is loaded.
//
// Every successful fetch replaces catalog_seed and catalog_min_vram whole; a
// failed one leaves both as they were. The list itself is not kept.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.h"
#include "core/result.h"
#include "core/runtime.h"
#include "model/model_files.h"

namespace state { class App; }

namespace model {

namespace texts {
inline constexpr std::string_view catalog_failed = "获取模型目录失败";
inline constexpr std::string_view file_not_downloaded = "模型文件 {} 与模型目录给出的大小不符（{} / {} 字节），请重新下载该模型";
}  // namespace texts

struct RemoteModelFile {
  std::string role;  // "main" is the model file proper
  std::string filename;
  std::string downloadUrl;
  std::optional<std::uint64_t> fileSizeBytes;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("RemoteModelFile", field("role", &RemoteModelFile::role),
                  field("filename", &RemoteModelFile::filename),
                  field("downloadUrl", &RemoteModelFile::downloadUrl),
                  field("fileSizeBytes", &RemoteModelFile::fileSizeBytes));
  }
};

// The platform's verdict on a model for this machine; complete when present.
struct RemoteModelFit {
  std::string verdict;
  double singleStreamTokS = 0;
  std::string reasonUser;
  std::string reasonTech;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("RemoteModelFit", field("verdict", &RemoteModelFit::verdict),
                  field("singleStreamTokS", &RemoteModelFit::singleStreamTokS),
                  field("reasonUser", &RemoteModelFit::reasonUser),
                  field("reasonTech", &RemoteModelFit::reasonTech));
  }
};

struct PriceInfo {
  std::string productCode;
  std::string billingUnit;
  std::string billingUnitDisplayName;
  double inputPrice = 0;
  double outputPrice = 0;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("PriceInfo", field("productCode", &PriceInfo::productCode),
                  field("billingUnit", &PriceInfo::billingUnit),
                  field("billingUnitDisplayName", &PriceInfo::billingUnitDisplayName),
                  field("inputPrice", &PriceInfo::inputPrice), field("outputPrice", &PriceInfo::outputPrice));
  }
};

// One model of the catalog. productCode may be left out (empty text) but not
// null; the array form may leave out fit.
struct RemoteModelCatalogItem {
  std::string modelName;
  std::optional<std::string> description;
  std::string productCode;
  std::string engineType;
  std::vector<RemoteModelFile> files;
  bool needsDownload = false;
  std::optional<std::uint64_t> fileSizeBytes;
  std::optional<std::uint32_t> minVramMb;
  std::optional<std::vector<PriceInfo>> prices;
  std::optional<RemoteModelFit> fit;

  static constexpr auto json_record() {
    using namespace core::json;
    using I = RemoteModelCatalogItem;
    return record("RemoteModelCatalogItem", field("modelName", &I::modelName),
                  field("description", &I::description), field("productCode", &I::productCode).default_if_absent(),
                  field("engineType", &I::engineType), field("files", &I::files),
                  field("needsDownload", &I::needsDownload), field("fileSizeBytes", &I::fileSizeBytes),
                  field("minVramMb", &I::minVramMb), field("prices", &I::prices), field("fit", &I::fit))
        .min_array_elements(9);
  }
};

// One file of a catalog row; sizeMb is the local size when the file is in
// the models folder, else the catalog's size in whole MiB, else 0.
struct ModelFileEntry {
  std::string role;
  std::string filename;
  std::string downloadUrl;
  std::uint64_t sizeMb = 0;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("ModelFileEntry", field("role", &ModelFileEntry::role),
                  field("filename", &ModelFileEntry::filename),
                  field("downloadUrl", &ModelFileEntry::downloadUrl), field("sizeMb", &ModelFileEntry::sizeMb));
  }
};

// One row of list_model_catalog; written with exactly these 12 keys in this
// order, absent values as null.
struct ModelListItem {
  std::string name;
  std::string description;
  std::string productCode;
  std::string engineType;
  std::vector<ModelFileEntry> files;
  bool needsDownload = false;
  std::uint64_t sizeMb = 0;
  std::optional<std::uint32_t> minVramMb;
  bool localExists = false;
  bool loaded = false;
  std::vector<PriceInfo> prices;
  std::optional<RemoteModelFit> fit;

  static constexpr auto json_record() {
    using namespace core::json;
    using R = ModelListItem;
    return record("ModelListItem", field("name", &R::name), field("description", &R::description),
                  field("productCode", &R::productCode), field("engineType", &R::engineType),
                  field("files", &R::files), field("needsDownload", &R::needsDownload),
                  field("sizeMb", &R::sizeMb), field("minVramMb", &R::minVramMb),
                  field("localExists", &R::localExists), field("loaded", &R::loaded), field("prices", &R::prices),
                  field("fit", &R::fit));
  }
};

// The rows as the command answers them: one JSON array.
nlohmann::ordered_json to_json(const std::vector<ModelListItem>& rows);

// GET /supplier-client/models/catalog?machineId= for this machine, in the
// platform's order; on success catalog_seed (fit's singleStreamTokS, or 0),
// catalog_min_vram (entries with minVramMb), catalog_files (entries that
// need a download) and catalog_file_sizes are replaced whole, a later entry of the same name
// winning. Code 0 without data is an empty catalog.
// Errors: the request layer's texts, the envelope's message (even empty) or
// "获取模型目录失败".
core::Task<core::Result<std::vector<RemoteModelCatalogItem>>> fetch_model_catalog(state::App& app);

// One catalog row with the local state of its model: present when every file
// is in the listing at the size the catalog gives it (a "main" file also as
// "{modelName}.gguf"), or, for a model without download, when its engine
// program is installed. A file of another size counts as missing.
ModelListItem build_catalog_row(state::App& app, RemoteModelCatalogItem item, const LocalFiles& local_files);

// True when the model is loaded, or when every file the last catalog named
// for it is in the models folder (by the rule of build_catalog_row). False
// for a model the catalog has not named yet.
bool model_complete_on_disk(state::App& app, const std::string& model_name);

// File name → the size in bytes the catalog gives it: from the model's own
// row first, then from any row naming the same file (rows may share one).
// A size of 0 counts as none.
using FileSizes = std::map<std::string, std::uint64_t>;
FileSizes catalog_file_sizes(const std::vector<RemoteModelCatalogItem>& catalog, const std::string& model_name);
// The same from a fresh fetch (which refreshes the caches as any fetch does);
// when the catalog cannot be had, those of the last catalog read (empty when
// none named the model), with a log line.
core::Task<FileSizes> fetch_catalog_file_sizes(state::App& app, std::string model_name);
// The sizes of the last catalog read, kept by every successful fetch.
FileSizes last_catalog_file_sizes(state::App& app, const std::string& model_name);

// A load's files as the last catalog read takes them: a file in the models
// folder of another size than the catalog gives it is unfinished, damaged or
// planted, and no engine is started on it. Files the catalog gives no size,
// and files not there, are left to the engine's own checks.
core::Result<void> check_files_as_downloaded(state::App& app, const std::string& model_name,
                                             const std::vector<ModelFileSpec>& files);

// Command list_model_catalog: the models folder's listing, a fresh fetch, and
// one row per catalog entry in catalog order. Errors: the fetch's text.
core::Task<core::Result<std::vector<ModelListItem>>> list_model_catalog(state::App& app);

}  // namespace model
