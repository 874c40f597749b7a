#include "model/catalog.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "config/config.h"
#include "core/fs.h"
#include "core/json.h"
#include "engine/engine_dir.h"
#include "engine/engine.h"
#include "model/log.h"
#include "model/models_dir.h"
#include "state/machine_id.h"
#include "state/app.h"

namespace model {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t whole_mib(std::uint64_t bytes) { return bytes >> 20; }

// A size the catalog gives; 0 stands for none, as a real model file is never
// empty and a placeholder must not make every file look unfinished.
std::optional<std::uint64_t> given_size(std::optional<std::uint64_t> bytes) {
  if (bytes && *bytes == 0) return std::nullopt;
  return bytes;
}

// The local size in bytes of a catalog file, when it is in the models folder:
// under its own name at the catalog's size (where it gives one; another size
// is an unfinished or damaged file), or, for the main file, under
// "{modelName}.gguf", a file of its own whose size the catalog does not
// describe. Pure lookups in the listing, which holds bare names only, so a
// name with a folder part never matches and never reaches the file system.
std::optional<std::uint64_t> local_size(std::string_view role, const std::string& filename,
                                        const std::string& fallback_main, std::optional<std::uint64_t> expected,
                                        const LocalFiles& local_files) {
  if (auto it = local_files.find(filename); it != local_files.end()) {
    if (!expected || it->second == *expected) return it->second;
  }
  if (role == "main" && fallback_main != filename) {
    if (auto it = local_files.find(fallback_main); it != local_files.end()) return it->second;
  }
  return std::nullopt;
}

// A model that comes with its engine is present when the engine's program is
// installed as a regular file (links followed).
bool engine_program_installed(state::App& app, std::string_view engine_type) {
  const auto kind = engine::engine_kind_from_type(engine_type);
  if (!kind) return false;
  const fs::path program = engine::engine_binary_path(*kind, engine::engine_root_dir(app).dir);
  std::error_code ec;
  return fs::is_regular_file(program, ec);
}

void replace_caches(state::App& app, const std::vector<RemoteModelCatalogItem>& items) {
  std::map<std::string, double> seeds;
  std::map<std::string, std::uint64_t> min_vram;
  std::map<std::string, std::vector<state::ModelFileSpec>> files;
  for (const auto& item : items) {
    seeds.insert_or_assign(item.modelName, item.fit ? item.fit->singleStreamTokS : 0.0);
    if (item.minVramMb) min_vram.insert_or_assign(item.modelName, *item.minVramMb);
    if (!item.needsDownload) continue;
    std::vector<state::ModelFileSpec> specs;
    for (const auto& file : item.files) specs.push_back(state::ModelFileSpec{file.filename, file.role});
    files.insert_or_assign(item.modelName, std::move(specs));
  }
  std::map<std::string, FileSizes> sizes;
  for (const auto& item : items) sizes.try_emplace(item.modelName, catalog_file_sizes(items, item.modelName));
  auto& st = app.state();
  st.catalog_file_sizes.set(std::move(sizes));
  st.catalog_seed.set(std::move(seeds));
  st.catalog_min_vram.set(std::move(min_vram));
  st.catalog_files.set(std::move(files));
}

}  // namespace

nlohmann::ordered_json to_json(const std::vector<ModelListItem>& rows) { return core::json::to_json(rows); }

core::Task<core::Result<std::vector<RemoteModelCatalogItem>>> fetch_model_catalog(state::App& app) {
  const std::string machine_id = state::get_machine_id(app);
  const std::string url = api::api_url(app, "/supplier-client/models/catalog", {{"machineId", machine_id}});
  auto request = api::authorized_get<std::vector<RemoteModelCatalogItem>>(app, url);
  auto reply = co_await std::move(request);
  if (!reply) co_return std::move(reply).error();
  if (reply->code != 0) co_return core::Error{reply->message.value_or(std::string(texts::catalog_failed))};
  auto items = std::move(reply->data).value_or(std::vector<RemoteModelCatalogItem>{});
  replace_caches(app, items);
  co_return items;
}

