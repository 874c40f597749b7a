/*
 * Pulls typed values out of JSON one at a time, from raw text or from a value already parsed,
 * through two readers that share the same calls. A typed read peeks at the kind of the next value,
 * then consumes it or throws Failure with a serde-style reason. For a container, the caller opens
 * it, then calls next_key or next_element before each member and reads or skips that member, until
 * the call returns false, having closed the container itself. Reader keeps a byte position, a
 * depth and a comma flag; ValueReader keeps a pending pointer and a stack of iterators. Both only
 * refer to the caller's data, which must outlive them.
 */
#include "core/json.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include <locale.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace core::json {

std::string message_text(const nlohmann::json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The result points into the given value and owns nothing, so it is good only while that value
// lives and the member stays in it.
const nlohmann::json* member(const nlohmann::json* value, std::string_view key) {
  if (!value || !value->is_object()) return nullptr;
  const auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

namespace {

// Offset of the first byte that breaks UTF-8 (overlong forms, surrogates and
// code points past U+10FFFF included), or npos.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. A stray
    // continuation byte (0x80 to 0xBF) also matches no branch and is reported as invalid.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Only the second byte needs a narrower range: after 0xE0 anything below 0xA0 is overlong,
      // and after 0xED anything above 0x9F encodes a surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // After 0xF0 a second byte below 0x90 is overlong; after 0xF4 one above 0x8F passes
      // U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte. This test must come
    // before the reads of s[i + 1] and beyond.
    if (i + len > s.size()) return i;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < 0x80 || b > 0xBF) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

// Expects a code point up to U+10FFFF that is no surrogate; scan_string sees to both. Example:
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// strtod in the "C" locale: the desktop shell sets the user's locale, whose
// decimal separator may not be a point.
locale_t c_locale() {
  // Created once on first use and kept for the life of the process, so callers must not free it.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

// The number's value, or nothing when it lies beyond the range of double.
// Values too small for double become 0 or a denormal, as JSON readers do.
std::optional<double> to_double(std::string_view literal) {
  // strtod_l needs a terminating NUL, which a slice of the text does not have.
  const std::string copy(literal);
  // strtod_l sets errno on failure but does not clear it on success, so an old ERANGE would be
  // taken for a new one.
  errno = 0;
  char* end = nullptr;
  const double v = strtod_l(copy.c_str(), &end, c_locale());
  // ERANGE can also mean underflow, hence the test for infinity: 1e400 gives nothing, while 1e-400
  // gives a value at or near 0.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// True only when the whole text is one integer that fits I. For an unsigned I, from_chars takes no
// minus sign, so even "-0" is refused.
template <class I>
bool parse_integer(std::string_view text, I& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && p == text.data() + text.size();
}

// An object or array built through the reader's own steps, so that its depth
// bound holds for what read_any copies.
template <class R>
nlohmann::json read_container(R& r) {
  constexpr std::string_view any = "any valid JSON value";
  if (r.peek() == Reader::Kind::object) {
    // Cannot fail on the type, since peek has just seen an object; it can still fail on depth.
    // That check is what ends the recursion read_any, read_container, read_any.
    r.begin_object(any);
    nlohmann::json out = nlohmann::json::object();
    std::string key;
    while (r.next_key(key)) {
      nlohmann::json v = r.read_any();
      // Assignment rather than insertion, so a repeated key keeps its last value.
      out[key] = std::move(v);
    }
    return out;
  }
  r.begin_array(any);
  nlohmann::json out = nlohmann::json::array();
  while (r.next_element()) out.push_back(r.read_any());
  return out;
}

}  // namespace

Reader::Reader(std::string_view text, Options options) : text_(text), options_(options) {
  // The whole text is checked before anything is read, so scan_string can copy bytes from 0x80 up
  // without looking at them again. Setting pos_ first makes the failure name the offending byte.
  if (auto bad = first_invalid_utf8(text_); bad != std::string_view::npos) {
    pos_ = bad;
    fail("invalid unicode code point");
  }
}

void Reader::fail(std::string reason) const {
  if (options_.positions) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    reason += " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  throw Failure(reason);
}

void Reader::invalid_length(std::size_t length, std::string_view expected) const {
  fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

void Reader::invalid_type(std::string_view expected) {
  // describe_next consumes scalars to quote them, so the position is put back to make the failure
  // point at the value's start. If that scalar is itself malformed, its own syntax failure is
  // thrown instead.
  const std::size_t at = pos_;
  std::string found = describe_next();
  pos_ = at;
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

std::string Reader::describe_next() {
  switch (peek()) {
    case Kind::object: return "map";
    case Kind::array: return "sequence";
    case Kind::null: return "null";
    case Kind::boolean: return read_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::string: {
      std::string s;
      scan_string(&s);
      return "string \"" + s + "\"";
    }
    case Kind::number: {
      Number n = scan_number();
      return (n.integer ? "integer `" : "floating point `") + std::string(n.text) + "`";
    }
  }
  return "value";
}

void Reader::skip_whitespace() {
  while (!at_end()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Looks at the first character only and consumes nothing but whitespace. A 't' counts as a boolean
// here even if the rest is not "true"; expect_literal finds that out later.
Reader::Kind Reader::peek() {
  skip_whitespace();
  if (at_end()) fail("EOF while parsing a value");
  const char c = text_[pos_];
  switch (c) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default:
      if (c == '-' || is_digit(c)) return Kind::number;
      fail("expected value");
  }
}

bool Reader::consume_null() {
  if (peek() != Kind::null) return false;
  // A text such as "nul" throws here rather than returning false.
  expect_literal("null");
  return true;
}

void Reader::enter() {
  ++pos_;
  // The container just opened is counted, so with max_depth 127 the 127th level opens and the
  // 128th fails.
  if (++depth_ > options_.max_depth) fail("recursion limit exceeded");
  first_ = true;
}

void Reader::leave() {
  ++pos_;
  --depth_;
  // One flag serves all levels: the container just closed was itself an element of its parent, so
  // the parent needs a comma before its next one.
  first_ = false;
}

void Reader::begin_object(std::string_view expected) {
  if (peek() != Kind::object) invalid_type(expected);
  enter();
}

void Reader::begin_array(std::string_view expected) {
  if (peek() != Kind::array) invalid_type(expected);
  enter();
}

bool Reader::next_key(std::string& key) {
  skip_whitespace();
  if (at_end()) fail("EOF while parsing an object");
  char c = text_[pos_];
  // Tested before the comma rule, so both an empty object and the end of a filled one are accepted
  // here.
  if (c == '}') {
    leave();
    return false;
  }
  if (!first_) {
    if (c != ',') fail("expected `,` or `}`");
    ++pos_;
    skip_whitespace();
    if (at_end()) fail("EOF while parsing an object");
    c = text_[pos_];
    // After a comma another key must follow, so {"a":1,} fails although the brace alone would have
    // closed the object.
    if (c == '}') fail("trailing comma");
  }
  first_ = false;
  if (c != '"') fail("key must be a string");
  key.clear();
  scan_string(&key);
  skip_whitespace();
  if (at_end()) fail("EOF while parsing an object");
  if (text_[pos_] != ':') fail("expected `:`");
  ++pos_;
  return true;
}

// Works as next_key does, but stops in front of the element, leaving it to the caller's next read
// or skip.
bool Reader::next_element() {
  skip_whitespace();
  if (at_end()) fail("EOF while parsing a list");
  char c = text_[pos_];
  if (c == ']') {
    leave();
    return false;
  }
  if (!first_) {
    if (c != ',') fail("expected `,` or `]`");
    ++pos_;
    skip_whitespace();
    if (at_end()) fail("EOF while parsing a list");
    if (text_[pos_] == ']') fail("trailing comma");
  }
  first_ = false;
  return true;
}

void Reader::expect_literal(std::string_view literal) {
  // substr stops at the end of the text, so a cut-off "tru" compares unequal instead of being read
  // past its end. Characters after the literal are left for the next step to refuse.
  if (text_.substr(pos_, literal.size()) != literal) fail("expected ident");
  pos_ += literal.size();
}

unsigned Reader::read_hex4() {
  if (pos_ + 4 > text_.size()) fail("EOF while parsing a string");
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_++];
    v <<= 4;
    if (is_digit(c)) {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      fail("invalid escape");
    }
  }
  return v;
}

// At the opening quote. With out null the string is only checked for syntax.
void Reader::scan_string(std::string* out) {
  ++pos_;
  for (;;) {
    if (at_end()) fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      if (out) *out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (at_end()) fail("EOF while parsing a string");
    const char e = text_[pos_++];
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
      default: fail("invalid escape");
    }
    if (plain) {
      if (out) *out += plain;
      continue;
    }
    unsigned cp = read_hex4();
    // When no text is built, four hex digits are enough; the pairing of surrogates is checked only
    // for strings that are decoded.
    if (!out) continue;
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
      pos_ += 2;
      const unsigned low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(*out, cp);
  }
}

// Expects pos_ at a '-' or a digit, as peek has found. The returned text is a view into the input,
// and a fraction or exponent clears integer, so 1.0 and 1e3 are no integers whatever their value.
Reader::Number Reader::scan_number() {
  const std::size_t start = pos_;
  auto digit_here = [&] { return !at_end() && is_digit(text_[pos_]); };
  if (text_[pos_] == '-') ++pos_;
  if (!digit_here()) fail("invalid number");
  if (text_[pos_] == '0') {
    ++pos_;
    // JSON allows no leading zeros: 0 and 0.5 pass, 01 fails.
    if (digit_here()) fail("invalid number");
  } else {
    while (digit_here()) ++pos_;
  }
  bool integer = true;
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    if (!digit_here()) fail("invalid number");
    while (digit_here()) ++pos_;
    integer = false;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit_here()) fail("invalid number");
    while (digit_here()) ++pos_;
    integer = false;
  }
  return Number{text_.substr(start, pos_ - start), integer};
}

std::string Reader::read_string() {
  if (peek() != Kind::string) invalid_type("a string");
  std::string out;
  scan_string(&out);
  return out;
}

bool Reader::read_bool() {
  if (peek() != Kind::boolean) invalid_type("a boolean");
  if (text_[pos_] == 't') {
    expect_literal("true");
    return true;
  }
  expect_literal("false");
  return false;
}

std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  if (peek() != Kind::number) invalid_type(expected);
  const std::size_t at = pos_;
  const Number n = scan_number();
  // Does not return, since fail throws. It first moves back to the number's start so that the
  // reported position is that of the number.
  auto refuse = [&](std::string_view what) {
    pos_ = at;
    fail(std::string(what) + std::string(n.text) + "`, expected " + std::string(expected));
  };
  if (!n.integer) refuse("invalid type: floating point `");
  std::int64_t v = 0;
  // Numbers too large for int64 and numbers outside the caller's range fail alike: 300 read with a
  // max of 127 gives "invalid value: integer `300`".
  if (!parse_integer(n.text, v) || v < min || v > max) refuse("invalid value: integer `");
  return v;
}

