// libFuzzer target of the safetensors reader; not part of the default build.
//
//   scripts/fuzz 60 safetensors

#include <cstddef>
#include <cstdint>
#include <string>

#include "tokenizer/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Random inputs are mostly JSON text: give half of them a length prefix, so
  // the header checks are reached too.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] % 2 == 0) {
    const std::uint64_t n = size - 1;
    std::string prefixed;
    for (int b = 0; b < 8; ++b) prefixed += static_cast<char>((n >> (8 * b)) & 0xFF);
    bytes = prefixed + bytes.substr(1);
  }
  auto file = tokenizer::SafeTensors::parse(std::move(bytes));
  if (!file) return 0;
  for (const char* name : {"weight", "q.weight", "x", "k"}) {
    if (auto t = file->tensor(name)) (void)tokenizer::decode_f32(t->data);
  }
  return 0;
}
