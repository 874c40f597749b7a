#pragma once

// The OCR sidecar: ocr_server.py run by the package's Python interpreter on a
// local port; its launch spec and the perception request that posts an image.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/runtime.h"
#include "engine/capabilities.h"
#include "engine/kind_engines.h"
#include "engine/process.h"

namespace state { class App; }

namespace engine {

// The worker count passed to the sidecar: the model's rapidocrWorkers when it
// is 2 or more, else 1 (the fallback's −1 included).
std::uint32_t rapidocr_worker_count(std::int32_t rapidocr_workers);

// The LaunchSpec of the sidecar: the interpreter in the rapidocr folder of
// the engine root, the script by its full path, "--port" and "--workers",
// log "logs/rapidocr.log", health "/healthz", a 30 s window. Fails only
// without an application-data folder.
core::Result<LaunchSpec> build_rapidocr_launch_spec(const state::App& app, const std::filesystem::path& engine_root,
                                                    std::uint16_t port, std::int32_t rapidocr_workers);

// The RapidOCR row: the sidecar as the perception capability; its launch spec
// with the model's rapidocrWorkers.
core::Result<Capabilities> rapidocr_engines(const EngineInputs& in);
core::Result<LaunchSpec> rapidocr_server_launch_spec(const LaunchInputs& in);

// True for the image formats the sidecar reads: lower-cased, starting with
// "image", or one of jpeg, webp, png, jpg, bmp.
bool rapidocr_accepts_format(std::string_view input_format);

// The recognised lines of a 2xx reply joined by "\n", trimmed: the string
// elements of "texts" in order; a reply without such an array gives the empty
// text. A body that is not JSON fails with the decoder's text.
core::Result<std::string> rapidocr_join_texts(std::string_view reply_body);

class RapidOcrEngine final : public PerceptionEngine {
 public:
  RapidOcrEngine(state::App& app, std::shared_ptr<EngineProcess> process, std::uint16_t port);
  Pending<std::string> perceive(PerceptionRequest request) override;

 private:
  state::App& app_;
  std::shared_ptr<EngineProcess> process_;
  std::uint16_t port_;
};

// POSTs the image to http://127.0.0.1:{port}/ocr. Of the request only the
// input, its format and the time limit are read. No engine-health marker in
// any failure: a dead sidecar is the watchdog's to find.
core::Task<core::Result<std::string>> rapidocr_perceive(core::Runtime& runtime, std::shared_ptr<EngineProcess> process,
                                                        std::uint16_t port, PerceptionRequest request);

}  // namespace engine
