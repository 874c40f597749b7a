/*
 * Exercises the engine kind tables, the choice of decision model files, file name checks, instance
 * building and the lifetime of a pending call. Many tests loop over a local table of inputs and
 * expected results, with SCOPED_TRACE naming the row that failed. Results that can fail are
 * checked with ASSERT before their value or error is read, since ASSERT leaves the test while
 * EXPECT carries on. Each test that needs an application makes its own TestApp, so the tests share
 * no state.
 */
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audiocpp.h"
#include "engine/crispasr.h"
#include "engine/engine_dir.h"
#include "engine/engine.h"
#include "engine/kind_engines.h"
#include "engine/sd.h"
#include "support/test_support.h"

using engine::EngineKind;
using engine::ModelFileSpec;

namespace {

// Lookup must neither trim nor fold case: "llama_cpp" gives a kind, but the same code with a
// trailing space gives nullopt.
TEST(EngineKindFromType, MatchesCodesExactly) {
  const struct {
    std::string_view code;
    std::optional<EngineKind> want;
  } cases[] = {
      {"llama_cpp", EngineKind::llama},
      {"audio_cpp", EngineKind::audiocpp},
      {"rapidocr_onnx", EngineKind::rapidocr},
      {"crispasr_cpp", EngineKind::crispasr},
      {"sd_cpp", EngineKind::sd_cpp},
      {"LLAMA_CPP", std::nullopt},  // case-sensitive
      {"Sd_cpp", std::nullopt},
      {"llama", std::nullopt},      // a folder name, not a type code
      {"llama_cpp ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(engine::engine_kind_from_type(c.code), c.want);
    // The way back from kind to code exists only for accepted rows; reading an empty optional
    // would be undefined behaviour.
    if (c.want) {
      EXPECT_EQ(engine::engine_type_code(*c.want), c.code);
    }
  }
}

// Folder names and type codes are separate columns: the code "audio_cpp" maps to the folder
// "audiocpp", while "sd_cpp" is spelled the same in both.
TEST(EngineKindDir, JoinsTheKindFolder) {
  EXPECT_EQ(engine::engine_kind_dir("/e", EngineKind::llama), std::filesystem::path("/e/llama"));
  EXPECT_EQ(engine::engine_kind_dir("/e", EngineKind::audiocpp), std::filesystem::path("/e/audiocpp"));
  EXPECT_EQ(engine::engine_kind_dir("/e", EngineKind::sd_cpp), std::filesystem::path("/e/sd_cpp"));
  EXPECT_TRUE(engine::is_resident(EngineKind::rapidocr));
  EXPECT_FALSE(engine::is_resident(EngineKind::crispasr));
}

// A kind added to the table must come with everything the rest of the client
// reads by kind: its lock, its names and its program.
TEST(EngineKindTable, EveryKindHasItsLockNamesAndProgram) {
  testing_support::TestApp app;
  const auto kinds = engine::engine_kinds();
  // Stops here if the table and the constant disagree on the number of kinds, because the loop and
  // the final size checks would then cover the wrong set.
  ASSERT_EQ(kinds.size(), state::engine_kind_count);
  // Sets drop duplicates, so comparing their sizes with the number of kinds proves uniqueness.
  // Locks are compared by address, which shows that no two kinds share a mutex.
  std::set<const core::AsyncSharedMutex*> locks;
  std::set<std::string_view> type_codes, folders, display_names;
  for (const EngineKind kind : kinds) {
    const auto type = engine::engine_type_code(kind);
    SCOPED_TRACE(type);
    EXPECT_EQ(engine::engine_kind_from_type(type), kind);
    EXPECT_FALSE(engine::engine_display_name(kind).empty());
    EXPECT_FALSE(engine::engine_program(kind).empty());
    EXPECT_FALSE(engine::engine_kind_folder(kind).empty());
    // Resident kinds are watched over HTTP; one-shot kinds have no server to ask.
    EXPECT_EQ(engine::engine_health_path(kind).starts_with('/'), engine::is_resident(kind));
    const auto& engines = engine::kind_engines(kind);
    EXPECT_NE(engines.build, nullptr);
    EXPECT_NE(engines.probe, nullptr);
    // This holds both ways: a resident kind must have a launch function and a one-shot kind must
    // not.
    EXPECT_EQ(engines.launch != nullptr, engine::is_resident(kind));
    // Only the combination is refused. A one-shot kind may leave artifacts_ready empty and still
    // pass.
    EXPECT_FALSE(engines.launch && engines.artifacts_ready) << "a resident kind's liveness is its server's";
    EXPECT_GT(engine::self_probe_time_limit(kind).count(), 0);
    const core::AsyncSharedMutex* lock = nullptr;
    EXPECT_NO_THROW(lock = &engine::engine_kind_lock(app.app(), kind));
    locks.insert(lock);
    type_codes.insert(type);
    folders.insert(engine::engine_kind_folder(kind));
    display_names.insert(engine::engine_display_name(kind));
  }
  // With five kinds, two sharing one lock would leave four entries here and fail the check.
  EXPECT_EQ(locks.size(), kinds.size());
  EXPECT_EQ(type_codes.size(), kinds.size());
  EXPECT_EQ(folders.size(), kinds.size());
  EXPECT_EQ(display_names.size(), kinds.size());
}

// Names each file after its role, so "head" becomes "head.bin". The expected paths in the kev case
// depend on this pattern.
std::vector<ModelFileSpec> files_with_roles(std::initializer_list<const char*> roles) {
  std::vector<ModelFileSpec> files;
  for (const char* role : roles) files.push_back({std::string(role) + ".bin", role});
  return files;
}

// A set counts only when complete: head and tokenizer for kev; readout, readout_manifest,
// calibration and tokenizer for imajev. A tokenizer alone asks for neither, and a stray readout
// does not spoil a complete kev set. A lone head or readout is an error, as are two complete sets.
// "Head" is not taken as "head", so that row counts as plain.
TEST(ResolveDecisionArtifacts, ChoosesByCompleteSets) {
  enum class Want { plain, kev, imajev, both, incomplete };
  const struct {
    const char* name;
    std::vector<ModelFileSpec> files;
    Want want;
  } cases[] = {
      {"main only", files_with_roles({"main"}), Want::plain},
      {"main+tokenizer", files_with_roles({"main", "tokenizer"}), Want::plain},
      {"kev", files_with_roles({"main", "head", "tokenizer"}), Want::kev},
      {"kev with a stray readout", files_with_roles({"main", "head", "tokenizer", "readout"}), Want::kev},
      {"imajev", files_with_roles({"main", "readout", "readout_manifest", "calibration", "tokenizer"}), Want::imajev},
      {"both", files_with_roles({"main", "head", "tokenizer", "readout", "readout_manifest", "calibration"}),
       Want::both},
      {"readout alone", files_with_roles({"main", "readout"}), Want::incomplete},
      {"head alone", files_with_roles({"main", "head"}), Want::incomplete},
      {"role case differs", files_with_roles({"main", "Head", "tokenizer"}), Want::plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = engine::resolve_decision_artifacts(c.files, "/models");
    switch (c.want) {
      case Want::both:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, engine::decision_both_sets_text);
        break;
      case Want::incomplete:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, engine::decision_incomplete_text);
        break;
      // Having no decision files is a success holding monostate, not an error, so ordinary models
      // pass through the same call.
      case Want::plain:
        ASSERT_TRUE(r);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(*r));
        break;
      // The braces keep the kev pointer in its own scope; without them the jump to the next case
      // label would cross its initialisation and not compile.
      case Want::kev: {
        ASSERT_TRUE(r);
        auto* kev = std::get_if<engine::KevArtifacts>(&*r);
        ASSERT_NE(kev, nullptr);
        EXPECT_EQ(kev->head, std::filesystem::path("/models/head.bin"));
        EXPECT_EQ(kev->tokenizer, std::filesystem::path("/models/tokenizer.bin"));
        break;
      }
      case Want::imajev:
        ASSERT_TRUE(r);
        EXPECT_TRUE(std::holds_alternative<engine::ImajevArtifacts>(*r));
        break;
    }
  }
}

