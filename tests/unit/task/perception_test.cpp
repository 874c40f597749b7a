/*
 * Checks how perception options, which arrive as text, become an audio flag, numbers, a timeout
 * and a size cap. The readers return nothing for text they cannot use, and the timeout function
 * then falls back to the remote setting or a default.
 */
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "task/perception.h"

namespace perception_mode_tests {

using task::StringMap;

// Letter case does not matter. Bare names must match in full, so "wav" counts and "wave" does not.
TEST(PerceptionOptions, AudioFormatsByTheLoweredText) {
  const struct { const char* in; bool audio; } cases[] = {
      {"Audio/WAV", true}, {"WAV", true}, {"audio", true}, {"audio/mpeg", true}, {"flac", true}, {"M4A", true},
      {"mp3", true}, {"wave", false}, {"ogg", false}, {"image/png", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(task::is_audio_format(c.in), c.audio);
  }
}

// The entire text must be a number: one leading plus is allowed, a trailing space is not.
// 4294967295 is the largest 32-bit value, and one more gives nothing instead of wrapping to 0.
TEST(PerceptionOptions, UnsignedAndFloatReaders) {
  const struct { const char* text; std::optional<std::uint32_t> want; } u32s[] = {
      {"256", 256u}, {"+45", 45u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"-", std::nullopt}, {"-5", std::nullopt}, {"1 ", std::nullopt}, {"++1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : u32s) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(task::get_option_u32(StringMap{{"maxTokens", c.text}}, "maxTokens"), c.want);
  }
  EXPECT_EQ(task::get_option_u32(std::nullopt, "maxTokens"), std::nullopt);
  EXPECT_EQ(task::get_option_u32(StringMap{{"other", "1"}}, "maxTokens"), std::nullopt);

  // Too large a number, like 1e400, reads as infinity and is not refused.
  const struct { const char* text; std::optional<double> want; } f64s[] = {
      {"0.7", 0.7}, {"+1.5", 1.5}, {"-2e3", -2000.0}, {"1e400", INFINITY}, {"inf", INFINITY},
      {"abc", std::nullopt}, {"", std::nullopt}, {"0.7 ", std::nullopt}, {"1,5", std::nullopt},
  };
  for (const auto& c : f64s) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(task::get_option_f64(StringMap{{"temperature", c.text}}, "temperature"), c.want);
  }
  // NaN is unequal to itself, so it cannot be a row in the table above.
  const auto nan = task::get_option_f64(StringMap{{"temperature", "NaN"}}, "temperature");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// A positive option is used as it stands: "+45" gives 45. Zero, negative or unreadable text falls
// back to the remote value plus 30, so 100 gives 130; a remote value of 0 or below counts as 300,
// giving 330. The largest 64-bit option passes through unchanged, as nothing is added to it.
TEST(PerceptionOptions, TimeoutAndCap) {
  const struct { const char* text; std::int32_t remote; std::uint64_t want; } timeouts[] = {
      {"0", 100, 130}, {"-5", 100, 130}, {"abc", -1, 330}, {"", 0, 330}, {"+45", 100, 45},
      {"18446744073709551615", 1, 18446744073709551615ull},
  };
  for (const auto& c : timeouts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(task::perception_timeout_secs(task::get_option_timeout_secs(StringMap{{"timeoutSec", c.text}}), c.remote),
              c.want);
  }
  // The setting is in units of 1048576 bytes, and 0 or less means 30 of them, 31457280.
  EXPECT_EQ(task::perception_media_cap_bytes(-1), 31457280u);
  EXPECT_EQ(task::perception_media_cap_bytes(0), 31457280u);
  EXPECT_EQ(task::perception_media_cap_bytes(1), 1048576u);
}

}  // namespace perception_mode_tests
