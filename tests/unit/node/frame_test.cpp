/*
 * Checks how a node frame is read when its JSON is nested too deep, cut off or malformed. Each
 * table row goes through node::read_node_frame, which yields either a message or a failure text.
 * After a depth failure the type and inference id are still recovered from the top level, provided
 * that level is complete, so the failed task can be named.
 */
#include "node/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pure nesting with no values inside. The frame's own object adds one level, so nested(126)
// reaches 127 and reads, while nested(127) reaches 128 and fails.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ReadNodeFrame, BoundedFirstThenTheTopLevelOfWhatFailed) {
  const struct {
    const char* name;
    std::string text;
    bool reads;
    std::string failure, type;
    std::optional<std::string> inference_id;
  } cases[] = {
      {"plain frame", R"({"type":"task","inferenceId":"a"})", true, "", "", std::nullopt},
      {"126 levels below the frame", R"({"type":"x","v":)" + nested(126) + "}", true, "", "", std::nullopt},
      {"127 levels below the frame", R"({"type":"x","v":)" + nested(127) + "}", false, "recursion limit exceeded",
       "x", std::nullopt},
      {"deep task naming itself",
       R"({"type":"task","messages":)" + nested(100000) + R"(,"inferenceId":"deep-1"})", false,
       "recursion limit exceeded", "task", "deep-1"},
      {"deep value in the type", R"({"type":)" + nested(100000) + R"(,"inferenceId":"i"})", false,
       "recursion limit exceeded", "", "i"},
      {"id of another kind", R"({"type":"task","inferenceId":7,"m":)" + nested(200) + "}", false,
       "recursion limit exceeded", "task", std::nullopt},
      {"deep array alone", nested(100000), false, "recursion limit exceeded", "", std::nullopt},
      {"not JSON", R"({"type":"task","inferenceId":"a",)", false, "EOF while parsing an object", "", std::nullopt},
      {"deep and cut off", R"({"type":"task","inferenceId":"a","m":)" + std::string(100000, '['), false,
       "recursion limit exceeded", "", std::nullopt},
  };
  // Whether the depth was exceeded is reported even for cut-off text, but then the top level has
  // no end and type and id stay empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = node::read_node_frame(c.text);
    EXPECT_EQ(frame.message.has_value(), c.reads);
    EXPECT_EQ(frame.failure, c.failure);
    EXPECT_EQ(frame.type, c.type);
    EXPECT_EQ(frame.inference_id, c.inference_id);
  }
}

}  // namespace
