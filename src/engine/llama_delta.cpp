#include "engine/llama_delta.h"

#include <cstdint>
#include <utility>

#include "core/text.h"

namespace engine {

namespace {

// A reader of the one shape most events have. Every function returns false
// to give up: what it accepts is a subset of what the JSON library accepts,
// read the same way, so giving up is always safe.
class DeltaScanner {
 public:
  explicit DeltaScanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<DeltaPieces> event() {
    DeltaPieces pieces;
    skip_space();
    bool seen_choices = false;
    const bool read = object([&](std::string_view key) {
      if (key != "choices") return skip_value(1);
      if (std::exchange(seen_choices, true)) return false;  // the library keeps the last one
      return choices(pieces);
    });
    if (!read) return std::nullopt;
    skip_space();
    if (at_ != end_) return std::nullopt;
    return pieces;
  }

 private:
  static constexpr int max_depth = 32;

  bool more() const { return at_ != end_; }
  char peek() const { return *at_; }
  bool eat(char c) {
    if (!more() || *at_ != c) return false;
    ++at_;
    return true;
  }
  void skip_space() {
    while (more() && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  // `member(key)` reads the value after the colon; keys with escapes give up.
  template <class Member>
  bool object(Member&& member) {
    if (!eat('{')) return false;
    skip_space();
    if (eat('}')) return true;
    for (;;) {
      std::string_view key;
      if (!plain_key(key)) return false;
      skip_space();
      if (!eat(':')) return false;
      skip_space();
      if (!member(key)) return false;
      skip_space();
      if (eat('}')) return true;
      if (!eat(',')) return false;
      skip_space();
    }
  }

  // `element(i)` reads element i.
  template <class Element>
  bool array(Element&& element) {
    if (!eat('[')) return false;
    skip_space();
    if (eat(']')) return true;
    for (std::size_t i = 0;; ++i) {
      if (!element(i)) return false;
      skip_space();
      if (eat(']')) return true;
      if (!eat(',')) return false;
      skip_space();
    }
  }

  bool choices(DeltaPieces& pieces) {
    if (!more() || peek() != '[') return skip_value(1);  // not an array: no choice
    return array([&](std::size_t i) {
      if (i > 0 || !more() || peek() != '{') return skip_value(2);
      bool seen_delta = false;
      bool seen_finish = false;
      return object([&](std::string_view key) {
        if (key == "delta") {
          if (std::exchange(seen_delta, true)) return false;
          return delta(pieces);
        }
        if (key == "finish_reason") {
          if (std::exchange(seen_finish, true)) return false;
          // A finishing event carries counts and times: the library reads it.
          if (more() && peek() == '"') return false;
          return skip_value(3);
        }
        return skip_value(3);
      });
    });
  }

  bool delta(DeltaPieces& pieces) {
    if (!more() || peek() != '{') return skip_value(3);
    return object([&](std::string_view key) {
      std::optional<std::string>* slot = key == "content"             ? &pieces.content
                                         : key == "reasoning_content" ? &pieces.reasoning
                                                                      : nullptr;
      if (!slot) return skip_value(4);
      if (slot->has_value()) return false;  // a second one: the library keeps the last
      if (!more() || peek() != '"') return skip_value(4);  // not a string: no piece
      std::string text;
      if (!string(&text) || !core::is_valid_utf8(text)) return false;
      *slot = std::move(text);
      return true;
    });
  }

  bool skip_value(int depth) {
    if (!more() || depth > max_depth) return false;
    switch (peek()) {
      case '{': return object([&](std::string_view) { return skip_value(depth + 1); });
      case '[': return array([&](std::size_t) { return skip_value(depth + 1); });
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return integer();
    }
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // Integers only, short enough for any integer type: fractions, exponents
  // and long numbers (which the library reads as floating point, or refuses
  // beyond its range) give up.
  bool integer() {
    eat('-');
    const char* digits = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    const auto count = at_ - digits;
    if (count == 0 || count > 18) return false;
    if (*digits == '0' && count > 1) return false;  // the library refuses a leading zero
    return !(more() && (peek() == '.' || peek() == 'e' || peek() == 'E'));
  }

  bool plain_key(std::string_view& key) {
    if (!eat('"')) return false;
    const char* start = at_;
    while (more() && peek() != '"') {
      const auto c = static_cast<unsigned char>(peek());
      if (c < 0x20 || c == '\\') return false;
      ++at_;
    }
    if (!more()) return false;
    key = std::string_view(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits after "\u".
  bool code_unit(std::uint32_t& unit) {
    if (end_ - at_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(at_[i]);
      if (d < 0) return false;
      unit = unit << 4 | static_cast<std::uint32_t>(d);
    }
    at_ += 4;
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A string, decoded into `out` unless that is null. Raw control
  // characters, unknown escapes and unpaired surrogates give up, as the
  // library refuses them.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    for (;;) {
      const char* run = at_;
      while (more() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20) ++at_;
      if (out) out->append(run, static_cast<std::size_t>(at_ - run));
      if (!more() || static_cast<unsigned char>(peek()) < 0x20) return false;
      if (eat('"')) return true;
      ++at_;  // the backslash
      if (!more()) return false;
      const char e = *at_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return false;
      }
      if (e != 'u') {
        if (out) *out += plain;
        continue;
      }
      std::uint32_t unit = 0;
      if (!code_unit(unit)) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate first
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        std::uint32_t low = 0;
        if (!eat('\\') || !eat('u') || !code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out) append_utf8(*out, unit);
    }
  }

  const char* at_;
  const char* end_;
};

}  // namespace

std::optional<DeltaPieces> scan_delta_event(std::string_view payload) { return DeltaScanner{payload}.event(); }

}  // namespace engine
