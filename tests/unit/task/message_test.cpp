/*
 * Feeds JSON frames to task::deserialize_task_message and checks the error text or the values that
 * come out. The tag `inferenceMode` picks the variant, whose own fields are then read. The two
 * table tests pass each frame through error_of, which turns a good read into an empty string, and
 * a row's expected text need only occur somewhere in the actual one. The other tests compare a
 * whole error or open the variant and check its fields.
 */
#include "task/message.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// The smallest well-formed chat frame; cases patch it.
json chat_frame() {
  // Optional fields such as `topK`, `topP` and `enableThinking` are left out, so a case that wants
  // one adds it and a case that omits it sees the unset value.
  return json::parse(R"({"type":"task","inferenceMode":"autoregressive","inferenceId":"i-1","model":"m",
    "messages":[{"role":"user","content":"hi"}],"maxTokens":512,"temperature":0.7,"cachePrompt":true,"nKeep":0})");
}

// Follows JSON merge patch: a value replaces or adds its key, while null removes the key. So
// `{"inferenceMode":null}` yields a frame without a tag, not one with a null tag. The frame is
// taken by value, so the caller's copy stays as it was.
json patched(json frame, const char* patch) {
  frame.merge_patch(json::parse(patch));
  return frame;
}

// An empty result stands for a successful read, which is why the tables mark good frames with "".
std::string error_of(const json& frame) {
  auto read = task::deserialize_task_message(frame);
  return read ? std::string() : read.error().text;
}

