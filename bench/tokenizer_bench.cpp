// Tokenizer throughput: encodes one text several times with a loaded
// tokenizer file and prints the rate as one JSON line (load time excluded).
//
//   tokenizer_bench --tokenizer FILE --file TEXT [--repeat N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "tokenizer/tokenizer.h"

int main(int argc, char** argv) {
  std::string tokenizer_file, text_file;
  int repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--tokenizer") tokenizer_file = argv[i + 1];
    else if (arg == "--file") text_file = argv[i + 1];
    else if (arg == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
  }
  // Both files are required. Wrong usage exits with 2, a failure to load or encode with 1.
  if (tokenizer_file.empty() || text_file.empty()) {
    std::cerr << "usage: tokenizer_bench --tokenizer FILE --file TEXT [--repeat N]\n";
    return 2;
  }
  auto text = core::read_file(text_file);
  auto tok = tokenizer::Tokenizer::from_file(tokenizer_file);
  if (!text || !tok) {
    // The text's error goes first if both failed. The tokenizer's error is read only when the text
    // loaded, in which case it must be the tokenizer that failed.
    std::cerr << "tokenizer_bench: " << (text ? tok.error().text : text.error().text) << "\n";
    return 1;
  }
  std::size_t ids = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeat; ++i) {
    auto encoded = (*tok)->encode(*text);
    if (!encoded) {
      std::cerr << "tokenizer_bench: " << encoded.error().text << "\n";
      return 1;
    }
    // Overwritten on each pass, so it is the count for one encoding and not a sum.
    ids = encoded->size();
  }
  // The mean time of one pass: 10 MiB encoded 5 times in 2 s gives 0.4 s and 25 MiB/s.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeat;
  std::printf("{\"bytes\":%zu,\"ids\":%zu,\"seconds\":%.6f,\"mib_per_s\":%.3f}\n", text->size(), ids, seconds,
              static_cast<double>(text->size()) / (1024.0 * 1024.0) / seconds);
  return 0;
}
