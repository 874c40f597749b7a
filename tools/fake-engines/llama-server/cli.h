#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace fake_llama {

// The command line a llama-server is started with. Only the options the client passes
// (and --host) are known; anything else is refused, as the real server refuses it.
struct Options {
  std::string model_path;
  std::optional<std::string> mmproj_path;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  long parallel = 1;
  long ctx_size = 0;
  long gpu_layers = 0;
  bool cont_batching = false;
  bool embedding = false;
  long batch_size = 2048;
  long ubatch_size = 512;
  std::string api_key;  // from LLAMA_API_KEY; empty: every path is open
};

// Parses the arguments after the program name; the text is the refusal to print.
std::variant<Options, std::string> parse_command_line(std::span<char* const> args);

}  // namespace fake_llama
