#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace fake_llama {

// The training context of a GGUF model (`{general.architecture}.context_length`), or
// nothing when the file has no readable GGUF header with that key.
std::optional<std::uint64_t> training_context(const std::filesystem::path& model);

}  // namespace fake_llama
