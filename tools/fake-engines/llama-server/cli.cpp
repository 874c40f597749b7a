/*
 * Turns the server's arguments into Options by looking each one up in a constant table of flags. A
 * table entry says whether a value follows, which range it may have and how it is stored, so a new
 * option needs only a new entry and a field. The first problem ends the parsing with a message.
 * The API key is not set here; the program's main fills it in afterwards.
 */
#include "cli.h"

#include <charconv>
#include <limits>
#include <string_view>

namespace fake_llama {

namespace {

enum class Arg { none, text, number };

// The bounds are inclusive and are checked only for Arg::number. The setter gets both the text and
// the number and uses the one it needs.
struct Flag {
  std::string_view name;
  Arg arg;
  long min;
  long max;
  void (*set)(Options&, std::string_view text, long number);
};

constexpr long any = std::numeric_limits<long>::max();

// The setters rely on the bounds beside them: 65535 lets the port fit its 16 bits, and the minimum
// of 1 for -np matters because the context is later divided by it.
constexpr Flag flags[] = {
    {"-m", Arg::text, 0, 0, [](Options& o, std::string_view t, long) { o.model_path = t; }},
    {"--mmproj", Arg::text, 0, 0,
     [](Options& o, std::string_view t, long) { o.mmproj_path = std::string{t}; }},
    {"--host", Arg::text, 0, 0, [](Options& o, std::string_view t, long) { o.host = t; }},
    {"--port", Arg::number, 0, 65535,
     [](Options& o, std::string_view, long n) { o.port = static_cast<std::uint16_t>(n); }},
    {"-np", Arg::number, 1, any, [](Options& o, std::string_view, long n) { o.parallel = n; }},
    {"--ctx-size", Arg::number, 0, any, [](Options& o, std::string_view, long n) { o.ctx_size = n; }},
    {"-ngl", Arg::number, -1, any, [](Options& o, std::string_view, long n) { o.gpu_layers = n; }},
    {"--batch-size", Arg::number, 1, any, [](Options& o, std::string_view, long n) { o.batch_size = n; }},
    {"--ubatch-size", Arg::number, 1, any, [](Options& o, std::string_view, long n) { o.ubatch_size = n; }},
    {"--cont-batching", Arg::none, 0, 0, [](Options& o, std::string_view, long) { o.cont_batching = true; }},
    {"--embedding", Arg::none, 0, 0, [](Options& o, std::string_view, long) { o.embedding = true; }},
};

// Matches the whole name, so "--port=80" is not found. The pointer leads into the constant table
// and stays valid.
const Flag* find_flag(std::string_view name) {
  for (const Flag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<long> parse_number(std::string_view text) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, overflow and trailing characters such as "80x" all count as no number.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::variant<Options, std::string> parse_command_line(std::span<char* const> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view name{args[i]};
    const Flag* flag = find_flag(name);
    if (!flag) return "error: invalid argument: " + std::string{name};
    if (flag->arg == Arg::none) {
      flag->set(options, {}, 0);
      continue;
    }
    if (i + 1 >= args.size()) return "error: argument " + std::string{name} + " needs a value";
    // The value is taken even when it looks like a flag, which lets "-ngl -1" work.
    const std::string_view value{args[++i]};
    long number = 0;
    if (flag->arg == Arg::number) {
      const auto parsed = parse_number(value);
      if (!parsed || *parsed < flag->min || *parsed > flag->max) {
        return "error: invalid value for " + std::string{name} + ": " + std::string{value};
      }
      number = *parsed;
    }
    flag->set(options, value, number);
  }
  // Also catches -m given with an empty value.
  if (options.model_path.empty()) return std::string{"error: no model given (-m)"};
  return options;
}

}  // namespace fake_llama
