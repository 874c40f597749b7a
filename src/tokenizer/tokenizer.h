#pragma once

// Readers of the files that come with language models: the tokenizer file
// (tokenizer.json: added tokens, normalizers, pre-tokenizers, byte-level BPE)
// and safetensors weights.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tokenizer {

// A loaded tokenizer; read-only, so one object serves any number of threads.
class Tokenizer {
 public:
  // Parses a tokenizer.json text; fails with a text naming what it cannot use.
  static core::Result<std::shared_ptr<const Tokenizer>> from_json(std::string_view text);
  // Reads and parses a tokenizer file.
  static core::Result<std::shared_ptr<const Tokenizer>> from_file(const std::filesystem::path& path);

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The id of a token text: added tokens first, then the vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // The ids of a text without special tokens added around it; added-token
  // texts inside it become their own ids. Fails on text that is not UTF-8.
  // Costs about a microsecond per byte.
  core::Result<std::vector<std::uint32_t>> encode(std::string_view text) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tokenizer
