/*
 * Decides whether a target may be shown to the user and, if so, passes it to xdg-open. A target
 * passes as an http(s) URL or as an absolute path at or below an allowed root. The same check runs
 * with and without a desktop, so a refused target gives an error in both cases.
 */
#include "platform/opener.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "core/fs.h"
#include "platform/launch.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Only text is lowered, so prefix must already be in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Bytes above 0x7f are let through, so non-ASCII characters in UTF-8 do not count.
bool has_space_or_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

bool is_allowed_path(std::string_view target, const std::vector<fs::path>& roots) {
  const fs::path path{target};
  if (!path.is_absolute()) return false;
  const auto same = [](const fs::path& a, const fs::path& b) {
    auto x = a.lexically_normal(), y = b.lexically_normal();
    // Normalising "/a/b/" keeps the trailing slash, which leaves an empty file name. Taking the
    // parent gives "/a/b", so both spellings of a folder compare equal.
    if (!x.has_filename()) x = x.parent_path();
    if (!y.has_filename()) y = y.parent_path();
    return x == y;
  };
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
    // Empty roots are skipped and match nothing. The root itself is accepted as well as what lies
    // inside it.
    return !root.empty() && (same(path, root) || core::is_inside(path, root));
  });
}

}  // namespace

bool is_openable_url(std::string_view target) {
  std::string_view rest;
  if (starts_with_nocase(target, "https://")) {
    rest = target.substr(8);
  } else if (starts_with_nocase(target, "http://")) {
    rest = target.substr(7);
  } else {
    return false;
  }
  if (has_space_or_control(target)) return false;
  const auto host_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, host_end);
  return !authority.empty() && authority.front() != '@' && authority.front() != ':';
}

namespace {

core::Result<void> check_openable(std::string_view target, const std::vector<fs::path>& allowed_roots) {
  if (!is_openable_url(target) && !is_allowed_path(target, allowed_roots)) {
    return core::Error{"refused to open: not an http(s) URL or a folder of the client"};
  }
  return core::ok();
}

}  // namespace

core::Result<void> open_with_system(std::string_view target, const std::vector<fs::path>& allowed_roots) {
  if (auto checked = check_openable(target, allowed_roots); !checked) return checked;
  return launch_detached({"xdg-open", std::string(target)});
}

core::Result<bool> open_on_desktop(std::string_view target, const std::vector<fs::path>& allowed_roots, bool desktop) {
  if (!desktop) {
    // False means checked but not opened; a refusal is an error, not false.
    if (auto checked = check_openable(target, allowed_roots); !checked) return checked.error();
    return false;
  }
  if (auto opened = open_with_system(target, allowed_roots); !opened) return opened.error();
  return true;
}

}  // namespace platform
