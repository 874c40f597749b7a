// tokenize --tokenizer FILE (--text T | --file F)...
// Prints the ids of each text, encoded without special tokens, as one JSON
// array a line. Several texts share one load of the tokenizer file.

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "tokenizer/tokenizer.h"

namespace {

int usage() {
  std::cerr << "usage: tokenize --tokenizer FILE (--text T | --file F)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> tokenizer_file;
  std::vector<std::pair<bool, std::string>> inputs;  // (is a file, text or path)
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--tokenizer") tokenizer_file = argv[++i];
    else if (arg == "--text") inputs.emplace_back(false, argv[++i]);
    else if (arg == "--file") inputs.emplace_back(true, argv[++i]);
    else return usage();
  }
  if (!tokenizer_file || inputs.empty()) return usage();

  auto tok = tokenizer::Tokenizer::from_file(*tokenizer_file);
  if (!tok) {
    std::cerr << "tokenize: " << tok.error().text << "\n";
    return 1;
  }
  for (auto& [is_file, value] : inputs) {
    if (is_file) {
      auto content = core::read_file(value);
      if (!content) {
        std::cerr << "tokenize: " << content.error().text << "\n";
        return 1;
      }
      value = std::move(*content);
    }
    auto ids = (*tok)->encode(value);
    if (!ids) {
      std::cerr << "tokenize: " << ids.error().text << "\n";
      return 1;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < ids->size(); ++i) {
      if (i) out += ',';
      out += std::to_string((*ids)[i]);
    }
    out += "]\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}
