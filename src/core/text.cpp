/*
 * Byte-level text routines: quoting and masking for log lines, percent-encoding, UTF-8 checking
 * and repair, trimming, splitting and number conversion. Strict decoding runs through utf8_seq,
 * which judges one sequence at a time, and code_point, which reads the value of a sequence
 * utf8_seq accepted. The prefix and length helpers look at continuation bits alone, so they also
 * work on malformed text. Results of type string_view point into the caller's text, which must
 * outlive them.
 */
#include "core/text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace core {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Other control bytes and the bytes of non-ASCII characters pass through unchanged.
      default: out += c;
    }
  }
  out += '"';
  return out;
}

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte left out. If it is a continuation byte, the cut lies inside a
  // character and moves back to its lead byte: C3 A9 with max_bytes 1 goes from 1 to 0 and gives
  // an empty view. The early return above keeps text[cut] in range.
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation(text[cut])) --cut;
  return text.substr(0, cut);
}

std::size_t utf8_char_length(std::string_view text, std::size_t at) {
  // The byte at `at` counts whatever it is, so the result is at least 1 and a loop that steps by
  // it always advances.
  std::size_t end = at + 1;
  while (end < text.size() && is_continuation(text[end])) ++end;
  return end - at;
}

std::string_view utf8_char_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < max_chars; ++chars) end += utf8_char_length(text, end);
  return text.substr(0, end);
}

std::string mask_phone(std::string_view phone) {
  // Never cut a character in two: the line must stay valid UTF-8.
  const std::size_t keep = phone.size() > 4 ? std::min<std::size_t>(3, phone.size() - 4) : 0;
  // 11 bytes keep 3, 6 bytes keep 2, and 4 or fewer keep none; the size test also stops the
  // unsigned subtraction from wrapping. The four stars are fixed and do not show how many bytes
  // were hidden.
  return std::string(utf8_prefix(phone, keep)) + "****";
}

// Names stay and values go: "/p?a=1&b&c=2" becomes "/p?a=***&b&c=***". A pair without "=" is
// copied as it stands.
std::string redact_query(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view rest = url.substr(q + 1);
  bool first = true;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    // On the last pair amp is npos, and substr then takes all that is left.
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (!first) out += '&';
    first = false;
    out += std::string(pair.substr(0, eq));
    if (eq != std::string_view::npos) out += "=***";
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters for the table lookup: c >> 4 must be 0 to 15, while a signed char of
  // 0x80 or more would give a negative index. C3 A9 becomes "%C3%A9".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0. When it is 0,
// *bad receives the length of the maximal ill-formed subpart (at least 1),
// which is replaced by a single U+FFFD.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t* bad = nullptr) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t need;
  // Bounds of the second byte only. The leads E0 and F0 raise the lower one to reject overlong
  // forms, ED lowers the upper one to reject surrogates, and F4 lowers it to stay within U+10FFFF.
  unsigned char lower = 0x80, upper = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) { need = 2; lower = 0xA0; }
  else if (c == 0xED) { need = 2; upper = 0x9F; }
  else if (c >= 0xE1 && c <= 0xEF) need = 2;
  else if (c == 0xF0) { need = 3; lower = 0x90; }
  else if (c == 0xF4) { need = 3; upper = 0x8F; }
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else {
    if (bad) *bad = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    const unsigned char lo = k == 0 ? lower : 0x80;
    const unsigned char hi = k == 0 ? upper : 0xBF;
    if (j >= s.size() || b(j) < lo || b(j) > hi) {
      // Counts the bytes accepted before the failing one, which is left for the next scan: in E2
      // 82 41 the bad part is 2 bytes long and the 41 survives as "A".
      if (bad) *bad = j - i;
      return 0;
    }
  }
  return need + 1;
}

// The code point of the valid sequence of length n at s[i].
char32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (n == 1) return b(i);
  // The shift leaves the payload bits of the lead byte: 0x1F for n = 2, 0x0F for 3, 0x07 for 4. E2
  // 82 AC gives 2, then 0x82, then 0x20AC.
  char32_t cp = b(i) & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  // Text here is nearly always ASCII: whole words of it are skipped first.
  constexpr std::uint64_t high_bits = 0x8080808080808080ull;
  std::size_t start = 0;
  for (; start + 8 <= text.size(); start += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + start, 8);
    // Testing the top bit of all eight bytes does not depend on byte order. Only ASCII lies before
    // start, so the scan below begins on a character boundary.
    if (word & high_bits) break;
  }
  for (std::size_t i = start; i < text.size();) {
    auto n = utf8_seq(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 1;
    auto n = utf8_seq(text, i, &bad);
    if (n == 0) {
      // The UTF-8 bytes of U+FFFD. One bad byte can become three, so the result may outgrow the
      // reserved size.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto n = utf8_seq(text, begin);
    // A malformed byte counts as text and ends the trimming.
    if (n == 0 || !is_unicode_space(code_point(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    auto n = utf8_seq(text, start);
    // The sequence must reach exactly to end. A malformed one has n = 0, which never equals end -
    // start, so code_point sees valid lengths only.
    if (n != end - start || !is_unicode_space(code_point(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  // npos means that no piece is open; otherwise start is where the open piece began.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    auto n = utf8_seq(text, i);
    const bool space = n != 0 && is_unicode_space(code_point(text, i, n));
    // A malformed byte is stepped over singly and stays in its piece as non-space.
    if (n == 0) n = 1;
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // Text that does not end in white space leaves its last piece open.
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::string plain_decimal(double value) {
  // Fixed notation of the largest double has 309 integer digits.
  std::array<char, 400> buffer{};
  // Small values fit as well: 5e-324 takes 326 characters in fixed notation.
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc{}) return "nan";
  // to_chars writes no terminator, so the length comes from end.
  return std::string(buffer.data(), end);
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto begin = text.find_first_not_of(blanks);
  // Text of blanks only must leave here; past this point a non-blank byte exists, so
  // find_last_not_of finds one too.
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text, std::uint64_t max) {
  // Only one sign is taken off: "+" alone then fails as empty, and "++1" fails at the digit test.
  // Leading zeros are accepted.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace core
