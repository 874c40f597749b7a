// A stand-in for sd-cli (stable-diffusion.cpp's command line): test and demo
// equipment, never shipped with the client. One run writes one PNG of the asked
// size to -o; the command line is checked the way the real program checks it.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/knobs.h"
#include "common/media.h"
#include "common/records.h"

namespace {

namespace fs = std::filesystem;

// Says how an option's value is checked: none takes no value, text and path accept anything at
// parse time, and the other kinds must be numbers.
enum class Value { none, text, path, integer, seed, real };

struct Flag {
  std::string_view name;
  Value value;
};

// The options the client passes; anything else is refused as the real program refuses it.
constexpr Flag flags[] = {
    {"--diffusion-model", Value::path}, {"--vae", Value::path},          {"--llm", Value::path},
    {"-p", Value::text},                {"--cfg-scale", Value::real},    {"--steps", Value::integer},
    {"-W", Value::integer},             {"-H", Value::integer},          {"--seed", Value::seed},
    {"-o", Value::text},                {"--sampling-method", Value::text}, {"--flow-shift", Value::real},
    {"--model-args", Value::text},      {"--vae-tiling", Value::none},   {"--llm_vision", Value::path},
    {"--lora-model-dir", Value::text},  {"-r", Value::path},
};

// Matches the whole name; the pointer refers to the static table, and nullptr means unknown.
const Flag* find_flag(std::string_view name) {
  for (const Flag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// True if the entire text is one number within T's range; trailing characters and overflow both
// fail.
template <class T>
bool parses_as(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool valid_value(Value kind, std::string_view text) {
  switch (kind) {
    // stoi can't throw here because parses_as<int> has already proved the text fits; zero and
    // negative values are refused.
    case Value::integer: return parses_as<int>(text) && std::stoi(std::string{text}) > 0;
    // Two tests cover both ranges: -1 fits only the signed type, 18446744073709551615 only the
    // unsigned one.
    case Value::seed: return parses_as<std::int64_t>(text) || parses_as<std::uint64_t>(text);
    case Value::real: {
      try {
        std::size_t used = 0;
        (void)std::stod(std::string{text}, &used);
        // stod stops at the first character it can't use, so "7.5x" uses 3 of 4 characters and is
        // refused; text with no number, or one out of range, throws instead.
        return used == text.size();
      } catch (const std::exception&) {
        return false;
      }
    }
    default: return true;
  }
}

using Options = std::map<std::string, std::string, std::less<>>;

// Returns the options by name, or the message for the first problem found. A repeated option keeps
// its last value.
std::variant<Options, std::string> parse(std::span<char* const> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view name{args[i]};
    const Flag* flag = find_flag(name);
    if (!flag) return "error: unknown argument: " + std::string{name};
    if (flag->value == Value::none) {
      options[std::string{name}] = "";
      continue;
    }
    if (i + 1 >= args.size()) return "error: the argument " + std::string{name} + " needs a value";
    const std::string_view value{args[++i]};
    // The next argument is taken as the value even if it looks like an option: "-p --steps" makes
    // "--steps" the prompt.
    if (!valid_value(flag->value, value)) return "error: invalid value for " + std::string{name} + ": " + std::string{value};
    options[std::string{name}] = std::string{value};
  }
  // Checked after the loop, so options may come in any order.
  for (const char* required : {"--diffusion-model", "-p", "-o"}) {
    if (!options.contains(required)) return std::string{"error: the argument "} + required + " is required";
  }
  return options;
}

bool regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Tests just the options that were given, in the order of this list rather than of the command
// line, and reports the first that isn't a regular file. The folder in --lora-model-dir is not
// looked at.
std::optional<std::string> unreadable_input(const Options& options) {
  for (const char* key : {"--diffusion-model", "--vae", "--llm", "--llm_vision", "-r"}) {
    auto it = options.find(key);
    if (it != options.end() && !regular_file(it->second)) return "error: failed to load '" + it->second + "'";
  }
  return std::nullopt;
}

std::uint32_t dimension(const Options& options, const char* key) {
  auto it = options.find(key);
  // stoul can't fail, since parse() let through only positive int values.
  return it == options.end() ? 512 : static_cast<std::uint32_t>(std::stoul(it->second));
}

std::uint64_t seed_of(const Options& options) {
  auto it = options.find("--seed");
  if (it == options.end()) return 42;
  // Unsigned is tried first, so what remains is a negative seed; the cast wraps it, turning -1
  // into 18446744073709551615.
  if (parses_as<std::uint64_t>(it->second)) return std::stoull(it->second);
  return static_cast<std::uint64_t>(std::stoll(it->second));
}

void record_run(std::span<char* const> argv, const fs::path& dir) {
  const nlohmann::json args(std::vector<std::string>(argv.begin(), argv.end()));
  // Arguments may hold bytes that aren't UTF-8, on which dump() throws by default; the replace
  // handler substitutes them instead.
  const std::string text = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const fs::path file = fake::path_from_env("FAKE_SD_ARGV_FILE", dir / "fake-sd-argv.json");
  // A failed write only warns, so the run goes on.
  if (!fake::write_file_atomic(file, text + "\n")) fake::warn_line("cannot write " + file.string());
  fake::JsonlLog runs{fake::path_from_env("FAKE_SD_RUN_LOG", dir / "fake-sd-runs.jsonl")};
  // The argv file describes the latest run, while this log gains an entry for each.
  runs.append({{"argv", args}, {"pid", static_cast<long>(::getpid())}});
  fake::log_line("fake-sd argv: " + text);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fake::side_dir();
  const std::span<char* const> all{argv, static_cast<std::size_t>(argc)};
  // Comes before parsing, so refused command lines and --version calls are recorded as well.
  record_run(all, dir);
  if (argc == 2 && std::string_view{argv[1]} == "--version") {
    fake::log_line("stable-diffusion.cpp version master-412 (fake sd-cli)");
    return 0;
  }
  auto parsed = parse(all.subspan(1));
  if (auto* refusal = std::get_if<std::string>(&parsed)) {
    fake::warn_line(*refusal);
    return 1;
  }
  const Options& options = std::get<Options>(parsed);
  if (auto error = unreadable_input(options)) {
    fake::warn_line(*error);
    return 1;
  }

  // Read after the command line has been accepted, so no knob can alter a refusal.
  const fake::Knobs knobs = fake::KnobSource{"FAKE_SD_", fake::path_from_env("FAKE_SD_CONTROL", dir / "fake-sd.json")}.read();
  const auto width = dimension(options, "-W");
  const auto height = dimension(options, "-H");
  fake::log_line("fake-sd generating " + std::to_string(width) + "x" + std::to_string(height));
  std::this_thread::sleep_for(std::chrono::milliseconds{knobs.integer("sleep_ms", 200)});

  // Kept until the end, so a run can write its image and still report failure.
  const int exit_code = static_cast<int>(knobs.integer("exit_code", 0));
  if (!knobs.flag("no_file", false)) {
    std::string png = fake::png_image(width, height, seed_of(options));
    const long long keep = knobs.integer("output_bytes", -1);
    // Cuts the PNG to its first bytes to imitate a damaged file: 0 leaves an empty file, while -1
    // or a number beyond the size keeps it whole.
    if (keep >= 0 && static_cast<std::size_t>(keep) < png.size()) png.resize(static_cast<std::size_t>(keep));
    // at() finds -o because parse() requires it.
    std::ofstream out{options.at("-o"), std::ios::binary | std::ios::trunc};
    out << png;
    // A failed open leaves the stream in a failed state too, so this test covers both; the result
    // is then 1, whatever exit_code says.
    if (!out) {
      fake::warn_line("error: cannot write " + options.at("-o"));
      return 1;
    }
    fake::log_line("save result image to '" + options.at("-o") + "' (" + std::to_string(png.size()) + " bytes)");
  }
  return exit_code;
}
