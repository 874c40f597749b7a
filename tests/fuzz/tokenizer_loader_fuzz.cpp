// libFuzzer target of the tokenizer file loader; not part of the default build.
//
//   scripts/fuzz 60 tokenizer_loader

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tok = tokenizer::Tokenizer::from_json(text);
  if (!tok) return 0;
  // A file that loads must also encode: a short fixed text and a slice of the input.
  (void)(*tok)->encode("Hello <|im_start|> 世界 123\r\n  ");
  (void)(*tok)->encode(text.substr(0, 64));
  (void)(*tok)->token_to_id("a");
  return 0;
}
