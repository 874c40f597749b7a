/*
 * Checks the two engines that produce media: images through a command-line program run once per
 * request, and speech through a server. The first part covers pure helpers that turn recipe text,
 * task options and model file roles into numbers, paths, argument lists, request bodies and error
 * texts. The last part installs a fake image program in a test app and runs the engine for real,
 * to check what remains when a run is abandoned or its process is killed: no process, no file in
 * the private temp folder, and an error naming the signal.
 */
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <cerrno>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/audiocpp.h"
#include "engine/engine_dir.h"
#include "engine/sd.h"
#include "config/config.h"
#include "platform/private_temp.h"
#include "state/app.h"
#include "support/child_process.h"
#include "support/test_support.h"

using engine::ModelFileSpec;
using engine::SdRecipe;
using engine::TextMap;
namespace sd = engine::sd;
namespace fs = std::filesystem;

namespace {

// The four required keys with valid values. Recipe values arrive as text, so tests copy this map
// and change single entries.
const TextMap base_recipe{{"steps", "20"}, {"cfgScale", "1.0"}, {"width", "512"}, {"height", "768"}};

// A recipe that cannot be read fails the test, but an empty one is returned so that the caller
// runs on without dereferencing an error.
SdRecipe recipe_of(TextMap params) {
  auto recipe = sd::read_recipe("m", params);
  EXPECT_TRUE(recipe) << (recipe ? "" : recipe.error().text);
  return recipe ? *recipe : SdRecipe{};
}

TEST(SdRecipeNumbers, TakeDigitsWithOnePlusWithinTheirRange) {
  // 4294967295 is 2^32 - 1, the largest 32-bit value; one more fits only the 64-bit reader, and
  // 2^64 fits neither. The whole text must be digits after at most one plus sign, so a space, a
  // letter, a dot or a minus makes it invalid instead of being cut off.
  const struct {
    const char* text;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
  } cases[] = {
      {"20", 20u, 20u},
      {"+42", 42u, 42u},
      {"0", 0u, 0u},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", std::nullopt, 4294967296u},
      {"18446744073709551615", std::nullopt, 18446744073709551615u},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"20x", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"4.5", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sd::recipe_u32(c.text), c.u32);
    EXPECT_EQ(sd::recipe_u64(c.text), c.u64);
  }
  // Only the word true counts, in any mix of case. A trailing space already makes it false, and so
  // does "1".
  for (const char* yes : {"true", "True", "TRUE", "tRuE"}) EXPECT_TRUE(sd::recipe_flag(yes)) << yes;
  for (const char* no : {"false", "1", "yes", "true ", "", "tru"}) EXPECT_FALSE(sd::recipe_flag(no)) << no;
}