ModelListItem build_catalog_row(state::App& app, RemoteModelCatalogItem item, const LocalFiles& local_files) {
  const std::string fallback_main = item.modelName + ".gguf";
  ModelListItem row;
  row.files.reserve(item.files.size());
  std::uint64_t local_total = 0;
  bool every_file_present = !item.files.empty();
  for (auto& file : item.files) {
    const auto size = local_size(file.role, file.filename, fallback_main, given_size(file.fileSizeBytes), local_files);
    if (size) local_total += whole_mib(*size);
    every_file_present = every_file_present && size.has_value();
    const std::uint64_t size_mb = whole_mib(size ? *size : file.fileSizeBytes.value_or(0));
    row.files.push_back(
        ModelFileEntry{std::move(file.role), std::move(file.filename), std::move(file.downloadUrl), size_mb});
  }

  row.localExists = item.needsDownload ? every_file_present : engine_program_installed(app, item.engineType);
  row.sizeMb = row.localExists ? local_total : whole_mib(item.fileSizeBytes.value_or(0));
  row.loaded = engine::get_instance(app, item.modelName) != nullptr;
  row.name = std::move(item.modelName);
  row.description = std::move(item.description).value_or(std::string{});
  row.productCode = std::move(item.productCode);
  row.engineType = std::move(item.engineType);
  row.needsDownload = item.needsDownload;
  row.minVramMb = item.minVramMb;
  row.prices = std::move(item.prices).value_or(std::vector<PriceInfo>{});
  row.fit = std::move(item.fit);
  return row;
}

bool model_complete_on_disk(state::App& app, const std::string& model_name) {
  if (engine::get_instance(app, model_name)) return true;
  const auto files = app.state().catalog_files.with([&](const auto& known) {
    auto it = known.find(model_name);
    return it == known.end() ? std::vector<state::ModelFileSpec>{} : it->second;
  });
  if (files.empty()) return false;
  const LocalFiles local_files = scan_models_dir(models_dir_text(app));
  const std::string fallback_main = model_name + ".gguf";
  return std::all_of(files.begin(), files.end(), [&](const state::ModelFileSpec& file) {
    return local_size(file.role, file.filename, fallback_main, std::nullopt, local_files).has_value();
  });
}

FileSizes catalog_file_sizes(const std::vector<RemoteModelCatalogItem>& catalog, const std::string& model_name) {
  FileSizes sizes;
  const auto take = [&](const RemoteModelCatalogItem& item) {
    for (const auto& file : item.files) {
      if (auto size = given_size(file.fileSizeBytes)) sizes.try_emplace(file.filename, *size);
    }
  };
  for (const auto& item : catalog) {
    if (item.modelName == model_name) take(item);
  }
  // The same file under another row (a shared VAE or projector) has the same size.
  for (const auto& item : catalog) take(item);
  return sizes;
}

core::Task<FileSizes> fetch_catalog_file_sizes(state::App& app, std::string model_name) {
  auto fetch = fetch_model_catalog(app);
  auto catalog = co_await std::move(fetch);
  if (catalog) co_return catalog_file_sizes(*catalog, model_name);
  // The page listed the catalog before it offered the download: its sizes
  // still tell a cut file from a whole one.
  FileSizes known = last_catalog_file_sizes(app, model_name);
  logger()->info("模型目录未取到，{}: {}", known.empty() ? "文件大小不作核对" : "按上次读到的目录核对文件大小",
                 catalog.error().text);
  co_return known;
}

FileSizes last_catalog_file_sizes(state::App& app, const std::string& model_name) {
  return app.state().catalog_file_sizes.with([&](const auto& known) {
    auto it = known.find(model_name);
    return it == known.end() ? FileSizes{} : it->second;
  });
}

core::Result<void> check_files_as_downloaded(state::App& app, const std::string& model_name,
                                             const std::vector<ModelFileSpec>& files) {
  const FileSizes sizes = last_catalog_file_sizes(app, model_name);
  if (sizes.empty()) return core::ok();
  const fs::path dir(models_dir_text(app));
  for (const auto& file : files) {
    auto expected = sizes.find(file.filename);
    if (expected == sizes.end()) continue;
    const auto size = core::file_size(dir / file.filename);
    if (!size || *size == expected->second) continue;
    logger()->warn("模型文件大小与目录不符，拒绝加载: model={} file={} bytes={} expected={}", model_name, file.filename,
                   *size, expected->second);
    return core::Error{fmt::format(fmt::runtime(texts::file_not_downloaded), file.filename, *size, expected->second)};
  }
  return core::ok();
}

core::Task<core::Result<std::vector<ModelListItem>>> list_model_catalog(state::App& app) {
  const std::string models_dir = app.state().config.with([](const config::Config& c) { return c.modelsDir; });
  const LocalFiles local_files = scan_models_dir(models_dir);
  auto fetch = fetch_model_catalog(app);
  auto catalog = co_await std::move(fetch);
  if (!catalog) co_return std::move(catalog).error();
  std::vector<ModelListItem> rows;
  rows.reserve(catalog->size());
  for (auto& item : *catalog) rows.push_back(build_catalog_row(app, std::move(item), local_files));
  co_return rows;
}

}  // namespace model
