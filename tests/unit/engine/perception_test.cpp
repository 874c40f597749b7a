/*
 * Checks how media tasks reach three kinds of engine: a streaming chat server, an HTTP sidecar
 * that reads text from images, and a transcription program started for one request. Helpers
 * without I/O are driven by tables of inputs and exact results, error texts included. Streaming
 * and sidecar tests let a loopback server send chosen bytes, then look at the answer and at the
 * request it recorded. Transcription tests copy a fake program into the test home, steer it
 * through a JSON file and inspect its arguments and leftovers. Config, recipes and cancel marks
 * live in a TestApp and must be set before the call under test.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <thread>

#include "config/config.h"
#include "engine/crispasr.h"
#include "engine/engine_dir.h"
#include "platform/platform.h"
#include "engine/engine.h"
#include "engine/llama.h"
#include "engine/probe_media.h"
#include "engine/rapidocr.h"
#include "core/wav.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::LoopbackServer;
using testing_support::RawReply;
using testing_support::TestApp;
namespace fs = std::filesystem;

namespace perception_tests {

// The blank line ends a server-sent event, so each call yields one complete event.
std::string sse_data(const json& j) { return "data: " + j.dump() + "\n\n"; }
// The nested braces build {"choices":[{"delta":{"content":t}}]}, the shape in which a streamed
// chat answer carries its next piece of text.
std::string sse_content(const std::string& t) { return sse_data({{"choices", {{{"delta", {{"content", t}}}}}}}); }

// ---- formats ----------------------------------------------------------------------

TEST(LlamaPerceptionFormat, ClassifiesAsThePartsSay) {
  // When ok is true, text is the MIME type of an image or the bare format name of an audio input;
  // when false, it is the whole error message. "imagex" becomes image/imagex because the word
  // image counts even without a slash, and "audio/audio/wav" loses both prefixes. Accepted names
  // come back in lower case, while the error repeats the input as typed, as "Ogg" shows.
  const struct { const char* in; bool ok; bool audio; const char* text; } cases[] = {
      {"PNG", true, false, "image/png"},
      {"Image/Webp", true, false, "image/webp"},
      {"jpg", true, false, "image/jpg"},
      {"image/png", true, false, "image/png"},
      {"image", true, false, "image/image"},
      {"imagex", true, false, "image/imagex"},
      {"audio/mpeg", true, true, "mpeg"},
      {"audio/audio/wav", true, true, "wav"},
      {"WAV", true, true, "wav"},
      {"audio", true, true, "audio"},
      {"m4a", true, true, "m4a"},
      {"ogg", false, false, "不支持的感知输入格式: ogg"},
      {"Ogg", false, false, "不支持的感知输入格式: Ogg"},
      {"gif", false, false, "不支持的感知输入格式: gif"},
      {"", false, false, "不支持的感知输入格式: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = engine::classify_llama_perception_format(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    // A refused format has no value to read, so its row must end here, before r-> is used.
    if (!c.ok) {
      EXPECT_EQ(r.error().text, c.text);
      continue;
    }
    EXPECT_EQ(r->audio, c.audio);
    EXPECT_EQ(r->text, c.text);
  }
}

TEST(RapidOcrFormat, AcceptsImagesOnly) {
  // Letter case and the image/ prefix do not matter, and the bare word "image" passes. The near
  // miss "imag" and the empty string fail, so there is no loose prefix match and no default
  // format.
  const struct { const char* in; bool ok; } cases[] = {
      {"PNG", true}, {"iMaGe/PnG", true}, {"image", true}, {"jpeg", true}, {"bmp", true}, {"webp", true},
      {"gif", false}, {"tiff", false}, {"imag", false}, {"audio/wav", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(engine::rapidocr_accepts_format(c.in), c.ok);
  }
}

// ---- llama body and answer ---------------------------------------------------------

TEST(LlamaPerceptionBody, MediaFirstThenPromptInByteOrder) {
  engine::PerceptionRequest image;
  image.model = "vl";
  // Three bytes fill exactly one base64 group, so abc becomes YWJj without padding.
  image.input = {'a', 'b', 'c'};
  image.input_format = "PNG";
  image.prompt = "读图";
  // An empty system text is not the same as none: it still produces a system message with empty
  // content. The audio request below resets the field and gets the user message alone.
  image.system = "";
  auto body = engine::build_llama_perception_body(image);
  ASSERT_TRUE(body) << body.error().text;
  // Comparing the whole dump fixes the key order too, because nlohmann::json sorts object keys.
  // The request sets neither max_tokens nor temperature, so 2048 and 0.0 are the defaults.
  EXPECT_EQ(body->dump(),
            R"({"max_tokens":2048,"messages":[{"content":"","role":"system"},{"content":[{"image_url":{"url":"data:image/png;base64,YWJj"},"type":"image_url"},{"text":"读图","type":"text"}],"role":"user"}],"model":"vl","stream":true,"temperature":0.0})");

  engine::PerceptionRequest audio = image;
  audio.input_format = "audio/wav";
  audio.system.reset();
  audio.max_tokens = 7;
  audio.temperature = 0.5;
  body = engine::build_llama_perception_body(audio);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["messages"].size(), 1u);
  // The audio part carries plain base64 and a separate format name, where the image part uses a
  // data URL.
  EXPECT_EQ((*body)["messages"][0]["content"][0], json({{"type", "input_audio"}, {"input_audio", {{"data", "YWJj"}, {"format", "wav"}}}}));
  EXPECT_EQ((*body)["max_tokens"], 7);
  EXPECT_EQ((*body)["temperature"], 0.5);

  // The format is judged before the prompt.
  engine::PerceptionRequest bad = image;
  // With a valid PNG format the missing prompt is what gets reported. Once the format is wrong as
  // well, the format error wins, which proves the order.
  bad.prompt.reset();
  EXPECT_EQ(engine::build_llama_perception_body(bad).error().text, "感知任务缺少 prompt 指令");
  bad.input_format = "ogg";
  EXPECT_EQ(engine::build_llama_perception_body(bad).error().text, "不支持的感知输入格式: ogg");
}

TEST(ExtractAsrText, TakesTheWrappedTranscript) {
  // The closing tag is optional, and text outside the first wrapped part is dropped, including a
  // second wrapped part. An answer without tags is kept whole. In each case the blanks around the
  // result are trimmed.
  const struct { const char* in; const char* out; } cases[] = {
      {"  <asr_text>  hi there  </asr_text> tail", "hi there"},
      {"<asr_text>abc", "abc"},
      {"  plain answer \n", "plain answer"},
      {"lead <asr_text> one </asr_text> <asr_text> two </asr_text>", "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(engine::extract_asr_text(c.in), c.out);
  }
}

class LlamaPerceptionStream : public ::testing::Test {
 protected:
  // Sends one small PNG request to the given server and waits for the final answer. Without an
  // inference id the cancel hook stays unset, so such a request has no id by which a mark could
  // end it.
  core::Result<std::string> run(LoopbackServer& server, std::optional<std::string> inference_id = std::nullopt) {
    engine::PerceptionRequest request;
    request.model = "vl";
    request.inference_id = inference_id;
    request.input = {1, 2, 3};
    request.input_format = "png";
    request.prompt = "p";
    request.timeout_secs = 5;
    engine::LlamaChatHooks hooks;
    if (inference_id) {
      // The id is copied into the hook, which therefore does not depend on this function's
      // parameter. Taking a mark also removes it, so one mark cancels one request.
      hooks.take_cancelled = [this, id = *inference_id] { return t.state().cancelled_inference_ids.take(id); };
    }
    auto out = t.run(testing_support::boxed(
        engine::stream_llama_perception(t.runtime(), server.port(), "key", std::move(request), std::move(hooks))));
    return std::move(*out);
  }
  TestApp t;
};

TEST_F(LlamaPerceptionStream, CollectsContentAcrossSplitCharactersAndIgnoresOtherLines) {
  const std::string cat = "猫";
  // The character 猫 has three UTF-8 bytes; the first ends one piece and the other two begin the
  // next. Text decoded piece by piece would break here, so bytes have to be joined into full lines
  // first. The comment, the event line, the null content and the line that is not JSON must add
  // nothing and must not end the stream.
  LoopbackServer server([&](const std::string&) {
    return RawReply{{testing_support::sse_head, ": comment\n\nevent: x\n\n", sse_content("Hello "),
                     "data: {\"choices\":[{\"delta\":{\"content\":\"" + cat.substr(0, 1), cat.substr(1) + "\"}}]}\n\n",
                     sse_data({{"choices", {{{"delta", {{"content", nullptr}}}}}}}), "data: not json\n\n",
                     "data: [DONE]\n\n"},
                    20ms, true};
  });
  auto answer = run(server);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, "Hello 猫");
  const auto sent = server.requests().at(0);
  EXPECT_NE(sent.find("Authorization: Bearer key"), std::string::npos);
  // The input bytes 1, 2, 3 encode to AQID.
  EXPECT_NE(sent.find(R"("url":"data:image/png;base64,AQID")"), std::string::npos);
}

TEST_F(LlamaPerceptionStream, FailuresAndPartialAnswers) {
  testing_support::LogCapture logs;
  // The header promises 1000 bytes but far fewer follow, so the client sees a broken transfer.
  // Text that has already arrived is returned as a success.
  LoopbackServer cut([](const std::string&) {
    return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", sse_content("Hello")}, 0ms, true};
  });
  auto partial = run(cut);
  ASSERT_TRUE(partial) << partial.error().text;
  EXPECT_EQ(*partial, "Hello");
  // The count in the log is the length of the partial answer: five characters for Hello.
  EXPECT_TRUE(logs.contains("（5 字）"));

  // The same break before any content has arrived is an error, as there is nothing to hand back.
  // Just the start of the message is compared, because the transport's own wording follows it.
  LoopbackServer cut_early([](const std::string&) {
    return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "data: "}, 0ms, true};
  });
  auto nothing = run(cut_early);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().text.starts_with("llama-server 感知流中断且无产出: ")) << nothing.error().text;

  // A 503 gets the engine-unhealthy tag in front of its text, while the 400 below does not. The
  // body is cut to 300 of its 400 characters, which keeps error texts bounded.
  LoopbackServer sick([](const std::string&) { return LoopbackServer::reply(503, std::string(400, 'x')); });
  auto failed = run(sick);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "[engine-unhealthy]llama-server 感知请求 HTTP 503 Service Unavailable: " + std::string(300, 'x'));

  LoopbackServer refused([](const std::string&) { return LoopbackServer::reply(400, "bad"); });
  EXPECT_EQ(run(refused).error().text, "llama-server 感知请求 HTTP 400 Bad Request: bad");
}

TEST_F(LlamaPerceptionStream, ACancelMarkEndsTheStreamOnlyForItsId) {
  LoopbackServer server([](const std::string&) {
    return RawReply{{testing_support::sse_head, sse_content("a"), sse_content("b"), sse_content("c")}, 150ms, true};
  });
  // The mark is set before any request and must survive the two that do not match it: one with
  // another id and one with none. That is why the matching request comes last.
  t.state().cancelled_inference_ids.mark("inf-1", std::chrono::steady_clock::now(), 60s);
  auto unmarked = run(server, "other");
  ASSERT_TRUE(unmarked);
  EXPECT_EQ(*unmarked, "abc");
  auto anonymous = run(server);
  ASSERT_TRUE(anonymous);

  auto cancelled = run(server, "inf-1");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text, "task cancelled");
  // The cancelled request used up the mark, so a later request with the same id would not be
  // stopped by it.
  EXPECT_FALSE(t.state().cancelled_inference_ids.contains("inf-1"));
}

// ---- OCR sidecar -------------------------------------------------------------------

TEST(RapidOcrReply, JoinsTheStringLines) {
  // Entries that are not strings are skipped, and a missing or wrongly typed texts field gives an
  // empty success; only a body that is not JSON fails. Trimming applies to the joined text, not to
  // each line: "  a  " and "  b  " become "a  \n  b", with the inner blanks kept.
  const struct { const char* body; bool ok; const char* out; } cases[] = {
      {R"({"texts":["a",1,"b"]})", true, "a\nb"},
      {R"({"texts":" one "})", true, ""},
      {R"({"other":[]})", true, ""},
      {R"(["a"])", true, ""},
      {R"({"texts":["  a  ","  b  "]})", true, "a  \n  b"},
      {R"(OK)", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = engine::rapidocr_join_texts(c.body);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(RapidOcrLaunch, ScriptPortAndWorkers) {
  TestApp t;
  // Worker counts below one are raised to one, so 0 and -3 both give "1".
  const struct { std::int32_t workers; const char* want; } cases[] = {{4, "4"}, {2, "2"}, {1, "1"}, {0, "1"}, {-3, "1"}, {-1, "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workers);
    auto spec = engine::build_rapidocr_launch_spec(t.app(), "/e", 8091, c.workers);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->exe, "/e/rapidocr/python/bin/python3");
    EXPECT_EQ(spec->args, (std::vector<std::string>{"/e/rapidocr/ocr_server.py", "--port", "8091", "--workers", c.want}));
    EXPECT_EQ(spec->health_path, "/healthz");
    EXPECT_EQ(spec->ready_window_secs, 30u);
    EXPECT_EQ(spec->log_path, t.app().folders().roaming / "logs" / "rapidocr.log");
    EXPECT_TRUE(spec->env.empty());
  }
}

// A child in the slot that stays alive while the test runs.
void put_live_child(TestApp& t, engine::EngineProcess& process) {
  engine::ChildCommand sleeper{"/bin/sleep", {"30"}, {}, -1, -1};
  auto child = engine::spawn_engine_child(t.app(), sleeper);
  ASSERT_TRUE(child) << child.error().text;
  // A failed ASSERT leaves this helper, not the test that called it. The slot stays locked until
  // the helper returns; the caller locks it again later to end the child.
  auto slot = process.try_lock();
  ASSERT_TRUE(slot);
  (*slot)->child.emplace(std::move(*child));
}

TEST(RapidOcrPerceive, PostsTheImageAndMapsTheReply) {
  TestApp t;
  // The process slot starts without a child, which is the state the first call below needs.
  auto process = std::make_shared<engine::EngineProcess>(std::make_shared<std::atomic<std::uint64_t>>(0));
  // The server reads this value at each request, so changing it switches the later replies.
  std::atomic<int> status{200};
  LoopbackServer server([&](const std::string&) {
    if (status == 200) return LoopbackServer::reply(200, R"({"texts":["第一行"," 第二行 "]})");
    return LoopbackServer::reply(status, std::string(1000, 'e'));
  });
  auto perceive = [&](std::string format) {
    engine::PerceptionRequest request;
    request.input = {'P', 'N', 'G'};
    request.input_format = std::move(format);
    request.timeout_secs = 5;
    return std::move(*t.run(testing_support::boxed(engine::rapidocr_perceive(t.runtime(), process, server.port(), request))));
  };

  // An empty slot stops the call before any HTTP traffic, though the server would have answered
  // 200.
  EXPECT_EQ(perceive("png").error().text, "rapidocr sidecar not ready");
  EXPECT_TRUE(server.requests().empty());

  put_live_child(t, *process);
  auto text = perceive("image/png");
  ASSERT_TRUE(text) << text.error().text;
  // The blank before the second line survives because it lies inside the joined text; the one
  // after it is trimmed.
  EXPECT_EQ(*text, "第一行\n 第二行");
  const auto sent = server.requests().at(0);
  EXPECT_NE(sent.find("Content-Type: application/json"), std::string::npos);
  // The letters PNG encode to UE5H, and the body holds no other field.
  EXPECT_EQ(testing_support::request_body(sent), R"({"image_b64":"UE5H"})");

  EXPECT_EQ(perceive("audio/wav").error().text, "RapidOCR 仅支持图片输入，收到: audio/wav");
  status = 503;
  EXPECT_EQ(perceive("png").error().text, "rapidocr HTTP 503 Service Unavailable: " + std::string(300, 'e'));
  // Ends the sleeper now instead of leaving it to run out its 30 seconds.
  auto slot = process->try_lock();
  (*slot)->child->kill();
}

// ---- crispasr ----------------------------------------------------------------------

TEST(CrispAsrRecipe, ReadsKeysInOrder) {
  using Params = std::map<std::string, std::string>;
  // The odd values are deliberate: "+007" must reach the program as 7, "TRUE" must switch its flag
  // on, and "yes" must leave np out of the arguments.
  const Params good{{"backend", "cpu"}, {"chunkSeconds", "+007"}, {"maxNewTokens", "256"}, {"diarizeSpeakers", "TRUE"}, {"np", "yes"}};
  // Keys are checked in the order backend, chunkSeconds, maxNewTokens, and the first problem is
  // reported. An empty backend counts as present, so those rows get as far as the number.
  // 18446744073709551615 is the largest 64-bit value and passes, moving the error on to
  // maxNewTokens; one more is refused.
  const struct { const char* name; std::optional<Params> params; const char* error; } cases[] = {
      {"none", std::nullopt, "模型 m 缺生成配方（engineParams 为空：服务端 model_meta 配置缺失或未下发）"},
      {"empty", Params{}, "模型 m 缺生成配方（engineParams 为空：服务端 model_meta 配置缺失或未下发）"},
      {"no backend, bad chunk", Params{{"chunkSeconds", "x"}}, "模型 m 配方缺必填键 backend（服务端 model_meta.engineParams）"},
      {"-30", Params{{"backend", ""}, {"chunkSeconds", "-30"}}, "模型 m 配方键 chunkSeconds 非法数值"},
      {"30s", Params{{"backend", ""}, {"chunkSeconds", "30s"}}, "模型 m 配方键 chunkSeconds 非法数值"},
      {"empty number", Params{{"backend", ""}, {"chunkSeconds", ""}}, "模型 m 配方键 chunkSeconds 非法数值"},
      {"above u64", Params{{"backend", ""}, {"chunkSeconds", "18446744073709551616"}}, "模型 m 配方键 chunkSeconds 非法数值"},
      {"no tokens", Params{{"backend", ""}, {"chunkSeconds", "18446744073709551615"}}, "模型 m 配方缺必填键 maxNewTokens（服务端 model_meta.engineParams）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = engine::read_crispasr_recipe("m", c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
  auto recipe = engine::read_crispasr_recipe("m", good);
  ASSERT_TRUE(recipe);
  EXPECT_EQ(engine::crispasr_arguments(*recipe, "/s.bin", "/m.bin", "/t/in.wav", "/t/out"),
            (std::vector<std::string>{"--backend", "cpu", "--chunk-seconds", "7", "--max-new-tokens", "256",
                                      "--diarize-speakers", "--titanet-model", "/s.bin", "-m", "/m.bin", "-f",
                                      "/t/in.wav", "-oj", "-of", "/t/out"}));
  for (const char* flag : {"true", "True", "tRUE"}) EXPECT_TRUE(engine::recipe_flag_value(flag)) << flag;
  // Only the word true counts, in any letter case. Nothing is trimmed, so "true " is off.
  for (const char* flag : {"yes", "1", "true ", "", "truee"}) EXPECT_FALSE(engine::recipe_flag_value(flag)) << flag;
}

TEST(CrispAsrModel, RolesAndRunIds) {
  TestApp t;
  // Role names are compared with their letter case: "MAIN" does not fill the main role, even
  // though the speaker model is there.
  auto missing_main = engine::crispasr_model_paths(t.app(), {{"a", "MAIN"}, {"b", "speaker_embed"}});
  EXPECT_EQ(missing_main.error().text, engine::crispasr_missing_main_text);
  auto missing_speaker = engine::crispasr_model_paths(t.app(), {{"a", "main"}});
  EXPECT_EQ(missing_speaker.error().text, engine::crispasr_missing_speaker_text);

  EXPECT_EQ(engine::crispasr_run_id(std::string("inf-1")), "inf-1");
  // The slash and the blank become underscores and one more is put in front, so ../x y gives
  // _.._x_y. The id becomes part of temp file names, where a path separator would lead to another
  // folder.
  EXPECT_EQ(engine::crispasr_run_id(std::string("../x y")), "_.._x_y");
  EXPECT_TRUE(engine::crispasr_run_id(std::nullopt).starts_with("run-"));
}

// Runs the fake crispasr of this build as the engine of a model.
class CrispAsrRun : public ::testing::Test {
 protected:
  // Lays out the engine and model folders, points the config at them, and only then resolves the
  // model paths, which depend on that config. If the fake was not built, the skip here also keeps
  // the test body from running.
  void SetUp() override {
    const fs::path fake = fs::path(VELMORASTIC_BINARY_DIR) / "tools/fake-engines/crispasr";
    if (!fs::exists(fake)) GTEST_SKIP() << "no fake crispasr in " << fake;
    const fs::path root = t.home() / "engines";
    fs::create_directories(root / "crispasr");
    fs::copy_file(fake, root / "crispasr" / "crispasr");
    const fs::path models = t.home() / "models";
    testing_support::write_file(models / "asr.gguf", "gguf");
    testing_support::write_file(models / "titanet.gguf", "gguf");
    t.state().config.with([&](config::Config& c) {
      c.engineDir = root.string();
      c.modelsDir = models.string();
    });
    set_recipe({{"backend", "cpu"}, {"chunkSeconds", "30"}, {"maxNewTokens", "64"}});
    auto built = engine::crispasr_model_paths(t.app(), {{"asr.gguf", "main"}, {"titanet.gguf", "speaker_embed"}});
    ASSERT_TRUE(built);
    engine_ = *built;
  }

  // The cache is keyed by model name, and "asr" has to match the model set in run().
  void set_recipe(std::map<std::string, std::string> params) {
    t.state().engine_params_cache.with([&](auto& cache) { cache["asr"] = std::move(params); });
  }
  // The fake takes its orders from this file. Each call replaces the whole content, so earlier
  // orders do not add up, and an empty object restores normal behaviour.
  void knobs(const json& k) { testing_support::write_file(t.app().folders().roaming / "logs" / "fake-crispasr.json", k.dump()); }
  fs::path temp_dir() const { return t.home() / "cache" / std::string(platform::app_identifier) / "tmp"; }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a temp folder that does not exist gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(temp_dir(), ec)) names.push_back(e.path().filename().string());
    return names;
  }

  core::Result<std::string> run(std::uint64_t timeout_secs = 20, std::optional<std::string> id = std::string("inf-7")) {
    engine::PerceptionRequest request;
    request.model = "asr";
    request.inference_id = std::move(id);
    const auto& wav = engine::probe_wav();
    request.input.assign(wav.begin(), wav.end());
    request.input_format = "wav";
    request.timeout_secs = timeout_secs;
    // The outer limit of 30s is longer than the default request timeout of 20s, so the engine's
    // own timeout gets its chance first.
    return std::move(*t.run(testing_support::boxed(engine::perceive(engine_, std::move(request))), 30s));
  }

  TestApp t;
  std::shared_ptr<engine::CrispAsrEngine> engine_;
};

TEST_F(CrispAsrRun, ReturnsTheProgramsJsonAndLeavesNoFile) {
  auto text = run();
  ASSERT_TRUE(text) << text.error().text;
  const json out = json::parse(*text);
  // The probe recording lasts five seconds, so this ties the returned JSON to the audio that was
  // passed in.
  EXPECT_DOUBLE_EQ(out["duration"].get<double>(), 5.0);
  const json argv = json::parse(testing_support::read_file(t.app().folders().roaming / "logs" / "fake-crispasr-argv.json"));
  const std::string wav = (temp_dir() / "crispasr-inf-7.wav").string();
  const std::string base = (temp_dir() / "crispasr-out-inf-7").string();
  // The first entry is the program itself and is skipped. Both file names carry the inference id,
  // which keeps the files of different requests apart.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"--backend", "cpu", "--chunk-seconds", "30", "--max-new-tokens", "64",
                                      "--titanet-model", (t.home() / "models" / "titanet.gguf").string(), "-m",
                                      (t.home() / "models" / "asr.gguf").string(), "-f", wav, "-oj", "-of", base}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CrispAsrRun, FailuresNameTheirCauseAndLeaveNoFile) {
  knobs({{"exit_code", 3}});
  EXPECT_EQ(run().error().text, "crispasr 退出码 3（详见 crispasr.log）");
  knobs({{"no_output", true}});
  EXPECT_TRUE(run().error().text.starts_with("读取 crispasr 输出失败（")) << run().error().text;
  // The fake would sleep for 20 seconds, but the request allows zero. Returning in under 10 shows
  // that the child was ended and not waited for.
  knobs({{"sleep_ms", 20000}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(0).error().text, "crispasr 推理超时（>0s，已终止子进程）");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(leftovers().empty());

  knobs(json::object());
  // An empty recipe is refused even though the program and both models are in place.
  set_recipe({});
  EXPECT_EQ(run().error().text, "模型 asr 缺生成配方（engineParams 为空：服务端 model_meta 配置缺失或未下发）");
}

TEST_F(CrispAsrRun, ASignalDeathIsItsOwnText) {
  // Killed from outside: the sanitized fake would turn a crash signal into an exit code.
  knobs({{"sleep_ms", 20000}});
  // run() blocks the test's thread, so a second one has to send the signal. It tries for about
  // five seconds, 100 rounds of 50 ms, and takes the argument file as the sign that the fake has
  // started.
  std::thread killer([&] {
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(50ms);
      const auto argv_file = t.app().folders().roaming / "logs" / "fake-crispasr-argv.json";
      if (!fs::exists(argv_file)) continue;
      // The newest child of this test process whose program is the fake.
      for (const auto& e : fs::directory_iterator("/proc")) {
        std::error_code ec;
        // Entries that are not processes, or whose link cannot be read, set the error code and are
        // passed over.
        const auto exe = fs::read_symlink(e.path() / "exe", ec);
        // Comparing with the copy in this test's home keeps the signal away from fakes installed
        // elsewhere.
        if (!ec && exe == t.home() / "engines" / "crispasr" / "crispasr") {
          ::kill(std::stoi(e.path().filename().string()), SIGKILL);
          return;
        }
      }
    }
  });
  auto r = run();
  // The join must come before the assertions: a failing ASSERT returns at once, and destroying a
  // joinable thread ends the whole program.
  killer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "crispasr 被信号 9 终止（详见 crispasr.log）");
  EXPECT_TRUE(leftovers().empty());
}

TEST(CrispAsrArtifacts, AllThreeFilesMustExist) {
  TestApp t;
  const fs::path root = t.home() / "engines";
  const fs::path models = t.home() / "models";
  t.state().config.with([&](config::Config& c) {
    c.engineDir = root.string();
    c.modelsDir = models.string();
  });
  engine::EngineInstance instance;
  instance.kind = engine::EngineKind::crispasr;
  // Readiness needs the two models and the program. The steps below add them one at a time, so
  // each refusal has a known cause.
  instance.files = {{"asr.gguf", "main"}, {"t.gguf", "speaker_embed"}};
  EXPECT_FALSE(engine::one_shot_artifacts_ready(t.app(), instance));
  testing_support::write_file(models / "asr.gguf", "x");
  testing_support::write_file(models / "t.gguf", "x");
  EXPECT_FALSE(engine::one_shot_artifacts_ready(t.app(), instance));
  fs::create_directories(root / "crispasr" / "crispasr");  // a folder is not the program
  EXPECT_FALSE(engine::one_shot_artifacts_ready(t.app(), instance));
  fs::remove(root / "crispasr" / "crispasr");
  testing_support::write_file(root / "crispasr" / "crispasr", "#!/bin/sh\n");
  EXPECT_TRUE(engine::one_shot_artifacts_ready(t.app(), instance));
  // The files are still on disk, but the list no longer names a speaker model, and that alone
  // makes the engine unready.
  instance.files = {{"asr.gguf", "main"}};
  EXPECT_FALSE(engine::one_shot_artifacts_ready(t.app(), instance));
}

// ---- probe media --------------------------------------------------------------------

TEST(ProbeMedia, TheAssetsHaveTheirShapes) {
  const auto png = engine::probe_png();
  EXPECT_EQ(png.size(), 99u);
  const auto& wav = engine::probe_wav();
  // A 44-byte header and 160000 bytes of sound: 80000 samples of 16 bits, or 16000 for each of the
  // five seconds.
  EXPECT_EQ(wav.size(), 160044u);
  EXPECT_EQ(core::wav_duration_secs(wav), 5u);
  int peak = 0;
  // Samples start after the header, low byte first. The cast to 16 bits restores the sign: bytes
  // FF FF read as 65535 and become -1. Without it, quiet negative samples would look like huge
  // peaks.
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
    peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::int16_t>(wav[i] | wav[i + 1] << 8))));
  }
  EXPECT_GT(peak, 3000);
  EXPECT_LT(peak, 3800);  // about 11 % of full scale
}

}  // namespace perception_tests
