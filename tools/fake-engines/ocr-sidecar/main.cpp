// A stand-in for the OCR sidecar's Python interpreter: installed where the
// package's interpreter lives and started as `python3 ocr_server.py --port P
// --workers W`. Test and demo equipment, never shipped with the client.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/knobs.h"
#include "common/net.h"
#include "common/records.h"
#include "common/server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Zero in port or workers means the flag has not been given, which parse() relies on for its final
// check.
struct Options {
  std::string script;
  std::uint16_t port = 0;
  int workers = 0;
};

// Accepts text only if all of it is one decimal integer that fits a long: "80x", "+80" and the
// empty string give nullopt.
std::optional<long> number(std::string_view text) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What the sidecar script accepts: its path first, then --port and --workers.
std::variant<Options, std::string> parse(std::span<char* const> args) {
  // The arguments come without the program name, so the script path is at index 0.
  if (args.empty()) return std::string("usage: python3 ocr_server.py --port P --workers W");
  Options o;
  o.script = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    // Every flag takes a value, so a flag in last place is refused here before its name is looked
    // at.
    if (i + 1 >= args.size()) return "ocr_server.py: error: argument " + std::string(flag) + ": expected one argument";
    const auto value = number(args[++i]);
    if (!value) return "ocr_server.py: error: argument " + std::string(flag) + ": invalid int value";
    // A value out of range falls through to the last branch, so --port 70000 gets the same message
    // as an unknown flag.
    if (flag == "--port" && *value >= 0 && *value <= 65535) o.port = static_cast<std::uint16_t>(*value);
    else if (flag == "--workers" && *value >= 1) o.workers = static_cast<int>(*value);
    else return "ocr_server.py: error: unrecognized arguments: " + std::string(flag);
  }
  // --port 0 passes the range test above but is refused here, as 0 also marks a missing port.
  if (o.port == 0 || o.workers == 0) return std::string("ocr_server.py: error: --port and --workers are required");
  return o;
}

// Strict decoder: gathers 6 bits per character in bits and empties it after each group of four.
// Line breaks, characters outside the alphabet and missing padding give nullopt; empty text gives
// an empty vector.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      ++pad;
      continue;
    }
    // Padding may stand only at the end, so a data character after '=' is refused.
    if (pad) return std::nullopt;
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    // Four characters make 24 bits, hence three bytes: "TWFu" holds 19, 22, 5, 46 and becomes 77,
    // 97, 110 ("Man").
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // With the length a multiple of 4 and at most two pads, the unfinished group can only hold 0, 2
  // or 3 characters; a single leftover one would need three pads.
  if (pad > 2) return std::nullopt;
  // Two characters carry 12 bits, of which the low 4 are filler: "TQ==" gives 19 << 6 | 16 = 1232,
  // and 1232 >> 4 = 77 ("M").
  if (count == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
  // Three characters carry 18 bits, two bytes plus 2 filler bits: "TWE=" gives 77 and 97 ("Ma").
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

// Width and height of a PNG from its IHDR chunk.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::vector<std::uint8_t>& b) {
  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Width and height sit at offsets 16 and 20, after the 8-byte signature and the chunk's length
  // and type, so 24 bytes are the least that can be read. The size test must come first, because
  // the comparison and be32 don't check bounds.
  if (b.size() < 24 || !std::equal(std::begin(signature), std::end(signature), b.begin())) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    // Each byte is widened to 32 unsigned bits before the shift, so a high top byte can't run into
    // the sign bit of an int.
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
  };
  return std::pair{be32(16), be32(20)};
}

// The "recognised" lines: what the decoded image is, so a test can predict them.
json texts_for(const std::vector<std::uint8_t>& image) {
  json texts = json::array();
  if (auto size = png_size(image)) {
    texts.push_back("PNG " + std::to_string(size->first) + "x" + std::to_string(size->second));
  } else {
    texts.push_back("IMAGE");
  }
  // The count is of decoded bytes, not of the base64 text.
  texts.push_back(std::to_string(image.size()) + " bytes");
  return texts;
}

// Answers the health check and the OCR call. The knobs are read again for each request, so a test
// can change the behaviour while the process runs.
class OcrService {
 public:
  OcrService(fake::KnobSource knobs, const fake::StopFlag& stop, int workers)
      : knobs_(std::move(knobs)), stop_(stop), workers_(workers), started_(Clock::now()) {}

