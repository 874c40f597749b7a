/*
 * Checks how streamed chat answers are read, on three levels: the SSE parser fed with hand-cut
 * pieces, the fast delta scanner held against the JSON library's reading, and whole requests sent
 * over real sockets to a scripted loopback server. Parser tests go through parse(), stream tests
 * through the fixture's chat(); both turn the callback's calls into Delta values beside the final
 * outcome, so an expected stream compares with a plain ==. The scanner's payloads are also pushed
 * through parse(), so the short road and the full one must deliver the same deltas.
 */
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/llama.h"
#include "engine/llama_delta.h"
#include "support/delta_reference.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using engine::ChatOutcome;
using engine::LlamaSseParser;
using testing_support::LoopbackServer;
using testing_support::RawReply;
using testing_support::TestApp;

namespace {

using testing_support::sse_head;

// The text is copied, as the callback gets a string_view. The defaulted == lets gtest compare
// whole vectors, which checks order, text and kind in one step.
struct Delta {
  std::string text;
  // True for text from reasoning_content, false for text from content.
  bool reasoning;
  bool operator==(const Delta&) const = default;
};

// dump() without an indent puts no line break into the JSON, so the event stays on one data line
// and the blank line closes it. dump() throws on bytes that are not UTF-8, so cases with broken
// bytes have to spell out their lines by hand.
std::string event(const nlohmann::json& j) { return "data: " + j.dump() + "\n\n"; }
// In nlohmann's list syntax a list of string-and-value pairs becomes an object, and the extra
// braces round the delta pair make the one-element choices array. content("Hel") gives data:
// {"choices":[{"delta":{"content":"Hel"}}]}.
std::string content(const std::string& t) { return event({{"choices", {{{"delta", {{"content", t}}}}}}}); }

// ---- parser ---------------------------------------------------------------------

struct ParserRun {
  std::vector<Delta> deltas;
  ChatOutcome result;
  // Kept apart from deltas because completion tokens alone can set it, with no text delivered.
  bool output = false;
};

// Each string is one feed() call, so the cuts between strings stand for the cuts between network
// reads. Nothing tells the parser that the stream has ended: a last line without its newline stays
// unread. run is declared before the parser because the callback writes into it.
ParserRun parse(const std::vector<std::string>& pieces) {
  ParserRun run;
  LlamaSseParser parser([&](std::string_view t, bool r) { run.deltas.push_back({std::string(t), r}); });
  for (const auto& p : pieces) parser.feed(p);
  run.result = parser.result();
  run.output = parser.produced_output();
  return run;
}

TEST(LlamaSseParser, DeltasInStreamOrder) {
  // Reasoning comes first in the JSON, yet the case below expects the answer first, so the order
  // is set by the parser and not by the event. A single newline is enough to have the line read;
  // no blank line has to follow.
  const std::string both =
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"think\",\"content\":\"say\"}}]}\n";
  // For the split line, "da", "ta: ..." and the rest yield nothing until the piece "\n" arrives,
  // and then one delta "x". For the split character, E4 ends one piece and BD A0 opens the next;
  // the bytes must be joined before invalid UTF-8 is repaired, or U+FFFD would come out instead of
  // the character.
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<Delta> deltas;
  } cases[] = {
      {"two answer deltas", {content("Hel"), content("lo")}, {{"Hel", false}, {"lo", false}}},
      {"CRLF line ends", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\ndata: [DONE]\r\n\r\n"},
       {{"a", false}}},
      {"answer before reasoning within one event", {both}, {{"say", false}, {"think", true}}},
      {"a line split across pieces", {"da", "ta: {\"choices\":[{\"delta\"", ":{\"content\":\"x\"}}]}", "\n"},
       {{"x", false}}},
      {"a three-byte character split after its first byte",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"\xE4", "\xBD\xA0\"}}]}\n"}, {{"\xE4\xBD\xA0", false}}},
      {"invalid bytes become U+FFFD", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF\"}}]}\n"},
       {{"a\xEF\xBF\xBD", false}}},
      // Read off the raw line or after the repair, the pieces are the same.
      {"an invalid byte outside the pieces", {"data: {\"id\":\"\xFF\",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"},
       {{"a", false}}},
      {"an invalid byte in a key", {"data: {\"x\xC3\":1,\"choices\":[{\"delta\":{\"reasoning_content\":\"r\"}}]}\n"},
       {{"r", true}}},
      {"a valid piece beside an invalid one",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"\xE4\xBD\xA0\",\"reasoning_content\":\"\xE4\"}}]}\n"},
       {{"\xE4\xBD\xA0", false}, {"\xEF\xBF\xBD", true}}},
      {"a blank other than a space after the colon", {"data:\xC2\xA0{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"},
       {{"a", false}}},
      {"ignored lines",
       {": comment\nevent: x\nid: 1\n\ndata:\ndata:[DONE]\ndata: [DONE]\ndata: not json\n"
        "data: {\"choices\":[]}\ndata: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n"
        "data: {\"choices\":[{\"delta\":{\"content\":7}}]}\n"
        "  data:{\"choices\":[{\"delta\":{\"content\":\"kept\"}}]}  \n"},
       {{"kept", false}}},
      {"an unfinished last line is dropped", {content("a"), "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"},
       {{"a", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = parse(c.pieces);
    EXPECT_EQ(run.deltas, c.deltas);
    // The count follows delivered deltas, not events: the event with both fields counts 2, while
    // the one with an empty content and the one with the number 7 count nothing.
    EXPECT_EQ(run.result.delta_count, c.deltas.size());
  }
  // The outcome joins the pieces of one kind without a separator and keeps answer and reasoning in
  // separate strings.
  auto hello = parse({content("Hel"), content("lo")});
  EXPECT_EQ(hello.result.content, "Hello");
  auto mixed = parse({both});
  EXPECT_EQ(mixed.result.content, "say");
  EXPECT_EQ(mixed.result.reasoning, "think");
}

TEST(LlamaSseParser, CountsAndTimesFromTheFinishingEvent) {
  using nlohmann::json;
  // The choice between timings and usage is made per count, not per event. In the third case
  // prompt_n is -1, so usage supplies 8; predicted_n is 4.5, so usage supplies 9; cache_n is a
  // string and usage has no cached count, so 0 remains. 4294967297 is 2^32 + 1, of which the low
  // 32 bits are 1. With tool_calls the prompt_n of 5 is not taken over at all.
  const struct {
    const char* name;
    json finish;
    std::uint32_t prompt, cached, completion;
    double prompt_ms, predicted_ms;
  } cases[] = {
      {"timings win over usage",
       {{"choices", {{{"finish_reason", "stop"}}}},
        {"timings", {{"prompt_n", 12}, {"predicted_n", 40}, {"prompt_ms", 35.5}, {"predicted_ms", 800}}},
        {"usage", {{"prompt_tokens", 99}}}},
       12, 0, 40, 35.5, 800},
      {"usage alone",
       {{"choices", {{{"finish_reason", "length"}}}},
        {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}, {"prompt_tokens_details", {{"cached_tokens", 5}}}}}},
       7, 5, 3, 0, 0},
      {"non-integer counts fall through",
       {{"choices", {{{"finish_reason", "stop"}}}},
        {"timings", {{"prompt_n", -1}, {"predicted_n", 4.5}, {"cache_n", "2"}}},
        {"usage", {{"prompt_tokens", 8}, {"completion_tokens", 9}}}},
       8, 0, 9, 0, 0},
      {"only the low 32 bits of a large count", {{"choices", {{{"finish_reason", "stop"}}}},
                                                 {"timings", {{"predicted_n", 4294967297ull}}}},
       0, 0, 1, 0, 0},
      {"other finish reasons change nothing",
       {{"choices", {{{"finish_reason", "tool_calls"}}}}, {"timings", {{"prompt_n", 5}}}}, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The content delta goes first, so the counts are read from a finishing event that follows
    // ordinary output, as in a real stream.
    auto r = parse({content("x"), event(c.finish)}).result;
    EXPECT_EQ(r.prompt_tokens, c.prompt);
    EXPECT_EQ(r.cached_tokens, c.cached);
    EXPECT_EQ(r.completion_tokens, c.completion);
    EXPECT_DOUBLE_EQ(r.prompt_ms, c.prompt_ms);
    // The first case writes 800 as a JSON integer, which must still arrive as a double.
    EXPECT_DOUBLE_EQ(r.predicted_ms, c.predicted_ms);
  }
  // A later finishing event overwrites every field, absent ones with zero.
  auto r = parse({event(cases[0].finish), event(cases[1].finish)}).result;
  // The 7 is the second event's usage, replacing the 12 from the first event's timings; the second
  // event has no timings, so the earlier 800 ms go back to 0.
  EXPECT_EQ(r.prompt_tokens, 7u);
  EXPECT_DOUBLE_EQ(r.predicted_ms, 0);
}

