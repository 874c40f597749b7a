#pragma once

// Image generation with sd-cli: one run of the program per request, its
// generation recipe read from the model's engine parameters at every run,
// the PNG it writes read back and removed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engine/capabilities.h"
#include "engine/kind.h"
#include "engine/kind_engines.h"

namespace state { class App; }

namespace engine {

struct SdLora {
  std::filesystem::path dir;  // the models folder itself
  std::string file_name;      // exactly as listed
};

// The model's files in the models folder, by role.
struct SdModelPaths {
  std::filesystem::path diffusion;     // "main"
  std::filesystem::path vae;           // "vae"
  std::filesystem::path text_encoder;  // "text_encoder"
  std::optional<std::filesystem::path> vision;  // "llm_vision"
  std::optional<SdLora> lora;                   // "lora"
};

// The paths of the roles, or the text naming the first required role that is
// missing (main, then vae, then text_encoder). No disk access.
core::Result<SdModelPaths> sd_model_paths(const std::filesystem::path& models_dir,
                                          const std::vector<ModelFileSpec>& files);
// The same with the configured models folder.
core::Result<SdModelPaths> sd_model_paths(state::App& app, const std::vector<ModelFileSpec>& files);

// Whether the model's files and sd-cli all exist: the three required files,
// the vision encoder and the LoRA file when listed, and the program in the
// sd_cpp folder of the engine root. False when a required role is missing.
bool sd_artifacts_ready(state::App& app, const std::vector<ModelFileSpec>& files);

// The StableDiffusion row: image synthesis, one sd-cli run a task, and the
// instance's files for sd_artifacts_ready.
core::Result<Capabilities> sd_engines(const EngineInputs& in);
bool sd_instance_artifacts_ready(state::App& app, const EngineInstance& instance);

// How one run is made, read from the model's engineParams.
struct SdRecipe {
  std::uint32_t steps = 0;
  std::string cfg_scale;  // passed on unchanged
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> sampling_method;
  std::optional<std::string> flow_shift;
  std::optional<std::string> model_args;
  bool vae_tiling = false;
  std::optional<std::string> lora_strength;
  bool operator==(const SdRecipe&) const = default;
};

using TextMap = std::map<std::string, std::string>;

namespace sd {

// Decimal digits with at most one leading "+", within 0..4294967295.
std::optional<std::uint32_t> recipe_u32(std::string_view text);
// The same rule within the 64-bit unsigned range.
std::optional<std::uint64_t> recipe_u64(std::string_view text);
// True only for the four letters of "true" in any case.
bool recipe_flag(std::string_view text);

// The recipe of a model from its engine parameters (none or empty: the
// missing-recipe text). Keys are read steps, cfgScale, width, height.
core::Result<SdRecipe> read_recipe(std::string_view model, const std::optional<TextMap>& params);
// Task options steps, width and height replace the recipe's when valid.
void apply_overrides(SdRecipe& recipe, const std::optional<TextMap>& options);
// The task's seed option when valid, else the clock in nanoseconds.
std::uint64_t run_seed(const std::optional<TextMap>& options, std::chrono::system_clock::time_point now);
// The inference id, else "run-{ms}".
std::string run_id(const std::optional<std::string>& inference_id, std::chrono::system_clock::time_point now);
// "<lora:NAME:STRENGTH>text" with a LoRA and a strength, else the text.
std::string prompt(const SdModelPaths& paths, const SdRecipe& recipe, std::string_view text);
// The arguments after the program name, in the program's order.
std::vector<std::string> command_args(const SdModelPaths& paths, const SdRecipe& recipe, const std::string& prompt,
                                      std::uint64_t seed, const std::filesystem::path& output,
                                      const std::optional<std::filesystem::path>& reference);
// Nothing when the bytes start like a PNG (8 bytes at least), else the not-PNG text.
std::optional<std::string> not_png_text(const std::vector<std::uint8_t>& bytes);

}  // namespace sd

// The synthesis capability of an sd_cpp instance. Immutable; runs share nothing
// but the engine log.
class SdEngine final : public SynthesisEngine {
 public:
  SdEngine(state::App& app, SdModelPaths paths);
  Pending<SynthesisOutput> synthesize(SynthesisRequest request) override;

  const SdModelPaths& paths() const { return paths_; }

 private:
  state::App& app_;
  SdModelPaths paths_;
};

}  // namespace engine
