// A stand-in for audiocpp_server (the speech-synthesis server): test and demo
// equipment, never shipped with the client. It takes its address, backend and
// model from the --config JSON file, serves GET /health and answers
// POST /v1/audio/speech with a WAV whose length follows the input text.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http.h"
#include "common/knobs.h"
#include "common/media.h"
#include "common/net.h"
#include "common/records.h"
#include "common/server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t sample_rate = 24000;
// A quarter of a second of speech per character of input.
constexpr std::uint32_t samples_per_char = sample_rate / 4;

// What read_config() hands over once every check has passed. The ids in model_ids are the model
// names that speak() accepts.
struct ServerConfig {
  std::string host;
  std::uint16_t port = 0;
  std::string backend;
  std::vector<std::string> model_ids;
};

// A file that cannot be opened reads as empty text, which is not valid JSON, so read_config()
// reports it with the same message as a malformed one.
std::string read_whole(const fs::path& path) {
  std::ifstream in{path, std::ios::binary};
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The error_code overload keeps a failed lookup from throwing; a missing path is simply false.
bool regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Returns either the config or the text of the first problem found, which main() prints before it
// exits with 1. Each contains() test must stay ahead of its lookup: doc is const, and operator[]
// on a const json must not be given a missing key.
std::variant<ServerConfig, std::string> read_config(const std::string& path) {
  // With exceptions turned off, a parse error gives a discarded value, which is not an object and
  // so fails the next test.
  const json doc = json::parse(read_whole(path), nullptr, false);
  if (!doc.is_object()) return "error: cannot read config '" + path + "'";
  ServerConfig config;
  if (!doc.contains("host") || !doc["host"].is_string()) return std::string{"error: config: host must be a string"};
  // The unsigned test turns away negative and fractional numbers. The value is compared as 64 bits
  // because narrowing first would wrap 65536 to 0 and let it through.
  if (!doc.contains("port") || !doc["port"].is_number_unsigned() || doc["port"].get<std::uint64_t>() > 65535) {
    return std::string{"error: config: port must be a number from 0 to 65535"};
  }
  if (!doc.contains("backend") || !doc["backend"].is_string()) return std::string{"error: config: backend must be a string"};
  const std::string backend = doc["backend"];
  if (backend != "cpu" && backend != "cuda" && backend != "vulkan" && backend != "metal") {
    return "error: config: unknown backend '" + backend + "'";
  }
  if (!doc.contains("models") || !doc["models"].is_array() || doc["models"].empty()) {
    return std::string{"error: config: models must be a non-empty array"};
  }
  for (const auto& m : doc["models"]) {
    for (const char* key : {"family", "id", "mode", "path", "task"}) {
      if (!m.is_object() || !m.contains(key) || !m[key].is_string()) {
        return std::string{"error: config: every model needs the string "} + key;
      }
    }
    // Only the presence of the model file is checked; its content is not read.
    if (!regular_file(m["path"])) return "error: failed to load model '" + m["path"].get<std::string>() + "'";
    config.model_ids.push_back(m["id"]);
  }
  config.host = doc["host"];
  config.port = static_cast<std::uint16_t>(doc["port"].get<std::uint64_t>());
  config.backend = backend;
  return config;
}

// Characters of UTF-8 text: every byte that does not continue a sequence.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the top bits 10. For "é", bytes C3 A9, C3 masks to C0 and counts, A9
  // masks to 80 and does not, which gives 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Like the other answers here, returns true only if the response was sent and the connection is to
// be kept. A form other than text or html gets the JSON body.
bool send_error(fake::Connection& conn, int status, const std::string& message, const std::string& form, bool keep) {
  if (form == "text") return fake::send_response(conn, status, "text/plain; charset=utf-8", message, keep) && keep;
  if (form == "html") {
    // The message is repeated until the page reaches 2000 bytes. The tags around it make the page
    // grow even when the message is empty, so the loop ends.
    std::string page = "<!DOCTYPE html><html><head><title>" + std::to_string(status) + "</title></head><body>";
    while (page.size() < 2000) page += "<p>" + message + "</p>";
    page += "</body></html>";
    return fake::send_response(conn, status, "text/html", page, keep) && keep;
  }
  const json body{{"error", {{"code", status}, {"message", message}, {"type", status < 500 ? "invalid_request_error" : "server_error"}}}};
  return fake::send_response(conn, status, "application/json", body.dump(), keep) && keep;
}

// Answers the requests that the server passes to handle(). It keeps only a reference to the stop
// flag, so the flag must outlive it.
class SpeechService {
 public:
  SpeechService(ServerConfig config, fake::KnobSource knobs, fs::path request_log, const fake::StopFlag& stop)
      : config_(std::move(config)), knobs_(std::move(knobs)), requests_(std::move(request_log)), stop_(stop) {}

  bool handle(const fake::HttpRequest& req, fake::Connection& conn) {
    const bool keep = req.keep_alive();
    // Read once per request, so that one answer works from a single set of knob values.
    const fake::Knobs knobs = knobs_.read();
    // Readiness counts from the construction of the service, 300 ms by default; until then both
    // the health check and speech requests get 503.
    const bool ready = Clock::now() - started_ >= std::chrono::milliseconds{knobs.integer("ready_delay_ms", 300)};
    if (req.method == "GET" && req.path == "/health") {
      if (!ready) return send_error(conn, 503, "loading model", "json", keep);
      return fake::send_response(conn, 200, "application/json", R"({"status":"ok"})", keep) && keep;
    }
    // The path is tested before the method, so a POST to /health ends here with 404, while a GET
    // of the speech path gets 405.
    if (req.path != "/v1/audio/speech") return send_error(conn, 404, "not found", "json", keep);
    if (req.method != "POST") return send_error(conn, 405, "method not allowed", "json", keep);
    // Logged ahead of the readiness test, the delay and the injected errors, so requests that
    // those turn away are on record too. Requests refused with 404 or 405 above are not.
    requests_.append({{"method", req.method}, {"path", req.path}, {"body", req.body},
                      {"content_type", req.header("content-type") ? *req.header("content-type") : ""}});
    if (!ready) return send_error(conn, 503, "loading model", "json", keep);
    // The delay doubles as a wait for shutdown: if the stop flag ends it, the connection is
    // dropped with no response.
    if (stop_.wait_for(std::chrono::milliseconds{knobs.integer("delay_ms", 30)})) {
      conn.drop();
      return false;
    }
    const int status = static_cast<int>(knobs.integer("speech_status", 0));
    const std::string form = knobs.text("error_form", "json");
    // The default of 0 lies outside this range and means no injected error. The body has not been
    // parsed yet, so even a malformed request gets the injected status.
    if (status >= 400 && status <= 599) {
      return send_error(conn, status, knobs.text("error_message", "fake-audiocpp: injected error"), form, keep);
    }
    return speak(req, conn, knobs, keep);
  }

 private:
  // Validates the request field by field, answering the first fault, and then sends a tone as long
  // as the input calls for.
  bool speak(const fake::HttpRequest& req, fake::Connection& conn, const fake::Knobs& knobs, bool keep) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return send_error(conn, 400, "invalid JSON body", "json", keep);
    // Gives null both for a missing key and for a value that is not a string. The pointers lead
    // into body, so they hold only as long as it lives and stays unchanged.
    const auto text_of = [&](const char* key) -> const std::string* {
      auto it = body.find(key);
      return it != body.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* model = text_of("model");
    if (!model) return send_error(conn, 400, "model is required", "json", keep);
    if (std::find(config_.model_ids.begin(), config_.model_ids.end(), *model) == config_.model_ids.end()) {
      return send_error(conn, 404, "model not found: " + *model, "json", keep);
    }
    const std::string* input = text_of("input");
    if (!input || input->empty()) return send_error(conn, 400, "input must be a non-empty string", "json", keep);
    const std::string* voice = text_of("voice_ref");
    if (!voice || !regular_file(*voice)) return send_error(conn, 400, "voice_ref is not a readable file", "json", keep);
    // The text may be empty, but it has to be present.
    if (!text_of("reference_text")) return send_error(conn, 400, "reference_text must be a string", "json", keep);
    const std::string* format = text_of("response_format");
    if (format && *format != "wav") return send_error(conn, 400, "unsupported response_format: " + *format, "json", keep);

    // These two knobs spoil only the answer to a valid request; a bad one has already had its 4xx.
    if (knobs.flag("empty_body", false)) return fake::send_response(conn, 200, "audio/wav", "", keep) && keep;
    if (knobs.flag("not_wav", false)) {
      // The explicit length of 10 keeps the NUL bytes; without it the string would stop after the
      // first four.
      return fake::send_response(conn, 200, "audio/mpeg", std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10) + "fake mp3",
                                 keep) && keep;
    }
    // Characters, not bytes, set the length: "héllo" is 6 bytes but 5 characters, so 5 * 6000 =
    // 30000 samples, or 1.25 s at 24000 Hz.
    const auto chars = static_cast<std::uint32_t>(char_count(*input));
    const std::string wav = fake::wav_tone(sample_rate, chars * samples_per_char);
    fake::log_line("fake-audiocpp spoke " + std::to_string(chars) + " characters (" + std::to_string(wav.size()) + " bytes)");
    return fake::send_response(conn, 200, "audio/wav", wav, keep) && keep;
  }

  ServerConfig config_;
  fake::KnobSource knobs_;
  fake::JsonlLog requests_;
  const fake::StopFlag& stop_;
  // Set when the service is constructed; handle() measures ready_delay_ms from here.
  Clock::time_point started_ = Clock::now();
};

}  // namespace

