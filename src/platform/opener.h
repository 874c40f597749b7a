#pragma once

// The opener: shows an http(s) URL in the user's browser or one of the
// client's own folders in the file manager, through xdg-open with the target
// as one argument (never a shell). Headless there is no desktop to show them
// on, so the caller shows them itself.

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

// As open_with_system where there is a desktop to show the target on; without
// one (headless, the page in a browser elsewhere) the target is only checked
// and nothing runs on this machine. True when the system was asked to open it,
// false when it is left to the caller to show.
core::Result<bool> open_on_desktop(std::string_view target, const std::vector<std::filesystem::path>& allowed_roots,
                                   bool desktop);

}  // namespace platform
