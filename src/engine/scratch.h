#pragma once

// Where one-shot engine runs keep their files for the length of a task.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace state { class App; }

namespace engine {

// The client's private folder for task files (created 0700 when missing).
core::Result<std::filesystem::path> scratch_dir(state::App& app);

// An id reduced to a file-name part: ASCII letters, digits, '-', '_' and '.'
// kept, every other byte '_', at most 96 bytes, never "." or "..".
std::string scratch_name_part(std::string_view id);

}  // namespace engine
