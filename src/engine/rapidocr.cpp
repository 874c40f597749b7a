/*
 * Prepares the launch of a local OCR server and turns an image request into one HTTP exchange with
 * it. The launch half only fills a LaunchSpec from the engine root, the port and the worker
 * setting; it starts nothing. The request half checks that the child in the shared EngineProcess
 * slot is still running, then the image format, then posts the image as base64 JSON and reduces
 * the reply to plain text. Both halves must be given the same port, since the request finds the
 * server by port alone.
 */
#include "engine/rapidocr.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/text.h"
#include "engine/engine_dir.h"
#include "engine/kind.h"
#include "state/app.h"

namespace engine {

using nlohmann::json;

namespace {

constexpr std::uint64_t rapidocr_ready_window_secs = 30;
constexpr std::size_t rapidocr_error_body_chars = 300;

// Whether the slot holds a child that has not exited.
core::Task<bool> sidecar_alive(std::shared_ptr<EngineProcess> process) {
  // The slot stays locked until this coroutine returns, so both tests look at the same child. The
  // caller posts after that, without holding the slot during a long recognition.
  auto slot = co_await process->lock();
  co_return slot->child.has_value() && !slot->child->has_exited();
}

}  // namespace

// The comparison comes before the cast, so a negative setting cannot turn into a huge unsigned
// count: -1, 0 and 1 give 1, and 4 gives 4.
std::uint32_t rapidocr_worker_count(std::int32_t rapidocr_workers) {
  return rapidocr_workers >= 2 ? static_cast<std::uint32_t>(rapidocr_workers) : 1u;
}

core::Result<LaunchSpec> build_rapidocr_launch_spec(const state::App& app, const std::filesystem::path& engine_root,
                                                    std::uint16_t port, std::int32_t rapidocr_workers) {
  const auto folder = engine_kind_dir(engine_root, EngineKind::rapidocr);
  const auto interpreter = engine_binary_path(EngineKind::rapidocr, engine_root);
  const auto script = folder / std::string(engine_script(EngineKind::rapidocr));
  const auto& data_dir = app.folders().roaming;
  // Checked before the spec is filled because the log path hangs off this folder; an empty one
  // would make it relative to the working directory.
  if (data_dir.empty()) return core::Error{"无法获取应用数据目录: no roaming application-data folder"};

  LaunchSpec spec;
  spec.exe = core::path_text(interpreter);
  // The script path comes first because a Python interpreter takes the first plain argument as the
  // program and hands the rest to it.
  spec.args = {core::path_text(script), "--port", std::to_string(port), "--workers",
               std::to_string(rapidocr_worker_count(rapidocr_workers))};
  spec.log_path = data_dir / "logs" / "rapidocr.log";
  spec.health_path = std::string(engine_health_path(EngineKind::rapidocr));
  spec.ready_window_secs = rapidocr_ready_window_secs;
  spec.port = port;
  return spec;
}

core::Result<Capabilities> rapidocr_engines(const EngineInputs& in) {
  Capabilities c;
  // The engine shares the process slot instead of a child, so each request looks at whatever child
  // the slot holds at that moment.
  c.perception = std::make_shared<RapidOcrEngine>(in.app, in.process, in.port);
  return c;
}

core::Result<LaunchSpec> rapidocr_server_launch_spec(const LaunchInputs& in) {
  return build_rapidocr_launch_spec(in.app, engine_root_dir(in.app).dir, in.port, in.launch_params().rapidocrWorkers);
}

bool rapidocr_accepts_format(std::string_view input_format) {
  std::string f(input_format);
  // Folds ASCII letters only, independent of the locale. "Image/PNG" becomes "image/png" and
  // passes by its prefix; "JPG" becomes "jpg" and passes as a whole word; ".png" fails both tests.
  std::transform(f.begin(), f.end(), f.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (f.starts_with("image")) return true;
  for (std::string_view word : {"jpeg", "webp", "png", "jpg", "bmp"}) {
    if (f == word) return true;
  }
  return false;
}

core::Result<std::string> rapidocr_join_texts(std::string_view reply_body) {
  json reply;
  try {
    reply = json::parse(reply_body);
  } catch (const json::exception& e) {
    return core::Error{fmt::format("error decoding response body: {}", e.what())};
  }
  if (!reply.is_object()) return std::string();
  auto texts = reply.find("texts");
  if (texts == reply.end() || !texts->is_array()) return std::string();
  std::string joined;
  bool first = true;
  for (const auto& item : *texts) {
    if (!item.is_string()) continue;
    // A flag marks the first line, so empty strings between others keep their line: ["a", 5, "",
    // "b"] skips the number and gives "a\n\nb".
    if (!first) joined += '\n';
    joined += item.get_ref<const std::string&>();
    first = false;
  }
  return std::string(core::trim_unicode_space(joined));
}

RapidOcrEngine::RapidOcrEngine(state::App& app, std::shared_ptr<EngineProcess> process, std::uint16_t port)
    : app_(app), process_(std::move(process)), port_(port) {}

Pending<std::string> RapidOcrEngine::perceive(PerceptionRequest request) {
  co_return co_await rapidocr_perceive(app_.runtime(), process_, port_, std::move(request));
}

core::Task<core::Result<std::string>> rapidocr_perceive(core::Runtime& runtime, std::shared_ptr<EngineProcess> process,
                                                        std::uint16_t port, PerceptionRequest request) {
  const bool alive = co_await sidecar_alive(std::move(process));
  if (!alive) co_return core::Error{"rapidocr sidecar not ready"};
  if (!rapidocr_accepts_format(request.input_format)) {
    co_return core::Error{fmt::format("RapidOCR 仅支持图片输入，收到: {}", request.input_format)};
  }
  json body = {{"image_b64", core::base64_encode(request.input)}};
  // The raw image is no longer needed once encoded. Assigning an empty value may keep the
  // capacity, hence the request to shrink, so the image and its base64 text need not both stay in
  // memory during the call.
  request.input = {};
  request.input.shrink_to_fit();

  core::http::Request http_request;
  http_request.method = "POST";
  http_request.url = fmt::format("http://127.0.0.1:{}/ocr", port);
  http_request.headers = {{"Content-Type", "application/json"}};
  http_request.body = body.dump();
  // The dumped text is now the only copy needed, so the JSON tree with its own base64 string is
  // dropped before the wait.
  body = json();
  // Capped at 365 days (31,536,000 s), so a huge unsigned limit cannot leave the signed range of
  // the chrono types.
  http_request.total_timeout = std::chrono::seconds(std::min<std::uint64_t>(request.timeout_secs, 86'400ull * 365));
  http_request.use_proxy = false;
  auto reply = co_await core::http::send(runtime, std::move(http_request));
  if (!reply) co_return core::Error{reply.error().text};
  if (reply->status < 200 || reply->status > 299) {
    // The body is made valid UTF-8 before it is cut, so the prefix is counted in whole characters
    // and the error text stays printable.
    const std::string text = core::to_valid_utf8(reply->body);
    co_return core::Error{fmt::format("rapidocr HTTP {}: {}", core::http::status_line(reply->status, core::http::unknown_status_text),
                                      core::utf8_char_prefix(text, rapidocr_error_body_chars))};
  }
  co_return rapidocr_join_texts(reply->body);
}

}  // namespace engine