// Integer fields refuse any float, even a whole one like 512.0 or 5e2, while `temperature` takes
// the integer 1. The large numbers sit on type limits: 18446744073709551616 is 2^64, which the
// JSON parser can only hold as a float, so the error speaks of a float; 9223372036854775808 is
// 2^63, which is still an unsigned integer but too big for the signed `topK`, so it is an invalid
// value. An unknown key such as `max_tokens` is not reported itself, only the absence of
// `maxTokens`.
TEST(DeserializeTaskMessage, ChatFramesTypesAndErrors) {
  const struct {
    const char* name;
    json frame;
    const char* error;  // "" when the frame reads
  } cases[] = {
      {"well-formed", chat_frame(), ""},
      {"frame not an object", json("task"), "invalid type: string \"task\", expected internally tagged enum TaskMessage"},
      {"no tag", patched(chat_frame(), R"({"inferenceMode":null})"), "missing field `inferenceMode`"},
      {"tag a number", patched(chat_frame(), R"({"inferenceMode":1})"),
       "invalid type: integer `1`, expected variant identifier"},
      {"tag in other case", patched(chat_frame(), R"({"inferenceMode":"Perception"})"),
       "unknown variant `Perception`, expected one of `autoregressive`, `perception`, `synthesis`, `decision`"},
      {"maxTokens as float", patched(chat_frame(), R"({"maxTokens":512.0})"), "invalid type: floating point `512.0`"},
      {"maxTokens with exponent", patched(chat_frame(), R"({"maxTokens":5e2})"), "invalid type: floating point"},
      {"maxTokens negative", patched(chat_frame(), R"({"maxTokens":-1})"), "invalid value: integer `-1`"},
      {"maxTokens beyond 64 bits", patched(chat_frame(), R"({"maxTokens":18446744073709551616})"),
       "invalid type: floating point"},
      {"maxTokens as digits", patched(chat_frame(), R"({"maxTokens":"512"})"), "invalid type: string \"512\""},
      {"temperature as digits", patched(chat_frame(), R"({"temperature":"1"})"), "invalid type: string \"1\""},
      {"temperature integer", patched(chat_frame(), R"({"temperature":1})"), ""},
      {"topK negative", patched(chat_frame(), R"({"topK":-1})"), ""},
      {"topK as float", patched(chat_frame(), R"({"topK":40.0})"), "invalid type: floating point `40.0`"},
      {"topK above i64", patched(chat_frame(), R"({"topK":9223372036854775808})"), "invalid value: integer"},
      {"cachePrompt as 1", patched(chat_frame(), R"({"cachePrompt":1})"), "invalid type: integer `1`, expected a boolean"},
      {"max_tokens instead", [] { auto f = chat_frame(); f.erase("maxTokens"); f["max_tokens"] = 1; return f; }(),
       "missing field `maxTokens`"},
      {"no messages", [] { auto f = chat_frame(); f.erase("messages"); return f; }(), "missing field `messages`"},
      {"bad value wins over a missing field",
       [] { auto f = chat_frame(); f.erase("model"); f["maxTokens"] = 1.5; return f; }(),
       "invalid type: floating point `1.5`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = error_of(c.frame);
    // Good frames need their own branch: searching any text for "" succeeds at position 0, so the
    // substring check below would accept whatever error came back.
    if (std::string(c.error).empty()) {
      EXPECT_EQ(error, "");
    } else {
      // A substring match lets a row give just the stable start of a message, as "invalid type:
      // floating point" does for 5e2.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// A key that is present with null is a different error from an absent key. The whole text is
// compared here, so nothing may be added around it.
TEST(DeserializeTaskMessage, ModelNullIsATypeErrorNotAMissingField) {
  auto frame = chat_frame();
  // Assigned directly, because patched() would drop the key and produce the other error.
  frame["model"] = nullptr;
  EXPECT_EQ(error_of(frame), "invalid type: null, expected a string");
}

// One frame covers the lenient side: the integer 1 becomes the double 1.0, -1 survives in `topK`,
// an absent `topP` stays unset, and the unknown key `extra` does not stop the read.
TEST(DeserializeTaskMessage, ChatValuesAsRead) {
  auto frame = patched(chat_frame(), R"({"temperature":1,"topK":-1,"enableThinking":false,"extra":[1]})");
  frame["messages"] = nullptr;  // (a merge patch would remove the key)
  auto read = task::deserialize_task_message(frame);
  // Stops the test on a failed read, since the lines below use the value inside.
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->inference_id(), "i-1");
  EXPECT_EQ(read->model(), "m");
  EXPECT_EQ(read->mode_name(), "autoregressive");
  // std::get throws if the tag had selected another variant, so this also checks the choice of
  // mode.
  const auto& chat = std::get<task::AutoregressiveTask>(read->variant());
  // `messages` must be there but may hold any JSON, null included; it is kept as it came.
  EXPECT_TRUE(chat.messages.is_null());
  EXPECT_EQ(chat.maxTokens, 512u);
  EXPECT_EQ(chat.temperature, 1.0);
  EXPECT_EQ(chat.topK, -1);
  EXPECT_EQ(chat.topP, std::nullopt);
  EXPECT_EQ(chat.enableThinking, false);
}

// Values in `options` must be text, so "256" reads and 256 does not. A decision needs the key
// `state`, though null will do for its value. A question is either an object with a `type` or an
// array of its fields by position, which may be neither empty nor longer than three. These frames
// carry no `type` key at the top, and the good ones still read.
TEST(DeserializeTaskMessage, OtherModesAndTheirMaps) {
  const struct {
    const char* name;
    const char* frame;
    const char* error;
  } cases[] = {
      {"perception with text options",
       R"({"inferenceMode":"perception","inferenceId":"p","model":"m","inputMediaUrl":"u","inputFormat":"image/png","options":{"maxTokens":"256"}})",
       ""},
      {"perception option a number",
       R"({"inferenceMode":"perception","inferenceId":"p","model":"m","inputMediaUrl":"u","inputFormat":"f","options":{"maxTokens":256}})",
       "invalid type: integer `256`, expected a string"},
      {"options not a map",
       R"({"inferenceMode":"perception","inferenceId":"p","model":"m","inputMediaUrl":"u","inputFormat":"f","options":[]})",
       "invalid type: sequence, expected a map"},
      {"synthesis, initMediaKey null",
       R"({"inferenceMode":"synthesis","inferenceId":"s","model":"m","text":"t","outputMediaKey":"k","outputMediaUrl":"u","initMediaKey":null})",
       ""},
      {"decision, empty questions",
       R"({"inferenceMode":"decision","inferenceId":"d","model":"m","state":null,"questions":{}})", ""},
      {"decision without state", R"({"inferenceMode":"decision","inferenceId":"d","model":"m","questions":{}})",
       "missing field `state`"},
      {"questions as array", R"({"inferenceMode":"decision","inferenceId":"d","model":"m","state":1,"questions":[]})",
       "invalid type: sequence, expected a map"},
      {"question as bare string",
       R"({"inferenceMode":"decision","inferenceId":"d","model":"m","state":1,"questions":{"q":"choice"}})",
       "invalid type: string \"choice\", expected struct DecisionQuestionSpec"},
      {"question as empty array",
       R"({"inferenceMode":"decision","inferenceId":"d","model":"m","state":1,"questions":{"q":[]}})",
       "invalid length 0, expected struct DecisionQuestionSpec with 3 elements"},
      {"question array too long",
       R"({"inferenceMode":"decision","inferenceId":"d","model":"m","state":1,"questions":{"q":["a",1,2,3]}})",
       "invalid length 4"},
      {"question without type",
       R"({"inferenceMode":"decision","inferenceId":"d","model":"m","state":1,"questions":{"q":{"criteria":1}}})",
       "missing field `type`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = error_of(json::parse(c.frame));
    if (std::string(c.error).empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// The array form fills fields from the front: `["choice"]` sets the type and leaves instructions
// and criteria unset. In the object form a null `criteria` also ends up unset, while
// `instructions` keeps its nested object whole.
TEST(DeserializeTaskMessage, QuestionFormsKeepTheirValues) {
  auto read = task::deserialize_task_message(json::parse(
      R"({"inferenceMode":"decision","inferenceId":"d","model":"m","state":{"a":1},
          "questions":{"short":["choice"],"full":{"type":"score","instructions":{"lang":"zh"},"criteria":null}}})"));
  ASSERT_TRUE(read) << read.error().text;
  const auto& decision = std::get<task::DecisionTask>(read->variant());
  EXPECT_EQ(read->mode_name(), "decision");
  const auto& short_form = decision.questions.at("short");
  EXPECT_EQ(short_form.type, "choice");
  EXPECT_FALSE(short_form.instructions);
  EXPECT_FALSE(short_form.criteria);
  const auto& full = decision.questions.at("full");
  EXPECT_EQ(full.instructions, json::parse(R"({"lang":"zh"})"));
  EXPECT_FALSE(full.criteria);

  auto perception = task::deserialize_task_message(json::parse(
      R"({"inferenceMode":"perception","inferenceId":"p","model":"m","inputMediaUrl":"u","inputFormat":"f","options":{}})"));
  ASSERT_TRUE(perception);
  // An options object without keys reads as an empty map, not as an error.
  EXPECT_EQ(std::get<task::PerceptionTask>(perception->variant()).options, task::StringMap{});
}

}  // namespace
