// Fuzz target of the bridge frame reader and of what the bridge and the
// command router do next: answer frames and argument decoding. Built and run
// by scripts/fuzz.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/command_args.h"
#include "shell/bridge_frames.h"

namespace {

// Target type for the record decoding of "files" below: an array element has to supply its fields
// through json_record().
struct FileArg {
  std::string role, filename, downloadUrl;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("DownloadFileArg", field("role", &FileArg::role), field("filename", &FileArg::filename),
                  field("downloadUrl", &FileArg::downloadUrl));
  }
};

// Looks up spec.key as an argument reader would and hands the spec a pointer into args. The
// pointer stays null when args is not an object or lacks the key, so the absent-argument path is
// fuzzed as well.
template <class Spec>
void decode(const Spec& spec, const nlohmann::json& args) {
  const nlohmann::json* value = nullptr;
  if (args.is_object()) {
    if (auto it = args.find(spec.key); it != args.end()) value = &*it;
  }
  std::string cause;
  (void)spec.decode(value, cause);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = shell::read_bridge_frame(text);
  // Without an id there is nothing to address an answer to, so the run ends before any frame is
  // built.
  if (request.id.is_null()) return 0;
  if (!request.refusal.empty()) {
    (void)shell::answer_frame(request.id, false, request.refusal);
    return 0;
  }
  namespace arg = lib::arg;
  decode(arg::string("modelName"), request.args);
  decode(arg::optional_u32("limit"), request.args);
  decode(arg::strings("files"), request.args);
  // The same "files" value goes through both the string and the record decoder, so one input meets
  // both element checks.
  decode(arg::records<FileArg>("files"), request.args);
  decode(arg::value<nlohmann::json>("payload"), request.args);
  (void)shell::answer_frame(request.id, true, nlohmann::ordered_json(request.args));
  return 0;
}