TEST(SdRecipeRead, ReportsTheFirstBadKeyInOrder) {
  // Keys are looked at in a fixed order and the first problem ends the reading, whether missing or
  // malformed: with steps "x" and no cfgScale, the message is about steps. No map and an empty map
  // give the same error.
  const struct {
    const char* name;
    std::optional<TextMap> params;
    std::string error;
  } cases[] = {
      {"none", std::nullopt, "模型 m 缺生成配方（engineParams 为空：服务端 model_meta 配置缺失或未下发）"},
      {"empty", TextMap{}, "模型 m 缺生成配方（engineParams 为空：服务端 model_meta 配置缺失或未下发）"},
      {"steps 20x", TextMap{{"steps", "20x"}, {"cfgScale", "1"}, {"width", "1"}, {"height", "1"}},
       "模型 m 配方键 steps 非法数值"},
      {"steps bad before cfgScale missing", TextMap{{"steps", "x"}, {"width", "1"}, {"height", "1"}},
       "模型 m 配方键 steps 非法数值"},
      {"cfgScale missing", TextMap{{"steps", "4"}, {"width", "1"}, {"height", "1"}},
       "模型 m 配方缺必填键 cfgScale（服务端 model_meta.engineParams）"},
      {"height missing", TextMap{{"steps", "4"}, {"cfgScale", "1"}, {"width", "1"}},
       "模型 m 配方缺必填键 height（服务端 model_meta.engineParams）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recipe = sd::read_recipe("m", c.params);
    ASSERT_FALSE(recipe);
    EXPECT_EQ(recipe.error().text, c.error);
  }
  // cfgScale only has to be present. Its text goes to the program as it is, so "abc" is accepted
  // here, unlike a bad steps value. Unknown keys are skipped, and an absent optional key leaves
  // its field empty.
  TextMap odd = base_recipe;
  odd["cfgScale"] = "abc";  // passed on unchanged
  odd["vaeTiling"] = "True";
  odd["ignored"] = "x";
  const auto recipe = recipe_of(odd);
  EXPECT_EQ(recipe.cfg_scale, "abc");
  EXPECT_TRUE(recipe.vae_tiling);
  EXPECT_FALSE(recipe.sampling_method);
}

TEST(SdRecipeOverrides, ValidTaskOptionsWinAndBadOnesAreIgnored) {
  // Each option is judged on its own, and a bad one leaves the recipe's value standing. "+128" is
  // read as 128, while 4294967296 is one past the 32-bit range, so the width stays 512.
  const struct {
    const char* name;
    std::optional<TextMap> options;
    std::uint32_t steps, width, height;
  } cases[] = {
      {"no options", std::nullopt, 20, 512, 768},
      {"steps 30 beats 20", TextMap{{"steps", "30"}}, 30, 512, 768},
      {"steps abc ignored", TextMap{{"steps", "abc"}}, 20, 512, 768},
      {"size", TextMap{{"width", "256"}, {"height", "+128"}}, 20, 256, 128},
      {"too large ignored", TextMap{{"width", "4294967296"}}, 20, 512, 768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recipe = recipe_of(base_recipe);
    sd::apply_overrides(recipe, c.options);
    EXPECT_EQ(recipe.steps, c.steps);
    EXPECT_EQ(recipe.width, c.width);
    EXPECT_EQ(recipe.height, c.height);
  }
}

TEST(SdSeed, TakesTheOptionOrTheClock) {
  // Compiles only where the system clock counts in nanoseconds, as in libstdc++; a coarser clock
  // would refuse the conversion from nanoseconds.
  const auto now = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  const std::uint64_t clock = 1'700'000'000'123'456'789u;
  // Anything that is not a whole number within 64 bits falls back to the clock: 2^64 - 1 is still
  // taken as given, 2^64 is not. The fallback is the full nanosecond count since the epoch.
  const struct {
    std::optional<TextMap> options;
    std::uint64_t want;
  } cases[] = {
      {TextMap{{"seed", "42"}}, 42},
      {TextMap{{"seed", "+42"}}, 42},
      {TextMap{{"seed", "-1"}}, clock},
      {TextMap{{"seed", "4.5"}}, clock},
      {TextMap{{"seed", ""}}, clock},
      {TextMap{{"seed", "18446744073709551615"}}, 18446744073709551615u},
      {TextMap{{"seed", "18446744073709551616"}}, clock},
      {TextMap{}, clock},
      {std::nullopt, clock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options ? (c.options->contains("seed") ? c.options->at("seed") : "(no seed)") : "(no options)");
    EXPECT_EQ(sd::run_seed(c.options, now), c.want);
  }
  EXPECT_EQ(sd::run_id(std::string("inf-1"), now), "inf-1");
  // Without an inference id the name is made from the clock in whole milliseconds:
  // 1700000000123456789 ns is cut to 1700000000123.
  EXPECT_EQ(sd::run_id(std::nullopt, now), "run-1700000000123");
}

engine::SdModelPaths paths_of(std::vector<ModelFileSpec> files) {
  auto paths = engine::sd_model_paths("/models", files);
  EXPECT_TRUE(paths) << (paths ? "" : paths.error().text);
  return paths ? *paths : engine::SdModelPaths{};
}

const std::vector<ModelFileSpec> sd_files{
    {"d.gguf", "main"}, {"v.gguf", "vae"}, {"t.gguf", "text_encoder"}};

TEST(SdModelPaths, NeedsMainVaeAndTextEncoderInThatOrder) {
  // The first missing role is reported, in the order main, vae, text_encoder, so a lone main file
  // is told about vae. Roles are matched exactly: "Text_Encoder" does not count as text_encoder.
  const struct {
    std::vector<ModelFileSpec> files;
    const char* error;
  } cases[] = {
      {{{"v", "vae"}, {"t", "text_encoder"}}, "sd 模型工件缺 main（服务端 model_meta.files 配置错误）"},
      {{}, "sd 模型工件缺 main（服务端 model_meta.files 配置错误）"},
      {{{"d", "main"}}, "sd 模型工件缺 vae（服务端 model_meta.files 配置错误）"},
      {{{"d", "main"}, {"t", "text_encoder"}}, "sd 模型工件缺 vae（服务端 model_meta.files 配置错误）"},
      {{{"d", "main"}, {"v", "vae"}, {"t", "Text_Encoder"}}, "sd 模型工件缺 text_encoder（服务端 model_meta.files 配置错误）"},
  };
  for (const auto& c : cases) {
    auto paths = engine::sd_model_paths("/models", c.files);
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().text, c.error);
  }
}

TEST(SdCommandLine, FollowsTheProgramsOrderWithTheLoraTag) {
  auto files = sd_files;
  // The space in the file name and the shell characters in the prompt below are there to show that
  // each value stays one element of the argument list, unsplit and unquoted.
  files.push_back({"ink style.safetensors", "lora"});
  files.push_back({"vis.gguf", "llm_vision"});
  const auto paths = paths_of(files);
  auto params = base_recipe;
  params["loraStrength"] = "0.8";
  params["samplingMethod"] = "euler";
  params["flowShift"] = "3";
  params["modelArgs"] = "a b";
  params["vaeTiling"] = "true";
  const auto recipe = recipe_of(params);
  const std::string prompt = sd::prompt(paths, recipe, "a cat; rm -rf /");
  // The tag is the file name and the strength, placed in front of the text. It takes both a LoRA
  // file and a loraStrength; the checks further down leave out one of them each and get the bare
  // prompt.
  EXPECT_EQ(prompt, "<lora:ink style.safetensors:0.8>a cat; rm -rf /");
  const auto args = sd::command_args(paths, recipe, prompt, 7, "/tmp/x/sd-1.png", fs::path("/tmp/x/sd-ref-1.jpeg"));
  // Fixed flags first, up to -o, then the optional ones in a set order. --vae-tiling is a bare
  // switch; each of the others is followed by its value. The reference image comes last.
  const std::vector<std::string> want{
      "--diffusion-model", "/models/d.gguf", "--vae", "/models/v.gguf", "--llm", "/models/t.gguf",
      "-p", "<lora:ink style.safetensors:0.8>a cat; rm -rf /", "--cfg-scale", "1.0", "--steps", "20",
      "-W", "512", "-H", "768", "--seed", "7", "-o", "/tmp/x/sd-1.png",
      "--sampling-method", "euler", "--flow-shift", "3", "--model-args", "a b", "--vae-tiling",
      "--llm_vision", "/models/vis.gguf", "--lora-model-dir", "/models", "-r", "/tmp/x/sd-ref-1.jpeg"};
  EXPECT_EQ(args, want);

  // A LoRA without a strength: no tag, the folder still passed.
  const auto plain = recipe_of(base_recipe);
  EXPECT_EQ(sd::prompt(paths, plain, "a cat"), "a cat");
  const auto minimal = sd::command_args(paths_of(sd_files), plain, "a cat", 0, "/o.png", std::nullopt);
  // Ten flags with a value each, from --diffusion-model to -o. Without optional settings, extra
  // files or a reference image nothing is added.
  EXPECT_EQ(minimal.size(), 20u);
  EXPECT_EQ(sd::prompt(paths_of(sd_files), recipe_of(params), "a cat"), "a cat") << "no LoRA file, no tag";
}

TEST(SdProduct, NeedsEightBytesStartingLikeAPng) {
  // The right first bytes are not enough: 7 bytes fail on length alone. The last case shows that
  // only the first four bytes are compared, because the zeros after them are accepted. An empty
  // optional means the product passed.
  EXPECT_EQ(sd::not_png_text({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a}), "sd-cli 产物非 PNG（7 字节，详见 sd-cpp.log）");
  EXPECT_EQ(sd::not_png_text({}), "sd-cli 产物非 PNG（0 字节，详见 sd-cpp.log）");
  EXPECT_EQ(sd::not_png_text({'G', 'I', 'F', '8', '9', 'a', 0, 0}), "sd-cli 产物非 PNG（8 字节，详见 sd-cpp.log）");
  EXPECT_EQ(sd::not_png_text({0x89, 'P', 'N', 'G', 0, 0, 0, 0}), std::nullopt);
}

TEST(VoiceTable, PairsPromptsWithTranscripts) {
  // Prompt and transcript meet under the voice name after the colon, and a voice with only one
  // half is left out. A role without a colon belongs to "default", while a colon with nothing
  // after it names the voice "", which is a different entry.
  const std::vector<ModelFileSpec> files{
      {"main.gguf", "main"},
      {"d.wav", "voice_prompt"},
      {"d.txt", "voice_transcript"},
      {"alice.wav", "voice_prompt:alice"},
      {"alice.txt", "voice_transcript:alice"},
      {"bob.wav", "voice_prompt:bob"},          // no transcript: dropped
      {"carol.txt", "voice_transcript:carol"},  // no prompt: dropped
      {"x.wav", "voice_promptx"},               // no colon: names no voice
      {"empty.wav", "voice_prompt:"},
      {"empty.txt", "voice_transcript:"},
      {"d2.wav", "voice_prompt"},               // the later file wins
  };
  const auto table = engine::load_voice_table(files, "/m");
  // "default" pairs d2.wav with d.txt: the second prompt replaced the first, and the transcript
  // was kept.
  const engine::VoiceTable want{
      {"", {"/m/empty.wav", "/m/empty.txt"}},
      {"alice", {"/m/alice.wav", "/m/alice.txt"}},
      {"default", {"/m/d2.wav", "/m/d.txt"}},
  };
  EXPECT_EQ(table, want);
  EXPECT_EQ(engine::voice_name_for_role("voice_prompt", "voice_prompt"), "default");
  EXPECT_EQ(engine::voice_name_for_role("voice_transcript:f1", "voice_transcript"), "f1");
  EXPECT_EQ(engine::voice_name_for_role("voice_transcript:f1", "voice_prompt"), std::nullopt);
  EXPECT_EQ(engine::voice_name_for_role("voice_prompt_2", "voice_prompt"), std::nullopt);
}

TEST(SpeechRequest, CountsCharactersForMaxTokensAndDefaultsTheChunkSize) {
  // The limit is 12 per character but at least 1600: 100 characters give 1200 and are raised to
  // 1600, 200 give 2400.
  EXPECT_EQ(engine::audiocpp::max_tokens(std::string(100, 'a')), 1600u);
  EXPECT_EQ(engine::audiocpp::max_tokens(std::string(200, 'a')), 2400u);
  std::string cjk;
  for (int i = 0; i < 150; ++i) cjk += "语";
  ASSERT_EQ(cjk.size(), 450u);
  // Characters count, not bytes: 150 of them make 1800, whereas the 450 bytes would make 5400.
  EXPECT_EQ(engine::audiocpp::max_tokens(cjk), 1800u);
  EXPECT_EQ(engine::audiocpp::max_tokens(""), 1600u);
  // Zero and negative launch values mean unset and become 300; a positive one is used as it is.
  for (auto [launch, want] : {std::pair{0, 300}, std::pair{-1, 300}, std::pair{120, 120}}) {
    EXPECT_EQ(engine::audiocpp::text_chunk_size(launch), want);
  }
  // The body is compared as text. Its keys come out sorted because nlohmann::json keeps objects in
  // key order. The line break at the end of the transcript is kept, and the chunk size of -1
  // becomes 300.
  const auto body = engine::audiocpp::speech_request_body("m1", "你好", "转写\n", "/m/d.wav", -1);
  EXPECT_EQ(body,
            R"({"input":"你好","model":"m1","options":{"max_tokens":1600,"template_name":"zero_shot","text_chunk_size":300},)"
            R"("reference_text":"转写\n","response_format":"wav","voice_ref":"/m/d.wav"})");
}

TEST(SpeechRequest, ErrorMessageFromJsonElseTheFirst300Characters) {
  EXPECT_EQ(engine::audiocpp::reply_error_message(R"({"error":{"message":"boom"}})"), "boom");
  // An empty message is still a message and is returned as it is. The raw text is used only where
  // error.message cannot be found, as in the flat case below.
  EXPECT_EQ(engine::audiocpp::reply_error_message(R"({"error":{"message":""}})"), "");
  EXPECT_EQ(engine::audiocpp::reply_error_message(R"({"error":"flat"})"), R"({"error":"flat"})");
  std::string page = "<html>";
  while (page.size() < 2000) page += "页";
  const auto message = engine::audiocpp::reply_error_message(page);
  // "<html>" is 6 characters, so 294 more make 300. At 3 bytes each that is 6 + 882 = 888 bytes,
  // and the cut falls between characters, never inside one.
  EXPECT_EQ(message, page.substr(0, 6 + 294 * 3));
}

TEST(SpeechServerConfig, IsSortedPrettyJsonWithoutAFinalNewline) {
  // Compared character by character, so the two-space indent, the key order and the absent final
  // line feed are all part of the expectation.
  EXPECT_EQ(engine::audiocpp_server_config("m1", "/m/main.gguf", 8091, "cuda"),
            "{\n"
            "  \"backend\": \"cuda\",\n"
            "  \"host\": \"127.0.0.1\",\n"
            "  \"models\": [\n"
            "    {\n"
            "      \"family\": \"cosyvoice3\",\n"
            "      \"id\": \"m1\",\n"
            "      \"mode\": \"offline\",\n"
            "      \"path\": \"/m/main.gguf\",\n"
            "      \"task\": \"clon\"\n"
            "    }\n"
            "  ],\n"
            "  \"port\": 8091\n"
            "}");
}

// What a caller that stops awaiting sees: the run is dropped after `after`.
// Empty when it was dropped, else how the run ended.
core::Task<std::string> abandoned_after(std::shared_ptr<engine::SdEngine> sd_engine, engine::SynthesisRequest request,
                                 std::chrono::milliseconds after) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The pointer parameter lives in this coroutine's frame and keeps the engine alive until the run
  // has ended, even if the caller lets go of it.
  auto run = sd_engine->synthesize(std::move(request));
  auto wait = core::sleep_for(after);
  // Whichever ends first wins. The operator cancels the other and completes after both have
  // finished, so an abandoned run has already been unwound when this returns.
  auto race = std::move(run) || std::move(wait);
  auto which = co_await std::move(race);
  // Index 1 is the timer. A run that ends with an error counts as finished too and arrives as
  // index 0, so its text can be told from an abandoned run.
  if (which.index() == 1) co_return std::string();
  auto& ended = std::get<0>(which);
  co_return ended ? std::string("it succeeded") : ended.error().text;
}