std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  if (peek() != Kind::number) invalid_type(expected);
  const std::size_t at = pos_;
  const Number n = scan_number();
  auto refuse = [&](std::string_view what) {
    pos_ = at;
    fail(std::string(what) + std::string(n.text) + "`, expected " + std::string(expected));
  };
  if (!n.integer) refuse("invalid type: floating point `");
  // Negative zero is a valid integer literal equal to 0, but the sign test below would refuse it.
  if (n.text == "-0") return 0;
  std::uint64_t v = 0;
  if (n.text.front() == '-' || !parse_integer(n.text, v) || v > max) refuse("invalid value: integer `");
  return v;
}

double Reader::read_double(std::string_view expected) {
  if (peek() != Kind::number) invalid_type(expected);
  const Number n = scan_number();
  // Integer literals are accepted too, so 5 reads as 5.0.
  auto v = to_double(n.text);
  if (!v) fail("number out of range");
  return *v;
}

nlohmann::json Reader::read_any() {
  switch (peek()) {
    case Kind::null: expect_literal("null"); return nullptr;
    case Kind::boolean: return read_bool();
    case Kind::string: return read_string();
    case Kind::number: {
      const Number n = scan_number();
      // Tries the narrowest fit first: 9223372036854775807 stays signed, 9223372036854775808
      // becomes unsigned, and 18446744073709551616 fits neither and falls through to double.
      if (n.integer) {
        std::int64_t i = 0;
        if (parse_integer(n.text, i)) return i;
        std::uint64_t u = 0;
        if (parse_integer(n.text, u)) return u;
      }
      auto v = to_double(n.text);
      if (!v) fail("number out of range");
      return *v;
    }
    case Kind::object:
    case Kind::array: return read_container(*this);
  }
  return nullptr;
}

