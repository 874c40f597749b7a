// A stand-in for llama-server: test and demo equipment, never shipped with the client.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "gguf.h"
#include "common/net.h"
#include "common/records.h"
#include "common/server.h"
#include "service.h"

namespace {

namespace fs = std::filesystem;

// Kept beside the engine log (and echoed into it) so checks can compare command lines,
// also for a command line that is then refused.
void record_argv(std::span<char* const> argv, const fs::path& dir) {
  const nlohmann::json args(std::vector<std::string>(argv.begin(), argv.end()));
  const std::string text = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const fs::path file = fake::path_from_env("FAKE_LLAMA_ARGV_FILE", dir / "fake-llama-argv.json");
  if (!fake::write_file_atomic(file, text + "\n")) fake::warn_line("cannot write " + file.string());
  fake::log_line("fake-llama argv: " + text);
}

bool readable_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The real server fails at start when it cannot load its files.
std::string check_model_files(const fake_llama::Options& options) {
  if (!readable_file(options.model_path)) return "error: failed to load model '" + options.model_path + "'";
  if (options.mmproj_path && !readable_file(*options.mmproj_path)) {
    return "error: failed to load multimodal projector '" + *options.mmproj_path + "'";
  }
  return {};
}

// Tokens a slot holds: the context divided among the slots, never more than the model
// was trained for (the real server caps it the same way and says so).
int slot_context(const fake_llama::Options& options) {
  constexpr std::uint64_t fallback_training_context = 4096;
  const auto trained = fake_llama::training_context(options.model_path);
  const std::uint64_t total = options.ctx_size > 0 ? static_cast<std::uint64_t>(options.ctx_size)
                                                   : trained.value_or(fallback_training_context);
  std::uint64_t per_slot = std::max<std::uint64_t>(total / static_cast<std::uint64_t>(options.parallel), 1);
  if (trained && per_slot > *trained) {
    fake::log_line("the slot context (" + std::to_string(per_slot) + ") exceeds the training context of the model (" +
                   std::to_string(*trained) + ") - capping");
    per_slot = *trained;
  }
  return static_cast<int>(std::min<std::uint64_t>(per_slot, 1u << 30));
}

}  // namespace

int main(int argc, char** argv) {
  fake::block_termination_signals();
  const fs::path dir = fake::side_dir();
  const std::span<char* const> all{argv, static_cast<std::size_t>(argc)};
  record_argv(all, dir);
  // The installer's self test runs the program with this one argument.
  if (argc == 2 && std::string_view{argv[1]} == "--version") {
    fake::log_line("version: 5000 (fake llama-server)");
    return 0;
  }

  auto parsed = fake_llama::parse_command_line(all.subspan(1));
  if (auto* refusal = std::get_if<std::string>(&parsed)) {
    fake::warn_line(*refusal);
    return 1;
  }
  auto& options = std::get<fake_llama::Options>(parsed);
  // The real server reads its key from the environment too, so it stays off the command line.
  if (const char* key = std::getenv("LLAMA_API_KEY")) options.api_key = key;
  if (auto error = check_model_files(options); !error.empty()) {
    fake::warn_line(error);
    return 1;
  }
  auto bound = fake::listen_tcp(options.host, options.port);
  if (auto* error = std::get_if<std::string>(&bound)) {
    fake::warn_line("error: " + *error);
    return 1;
  }
  auto& listener = std::get<fake::Listener>(bound);
  const std::uint16_t port = listener.port;

  fake::StopFlag stop;
  fake::KnobSource knobs{"FAKE_LLAMA_", fake::path_from_env("FAKE_LLAMA_CONTROL", dir / "fake-llama.json")};
  const fake_llama::ServiceFiles files{
      fake::path_from_env("FAKE_LLAMA_STATS_FILE",
                          dir / ("fake-llama-stats-" + std::to_string(port) + ".json")),
      fake::path_from_env("FAKE_LLAMA_REQUEST_LOG", {}),
      fake::path_from_env("FAKE_LLAMA_TOKEN_LOG", {})};
  fake_llama::LlamaService service{options, std::move(knobs), files, port, slot_context(options), stop};
  fake::HttpServer server{std::move(listener),
                          [&service](const fake::HttpRequest& req, fake::Connection& conn) {
                            return service.handle(req, conn);
                          },
                          stop};
  server.start();
  fake::log_line("fake-llama listening on http://" + options.host + ":" + std::to_string(port) +
                 " (np " + std::to_string(options.parallel) + ", ctx " + std::to_string(options.ctx_size) +
                 (options.embedding ? ", embedding" : "") + ")");

  const int sig = fake::wait_for_termination();
  fake::log_line("fake-llama stopping on signal " + std::to_string(sig));
  // A connection thread that does not end in time must not outlive the objects it uses.
  if (!server.stop(std::chrono::milliseconds{40})) std::_Exit(0);
  return 0;
}