// List order decides between duplicates: a.head comes before b.head and is used, with no error for
// the second. The list also has no main file, which this function accepts.
TEST(ResolveDecisionArtifacts, FirstFileOfARoleWins) {
  std::vector<ModelFileSpec> files{{"a.head", "head"}, {"b.head", "head"}, {"t.json", "tokenizer"}};
  auto r = engine::resolve_decision_artifacts(files, "/m");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<engine::KevArtifacts>(*r).head, std::filesystem::path("/m/a.head"));
}

// Turns results of different types into plain strings so they fit one table. A wrongly accepted
// name shows up as "(accepted)" in the mismatch.
template <class T>
std::string error_text(const core::Result<T>& r) {
  return r ? std::string("(accepted)") : r.error().text;
}

TEST(ModelFileNames, EveryEngineRefusesANameOutsideTheModelsFolder) {
  testing_support::TestApp t;
  // The message quotes the offending name, so every list below uses the same "../outside".
  // Matching the whole text shows that the name was refused, not something else such as a missing
  // role.
  const std::string refused = "模型文件名不合法（只能是模型目录中的文件名）: \"../outside\"";
  using Files = std::vector<ModelFileSpec>;
  const Files decision{{"../outside", "head"}, {"t.json", "tokenizer"}};
  const Files sd{{"m.gguf", "main"}, {"../outside", "vae"}, {"t.gguf", "text_encoder"}};
  const Files crispasr{{"m.gguf", "main"}, {"../outside", "speaker_embed"}};
  const Files audiocpp{{"m.gguf", "main"}, {"../outside", "voice_prompt"}, {"v.txt", "voice_transcript"}};
  const struct {
    const char* name;
    std::string got;
  } cases[] = {
      {"decision head", error_text(engine::resolve_decision_artifacts(decision, "/m"))},
      {"sd vae", error_text(engine::sd_model_paths("/m", sd))},
      {"crispasr speaker", error_text(engine::crispasr_model_paths(t.app(), crispasr))},
      {"audiocpp voice", error_text(engine::build_audiocpp_launch_spec(t.app(), "/e", "/m", audiocpp, "m", 8095, "cpu"))},
      {"any file of the load", error_text(engine::check_file_names(sd))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, refused);
  }
}