// Uses an explicit stack in place of recursion, while enter still applies the depth bound. For
// [1,{"a":2}] it opens the array, scans 1, opens the object, scans 2, then the inner loop closes
// both and returns.
void Reader::skip_value() {
  std::vector<bool> open_is_object;  // containers opened inside the skipped value
  std::string key;
  for (;;) {
    switch (peek()) {
      case Kind::object:
        enter();
        open_is_object.push_back(true);
        break;
      case Kind::array:
        enter();
        open_is_object.push_back(false);
        break;
      case Kind::string: scan_string(nullptr); break;
      case Kind::number: scan_number(); break;
      case Kind::boolean: read_bool(); break;
      case Kind::null: expect_literal("null"); break;
    }
    // Move to where the next value stands, closing containers that end here.
    for (;;) {
      // Empty means the value just read was the outermost one, so a lone scalar returns at once.
      if (open_is_object.empty()) return;
      const bool more = open_is_object.back() ? next_key(key) : next_element();
      if (more) break;
      // The closed container was an element of the one around it, so the loop goes on to ask that
      // one for its next member.
      open_is_object.pop_back();
    }
  }
}

void Reader::finish() {
  skip_whitespace();
  if (!at_end()) fail("trailing characters");
}

std::string describe(const nlohmann::json& value) {
  using J = nlohmann::json;
  switch (value.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case J::value_t::number_float: return "floating point `" + value.dump() + "`";
    // dump already adds the quotes and escapes, so none are added here.
    case J::value_t::string: return "string " + value.dump(-1, ' ', false, J::error_handler_t::replace);
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// Keeps the address of the value, not a copy. It is the first pending value, so a scalar can be
// read without opening anything.
ValueReader::ValueReader(const nlohmann::json& value, Options options) : pending_(&value), options_(options) {}

void ValueReader::fail(std::string reason) const { throw Failure(reason); }

// Needs a pending value to describe, so callers peek before calling this and do not take first.
void ValueReader::invalid_type(std::string_view expected) { fail(invalid_type_text(*pending_, expected)); }

void ValueReader::invalid_length(std::size_t length, std::string_view expected) const {
  fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Reader::Kind ValueReader::peek() {
  if (!pending_) fail("EOF while parsing a value");
  switch (pending_->type()) {
    case nlohmann::json::value_t::object: return Kind::object;
    case nlohmann::json::value_t::array: return Kind::array;
    case nlohmann::json::value_t::string: return Kind::string;
    case nlohmann::json::value_t::boolean: return Kind::boolean;
    case nlohmann::json::value_t::null: return Kind::null;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return Kind::number;
    default: fail("expected value");
  }
}

const nlohmann::json& ValueReader::take() {
  // Called for its check: it throws when nothing is pending, which guards the dereference below.
  peek();
  const nlohmann::json& value = *pending_;
  // Clearing it makes a second read without next_key or next_element fail instead of returning the
  // same value twice. The reference stays good, as it refers to the caller's data.
  pending_ = nullptr;
  return value;
}

bool ValueReader::consume_null() {
  if (peek() != Kind::null) return false;
  take();
  return true;
}

void ValueReader::enter(std::string_view expected, Kind kind) {
  if (peek() != kind) invalid_type(expected);
  // The stack size is the current depth, so adding one counts the container about to be opened,
  // the same bound as in Reader::enter.
  if (static_cast<int>(open_.size()) + 1 > options_.max_depth) fail("recursion limit exceeded");
  const nlohmann::json& container = take();
  open_.push_back(Open{&container, container.cbegin()});
}

void ValueReader::begin_object(std::string_view expected) { enter(expected, Kind::object); }
void ValueReader::begin_array(std::string_view expected) { enter(expected, Kind::array); }

// Makes the next member of the innermost container pending; false (and the
// container closed) at its end.
bool ValueReader::advance() {
  if (open_.empty()) fail("EOF while parsing a value");
  Open& top = open_.back();
  // A container that has run out is popped here, so callers never close one themselves.
  if (top.next == top.container->cend()) {
    open_.pop_back();
    return false;
  }
  pending_ = &*top.next;
  return true;
}

bool ValueReader::next_key(std::string& key) {
  if (!advance()) return false;
  Open& top = open_.back();
  // The key must be copied before the iterator moves on; afterwards it would stand at the
  // following member or at the end. pending_ already points at this member's value.
  key = top.next.key();
  ++top.next;
  return true;
}

bool ValueReader::next_element() {
  if (!advance()) return false;
  ++open_.back().next;
  return true;
}

std::string ValueReader::read_string() {
  if (peek() != Kind::string) invalid_type("a string");
  return take().get<std::string>();
}

bool ValueReader::read_bool() {
  if (peek() != Kind::boolean) invalid_type("a boolean");
  return take().get<bool>();
}

std::int64_t ValueReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  if (peek() != Kind::number) invalid_type(expected);
  const nlohmann::json& n = *pending_;
  // Called before take, so the refused number is still pending and can be written into the
  // message.
  auto refuse = [&](std::string_view what) { fail(fmt::format("{}{}`, expected {}", what, n.dump(), expected)); };
  if (n.is_number_float()) refuse("invalid type: floating point `");
  if (n.is_number_unsigned()) {
    const auto u = n.get<std::uint64_t>();
    // Compared as unsigned before the cast, since 9223372036854775808 would turn negative as int64
    // and no longer look too large.
    if (u > static_cast<std::uint64_t>(max)) refuse("invalid value: integer `");
    take();
    return static_cast<std::int64_t>(u);
  }
  const auto v = n.get<std::int64_t>();
  if (v < min || v > max) refuse("invalid value: integer `");
  take();
  return v;
}

std::uint64_t ValueReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  if (peek() != Kind::number) invalid_type(expected);
  const nlohmann::json& n = *pending_;
  auto refuse = [&](std::string_view what) { fail(fmt::format("{}{}`, expected {}", what, n.dump(), expected)); };
  if (n.is_number_float()) refuse("invalid type: floating point `");
  // A number stored as signed is fine when it is not negative. The sign must be tested before the
  // conversion below, which would turn -1 into 18446744073709551615.
  if (!n.is_number_unsigned() && n.get<std::int64_t>() < 0) refuse("invalid value: integer `");
  const auto v = n.get<std::uint64_t>();
  if (v > max) refuse("invalid value: integer `");
  take();
  return v;
}

double ValueReader::read_double(std::string_view expected) {
  if (peek() != Kind::number) invalid_type(expected);
  // Stored integers are converted, matching the text reader, which takes integer literals here as
  // well.
  return take().get<double>();
}

nlohmann::json ValueReader::read_any() {
  switch (peek()) {
    case Kind::object:
    case Kind::array: return read_container(*this);
    // Scalars need no depth check, so they are copied straight from the source value.
    default: return take();
  }
}

// Drops the pending value without looking inside, so the cost does not depend on its size and the
// depth bound is not applied to what it contains.
void ValueReader::skip_value() { take(); }

}  // namespace core::json