// Reasoning text alone counts as output, and so does one reported completion token without text. A
// stream with neither ends in the error that NotReadyAndNoOutput expects.
TEST(LlamaSseParser, OutputNeedsTextOrCompletionTokens) {
  EXPECT_FALSE(parse({"data: [DONE]\n"}).output);
  EXPECT_TRUE(parse({"data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\"}}]}\n"}).output);
  EXPECT_TRUE(parse({"data: {\"choices\":[{\"finish_reason\":\"stop\"}],\"usage\":{\"completion_tokens\":1}}\n"})
                  .output);
}

// ---- the delta fast path ----------------------------------------------------------

TEST(ScanDeltaEvent, ReadsTheUsualShapeAsTheLibraryDoes) {
  // Starts right after the delta object: it finishes the first choice, closes the array and adds
  // the top-level fields. The helpers below therefore need complete JSON values, with_delta an
  // object and with_content a literal including its quotes.
  const std::string tail = R"(,"finish_reason":null,"index":0}],"created":1717000000,"id":"chatcmpl-7",)"
                           R"("model":"m","object":"chat.completion.chunk","system_fingerprint":"b1"})";
  auto with_delta = [&](const std::string& delta) { return R"({"choices":[{"delta":)" + delta + tail; };
  auto with_content = [&](const std::string& literal) { return with_delta(R"({"content":)" + literal + "}"); };
  // Becomes 1 inside forty arrays. That is legal JSON, so the "deep nesting" case tests a depth
  // limit of the scanner and not a syntax error.
  std::string deep = "1";
  for (int i = 0; i < 40; ++i) deep = "[" + deep + "]";
  // The first group must be read by the scanner itself, the second must come back as nullopt.
  // Being turned down does not mean the event is bad: a fraction or an escaped key is legal JSON,
  // and an event with a finish reason carries counts that the full parser has to read. A second
  // string content is turned down, but one after a number is read, since the number gave no piece
  // that could clash.
  const struct {
    const char* name;
    std::string payload;
    bool fast;  // read without the library
  } cases[] = {
      {"a token as llama-server sends it", with_content(R"(" the")"), true},
      {"the first token with its role", with_delta(R"({"content":"Hi","role":"assistant"})"), true},
      {"reasoning", with_delta(R"({"reasoning_content":" think"})"), true},
      {"both pieces", with_delta(R"({"reasoning_content":"r","content":"c"})"), true},
      {"multi-byte text", with_content("\"\xE4\xBD\xA0\xE5\xA5\xBD\""), true},
      {"short escapes", with_content(R"("a\"b\\c\/d\b\f\n\r\t")"), true},
      {"\\u escapes", with_content(R"("\u00e9\u4F60\u0041")"), true},
      {"a surrogate pair", with_content(R"("\ud83d\ude00!")"), true},
      {"an escaped NUL", with_content(R"("a\u0000b")"), true},
      {"blanks between tokens", " { \"choices\" : [ { \"delta\" : { \"content\" : \"x\" } , \"index\" : 0 } ] } ", true},
      {"a content that is not a string", with_content("7"), true},
      {"a null content", with_content("null"), true},
      {"an empty content", with_content(R"("")"), true},
      {"text outside the delta", R"({"choices":[{"content":"no","delta":{}}]})", true},
      {"a second choice", R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", true},
      {"a first choice that is not an object", R"({"choices":[7,{"delta":{"content":"b"}}]})", true},
      {"choices not an array", R"({"choices":{"delta":{"content":"x"}}})", true},
      {"no choices", R"({"choices":[]})", true},
      {"a delta that is not an object", R"({"choices":[{"delta":"x"}]})", true},
      {"other values skipped", R"({"a":[true,false,null,-0,-12,{"b":[]}],"choices":[{"delta":{"content":"x"}}]})", true},
      {"a null finish reason beside usage",
       R"({"choices":[{"delta":{"content":"x"},"finish_reason":null}],"usage":{"completion_tokens":3}})", true},
      {"a second content after a number", with_delta(R"({"content":1,"content":"b"})"), true},

      {"a finish reason", R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}],"timings":{"prompt_n":1}})",
       false},
      {"a lone high surrogate", with_content(R"("\ud83d")"), false},
      {"a lone low surrogate", with_content(R"("\ude00")"), false},
      {"a high surrogate before another unit", with_content(R"("\ud83d\u0041")"), false},
      {"a bad hex digit", with_content(R"("\u12g4")"), false},
      {"an unknown escape", with_content(R"("\x41")"), false},
      {"a raw control character", with_content("\"a\tb\""), false},
      {"an unfinished string", R"({"choices":[{"delta":{"content":"x}}]})", false},
      {"a second content", with_delta(R"({"content":"a","content":"b"})"), false},
      {"a second choices", R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", false},
      {"a second delta", R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})", false},
      {"an escaped key", with_delta(R"({"con\u0074ent":"x"})"), false},
      {"a fraction", R"({"x":1.5,"choices":[{"delta":{"content":"x"}}]})", false},
      {"an exponent", R"({"x":1e3,"choices":[{"delta":{"content":"x"}}]})", false},
      {"a number too large for an integer", R"({"x":123456789012345678901,"choices":[{"delta":{"content":"x"}}]})",
       false},
      {"a leading zero", R"({"x":01,"choices":[{"delta":{"content":"x"}}]})", false},
      {"deep nesting", R"({"x":)" + deep + R"(,"choices":[{"delta":{"content":"x"}}]})", false},
      {"a trailing comma", R"({"choices":[{"delta":{"content":"x"},}]})", false},
      {"text after the event", with_content(R"("x")") + " x", false},
      {"a misspelt literal", R"({"x":nul,"choices":[{"delta":{"content":"x"}}]})", false},
      {"an array at the top", R"([{"choices":[{"delta":{"content":"x"}}]}])", false},
      {"a byte order mark", "\xEF\xBB\xBF" + with_content(R"("x")"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference for both checks below: the scanner may decline a payload, but it may not read
    // it differently.
    const auto want = testing_support::library_delta_pieces(c.payload);
    const auto fast = engine::scan_delta_event(c.payload);
    // Checks the road taken as well as the text. Without this a scanner that declined everything
    // would still pass.
    EXPECT_EQ(fast.has_value(), c.fast);
    if (fast) {
      // Both sides are optionals, so an absent piece and an empty one count as different here.
      EXPECT_EQ(fast->content, want.content);
      EXPECT_EQ(fast->reasoning, want.reasoning);
    }
    // Whichever road the parser takes, it passes on what the library reads.
    std::vector<Delta> deltas;
    // Empty pieces are left out because the parser sends no delta for them, and content goes
    // before reasoning to match its order within one event.
    if (want.content && !want.content->empty()) deltas.push_back({*want.content, false});
    if (want.reasoning && !want.reasoning->empty()) deltas.push_back({*want.reasoning, true});
    EXPECT_EQ(parse({"data: " + c.payload + "\n"}).deltas, deltas);
  }
  // A piece that is not valid UTF-8 is left to the full road, which repairs it.
  EXPECT_FALSE(engine::scan_delta_event(with_content("\"a\xFF\"")));
  // E4 BD is a three-byte character cut short, so valid lead and continuation bytes are not
  // enough; the character has to be whole.
  EXPECT_FALSE(engine::scan_delta_event(with_delta("{\"reasoning_content\":\"\xE4\xBD\"}")));
  // The FF byte sits in a value that yields no piece, so repairing it could not change the result
  // and the scanner keeps the event. It is added as a separate std::string because a raw literal
  // would hold the four characters \xFF instead of the byte.
  EXPECT_TRUE(engine::scan_delta_event(R"({"x":")" + std::string("\xFF") + R"(","choices":[{"delta":{"content":"a"}}]})"));
  // The decoded text itself, not only its agreement with the library.
  EXPECT_EQ(engine::scan_delta_event(with_content(R"("\u00e9\ud83d\ude00\u0000\/")"))->content,
            std::string("\xC3\xA9\xF0\x9F\x98\x80\0/", 8));
}