TEST(CalibratorAlpha, IsClampedIntoUnitRange) {
  const struct { double in, out; } cases[] = {{-0.5, 0.0}, {0.0, 0.0}, {0.3, 0.3}, {1.0, 1.0}, {1.5, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_DOUBLE_EQ(engine::clamp_calibrator_alpha(c.in), c.out);
  }
}

TEST(BuildInstance, NonLlamaKindHasUnitConcurrencyAndNoCalibrator) {
  testing_support::TestApp t;
  for (auto kind : {EngineKind::audiocpp, EngineKind::rapidocr, EngineKind::crispasr, EngineKind::sd_cpp}) {
    SCOPED_TRACE(engine::engine_type_code(kind));
    // One list serves all four kinds, so a builder must tolerate roles it has no use for, such as
    // a vae given to an audio engine.
    std::vector<ModelFileSpec> files{{"m.bin", "main"}, {"s.bin", "speaker_embed"}, {"v.bin", "vae"}, {"t.bin", "text_encoder"}};
    auto built = engine::build_instance(t.app(), "m", kind, 8095, files, 1, 1, 5.0, 0.3, 7.0, 8.0);
    ASSERT_TRUE(built) << built.error().text;
    const auto& i = **built;
    EXPECT_EQ(i.model_name, "m");
    EXPECT_EQ(i.kind, kind);
    EXPECT_EQ(i.port, 8095);
    EXPECT_EQ(i.np.load(), 1u);
    EXPECT_EQ(i.effective_concurrency.load(), 1u);
    EXPECT_EQ(i.gate->capacity(), 1u);
    EXPECT_EQ(i.calibrator, nullptr);
    // The call passed 7.0 and 8.0 for these two, so the zeros show that the values are dropped for
    // these kinds.
    EXPECT_EQ(i.t_idle, 0.0);
    EXPECT_EQ(i.t_full, 0.0);
    EXPECT_EQ(i.generation->load(), 0u);
    // Compares pointers, not numbers: a change made through the process must be visible through
    // the instance.
    EXPECT_EQ(i.process->generation(), i.generation);  // one counter object
    const bool synthesis_kind = kind == EngineKind::audiocpp || kind == EngineKind::sd_cpp;
    EXPECT_EQ(i.synthesis != nullptr, synthesis_kind);
  }
  // The image generator's builder refuses a file list without its required roles.
  auto refused = engine::build_instance(t.app(), "m", EngineKind::sd_cpp, 1, {{"m.bin", "main"}}, 1, 1, 0, 0, 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "sd 模型工件缺 vae（服务端 model_meta.files 配置错误）");
}

// The arguments 4 and 0 are np and the gate size. A gate of zero is raised to one, since it could
// otherwise admit no work, while np stays 4. Unlike the other kinds, llama keeps the idle and full
// times it was given.
TEST(BuildInstance, GateZeroGivesCapacityOne) {
  testing_support::TestApp t;
  auto built = engine::build_instance(t.app(), "q", EngineKind::llama, 8090, {{"q.gguf", "main"}}, 4, 0, 40, 0.3,
                                      60, 30);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->gate->capacity(), 1u);
  EXPECT_EQ((*built)->np.load(), 4u);
  EXPECT_EQ((*built)->t_idle, 60.0);
  EXPECT_EQ((*built)->t_full, 30.0);
}

