/*
 * Checks the text helpers with tables of input and expected output: number formatting and parsing,
 * splitting at white space, masking phone numbers and cutting UTF-8. Non-ASCII text is written as
 * byte escapes. A literal is broken in two where the next character, such as b or 0, would
 * otherwise be read as one more hex digit of the escape.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(PlainDecimal, ShortestRoundTripWithoutExponent) {
  const struct {
    double value;
    const char* want;
  } cases[] = {
      {16.0, "16"},          {0.5, "0.5"},         {12.5, "12.5"}, {0.1, "0.1"},
      {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {-2.25, "-2.25"}, {0.0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(core::plain_decimal(c.value), c.want);
    // Exact comparison is meant: the digits must name the very same double when parsed back.
    EXPECT_EQ(std::stod(core::plain_decimal(c.value)), c.value);
  }
  // One digit before the decimal point and 308 after it, written out without an exponent, make 309
  // characters.
  EXPECT_EQ(core::plain_decimal(1.7976931348623157e308).size(), 309u);
}

TEST(SplitUnicodeSpace, SplitsAtRunsOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(core::split_unicode_space("    MachineGuid    REG_SZ    x"), (V{"MachineGuid", "REG_SZ", "x"}));
  // U+00A0 followed by U+3000 is one separator, and so is the tab, CR and LF run; no empty parts
  // appear between them.
  EXPECT_EQ(core::split_unicode_space("a\xC2\xA0\xE3\x80\x80" "b\t\r\nc "), (V{"a", "b", "c"}));
  EXPECT_EQ(core::split_unicode_space("\xE2\x80\x8B"), (V{"\xE2\x80\x8B"}));  // zero-width space is no White_Space
  EXPECT_TRUE(core::split_unicode_space(" \t ").empty());
  EXPECT_TRUE(core::split_unicode_space("").empty());
}

// The bytes kept are the length less 4, at most 3 and not below 0: 7 bytes keep 3, 6 keep 2, 5
// keep 1 and 4 keep none. The mask is four stars whatever was hidden, so it does not give away the
// length.
TEST(MaskPhone, KeepsAtMostThreeLeadingBytesAndNoHalfCharacter) {
  const struct {
    const char* phone;
    const char* want;
  } cases[] = {
      {"13800138000", "138****"},
      {"1234567", "123****"},
      {"123456", "12****"},
      {"12345", "1****"},
      {"1234", "****"},
      {"", "****"},
      {"+8613800138000", "+86****"},
      {"1\xE4\xB8\x80" "0000000", "1****"},  // the third byte falls inside a character
      {"\xE4\xB8\x80" "0000000", "\xE4\xB8\x80****"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone);
    EXPECT_EQ(core::mask_phone(c.phone), c.want);
  }
}

TEST(Utf8Prefix, CutsOnlyBetweenCharacters) {
  // The characters take 1, 3, 1 and 4 bytes, so cuts may fall at 0, 1, 4, 5 and 9. A byte limit of
  // 6 goes back to 5, and one of 2 goes back to 1.
  const std::string_view text = "a\xE4\xB8\x80" "b\xF0\x9F\x98\x80";  // a, U+4E00, b, U+1F600
  const struct {
    std::size_t limit;
    std::string_view bytes;  // utf8_prefix
    std::string_view chars;  // utf8_char_prefix
  } cases[] = {
      {0, "", ""},
      {1, "a", "a"},
      {2, "a", "a\xE4\xB8\x80"},
      {4, "a\xE4\xB8\x80", "a\xE4\xB8\x80" "b\xF0\x9F\x98\x80"},
      {6, "a\xE4\xB8\x80" "b", text},
      {9, text, text},
      {100, text, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(core::utf8_prefix(text, c.limit), c.bytes);
    EXPECT_EQ(core::utf8_char_prefix(text, c.limit), c.chars);
  }
  // Stray continuation bytes count with the character before them.
  EXPECT_EQ(core::utf8_char_prefix("a\x80\x80" "b", 1), "a\x80\x80");
  // Byte 1 is a continuation byte, so the cut goes back to 0 and nothing is left.
  EXPECT_EQ(core::utf8_prefix("\x80\x80", 1), "");
}

TEST(UnsignedDecimal, DigitsAfterOnePlusWithinTheLimit) {
  constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  // 18446744073709551616 is one past the 64-bit range and would wrap to 0, so overflow must be
  // noticed while the digits are added up. 4294967296 fits in 64 bits and is refused by max alone.
  const struct {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", u64_max, 0},
      {"+42", u64_max, 42},
      {"007", u64_max, 7},
      {"18446744073709551615", u64_max, u64_max},
      {"18446744073709551616", u64_max, std::nullopt},
      {"99999999999999999999", u64_max, std::nullopt},
      {"4294967295", u32_max, u32_max},
      {"4294967296", u32_max, std::nullopt},
      {"", u64_max, std::nullopt},
      {"+", u64_max, std::nullopt},
      {"++1", u64_max, std::nullopt},
      {"-1", u64_max, std::nullopt},
      {" 1", u64_max, std::nullopt},
      {"1 ", u64_max, std::nullopt},
      {"1.0", u64_max, std::nullopt},
      {"0x1", u64_max, std::nullopt},
      {"\xef\xbc\x91", u64_max, std::nullopt},  // a full-width digit
  };
  for (const auto& c : cases) {
    // The text is quoted in the message so that rows with blanks or with no text can be told
    // apart.
    EXPECT_EQ(core::unsigned_decimal(c.text, c.max), c.want) << '"' << c.text << "\" max " << c.max;
  }
}

}  // namespace
