#pragma once

// Downloading one package file with resume: the bytes collect in a partial
// file in the engine root, next to a file naming the URL they came from, so a
// later install (also after a restart) resumes them with a range request.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/runtime.h"
#include "engine/kind.h"

namespace state { class App; }

namespace download {

// "{type}.{name}.part" and "{type}.{name}.part.url" in the partial folder
// (with "{type}.{name}.part.validators" naming the version of the bytes),
// name being the destination's last component.
std::filesystem::path partial_file_path(const std::filesystem::path& partial_dir, engine::EngineKind kind,
                                        const std::filesystem::path& destination);
std::filesystem::path partial_url_path(const std::filesystem::path& partial_dir, engine::EngineKind kind,
                                       const std::filesystem::path& destination);

// True for https URLs, and for http URLs whose host is a loopback address.
bool is_allowed_download_url(std::string_view url);

// Downloads url to destination: at most five attempts, resuming the partial
// file, with waits of 2, 4, 8 and 16 s (scaled). Progress goes out as
// "download-progress" "downloading" within [band_low, band_high] of the whole
// install; an empty band sends none. On failure the partial file and its URL
// file stay; the error is the last attempt's text. Answers the file's SHA-256
// (lower-case hex), taken as the bytes arrive (the kept bytes of a resumed
// file are read once), so checking it costs no second read of the file. The
// file is not synced: it is a scratch file, unpacked once and deleted.
core::Task<core::Result<std::string>> download_package_file(state::App& app, engine::EngineKind kind,
                                                            std::string url, std::filesystem::path destination,
                                                            std::filesystem::path partial_dir, int band_low,
                                                            int band_high);

// Compares a SHA-256 (hex) with the hex digest the platform announced (letter
// case ignored). The error names the file.
core::Result<void> check_package_digest(std::string_view actual_hex, std::string_view expected_hex,
                                        std::string_view file_name);

// The same for the file's own SHA-256. Blocking.
core::Result<void> check_package_sha256(const std::filesystem::path& file, std::string_view expected_hex,
                                        std::string_view file_name);

}  // namespace download
