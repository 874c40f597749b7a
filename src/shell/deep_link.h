#pragma once

// Deep links of the "velmorastic" scheme: recognising them on a command line,
// keeping the current one, and registering the scheme for the user.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace shell {

inline constexpr std::string_view deep_link_scheme = "velmorastic";
// The event that announces a new deep link; its payload is the list of URLs.
inline constexpr std::string_view deep_link_event = "deep-link://new-url";

// True for "velmorastic:…" (scheme case-insensitive) with no whitespace or
// control characters.
bool is_deep_link_url(std::string_view text);

// The URL (scheme in lower case) when argv is the program path followed by
// exactly one argument that is a deep link; nothing otherwise.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& argv);

// The deep link that started the application or arrived last. Thread-safe.
class DeepLinks {
 public:
  void set_current(std::string url);
  // The URLs of the current deep link, or nothing before the first one.
  std::optional<std::vector<std::string>> current() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
};

// The .desktop entry that hands velmorastic: URLs to `executable`; fails for
// a path that an Exec line cannot carry (a line break).
core::Result<std::string> desktop_entry_text(const std::filesystem::path& executable);

// Writes the entry into `applications_dir` when its content differs, and
// then makes it the default handler through xdg-mime when that exists.
core::Result<void> register_scheme(const std::filesystem::path& applications_dir,
                                   const std::filesystem::path& executable);

}  // namespace shell
