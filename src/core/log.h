#pragma once

// Logging: one logger per module target (e.g. "app_lib::config"), all writing
// to the same sinks. Until a file log is opened, lines go nowhere except to
// sinks added by tests.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace spdlog::sinks { class sink; }

namespace core {

// The logger of a module target; cheap after the first call for that target.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Opens the application log: dir/file_name, rotated at max_bytes, keeping
// max_files old copies. Level info. Fails with the cause's text.
bool open_file_log(const std::filesystem::path& dir, const std::string& file_name,
                   std::size_t max_bytes, std::size_t max_files, std::string* error = nullptr);

// Adds a sink to every logger (tests capture lines this way).
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Sets the level of every logger, e.g. spdlog::level::debug in tests.
void set_log_level(spdlog::level::level_enum level);

// Writes everything buffered to the sinks.
void flush_logs();

}  // namespace core