// The error from choosing decision files must come out of build_instance with its text unchanged.
TEST(BuildInstance, RefusesInconsistentDecisionArtifacts) {
  testing_support::TestApp t;
  auto built = engine::build_instance(t.app(), "d", EngineKind::llama, 8090,
                                      files_with_roles({"main", "readout"}), 1, 1, 0, 0.3, 60, 30);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text, engine::decision_incomplete_text);
}

// One object stands behind three interfaces. Each method is a coroutine that finishes without
// waiting on anything.
struct FakeLlama : engine::AutoregressiveEngine, engine::PerceptionEngine, engine::DecisionEngine {
  engine::Pending<engine::ChatOutcome> generate(engine::ChatRequest, engine::DeltaCallback) override {
    co_return engine::ChatOutcome{};
  }
  engine::Pending<std::string> perceive(engine::PerceptionRequest) override { co_return std::string("seen"); }
  engine::Pending<engine::DecisionOutcome> decide(engine::DecisionRequest) override {
    co_return engine::DecisionOutcome{};
  }
};

TEST(PendingOperation, KeepsItsEngineAliveAndStartsWhenAwaited) {
  testing_support::TestApp t;
  auto llama = std::make_shared<FakeLlama>();
  std::weak_ptr<FakeLlama> watch = llama;
  // The converted pointer shares its reference count with llama, so the weak pointer tracks the
  // same object.
  auto pending = engine::perceive(std::shared_ptr<engine::PerceptionEngine>(llama), engine::PerceptionRequest{});
  // Drops the test's own reference before the check; otherwise that reference alone would keep the
  // engine alive.
  llama.reset();
  EXPECT_FALSE(watch.expired());  // the pending call holds its own reference
  // The operation is passed as a parameter, not captured, because parameters are moved into the
  // coroutine's frame while captures stay in the temporary lambda object.
  auto text = t.run([](engine::Pending<std::string> p) -> core::Task<std::string> {
    auto r = co_await std::move(p);
    co_return r ? *r : "error: " + r.error().text;
  }(std::move(pending)));
  EXPECT_EQ(text, "seen");
}

}  // namespace
