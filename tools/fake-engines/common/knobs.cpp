/*
 * Merges environment variables and a JSON side file into one JSON object of settings, then reads
 * single settings back as integer, flag or text. KnobSource copies the environment once, when
 * constructed; each read() lays a fresh parse of the file over that copy, so the file wins. The
 * getters look their key up through find() and convert what it returns.
 */
#include "knobs.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

#include <unistd.h>

#include "records.h"

extern char** environ;

namespace fake {

namespace {

void ignore_value(const std::string& key, const nlohmann::json& value) {
  warn_line("knob " + key + ": ignoring value " + value.dump());
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The number must fill the whole text: "12" gives 12, while "12ms", " 12" and a number too big for
// long long give nullopt.
std::optional<long long> parse_integer(const std::string& text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> parse_flag(const std::string& text) {
  const std::string t = lower(text);
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  if (t.empty() || t == "0" || t == "false" || t == "no" || t == "off") return false;
  return std::nullopt;
}

nlohmann::json read_side_file(const std::filesystem::path& path) {
  std::ifstream in{path, std::ios::binary};
  if (!in) return nlohmann::json::object();  // no side file: environment only
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed text parses to a discarded value, which is not an object
  // either, so it takes the warning path below.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (!parsed.is_object()) {
    warn_line("knob file " + path.string() + " is not a JSON object; ignored");
    return nlohmann::json::object();
  }
  return parsed;
}

}  // namespace

const nlohmann::json* Knobs::find(const std::string& key) const {
  const auto it = values_.find(key);
  if (it == values_.end() || it->is_null()) return nullptr;
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return nullptr;
  return &*it;
}

long long Knobs::integer(const std::string& key, long long fallback) const {
  const nlohmann::json* value = find(key);
  if (!value) return fallback;
  if (value->is_number_integer()) return value->get<long long>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // 2e3 becomes 2000, while 2.5 falls through to the warning. Below 9e15 a double still holds
    // every integer exactly and the cast cannot overflow.
    if (std::trunc(d) == d && std::abs(d) < 9e15) return static_cast<long long>(d);
  }
  if (value->is_string()) {
    if (auto parsed = parse_integer(value->get<std::string>())) return *parsed;
  }
  ignore_value(key, *value);
  return fallback;
}

bool Knobs::flag(const std::string& key, bool fallback) const {
  const nlohmann::json* value = find(key);
  if (!value) return fallback;
  if (value->is_boolean()) return value->get<bool>();
  // JSON 2 counts as true, but the text "2" is refused by parse_flag().
  if (value->is_number_integer()) return value->get<long long>() != 0;
  if (value->is_string()) {
    if (auto parsed = parse_flag(value->get<std::string>())) return *parsed;
  }
  ignore_value(key, *value);
  return fallback;
}

std::string Knobs::text(const std::string& key, std::string fallback) const {
  const nlohmann::json* value = find(key);
  if (!value) return fallback;
  if (value->is_string()) return value->get<std::string>();
  ignore_value(key, *value);
  return fallback;
}

KnobSource::KnobSource(std::string_view env_prefix, std::filesystem::path side_file)
    : from_env_(nlohmann::json::object()), side_file_(std::move(side_file)) {
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view var{*entry};
    const auto eq = var.find('=');
    if (eq == std::string_view::npos || !var.starts_with(env_prefix)) continue;
    const std::string key = lower(std::string{var.substr(env_prefix.size(), eq - env_prefix.size())});
    // Only the first '=' separates name from value, so the value may contain more of them.
    from_env_[key] = std::string{var.substr(eq + 1)};
  }
}

Knobs KnobSource::read() const {
  nlohmann::json values = from_env_;
  const nlohmann::json side = read_side_file(side_file_);
  for (const auto& [key, value] : side.items()) {
    // File keys keep their case, so "Tokens" does not replace "tokens". An empty text does replace
    // the environment's value and then reads as not set.
    if (!value.is_null()) values[key] = value;  // null: as if the file did not name it
  }
  return Knobs{std::move(values)};
}

}  // namespace fake
