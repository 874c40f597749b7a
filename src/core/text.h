#pragma once

// Text helpers with no knowledge of the platform.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// A value in the debug form of log lines: in double quotes, with backslashes
// and quotes escaped.
std::string debug_quoted(std::string_view text);
inline std::string debug_path(const std::filesystem::path& p) { return debug_quoted(p.string()); }

// The phone number as logs show it: the first min(3, n - 4) bytes (none when
// n <= 4) followed by "****"; a character cut by that limit is left out whole.
std::string mask_phone(std::string_view phone);

// A URL with its query values hidden, for log lines ("token=***").
std::string redact_query(std::string_view url);

// Percent-encodes every byte outside the unreserved set of RFC 3986.
std::string percent_encode(std::string_view text);

// True when the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with each maximal ill-formed UTF-8 subsequence replaced by one
// U+FFFD (the Unicode and WHATWG replacement practice). Valid text is copied.
std::string to_valid_utf8(std::string_view text);

// The longest start of the text of at most max_bytes bytes that does not end
// inside a UTF-8 sequence (a cut character is left out whole).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The start of the text up to max_chars characters, a character being a lead
// byte and the continuation bytes after it.
std::string_view utf8_char_prefix(std::string_view text, std::size_t max_chars);

// The length of the character that starts at text[at]: its lead byte and the
// continuation bytes after it (at least 1). at < text.size().
std::size_t utf8_char_length(std::string_view text, std::size_t at);

// The text without Unicode white space (White_Space property) at either end.
// Expects valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// The pieces between runs of Unicode white space (White_Space property),
// none empty. Expects valid UTF-8.
std::vector<std::string_view> split_unicode_space(std::string_view text);

// A finite number in the shortest decimal form that reads back to the same
// value, never with an exponent: 16.0 gives "16", 0.5 gives "0.5".
std::string plain_decimal(double value);

// The text without ASCII blanks (space, tab, CR, LF, VT, FF) at either end.
std::string_view trim_ascii(std::string_view text);

// ASCII digits after at most one leading "+", at most `max`; anything else
// (an empty text, blanks, a "-") gives none.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text,
                                              std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace core
