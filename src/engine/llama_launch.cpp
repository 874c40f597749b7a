// llama-server launch: model files, command line, ready window, free port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "config/config.h"
#include "core/fs.h"
#include "engine/engine_dir.h"
#include "engine/llama.h"
#include "platform/secret_key.h"
#include "state/app.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

// The last component of a catalog file name, or nothing when that is not a
// plain name. Keeps "../x" and "/abs/x" inside the models folder.
std::optional<std::string> plain_file_name(std::string_view name) {
  // Keeps what follows the last slash: "a/b.gguf" gives "b.gguf", while "a/" leaves an empty name
  // that is refused below.
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

// The first file with the role decides. When its name is not plain the result is nothing, even if
// a later file has the same role.
std::optional<std::string> first_with_role(const std::vector<state::ModelFileSpec>& files, std::string_view role) {
  for (const auto& f : files) {
    if (f.role == role) return plain_file_name(f.filename);
  }
  return std::nullopt;
}

}  // namespace

LlamaModelFiles select_llama_model_files(const fs::path& models_dir, const std::vector<state::ModelFileSpec>& files,
                                         std::string_view model_name) {
  LlamaModelFiles out;
  auto main = first_with_role(files, "main");
  // Without a usable "main" entry the model's own name serves. It passes through the same
  // reduction, so a model called "org/m" looks for "m.gguf" directly in the models folder.
  if (!main) main = plain_file_name(fmt::format("{}.gguf", model_name));
  out.main = core::path_text(models_dir / main.value_or(".gguf"));
  if (auto projector = first_with_role(files, "projector")) out.projector = core::path_text(models_dir / *projector);
  return out;
}

// One file with either role is enough to start the server in embedding mode instead of as a chat
// model.
bool is_decision_model(const std::vector<state::ModelFileSpec>& files) {
  return std::any_of(files.begin(), files.end(), [](const auto& f) { return f.role == "head" || f.role == "readout"; });
}

core::Result<std::string> new_llama_access_key() {
  auto key = platform::random_hex_key(32);
  if (!key) return core::Error{"无法生成引擎访问密钥: " + key.error().text};
  return key;
}

core::Result<LaunchSpec> build_llama_launch_spec(const state::App& app, const LlamaLaunchInputs& in) {
  const fs::path& data_dir = app.folders().roaming;
  if (data_dir.empty()) return core::Error{"无法获取应用数据目录: no roaming application-data folder"};

  // Saturates: a wrapped product would start the server with a tiny context.
  std::uint64_t ctx = std::uint64_t{in.np} * in.ctx_per_request;
  // --ctx-size is the total for all parallel requests, hence the product: np 4 with 8192 per
  // request gives 32768. It is formed in 64 bits, so it can be capped before it is written out.
  ctx = std::min<std::uint64_t>(ctx, std::numeric_limits<std::uint32_t>::max());

  LaunchSpec spec;
  spec.exe = in.program;
  spec.args = {"-m",  in.main_model,           "--port",          std::to_string(in.port),
               "-np", std::to_string(in.np),   "--cont-batching", "--ctx-size",
               std::to_string(ctx)};
  if (in.projector) {
    spec.args.push_back("--mmproj");
    spec.args.push_back(*in.projector);
  }
  // An empty backend, which is what a missing GPU record gives, counts as "cpu" and leaves the
  // offload flag out. Any other name asks for up to 99 layers on the GPU.
  if (!in.backend.empty() && in.backend != "cpu") {
    spec.args.push_back("-ngl");
    spec.args.push_back("99");
  }
  if (in.decision_model) {
    spec.args.push_back("--embedding");
    // Zero leaves both batch sizes at the server's defaults. Otherwise the logical and the
    // physical batch get the same size.
    if (in.batch_size > 0) {
      for (const char* flag : {"--batch-size", "--ubatch-size"}) {
        spec.args.push_back(flag);
        spec.args.push_back(std::to_string(in.batch_size));
      }
    }
  }
  // The key travels in the environment, so it does not appear in the command line. The copy in
  // spec.access_key is for the requests that must present it.
  if (!in.access_key.empty()) {
    spec.env.emplace_back(std::string(llama_api_key_env), in.access_key);
    spec.access_key = in.access_key;
  }
  spec.log_path = data_dir / "logs" / "llama-server.log";
  spec.health_path = std::string(engine_health_path(EngineKind::llama));
  // The projector is counted as well as the main model, because the ready window is worked out
  // from the files to load.
  std::vector<fs::path> files{in.main_model};
  if (in.projector) files.emplace_back(*in.projector);
  spec.ready_window_secs = ready_window_from_files(files);
  spec.port = in.port;
  return spec;
}

core::Result<LaunchSpec> llama_server_launch_spec(const LaunchInputs& in) {
  auto& st = in.app.state();
  const fs::path models_dir = st.config.with([](const config::Config& c) { return fs::path(c.modelsDir); });
  const auto files = select_llama_model_files(models_dir, in.files, in.model_name);
  const auto gpu = st.gpu_info_cache.get();
  const auto params = in.launch_params();

  LlamaLaunchInputs llama;
  llama.program = core::path_text(engine_binary_path(EngineKind::llama, engine_root_dir(in.app).dir));
  llama.main_model = files.main;
  llama.projector = files.projector;
  llama.decision_model = is_decision_model(in.files);
  llama.np = in.np;
  llama.ctx_per_request = params.ctxPerRequest;
  llama.batch_size = params.ubatchPerRequest;
  // No cached GPU record becomes an empty name, which the builder treats like "cpu".
  llama.backend = gpu ? std::string(state::backend_query_name(gpu->backend)) : std::string();
  llama.port = in.port;
  // A new key for every start: a page in the owner's browser must not reach the engine.
  auto key = new_llama_access_key();
  if (!key) return std::move(key).error();
  llama.access_key = std::move(*key);
  return build_llama_launch_spec(in.app, llama);
}

namespace {
// Tries the real thing, bind and listen on the loopback address, then closes the socket, so the
// port is not kept reserved. SO_REUSEADDR is not set, so a port with connections still in
// TIME_WAIT can count as occupied too. Failing to create a socket also gives false.
bool can_listen(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

core::Result<std::uint16_t> find_free_port(std::uint16_t start, const std::function<bool(std::uint16_t)>& is_taken) {
  // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0 and the
  // loop would never end.
  for (std::uint32_t port = start; port <= 65535; ++port) {
    const auto p = static_cast<std::uint16_t>(port);
    // The caller's own claims come first, since a port can be promised to another instance that is
    // not listening yet. An empty is_taken means there are no such claims.
    if (is_taken && is_taken(p)) continue;
    if (can_listen(p)) return p;
  }
  return core::Error{fmt::format("没有可用的本地端口（{}–65535 均被占用）", start)};
}

}  // namespace engine