// ---- stream against a loopback server ---------------------------------------------

struct ChatRun {
  // Starts as an error, so a run that never stored its outcome cannot pass for a success.
  core::Result<ChatOutcome> result = core::Error{"not run"};
  std::vector<Delta> deltas;
};

// use_future needs a default-constructible value.
core::Task<std::optional<core::Result<ChatOutcome>>> wrapped(core::Task<core::Result<ChatOutcome>> task) {
  // The task is a parameter held in this coroutine's frame, so it lives until the await is over;
  // co_return then puts its Result into the optional.
  co_return co_await std::move(task);
}

// gtest builds a new fixture for each test, so a cancel mark left by one test cannot reach the
// next.
struct LlamaChatStream : ::testing::Test {
  TestApp t;

  // Sends one request and returns when it is finished, which is why the sink may capture locals by
  // reference. after_first_delta runs inside the sink, while the stream is still open, so a test
  // can step in between two chunks. An empty access_key means that no Authorization header is
  // sent.
  ChatRun chat(std::uint16_t port, std::uint64_t timeout_secs = 10, engine::LlamaChatHooks hooks = {},
               std::function<void()> after_first_delta = {}, std::string access_key = {}) {
    ChatRun run;
    auto sink = [&](std::string_view text, bool reasoning) {
      run.deltas.push_back({std::string(text), reasoning});
      // The size is checked after the push, so it equals 1 for the first delta alone and the
      // callback runs once. An empty std::function must be tested first, as calling it throws.
      if (run.deltas.size() == 1 && after_first_delta) after_first_delta();
    };
    const nlohmann::json body = {{"model", "m"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    // The leading star opens the optional that wrapped() added; run.result then holds the Result
    // itself, be it an outcome or an error.
    run.result = *t.run(wrapped(engine::stream_llama_chat(t.runtime(), port, std::move(access_key), body, timeout_secs, sink,
                                                             std::move(hooks))));
    return run;
  }
  // Gives a run that succeeded against expectation a readable text, so the comparison fails with a
  // message instead of asking a success for its error.
  std::string error_of(const ChatRun& run) { return run.result.has_value() ? "(success)" : run.result.error().text; }
};

TEST_F(LlamaChatStream, StreamsContentReasoningCountsAndTimings) {
  // The third data event is cut twice, inside the key "delta" and after the first byte of a
  // three-byte character, so both joins are tested over a real connection.
  LoopbackServer server([](const std::string&) {
    return RawReply{{sse_head,
                     "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hm\"}}]}\r\n\r\n",
                     "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\ndata: {\"choices\":[{\"del",
                     "ta\":{\"content\":\"lo \xE4",
                     "\xBD\xA0\"}}]}\r\n\r\n",
                     "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"timings\":{\"prompt_n\":12,"
                     "\"cache_n\":3,\"predicted_n\":40,\"prompt_ms\":35.5,\"predicted_ms\":800}}\r\n\r\n",
                     "data: [DONE]\r\n\r\n"},
                    30ms, true};
  });
  auto run = chat(server.port(), 10, {}, {}, "k3y");
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text;
  const auto& r = *run.result;
  EXPECT_EQ(r.content, "Hello \xE4\xBD\xA0");
  EXPECT_EQ(r.reasoning, "hm");
  // The finishing event has an empty delta and adds nothing: hm, Hel and the joined third piece
  // make 3.
  EXPECT_EQ(r.delta_count, 3u);
  // The extra parentheses keep the commas of the braced list from being taken as separate macro
  // arguments.
  EXPECT_EQ((std::vector<Delta>{{"hm", true}, {"Hel", false}, {"lo \xE4\xBD\xA0", false}}), run.deltas);
  EXPECT_EQ(r.prompt_tokens, 12u);
  EXPECT_EQ(r.cached_tokens, 3u);
  EXPECT_EQ(r.completion_tokens, 40u);
  EXPECT_DOUBLE_EQ(r.prompt_ms, 35.5);
  EXPECT_DOUBLE_EQ(r.predicted_ms, 800);

  // at() throws if no request came in, which fails the test with a clear cause.
  const auto request = server.requests().at(0);
  // rfind with position 0 can match at the very start only, so this is a test for a prefix. The
  // error checks further down use it in the same way.
  EXPECT_EQ(request.rfind("POST /v1/chat/completions HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(request.find("\"stream\":true"), std::string::npos);
  // The line ends on both sides pin the whole header line, so a longer key or a stray prefix would
  // not match.
  EXPECT_NE(request.find("\r\nAuthorization: Bearer k3y\r\n"), std::string::npos);
}

TEST_F(LlamaChatStream, WithoutAKeyNoAuthorizationIsSent) {
  // The outcome is not looked at; a 400 ends the exchange quickly and the request text is what
  // counts.
  LoopbackServer server([](const std::string&) { return LoopbackServer::reply(400, ""); });
  chat(server.port());
  EXPECT_EQ(server.requests().at(0).find("Authorization"), std::string::npos);
}

TEST_F(LlamaChatStream, ErrorStatuses) {
  const std::string long_body(1000, 'x');
  std::string wide_body;
  // Each character is three bytes, so the body has 3000. The limit of 300 characters keeps 900
  // bytes; a limit counted in bytes would keep just 100 characters.
  for (int i = 0; i < 1000; ++i) wide_body += "\xE9\x94\x99";  // 错
  // The mark at the front tells the engine's own faults from faults of the request: 500, 503 and
  // 401 carry it, 400 and 404 do not. The 401 text names the status but leaves out the server's
  // body.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"503 is marked and cut to 300 characters", 503, long_body,
       "[engine-unhealthy]llama-server HTTP 503 Service Unavailable: " + std::string(300, 'x')},
      {"characters, not bytes", 500, wide_body,
       "[engine-unhealthy]llama-server HTTP 500 Internal Server Error: " + wide_body.substr(0, 900)},
      {"400 is unmarked", 400, "{\"error\":\"bad\"}", "llama-server HTTP 400 Bad Request: {\"error\":\"bad\"}"},
      {"404 with an empty body", 404, "", "llama-server HTTP 404 Not Found: "},
      {"a refused key is the engine's fault, with its own text", 401,
       R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})",
       "[engine-unhealthy]llama-server 拒绝了本机的访问密钥（HTTP 401 Unauthorized）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const std::string&) { return LoopbackServer::reply(c.status, c.body); });
    auto run = chat(server.port());
    EXPECT_EQ(error_of(run), c.error);
    // An error body must end up in the error text and not be passed on as model output.
    EXPECT_TRUE(run.deltas.empty());
  }
}