int main(int argc, char** argv) {
  // Threads inherit the signal mask of the thread that starts them, so this has to come before
  // server.start().
  fake::block_termination_signals();
  const fs::path dir = fake::side_dir();
  const std::vector<std::string> args(argv + 1, argv + argc);
  {
    // Recorded before the arguments are checked, so refused command lines and --version runs leave
    // a record too. The parentheses matter: braces would wrap the list in a second array.
    const json recorded(std::vector<std::string>(argv, argv + argc));
    fake::write_file_atomic(fake::path_from_env("FAKE_AUDIOCPP_ARGV_FILE", dir / "fake-audiocpp-argv.json"),
                            recorded.dump() + "\n");
    fake::log_line("fake-audiocpp argv: " + recorded.dump());
  }
  // Recognised only as the sole argument; next to others it is reported as unknown.
  if (args.size() == 1 && args[0] == "--version") {
    fake::log_line("audiocpp_server 0.3.1 (fake)");
    return 0;
  }
  std::string config_path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--no-ui") continue;
    // A repeated --config replaces the earlier path. As the last argument, with no value after it,
    // it falls through to the unknown argument error.
    if (args[i] == "--config" && i + 1 < args.size()) {
      config_path = args[++i];
      continue;
    }
    fake::warn_line("error: unknown argument: " + args[i]);
    return 1;
  }
  if (config_path.empty()) {
    fake::warn_line("error: --config <file> is required");
    return 1;
  }
  auto read = read_config(config_path);
  if (auto* error = std::get_if<std::string>(&read)) {
    fake::warn_line(*error);
    return 1;
  }
  auto config = std::get<ServerConfig>(std::move(read));
  auto bound = fake::listen_tcp(config.host, config.port);
  if (auto* error = std::get_if<std::string>(&bound)) {
    fake::warn_line("error: " + *error);
    return 1;
  }
  auto& listener = std::get<fake::Listener>(bound);
  // Copied now because the listener is moved into the server below. The log line prints this port
  // rather than the configured one.
  const std::uint16_t port = listener.port;

  // Declared before the service and the server, which both use it, so it is destroyed after them.
  fake::StopFlag stop;
  // The config is copied, not moved, since the log line below still reads it.
  SpeechService service{config,
                        fake::KnobSource{"FAKE_AUDIOCPP_", fake::path_from_env("FAKE_AUDIOCPP_CONTROL", dir / "fake-audiocpp.json")},
                        fake::path_from_env("FAKE_AUDIOCPP_REQUEST_LOG", dir / "fake-audiocpp-requests.jsonl"), stop};
  fake::HttpServer server{std::move(listener),
                          [&service](const fake::HttpRequest& req, fake::Connection& conn) { return service.handle(req, conn); },
                          stop};
  server.start();
  fake::log_line("fake-audiocpp listening on http://" + config.host + ":" + std::to_string(port) + " (backend " +
                 config.backend + ")");
  const int sig = fake::wait_for_termination();
  fake::log_line("fake-audiocpp stopping on signal " + std::to_string(sig));
  // If stop() returns false, the process ends at once without running destructors, still with
  // status 0.
  if (!server.stop(std::chrono::milliseconds{40})) std::_Exit(0);
  return 0;
}
