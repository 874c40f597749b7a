// Runs a fuzz target without libFuzzer (where clang is missing): random
// inputs made of JSON's own characters, whole numbers and deep nesting, for
// the given number of seconds. A crash ends the run as libFuzzer's would.
//
//   ./target SECONDS

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::string_view pieces[] = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "\"type\"", "\"task\"", "\"invoke\"", "\"id\"", "\"name\"",
    "\"args\"", "\"inferenceId\"", "\"messages\"", "0", "-1", "18446744073709551616", "1.5e3", "true", "false",
    "null", " ", "\\u00e9", "\\ud800", "\xe4\xb8\xad", "\xff", "\"x\"",
};

std::string random_input(std::mt19937_64& rng) {
  std::string text;
  const auto shape = rng() % 8;
  if (shape == 0) {
    // Deep nesting, inside a frame-like object half of the time.
    const std::size_t depth = 1 + rng() % 200000;
    const char open = rng() % 2 ? '[' : '{';
    if (rng() % 2) text = R"({"type":"task","id":1,"inferenceId":"a","args":)";
    for (std::size_t i = 0; i < depth; ++i) text += open == '[' ? "[" : "{\"k\":";
    if (rng() % 4 == 0) return text;  // cut off
    text += "0";
    for (std::size_t i = 0; i < depth; ++i) text += open == '[' ? ']' : '}';
    return text;
  }
  const std::size_t count = rng() % 300;
  for (std::size_t i = 0; i < count; ++i) {
    if (rng() % 10 == 0) {
      text += static_cast<char>(rng() % 256);
    } else {
      text += pieces[rng() % std::size(pieces)];
    }
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::mt19937_64 rng(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::string input = random_input(rng);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    ++runs;
  }
  std::printf("Done %llu runs in %d second(s)\n", static_cast<unsigned long long>(runs), seconds);
  return 0;
}