  bool handle(const fake::HttpRequest& req, fake::Connection& conn) {
    const fake::Knobs k = knobs_.read();
    // Readiness is worked out from the elapsed time on each request, on a steady clock that
    // wall-clock changes don't move.
    const bool ready = Clock::now() - started_ >= std::chrono::milliseconds(k.integer("ready_delay_ms", 200));
    fake::log_line("fake-ocr " + req.method + " " + req.path);
    if (req.path == "/healthz" && req.method == "GET") {
      if (!ready) return reply(conn, req, 503, json{{"status", "loading"}});
      return reply(conn, req, 200, json{{"status", "ok"}, {"workers", workers_}});
    }
    if (req.path != "/ocr" || req.method != "POST") return reply(conn, req, 404, json{{"detail", "Not Found"}});
    if (!ready) return reply(conn, req, 503, json{{"detail", "loading"}});
    // The default -1 means keep running, so 0 remains usable as an exit code. _Exit ends the
    // process at once without a reply or destructors, as a crash during a request would look to
    // the client.
    if (const auto code = k.integer("exit_code", -1); code >= 0) {
      fake::log_line("fake-ocr exiting with " + std::to_string(code));
      std::_Exit(static_cast<int>(code));
    }
    // No response is sent; the handler keeps the connection until the peer closes it or stop_ ends
    // the wait.
    if (k.flag("hang", false)) {
      conn.wait_for_peer_close(stop_);
      return false;
    }
    if (const auto status = k.integer("ocr_status", 0); status >= 400 && status <= 599) {
      return reply(conn, req, static_cast<int>(status), json{{"detail", k.text("error_message", "fake-ocr: injected error")}});
    }
    // The text goes out unparsed with status 200, so a test can deliver malformed JSON. This comes
    // before the body is examined, so the request's content doesn't matter.
    if (auto raw = k.text("reply_raw", ""); !raw.empty()) {
      return fake::send_response(conn, 200, "application/json", raw, req.keep_alive());
    }
    // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
    // ends in the 422 below.
    const json body = json::parse(req.body, nullptr, false);
    // The order matters: operator[] on a const json must not be used with a key that is absent, so
    // contains() goes first.
    if (!body.is_object() || !body.contains("image_b64") || !body["image_b64"].is_string()) {
      return reply(conn, req, 422, json{{"detail", "image_b64 (string) is required"}});
    }
    auto image = base64_decode(body["image_b64"].get<std::string>());
    if (!image) return reply(conn, req, 400, json{{"detail", "image_b64 is not base64"}});
    return reply(conn, req, 200, json{{"texts", texts_for(*image)}});
  }

 private:
  static bool reply(fake::Connection& conn, const fake::HttpRequest& req, int status, const json& body) {
    return fake::send_response(conn, status, "application/json", body.dump(), req.keep_alive());
  }

  fake::KnobSource knobs_;
  const fake::StopFlag& stop_;
  int workers_;
  Clock::time_point started_;
};

}  // namespace

int main(int argc, char** argv) {
  // Done before server.start(), so that threads created there inherit the blocked signals and
  // wait_for_termination() receives them.
  fake::block_termination_signals();
  const fs::path dir = fake::side_dir();
  const std::span<char* const> all{argv, static_cast<std::size_t>(argc)};
  // Parentheses are needed: with braces, nlohmann::json could wrap the array in another array.
  const json args(std::vector<std::string>(all.begin(), all.end()));
  // Written before any check, so a refused command line is recorded too.
  fake::write_file_atomic(fake::path_from_env("FAKE_OCR_ARGV_FILE", dir / "fake-ocr-argv.json"), args.dump() + "\n");
  fake::log_line("fake-ocr argv: " + args.dump());
  // Must precede parse(), which would take --version for the script path.
  if (argc == 2 && std::string_view{argv[1]} == "--version") {
    fake::log_line("Python 3.11.2 (fake OCR sidecar interpreter)");
    return 0;
  }
  auto parsed = parse(all.subspan(1));
  if (auto* refusal = std::get_if<std::string>(&parsed)) {
    fake::warn_line(*refusal);
    return 2;
  }
  const auto& options = std::get<Options>(parsed);
  std::error_code ec;
  // The error_code overload reports a bad path as false instead of throwing.
  if (!fs::is_regular_file(options.script, ec)) {
    fake::warn_line("python3: can't open file '" + options.script + "': [Errno 2] No such file or directory");
    return 2;
  }
  auto bound = fake::listen_tcp("127.0.0.1", options.port);
  if (auto* error = std::get_if<std::string>(&bound)) {
    fake::warn_line("error: " + *error);
    return 1;
  }
  // Declared before the service and the server, which both receive it by reference, so it is
  // destroyed after them.
  fake::StopFlag stop;
  OcrService service{fake::KnobSource{"FAKE_OCR_", fake::path_from_env("FAKE_OCR_CONTROL", dir / "fake-ocr.json")},
                     stop, options.workers};
  fake::HttpServer server{std::move(std::get<fake::Listener>(bound)),
                          [&service](const fake::HttpRequest& req, fake::Connection& conn) {
                            return service.handle(req, conn);
                          },
                          stop};
  server.start();
  fake::log_line("fake-ocr listening on http://127.0.0.1:" + std::to_string(options.port) + " (workers " +
                 std::to_string(options.workers) + ")");
  // The main thread waits here while requests are served.
  const int sig = fake::wait_for_termination();
  fake::log_line("fake-ocr stopping on signal " + std::to_string(sig));
  // When stop() reports false after its 40 ms limit, _Exit skips the destructors, so a handler
  // still running can't hold up the shutdown.
  if (!server.stop(std::chrono::milliseconds{40})) std::_Exit(0);
  return 0;
}
