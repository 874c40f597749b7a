#pragma once

// Speech recognition by the crispasr program: one run per request, from a
// temporary WAV to the JSON file the program writes, under a time limit and
// the platform's cancellation, inside the engine job.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"
#include "engine/capabilities.h"
#include "engine/kind.h"
#include "engine/kind_engines.h"

namespace state { class App; }

namespace engine {

struct EngineInstance;

inline constexpr std::string_view crispasr_missing_main_text =
    "crispasr 模型工件缺 main（服务端 model_meta.files 配置错误）";
inline constexpr std::string_view crispasr_missing_speaker_text =
    "crispasr 模型工件缺 speaker_embed（服务端 model_meta.files 配置错误）";

// How the program runs, read afresh from the model's engineParams at every run.
struct CrispAsrRecipe {
  std::string backend;
  std::uint64_t chunk_seconds = 0;
  std::uint64_t max_new_tokens = 0;
  bool diarize_speakers = false;
  bool np = false;
};

// Keys in order backend, chunkSeconds, maxNewTokens, diarizeSpeakers, np;
// the first missing or invalid one fails with its text.
core::Result<CrispAsrRecipe> read_crispasr_recipe(std::string_view model,
                                                  const std::optional<std::map<std::string, std::string>>& params);

// Exactly "true" in any mix of case.
bool recipe_flag_value(std::string_view text);

// The arguments after the program name, in the program's order.
std::vector<std::string> crispasr_arguments(const CrispAsrRecipe& recipe, const std::filesystem::path& speaker_model,
                                            const std::filesystem::path& main_model,
                                            const std::filesystem::path& input_wav,
                                            const std::filesystem::path& output_base);

// The run id that names a run's files: the inference id made safe as a file
// name, else "run-{wall-clock ms}".
std::string crispasr_run_id(const std::optional<std::string>& inference_id);

class CrispAsrEngine final : public PerceptionEngine {
 public:
  CrispAsrEngine(state::App& app, std::filesystem::path main_model, std::filesystem::path speaker_model);
  Pending<std::string> perceive(PerceptionRequest request) override;

  const std::filesystem::path& main_model() const { return main_model_; }
  const std::filesystem::path& speaker_model() const { return speaker_model_; }

 private:
  state::App& app_;
  std::filesystem::path main_model_;
  std::filesystem::path speaker_model_;
};

// The engine of a model's files: the first "main" and "speaker_embed" files in
// the models folder; the missing-role text otherwise. No disk access.
core::Result<std::shared_ptr<CrispAsrEngine>> crispasr_model_paths(state::App& app,
                                                                   const std::vector<ModelFileSpec>& files);

// Both model files and the program exist; false when a role is missing.
bool crispasr_artifacts_ready(state::App& app, const EngineInstance& instance);

// The CrispASR row's capability object: speech recognition, one run a task.
core::Result<Capabilities> crispasr_engines(const EngineInputs& in);

// One run: the recipe, the input WAV in the private temporary folder, the
// program with its log, the wait for its exit, a cancellation tick every
// 5 s, the time limit, the output JSON's text. Both temporary files go on
// every path; a run dropped while it waits kills its child.
core::Task<core::Result<std::string>> crispasr_transcribe(state::App& app, std::filesystem::path main_model,
                                                          std::filesystem::path speaker_model,
                                                          PerceptionRequest request);

}  // namespace engine
