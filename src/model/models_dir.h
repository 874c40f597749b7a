#pragma once

// The models folder (the configuration's modelsDir): which names may live in
// it, and the unfinished downloads it holds.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "core/result.h"
#include "model/download_sidecar.h"

namespace state { class App; }

namespace model {

inline constexpr std::string_view no_models_dir_text = "请先在设置中配置模型目录";

// A copy of modelsDir, taken under the configuration lock; "" when none is set.
std::string models_dir_text(state::App& app);

// File names from the page and the catalog must stay in the models folder.
using core::is_plain_file_name;

// True when the path names an entry directly in dir with a plain name
// (compared lexically). Sidecar contents are outside input: the paths they
// hold are acted on only when this holds.
bool lies_directly_in(const std::filesystem::path& path, const std::filesystem::path& dir);

// A regular file under that name itself, not reached through a link: the
// folder may be shared, and a link there proves nothing about the model.
bool is_plain_file(const std::filesystem::path& path);

struct SidecarFile {
  std::filesystem::path path;
  ModelDownloadMeta meta;
};

// The sidecars directly in dir, in listing order: names that are valid UTF-8,
// end in ".download.json" (14 bytes or more) and read as a record; anything
// else is skipped silently. Fails with the file system's text when the folder
// cannot be listed.
core::Result<std::vector<SidecarFile>> list_sidecars(const std::filesystem::path& dir);

}  // namespace model
