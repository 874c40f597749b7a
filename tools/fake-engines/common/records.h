#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fake {

// The folder of the file that standard output goes to (the engine log the client
// redirects it to), else the program's own folder: where a fake's side files live by default.
std::filesystem::path side_dir();

// The path in environment variable `env_name` when set and not empty, else `fallback`.
std::filesystem::path path_from_env(const char* env_name, const std::filesystem::path& fallback);

// Writes through a temporary file and a rename, so readers never see half a file.
bool write_file_atomic(const std::filesystem::path& path, std::string_view content);

// One line on standard output, written whole, so it lands intact in the engine log.
void log_line(std::string_view line);
// One line on standard error.
void warn_line(std::string_view line);

// An append-only file of one JSON object a line; each line is one write, so several
// processes may share the file.
class JsonlLog {
 public:
  JsonlLog() = default;  // records nothing
  explicit JsonlLog(std::filesystem::path path) : path_(std::move(path)) {}

  bool enabled() const { return !path_.empty(); }
  void append(const nlohmann::json& record);

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
};

}  // namespace fake
