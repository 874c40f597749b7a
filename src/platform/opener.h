#pragma once

// The opener: shows an http(s) URL in the user's browser or one of the
// client's own folders in the file manager, through xdg-open with the target
// as one argument (never a shell).

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace platform {

// An absolute http:// or https:// URL with a host and no whitespace or
// control characters.
bool is_openable_url(std::string_view target);

// Opens the target when it is an openable URL or an absolute path inside one
// of `allowed_roots` (component-wise, after normalisation); anything else is
// refused. Does not wait for the browser or file manager.
core::Result<void> open_with_system(std::string_view target, const std::vector<std::filesystem::path>& allowed_roots);

}  // namespace platform
