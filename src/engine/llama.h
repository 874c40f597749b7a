#pragma once

// llama-server: the launch spec of an instance, the choice of its
// model files and port, and chat completions streamed as server-sent events.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "engine/capabilities.h"
#include "engine/kind_engines.h"
#include "engine/process.h"
#include "state/types.h"

namespace core::http { class ConnectionShare; class StreamBrake; }
namespace state { class App; }

namespace engine {

// ---- launch -------------------------------------------------------------------

struct LlamaModelFiles {
  std::string main;                      // path text of the main model
  std::optional<std::string> projector;  // path text of the vision projector
};

// The first "main" file (else "{model}.gguf") and the first "projector" file,
// joined to the models folder. Names are reduced to their last plain path
// component so that a catalog name cannot point outside the folder. No disk
// access.
LlamaModelFiles select_llama_model_files(const std::filesystem::path& models_dir,
                                         const std::vector<state::ModelFileSpec>& files,
                                         std::string_view model_name);

// True when any file has the role "head" or "readout".
bool is_decision_model(const std::vector<state::ModelFileSpec>& files);

struct LlamaLaunchInputs {
  std::string program;                   // llama-server in the llama folder of the engine root
  std::string main_model;
  std::optional<std::string> projector;
  bool decision_model = false;
  std::uint32_t np = 1;                  // parallel slots
  std::uint32_t ctx_per_request = 2048;
  std::int32_t batch_size = -1;          // ubatchPerRequest; used by decision models when > 0
  std::string backend;                   // "metal", "cuda", "vulkan", "cpu", or "" before detection
  std::uint16_t port = 0;
  std::string access_key;                // passed as LLAMA_API_KEY; empty: none
};

// The environment variable from which llama-server reads its access key.
inline constexpr std::string_view llama_api_key_env = "LLAMA_API_KEY";

// A fresh access key for one start of llama-server: 32 random bytes in hex.
core::Result<std::string> new_llama_access_key();

// The LaunchSpec of llama-server. Fails only when the application-data folder
// is unknown ("无法获取应用数据目录: {}"); missing model files surface at start.
// The key goes into the child's environment, never onto its command line, which
// other users of the machine can read.
core::Result<LaunchSpec> build_llama_launch_spec(const state::App& app, const LlamaLaunchInputs& in);

// The llama row's launch spec: the model files from the models folder, the
// cached GPU's backend ("" before any detection), ctxPerRequest and
// ubatchPerRequest of the model's launch parameters, the decision flag from
// the file roles and a fresh access key.
core::Result<LaunchSpec> llama_server_launch_spec(const LaunchInputs& in);

// The first port from `start` upward that is not taken (by the predicate: an
// instance or a load in progress holds it) and on which a listening socket
// opens on 127.0.0.1; the trial socket is closed at once. Fails when every
// port up to 65535 is taken.
core::Result<std::uint16_t> find_free_port(std::uint16_t start = 8090,
                                           const std::function<bool(std::uint16_t)>& is_taken = {});

// ---- chat ---------------------------------------------------------------------


// Splits llama-server's event stream into lines and folds each "data:" event
// into the result, passing deltas on as soon as their line is complete.
class LlamaSseParser {
 public:
  explicit LlamaSseParser(DeltaCallback sink);
  // Bytes as received; a character split across calls is decoded whole.
  void feed(std::string_view bytes);
  const ChatOutcome& result() const { return result_; }
  // True once there is content, reasoning or a completion count.
  bool produced_output() const;

 private:
  void process_line(std::string_view raw);
  void process_event(const nlohmann::json& event);
  void take_piece(const std::string& text, bool is_reasoning);

  DeltaCallback sink_;
  std::string pending_;  // the unfinished last line
  ChatOutcome result_;
};

// What generate needs of its instance, supplied by the caller.
struct LlamaChatHooks {
  // Whether the instance's process slot holds a child that has not exited
  // (locks the slot briefly). Absent: the engine counts as alive.
  std::function<core::Task<bool>()> child_alive;
  // The task's CancelCheck::take; checked before each chunk.
  std::function<bool()> take_cancelled;
  // The instance's kept connections to its server; absent: one per request.
  std::shared_ptr<core::http::ConnectionShare> connections;
  // Holds the stream while the consumer of its deltas is full.
  std::shared_ptr<core::http::StreamBrake> brake;
};

// The text of an engine that refuses our access key (HTTP 401): the engine is not
// the one we started with that key, or lost it; not the task's fault.
inline constexpr std::string_view llama_key_refused_text = "llama-server 拒绝了本机的访问密钥（HTTP 401 Unauthorized）";

// The request header that carries the access key; nothing when there is none.
std::optional<std::pair<std::string, std::string>> llama_auth_header(const std::string& access_key);

// POSTs the body to http://127.0.0.1:{port}/v1/chat/completions with the
// engine's access key and streams the answer. Failures are texts for the task
// result; those that point at a sick engine (connection failures other than
// the time limit, status 5xx, a refused key) start with "[engine-unhealthy]".
core::Task<core::Result<ChatOutcome>> stream_llama_chat(core::Runtime& runtime, std::uint16_t port,
                                                        std::string access_key, const nlohmann::json& body,
                                                        std::uint64_t timeout_secs, DeltaCallback on_delta,
                                                        LlamaChatHooks hooks);

// ---- perception -----------------------------------------------------------------

// How llama-server takes an input format: audio with its format word, or an
// image with its MIME type.
struct LlamaInputFormat {
  bool audio = false;
  std::string text;  // audio: "wav", "mp3" …; image: "image/png" …
};

// The class of the format (lower-cased first); "不支持的感知输入格式: {}"
// with the format as received for anything else.
core::Result<LlamaInputFormat> classify_llama_perception_format(std::string_view input_format);

// The streamed chat-completion body of a perception request (keys in byte
// order): the media part first, then the prompt; a system message when given.
// Fails on an unsupported format, then on a missing prompt.
core::Result<nlohmann::json> build_llama_perception_body(const PerceptionRequest& request);

// The transcript inside "<asr_text>"…"</asr_text>" when the answer has one,
// else the whole answer; trimmed of Unicode white space.
std::string extract_asr_text(std::string_view answer);

// Sends the request to http://127.0.0.1:{port}/v1/chat/completions and
// collects the streamed answer. A request with an inference id is checked for
// a cancellation mark at every stream item; one without never is.
core::Task<core::Result<std::string>> stream_llama_perception(core::Runtime& runtime, std::uint16_t port,
                                                              std::string access_key, PerceptionRequest request,
                                                              LlamaChatHooks hooks);

}  // namespace engine
