#pragma once

// The engine root and the llama kind folder.

#include <filesystem>

#include "core/result.h"

namespace state { class App; }

namespace download {

struct EngineRoot {
  std::filesystem::path dir;
  bool user_chosen = false;  // engineDir was set by the user
};

// engineDir when set, else the local data folder's "bin". Never fails.
EngineRoot engine_root_dir(state::App& app);

// Makes `llama_dir` a directory. A plain file of that name is moved aside,
// the directory created, and the file moved into it under the name "llama".
core::Result<void> ensure_llama_dir(const std::filesystem::path& llama_dir);

}  // namespace download
