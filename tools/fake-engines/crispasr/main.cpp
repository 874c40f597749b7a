// A stand-in for the crispasr speech-recognition program: reads the WAV named
// by -f, writes "<-of>.json" with what it heard (the duration it measured).
// Test and demo equipment, never shipped with the client.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/knobs.h"
#include "common/records.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Flags that consume the next argument. A flag in neither this set nor plain_flags makes main
// refuse the whole command line.
const std::set<std::string_view> value_flags = {"--backend", "--chunk-seconds", "--max-new-tokens",
                                                "--titanet-model", "-m", "-f", "-of"};
const std::set<std::string_view> plain_flags = {"--diarize-speakers", "-np", "-oj"};
// These must also be in value_flags, since main looks their values up in the map filled from that
// set.
const std::set<std::string_view> number_flags = {"--chunk-seconds", "--max-new-tokens"};

// Nothing means the file could not be opened; an empty file gives an empty vector, which
// wav_seconds then rejects.
std::optional<std::vector<std::uint8_t>> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Reads four bytes from `at`, lowest first; the caller makes sure that at + 4 is within the
// buffer. The bytes 00 7D 00 00 give 0x7D00, or 32000.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// Seconds of PCM in a RIFF/WAVE file (fractional), as a decoder would measure them.
std::optional<double> wav_seconds(const std::vector<std::uint8_t>& b) {
  if (b.size() < 12 || std::string_view(reinterpret_cast<const char*>(b.data()), 4) != "RIFF" ||
      std::string_view(reinterpret_cast<const char*>(b.data()) + 8, 4) != "WAVE") {
    return std::nullopt;
  }
  std::optional<std::uint32_t> rate;
  // Walks the chunks after the 12-byte RIFF header. Each has a 4-byte id and a 4-byte size before
  // its body, so fewer than 8 bytes left ends the walk.
  for (std::size_t p = 12; p + 8 <= b.size();) {
    const std::string_view id(reinterpret_cast<const char*>(b.data()) + p, 4);
    const std::uint32_t size = le32(b, p + 4);
    // Offset 16 is the byte rate of the fmt chunk, not its sample rate. Dividing by it gives
    // seconds without looking at channels or sample width: 64000 data bytes at 32000 bytes a
    // second are 2.0 s.
    if (id == "fmt " && p + 20 <= b.size()) rate = le32(b, p + 16);
    if (id == "data") {
      // A data chunk before any fmt chunk, or a zero rate, leaves nothing to divide by.
      if (!rate || *rate == 0) return std::nullopt;
      // The declared size may exceed what the file holds, so only the bytes present are counted.
      const std::uint64_t present = std::min<std::uint64_t>(size, b.size() - (p + 8));
      return static_cast<double>(present) / *rate;
    }
    // RIFF pads odd-sized chunks to an even length: a 5-byte body moves on by 8 + 5 + 1 = 14. The
    // 64-bit sum keeps a huge size from wrapping around.
    p += 8 + static_cast<std::uint64_t>(size) + (size % 2);
  }
  return std::nullopt;
}

int refuse(const std::string& line) {
  fake::warn_line("crispasr: " + line);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char* const> all{argv, static_cast<std::size_t>(argc)};
  const json args(std::vector<std::string>(all.begin(), all.end()));
  const fs::path dir = fake::side_dir();
  // Written before any argument is checked, so a refused command line and a --version call are
  // recorded too.
  fake::write_file_atomic(fake::path_from_env("FAKE_CRISPASR_ARGV_FILE", dir / "fake-crispasr-argv.json"),
                          args.dump() + "\n");
  fake::log_line("fake-crispasr argv: " + args.dump());
  if (argc == 2 && std::string_view{argv[1]} == "--version") {
    fake::log_line("crispasr 0.2.0 (fake)");
    return 0;
  }

  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  for (std::size_t i = 1; i < all.size(); ++i) {
    const std::string_view arg = all[i];
    if (plain_flags.contains(arg)) {
      flags.emplace(arg);
    } else if (value_flags.contains(arg)) {
      if (i + 1 >= all.size()) return refuse("option " + std::string(arg) + " needs a value");
      // Takes the next argument whatever it looks like, and steps over it. A repeated option keeps
      // its last value.
      values[std::string(arg)] = all[++i];
    } else {
      return refuse("unknown option " + std::string(arg));
    }
  }
  // Only checks the form; the numbers are not used further. The end test refuses trailing text
  // such as "30s", and the unsigned type refuses a minus sign.
  for (auto flag : number_flags) {
    auto it = values.find(std::string(flag));
    if (it == values.end()) continue;
    unsigned long long n = 0;
    const auto& v = it->second;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return refuse("option " + std::string(flag) + " is not a number");
  }
  for (const char* required : {"-m", "--titanet-model", "-f", "-of"}) {
    if (!values.contains(required)) return refuse(std::string("missing option ") + required);
  }
  // With an error code, a failed lookup counts as not a regular file instead of throwing.
  std::error_code ec;
  for (const char* model : {"-m", "--titanet-model"}) {
    if (!fs::is_regular_file(values[model], ec)) return refuse("cannot load model '" + values[model] + "'");
  }

  fake::KnobSource knobs{"FAKE_CRISPASR_", fake::path_from_env("FAKE_CRISPASR_CONTROL", dir / "fake-crispasr.json")};
  const fake::Knobs k = knobs.read();
  const auto input = read_all(values["-f"]);
  if (!input) return refuse("cannot read audio '" + values["-f"] + "'");
  const auto seconds = wav_seconds(*input);
  if (!seconds) return refuse("'" + values["-f"] + "' is not a PCM WAV file");

  // The knobs act only after the arguments, models and audio have passed, so a bad call is still
  // refused with 2. The delay comes first and therefore also precedes an injected exit code.
  if (const auto sleep_ms = k.integer("sleep_ms", 0); sleep_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  }
  if (const auto code = k.integer("exit_code", 0); code != 0) {
    fake::warn_line("crispasr: injected failure");
    return static_cast<int>(code);
  }
  // Reports success without writing the file, to exercise a caller that trusts the exit code.
  if (k.flag("no_output", false)) return 0;

  std::string output;
  if (k.flag("garbage", false)) {
    output = "not json: fake crispasr garbage";
  } else {
    // The text carries whole seconds, rounded by adding 0.5 and cutting: 2.6 becomes 3.1, then 3.
    // The duration stays fractional. --backend is optional, and operator[] gives an empty string
    // when it was not passed.
    const json transcript = {
        {"text", "模拟转写（" + std::to_string(static_cast<long long>(*seconds + 0.5)) + " 秒）"},
        {"duration", *seconds},
        {"backend", values["--backend"]},
        {"segments", json::array({json{{"start", 0.0}, {"end", *seconds}, {"speaker", flags.contains("--diarize-speakers") ? "SPEAKER_00" : ""}}})},
    };
    output = transcript.dump();
  }
  // The suffix is appended, not swapped: "a.b" gives "a.b.json".
  const fs::path out = values["-of"] + ".json";
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << output;
  // Flushing here brings buffered write errors to light while the exit code can still report them.
  // It also catches a file that failed to open.
  if (!file.flush()) return refuse("cannot write '" + out.string() + "'");
  return 0;
}
