#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fake {

// One reading of a fake's knobs. A value may be a JSON value of the side file or the
// text of an environment variable; the getters accept either and fall back (with a
// warning on standard error) when it does not fit. JSON null and an empty text mean
// "not set".
class Knobs {
 public:
  explicit Knobs(nlohmann::json values) : values_(std::move(values)) {}

  long long integer(const std::string& key, long long fallback) const;
  bool flag(const std::string& key, bool fallback) const;
  std::string text(const std::string& key, std::string fallback) const;

 private:
  const nlohmann::json* find(const std::string& key) const;

  nlohmann::json values_;
};

// Knobs layered: built-in defaults (the getters' fallbacks), then environment variables
// named prefix + key in upper case (FAKE_LLAMA_TOKENS for "tokens"), then the keys of a
// JSON object in a side file that is read again on every read(), so a test can change
// the behaviour of a running fake.
class KnobSource {
 public:
  KnobSource(std::string_view env_prefix, std::filesystem::path side_file);

  const std::filesystem::path& side_file() const { return side_file_; }
  Knobs read() const;

 private:
  nlohmann::json from_env_;
  std::filesystem::path side_file_;
};

}  // namespace fake
