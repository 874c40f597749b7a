#pragma once

// After every accepted registration: the catalog fetched again (which
// refreshes the seed and minimum-VRAM caches), the llama calibrators seeded
// from it, the missing voice files of catalog models that are on disk
// downloaded, and the voice list handed to every loaded speech engine.

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"
#include "model/catalog.h"
#include "state/types.h"

namespace state { class App; }

namespace node {

// The detached task an accepted register_ack starts. Never fails; failures
// are log lines. Overlapping runs skip each other's voice top-up.
core::Task<void> post_register_refresh(state::App& app);

// Roles starting with "voice_prompt" or "voice_transcript".
bool is_voice_role(std::string_view role);

// The voice files to fetch: for each entry with a main file present in dir,
// its voice files that are not (in catalog order). Names that are not one
// plain component are skipped with a warning.
std::vector<model::RemoteModelFile> missing_voice_files(const std::vector<model::RemoteModelCatalogItem>& catalog,
                                                        const std::filesystem::path& dir);

// The voice files of every "audio_cpp" entry, whatever is on disk.
std::vector<state::ModelFileSpec> audio_cpp_voice_files(const std::vector<model::RemoteModelCatalogItem>& catalog);

// Fetches one voice file into dir (whole body in memory, then written through
// a temporary file). Errors: the request's text, "HTTP {status} {reason}",
// "响应体为空" or the file system's text.
core::Task<core::Result<void>> download_voice_file(state::App& app, const model::RemoteModelFile& file,
                                                   const std::filesystem::path& dir);

inline constexpr std::chrono::seconds voice_topup_timeout{120};
inline constexpr std::string_view download_user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";

}  // namespace node
