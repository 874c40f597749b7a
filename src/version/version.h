#pragma once

// The platform's version policy: which client versions it still accepts.
// Asked afresh at every call; nothing is cached.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.h"
#include "core/result.h"
#include "core/runtime.h"

namespace state { class App; }

namespace version {

// The policy as the platform sends it; every field is required.
struct VersionPolicy {
  std::string minVersion;
  std::string latestVersion;
  std::string downloadUrl;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("VersionPolicy", field("minVersion", &VersionPolicy::minVersion),
                  field("latestVersion", &VersionPolicy::latestVersion),
                  field("downloadUrl", &VersionPolicy::downloadUrl));
  }
};

// The answer to the page: the policy with this client's verdict.
struct VersionCheck {
  std::string minVersion;
  std::string latestVersion;
  bool mustUpdate = false;
  std::string downloadUrl;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("VersionCheck", field("minVersion", &VersionCheck::minVersion),
                  field("latestVersion", &VersionCheck::latestVersion),
                  field("mustUpdate", &VersionCheck::mustUpdate),
                  field("downloadUrl", &VersionCheck::downloadUrl));
  }
  bool operator==(const VersionCheck&) const = default;
};
// Keys in declared order.
nlohmann::ordered_json to_json(const VersionCheck& check);

// True when version a is lower than b, both read as major.minor.patch: leading
// lower-case 'v's dropped, pieces split at '.', each an unsigned 32-bit
// decimal (one leading '+' allowed) or else 0, missing pieces 0, pieces after
// the third ignored. Pure; never fails.
bool version_less_than(std::string_view a, std::string_view b);

// Fetches the policy for this system and architecture (one authorised GET)
// and compares the client version with its minimum. Logs the verdict.
core::Task<core::Result<VersionCheck>> get_version_policy(state::App& app);

}  // namespace version