// The fake sd-cli installed as the engine, with the model files and recipe of "img".
class SdRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path fake = fs::path(VELMORASTIC_BINARY_DIR) / "tools/fake-engines/sd-cli";
    // Skipping inside SetUp also skips the test body, so nothing below is used half prepared.
    if (!fs::exists(fake)) GTEST_SKIP() << "the fake sd-cli is not built";
    const fs::path models = t.home().path() / "models";
    for (const auto& f : sd_files) testing_support::write_file(models / f.filename, "weights");
    t.state().config.with([&](config::Config& c) { c.modelsDir = models.string(); });
    const fs::path exe = engine::engine_root_dir(t.app()).dir / "sd_cpp" / "sd-cli";
    fs::create_directories(exe.parent_path());
    fs::copy_file(fake, exe);
    // The recipe is stored under the model name that request.model uses below; under another name
    // the engine would find no recipe for this request.
    t.state().engine_params_cache.with([](std::map<std::string, TextMap>& cache) { cache["img"] = base_recipe; });
    // Keeps the fake running for 30 seconds, longer than either test waits (1.5 and 15 seconds),
    // so a run does not end by itself first.
    testing_support::write_file(logs() / "fake-sd.json", R"({"sleep_ms":30000})");
    auto paths = engine::sd_model_paths(models, sd_files);
    ASSERT_TRUE(paths);
    sd_engine = std::make_shared<engine::SdEngine>(t.app(), *paths);
    request.model = "img";
    request.text = "a cat";
    request.timeout_secs = 120;
  }

  fs::path logs() { return t.app().folders().roaming / "logs"; }

  // The pid of the latest sd-cli run, once it has started.
  std::optional<pid_t> last_run_pid() {
    std::ifstream runs{logs() / "fake-sd-runs.jsonl"};
    std::string line, last;
    while (std::getline(runs, line)) last = line;
    if (last.empty()) return std::nullopt;
    return nlohmann::json::parse(last).at("pid").get<pid_t>();
  }

  // Lists whatever is still in the app's private temp folder and fails once per entry, so the
  // message names each leftover. It returns void because ASSERT_TRUE needs that.
  void expect_no_files_left() {
    const auto folder = platform::private_temp_dir(t.app().folders());
    ASSERT_TRUE(folder);
    for (const auto& entry : fs::directory_iterator(*folder)) ADD_FAILURE() << "left behind: " << entry.path();
  }

  testing_support::TestApp t;
  std::shared_ptr<engine::SdEngine> sd_engine;
  engine::SynthesisRequest request;
};

