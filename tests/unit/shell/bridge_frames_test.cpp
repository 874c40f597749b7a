/*
 * Checks the JSON text frames between page and bridge: how an incoming one is read and how answers
 * and events are written. Reading has three outcomes. A good invoke gives its id, command and
 * arguments; a bad frame whose id can still be read gives that id and a refusal; a frame without a
 * usable id gives a null id and no refusal text. The writing test compares whole strings, so the
 * order of keys counts.
 */
#include "shell/bridge_frames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

// Expected for frames that are valid JSON with a usable id but have the wrong type or a name that
// is not text.
const std::string invalid_frame = R"(invalid frame: expected {"type":"invoke","id":N,"name":…,"args":{…}})";

// Builds balanced brackets, so nested(3) is "[[[]]]": valid JSON at each size, which leaves depth
// as the only reason to refuse it.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ReadBridgeFrame, IdsRefusalsAndArguments) {
  // The depth limit counts the frame itself: frame, args object and 125 arrays make 127 levels and
  // pass. In "deep args" 47 characters precede the brackets, so column 173 is bracket 126, which
  // is level 128. In "deep name" 15 characters and one object precede them, so bracket 127 at
  // column 142 is level 128 again.
  const struct {
    const char* name;
    std::string text;
    json id;
    std::string refusal;
    std::string command;
    json args;
  } cases[] = {
      {"invoke", R"({"type":"invoke","id":3,"name":"get_config","args":{"a":1}})", 3, "", "get_config", {{"a", 1}}},
      {"args missing", R"({"type":"invoke","id":0,"name":"n"})", 0, "", "n", json::object()},
      {"args null", R"({"type":"invoke","id":1,"name":"n","args":null})", 1, "", "n", json::object()},
      {"args of another kind go on", R"({"type":"invoke","id":1,"name":"n","args":[1]})", 1, "", "n", {1}},
      {"largest id", R"({"type":"invoke","id":18446744073709551615,"name":"n"})", 18446744073709551615ull, "", "n",
       json::object()},
      {"negative id", R"({"type":"invoke","id":-1,"name":"n"})", nullptr, "", "", nullptr},
      {"id with a fraction", R"({"type":"invoke","id":1.5,"name":"n"})", nullptr, "", "", nullptr},
      {"id as text", R"({"type":"invoke","id":"1","name":"n"})", nullptr, "", "", nullptr},
      {"not JSON", R"({"type":"invoke","id":1,)", nullptr, "", "", nullptr},
      {"not an object", "[1]", nullptr, "", "", nullptr},
      {"other type", R"({"id":77,"type":"call"})", 77, invalid_frame, "", nullptr},
      {"name not text", R"({"id":5,"type":"invoke","name":5})", 5, invalid_frame, "", nullptr},
      {"126 levels in args", R"({"type":"invoke","id":2,"name":"n","args":{"x":)" + nested(125) + "}}", 2, "", "n",
       nullptr},
      {"deep args", R"({"type":"invoke","id":9,"name":"n","args":{"x":)" + nested(100000) + "}}", 9,
       "invalid frame: recursion limit exceeded at line 1 column 173", "", nullptr},
      {"deep name", R"({"id":4,"name":)" + nested(100000) + "}", 4,
       "invalid frame: recursion limit exceeded at line 1 column 142", "", nullptr},
      {"deep without an id", R"({"type":"invoke","name":"n","args":)" + nested(100000) + "}", nullptr, "", "",
       nullptr},
      {"deep array alone", nested(100000), nullptr, "", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = shell::read_bridge_frame(c.text);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.refusal, c.refusal);
    EXPECT_EQ(r.name, c.command);
    // A null in the table means that the arguments are not compared. For the 126-level case only
    // the id, the name and the missing refusal matter.
    if (!c.args.is_null()) { EXPECT_EQ(r.args, c.args); }
  }
}

TEST(BridgeFrames, AnswersAndEventsKeepTheirKeyOrder) {
  // An ordered object keeps z before a, which a plain json object would sort.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["z"] = 1;
  value["a"] = "\xff";  // invalid UTF-8 is replaced, not thrown
  // The bytes EF BF BD are U+FFFD, the replacement character, standing in for the single invalid
  // byte.
  EXPECT_EQ(shell::answer_frame(7, true, value), "{\"type\":\"answer\",\"id\":7,\"ok\":true,\"value\":{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}}");
  EXPECT_EQ(shell::answer_frame(0, false, "no"), R"({"type":"answer","id":0,"ok":false,"value":"no"})");
  EXPECT_EQ(shell::event_frame("app-quit", nullptr), R"({"type":"event","name":"app-quit","payload":null})");
  // Event payloads come out sorted: b was given first, yet a is written first, unlike in the
  // answer value above.
  EXPECT_EQ(shell::event_frame("x", {{"b", 1}, {"a", 2}}), R"({"type":"event","name":"x","payload":{"a":2,"b":1}})");
}

}  // namespace
