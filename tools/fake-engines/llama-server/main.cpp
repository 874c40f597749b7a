// A stand-in for llama-server: test and demo equipment, never shipped with the client.
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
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
  const auto& options = std::get<fake_llama::Options>(parsed);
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
      fake::path_from_env("FAKE_LLAMA_REQUEST_LOG", {})};
  fake_llama::LlamaService service{options, std::move(knobs), files, port, stop};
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
  if (!server.stop(std::chrono::seconds{2})) std::_Exit(0);
  return 0;
}