TEST_F(SdRun, AnAbandonedRunIsKilledAndLeavesNoFile) {
  request.inference_id = "abandoned/1";
  // The empty text says the timer won, so the run was dropped while sd-cli was still working.
  ASSERT_EQ(t.run(abandoned_after(sd_engine, request, std::chrono::milliseconds(1500))), "");

  const auto pid = last_run_pid();
  ASSERT_TRUE(pid);
  // ESRCH means the pid no longer exists. A killed child that nobody waited for would still be
  // found, so this also shows that the process was reaped.
  EXPECT_TRUE(testing_support::wait_until([&] { return ::kill(*pid, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(5)))
      << "sd-cli still runs";
  expect_no_files_left();
}

TEST_F(SdRun, ASignalDeathNamesTheSignal) {
  // Killed from outside: the sanitized fake would turn a crash signal into an exit code.
  std::thread killer([&] {
    if (testing_support::wait_until([&] { return last_run_pid().has_value(); }, std::chrono::seconds(10))) {
      ::kill(*last_run_pid(), SIGKILL);
    }
  });
  // 15 seconds is more than the 10 the killer may spend waiting, so the run should end by the
  // signal and not by the timer.
  const auto ended = t.run(abandoned_after(sd_engine, request, std::chrono::seconds(15)));
  // Joined before anything else happens, since destroying a thread that can still be joined
  // terminates the program.
  killer.join();
  EXPECT_EQ(ended, "sd-cli 被信号 9 终止（详见 sd-cpp.log）");
  expect_no_files_left();
}

}  // namespace
