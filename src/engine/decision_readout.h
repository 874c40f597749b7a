#pragma once

// The codebook readout ("imajev"): one chat prompt per question whose last
// hidden state is projected onto the codebook's rows, then calibrated.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "engine/decision_text.h"
#include "tokenizer/tokenizer.h"

namespace engine {

struct Readout {
  std::vector<float> weight;       // K × hidden, row-major
  std::vector<std::string> codes;  // K, 1..256
  double temperature = 1.0;
  std::size_t hidden = 0;
};

// The loading steps on the three files' contents; errors are the steps' texts.
core::Result<Readout> parse_readout(std::string weight_bytes, std::string_view manifest_text,
                                    std::string_view calibration_text);
core::Result<Readout> load_readout(const std::filesystem::path& readout_file,
                                   const std::filesystem::path& manifest_file,
                                   const std::filesystem::path& calibration_file);

// The prompt text of one question (before encoding), or the option-count error.
core::Result<std::string> readout_prompt_text(const Readout& readout, const nlohmann::json& state,
                                              const ReadoutQuestion& question);
// The prompt's ids: at most 8192.
core::Result<std::vector<std::uint32_t>> build_readout_prompt(const Readout& readout,
                                                              const tokenizer::Tokenizer& tok,
                                                              const nlohmann::json& state,
                                                              const ReadoutQuestion& question);

// One logit per row of [first, last].
std::vector<double> readout_logits(const Readout& readout, const std::vector<float>& vector, std::size_t first,
                                   std::size_t last);
// n option probabilities with the "unknown" code's share taken out.
core::Result<std::vector<double>> readout_probabilities(const Readout& readout, const std::vector<float>& vector,
                                                        std::size_t n);

}  // namespace engine