// The first delta sets the mark while the stream is open. The next chunk finds it, so "two" is not
// delivered although the server goes on sending. The 150 ms gap keeps the two chunks from arriving
// together.
TEST_F(LlamaChatStream, CancelMarkStopsAtTheNextChunkAndIsRemoved) {
  LoopbackServer server([](const std::string&) {
    return RawReply{{sse_head, content("one"), content("two"), content("three")}, 150ms, true};
  });
  engine::LlamaChatHooks hooks;
  hooks.take_cancelled = [this] { return t.state().cancelled_inference_ids.take("inf-1"); };
  auto run = chat(server.port(), 10, hooks, [this] {
    t.state().cancelled_inference_ids.mark("inf-1", std::chrono::steady_clock::now(), std::chrono::hours(1));
  });
  EXPECT_EQ(error_of(run), "task cancelled");
  EXPECT_EQ(run.deltas, (std::vector<Delta>{{"one", false}}));
  // Taking the mark also removed it; a mark left behind would cancel a later request with the same
  // id.
  EXPECT_EQ(t.state().cancelled_inference_ids.size(), 0u);
}

TEST_F(LlamaChatStream, TransportFailures) {
  // Connection refused: a port nothing listens on.
  auto closed = engine::find_free_port(42000);
  ASSERT_TRUE(closed.has_value());
  auto refused = chat(*closed);
  // Only the start is compared, as the rest is the network client's own wording.
  EXPECT_EQ(error_of(refused).rfind("[engine-unhealthy] 引擎连接失败: ", 0), 0u) << error_of(refused);

  // The body ends before its announced length: the client's text, unmarked.
  LoopbackServer dropping([](const std::string&) {
    // Announces 100000 bytes, sends one event and closes, so the client sees a broken body after a
    // good status.
    return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", content("part")}, 20ms, true};
  });
  auto dropped = chat(dropping.port());
  EXPECT_FALSE(dropped.result.has_value());
  EXPECT_EQ(error_of(dropped).find("engine-unhealthy"), std::string::npos) << error_of(dropped);
  EXPECT_EQ(error_of(dropped).find("引擎"), std::string::npos) << error_of(dropped);
  // A delta already handed out stays handed out, so callers can hold partial text from a run that
  // failed.
  EXPECT_EQ(dropped.deltas, (std::vector<Delta>{{"part", false}}));

  // No answer within the limit.
  LoopbackServer silent([](const std::string&) { return RawReply{{"", sse_head}, 1500ms, true}; });
  // The limit is 1 second and the server stays silent for 1.5, so the limit runs out before the
  // response head arrives.
  auto slow = chat(silent.port(), 1);
  EXPECT_EQ(error_of(slow).rfind("引擎请求超时: ", 0), 0u) << error_of(slow);
}

TEST_F(LlamaChatStream, NotReadyAndNoOutput) {
  // A reply with status 200 but no usable event: "hello" is not a data line and [DONE] carries no
  // JSON.
  LoopbackServer server([](const std::string&) { return RawReply{{sse_head, "hello\n", "data: [DONE]\n"}, 0ms, true}; });
  engine::LlamaChatHooks dead;
  dead.child_alive = []() -> core::Task<bool> { co_return false; };
  EXPECT_EQ(error_of(chat(server.port(), 10, dead)), "llama-server not ready");
  // The liveness hook is asked before anything is sent, so the server must have seen no request.
  EXPECT_TRUE(server.requests().empty());

  engine::LlamaChatHooks alive;
  // With the same server and a live child the request does go out, and the run fails later, for
  // lack of output.
  alive.child_alive = []() -> core::Task<bool> { co_return true; };
  EXPECT_EQ(error_of(chat(server.port(), 10, alive)),
            "llama-server 推理无产出（content 与 reasoning 均空且无 completion token，可能响应非 SSE 或模型未生成）");
}

}  // namespace
