/*
 * Checks the model catalog from the platform's JSON reply to the rows shown to the user. Record
 * tests pin which replies are readable and how rows are written; row tests build one row at a time
 * from a catalog entry, a list of local files, the engine folders and the registry. Fetch tests
 * script the platform's reply and watch the two caches, which a good reply replaces as a whole and
 * a failed one leaves alone. The listing command joins these steps, and a last test covers the
 * lookup of file sizes by model.
 */
#include "model/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/api.h"
#include "config/config.h"
#include "core/json.h"
#include "engine/engine_dir.h"
#include "engine/engine.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace {

using testing_support::ok_envelope;

namespace fs = std::filesystem;
using testing_support::PlatformApp;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* catalog_path = "/supplier-client/models/catalog";

// An entry with the given extra members after the required ones.
std::string entry(const std::string& name, const std::string& extra = "") {
  // The extra text lands behind a comma inside the object, so entry("m", "\"fit\":{}") ends in
  // "needsDownload":true,"fit":{}}. Since files is already present, passing it again produces a
  // duplicate key on purpose.
  return R"({"modelName":")" + name + R"(","engineType":"llama_cpp","files":[],"needsDownload":true)" +
         (extra.empty() ? "" : "," + extra) + "}";
}

constexpr const char* fit = R"({"verdict":"ok","singleStreamTokS":42,"reasonUser":"u","reasonTech":"t"})";
// A complete price; it stands beside an empty one later to show that a good neighbour does not
// rescue a bad record.
constexpr const char* price =
    R"({"productCode":"chat","billingUnit":"token","billingUnitDisplayName":"千 token","inputPrice":0.5,"outputPrice":1})";

TEST(CatalogRecords, OneBadEntryFailsTheWholeReply) {
  // What the rows pin down: leaving a key out and giving it as null are not the same, as
  // productCode may be missing but not null, while description may be null. Sizes must be written
  // as whole numbers, so 2.0 fails although its value is integral. A repeated key fails even when
  // both values are null. An entry may also be a plain array of 9 or 10 elements, with fit as the
  // optional tenth.
  const struct {
    const char* name;
    std::string data;
    bool readable;
  } cases[] = {
      {"minimal", "[" + entry("m") + "]", true},
      {"productCode null", "[" + entry("m", R"("productCode":null)") + "]", false},
      {"description null", "[" + entry("m", R"("description":null)") + "]", true},
      {"fit empty", "[" + entry("m", R"("fit":{})") + "]", false},
      {"fit without reasonTech",
       "[" + entry("m", R"("fit":{"verdict":"ok","singleStreamTokS":1,"reasonUser":"u"})") + "]", false},
      {"singleStreamTokS null",
       "[" + entry("m", R"("fit":{"verdict":"ok","singleStreamTokS":null,"reasonUser":"u","reasonTech":"t"})") + "]",
       false},
      {"price without outputPrice",
       "[" + entry("m", R"("prices":[{"productCode":"c","billingUnit":"b","billingUnitDisplayName":"d","inputPrice":1}])") +
           "]",
       false},
      {"size as float", "[" + entry("m", R"("fileSizeBytes":2.0)") + "]", false},
      {"size as exponent", "[" + entry("m", R"("fileSizeBytes":1.5e9)") + "]", false},
      {"size negative", "[" + entry("m", R"("fileSizeBytes":-1)") + "]", false},
      {"vram at u32 max", "[" + entry("m", R"("minVramMb":4294967295)") + "]", true},
      {"vram beyond u32", "[" + entry("m", R"("minVramMb":4294967296)") + "]", false},
      {"needsDownload 1", R"([{"modelName":"m","engineType":"e","files":[],"needsDownload":1}])", false},
      {"needsDownload text", R"([{"modelName":"m","engineType":"e","files":[],"needsDownload":"true"}])", false},
      {"extra key", "[" + entry("m", R"("tags":[1,{"a":null}])") + "]", true},
      {"extra key malformed", "[" + entry("m", R"("tags":[1,)") + "]", false},
      {"files twice", "[" + entry("m", R"("files":[])") + "]", false},
      {"fit null twice", "[" + entry("m", R"("fit":null,"fit":null)") + "]", false},
      {"array of 9", R"([["m",null,"chat","llama_cpp",[],true,null,null,null]])", true},
      {"array of 10", std::string(R"([["m",null,"chat","llama_cpp",[],true,null,null,null,)") + fit + "]]", true},
      {"array of 8", R"([["m",null,"chat","llama_cpp",[],true,null,null]])", false},
      {"array of 11", R"([["m",null,"chat","llama_cpp",[],true,null,null,null,null,1]])", false},
      {"file as array", R"([{"modelName":"m","engineType":"e","needsDownload":true,"files":[["main","m.gguf","u",7]]}])",
       true},
      {"one good one bad", "[" + entry("a") + "," + entry("b", R"("fit":{})") + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = api::read_api_response<std::vector<model::RemoteModelCatalogItem>>(ok_envelope(c.data));
    // The two outcomes are compared as plain booleans, and the parser's cause is printed when a
    // reply was refused.
    EXPECT_EQ(bool(read), c.readable) << (read ? "" : read.error().cause);
  }
  // The length error names the full count of 10 even though 9 elements are accepted too.
  auto short_form = core::json::decode<model::RemoteModelCatalogItem>(R"(["m",null,"chat","e",[],true,null,null])");
  ASSERT_FALSE(short_form);
  EXPECT_NE(short_form.error().reason.find("invalid length 8, expected struct RemoteModelCatalogItem with 10 elements"),
            std::string::npos);
}

TEST(CatalogRows, WriteTwelveKeysInOrderWithNulls) {
  model::ModelListItem bare;
  bare.name = "m";
  // Missing optionals are written as null and empty lists as [], so a reader finds the same twelve
  // keys in every row.
  EXPECT_EQ(core::json::to_text(bare),
            R"({"name":"m","description":"","productCode":"","engineType":"","files":[],"needsDownload":false,)"
            R"("sizeMb":0,"minVramMb":null,"localExists":false,"loaded":false,"prices":[],"fit":null})");

  model::ModelListItem full = bare;
  full.files = {{"main", "m.gguf", "https://x/m.gguf", 3}};
  full.minVramMb = 4096;
  full.prices = {{"chat", "token", "千 token", 0.5, 1}};
  full.fit = model::RemoteModelFit{"ok", 42, "u", "t"};
  // Whole numbers in floating-point fields keep a fraction when written: 1 becomes 1.0 and 42
  // becomes 42.0, whereas the sizes stay integers.
  EXPECT_EQ(model::to_json(std::vector<model::ModelListItem>{full}).dump(),
            R"([{"name":"m","description":"","productCode":"","engineType":"",)"
            R"("files":[{"role":"main","filename":"m.gguf","downloadUrl":"https://x/m.gguf","sizeMb":3}],)"
            R"("needsDownload":false,"sizeMb":0,"minVramMb":4096,"localExists":false,"loaded":false,)"
            R"("prices":[{"productCode":"chat","billingUnit":"token","billingUnitDisplayName":"千 token",)"
            R"("inputPrice":0.5,"outputPrice":1.0}],)"
            R"("fit":{"verdict":"ok","singleStreamTokS":42.0,"reasonUser":"u","reasonTech":"t"}}])");
}

class CatalogRowTest : public ::testing::Test {
 protected:
  model::RemoteModelCatalogItem item(const std::string& name, std::vector<model::RemoteModelFile> files,
                                     bool needs_download = true, std::string engine_type = "llama_cpp") {
    model::RemoteModelCatalogItem i;
    i.modelName = name;
    i.engineType = std::move(engine_type);
    i.files = std::move(files);
    i.needsDownload = needs_download;
    return i;
  }
  static model::RemoteModelFile file(std::string role, std::string name, std::optional<std::uint64_t> bytes = {}) {
    // Built before the return, because the name is moved out there and would no longer be usable
    // for the address.
    std::string url = "https://x/" + name;
    return {std::move(role), std::move(name), std::move(url), bytes};
  }
  // The entry is taken by value and handed on, so a test can keep its own copy and build several
  // rows from it.
  model::ModelListItem row(model::RemoteModelCatalogItem i) {
    return model::build_catalog_row(p.app(), std::move(i), local);
  }
  // The folder names are not the engine type texts: llama_cpp looks in llama and rapidocr_onnx in
  // rapidocr.
  fs::path engine_kind_folder(const char* kind) { return engine::engine_root_dir(p.app()).dir / kind; }

  PlatformApp p;
  // Name and size in bytes of what lies in the models folder. The sizes sit next to MiB edges: 5
  // MiB exactly, 2 MiB plus 7 bytes, and one byte below 1 MiB. The last name is an unfinished
  // download.
  model::LocalFiles local{{"m.gguf", 5 << 20}, {"m-proj.gguf", (2 << 20) + 7}, {"tiny.bin", 1048575},
                          {"m-q4.gguf.part", 3 << 20}};
};

// A file counts when its exact name is there and its size equals the catalog's, if the catalog
// gives one above 0. A main file that fails this may be replaced by the model's name plus .gguf,
// whatever size was announced: "m-q4.gguf" of 100 MiB is satisfied by the local m.gguf of 5 MiB.
// That replacement is refused when it is the very file whose size was wrong.
TEST_F(CatalogRowTest, DownloadedModelIsPresentWhenEveryFileIs) {
  const struct {
    const char* name;
    model::RemoteModelCatalogItem item;
    bool present;
    // The model's size is the sum of the local files when the model is present, otherwise the
    // catalog's total, or 0 without one. MiB are rounded down: 5242879 bytes give 4, and 5242880 +
    // 2097159 bytes give 7.
    std::uint64_t size_mb;
    // Sizes of the single files: a matched file shows its local size, a file that does not match
    // shows the catalog's. In the case with one missing these are 5 from disk and 1572864 bytes,
    // rounded down to 1.
    std::vector<std::uint64_t> file_mb;
  } cases[] = {
      {"no files", [&] { auto i = item("m", {}); i.fileSizeBytes = 5242879; return i; }(), false, 4, {}},
      {"all present", item("m", {file("main", "m.gguf"), file("projector", "m-proj.gguf")}), true, 7, {5, 2}},
      {"under one MiB still present", item("t", {file("main", "tiny.bin", 1048575)}), true, 0, {0}},
      {"one missing",
       [&] {
         auto i = item("m", {file("main", "m.gguf"), file("vae", "vae.gguf", 1572864)});
         i.fileSizeBytes = 9 << 20;
         return i;
       }(),
       false, 9, {5, 1}},
      {"main under the model's name", item("m", {file("main", "m-q4.gguf", 100 << 20)}), true, 5, {5}},
      {"fallback only for role main", item("m", {file("Main", "m-q4.gguf", 100 << 20)}), false, 0, {100}},
      {"fallback counted per main file", item("m", {file("main", "a.gguf"), file("main", "b.gguf")}), true, 10, {5, 5}},
      {"letter case counts", item("x", {file("main", "M.gguf")}), false, 0, {0}},
      {"partial download is not the file", item("x", {file("main", "m-q4.gguf")}), false, 0, {0}},
      {"folder part never matches", item("x", {file("main", "sub/m.gguf")}), false, 0, {0}},
      {"parent part never matches", item("x", {file("main", "../m.gguf")}), false, 0, {0}},
      {"the catalog's size", item("m", {file("main", "m.gguf", 5 << 20), file("vae", "m-proj.gguf", (2 << 20) + 7)}),
       true, 7, {5, 2}},
      {"shorter than the catalog's size", item("m", {file("main", "m.gguf", (5 << 20) + 1)}), false, 0, {5}},
      {"longer than the catalog's size", item("m", {file("vae", "m-proj.gguf", 2 << 20)}), false, 0, {2}},
      {"size 0 is no size", item("m", {file("main", "m.gguf", 0)}), true, 5, {5}},
      {"one file off spoils the model",
       item("m", {file("main", "m.gguf", 5 << 20), file("vae", "m-proj.gguf", 1)}), false, 0, {5, 0}},
      {"the main file's own name falls back", item("m", {file("main", "m-q4.gguf", 7)}), true, 5, {5}},
      {"no fallback to the same name", item("m", {file("main", "m.gguf", 7)}), false, 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = row(c.item);
    EXPECT_EQ(r.localExists, c.present);
    EXPECT_EQ(r.sizeMb, c.size_mb);
    // The lengths must agree before the loop indexes both lists.
    ASSERT_EQ(r.files.size(), c.file_mb.size());
    for (std::size_t k = 0; k < r.files.size(); ++k) EXPECT_EQ(r.files[k].sizeMb, c.file_mb[k]) << k;
  }
}

// Without a download the model is as present as the program of its engine; the model's own files
// do not decide it. An unknown engine type has no program and is absent.
TEST_F(CatalogRowTest, ModelWithoutDownloadFollowsItsEngineProgram) {
  write_file(engine_kind_folder("llama") / "llama-server", "#!");
  write_file(engine_kind_folder("rapidocr") / "python" / "bin" / "python3", "#!");
  fs::create_directories(engine_kind_folder("sd_cpp") / "sd-cli");  // a folder, not the program
  fs::create_directories(engine_kind_folder("crispasr"));
  // A link to an existing file is accepted as the program, unlike the folder of the right name
  // above.
  fs::create_symlink(engine_kind_folder("llama") / "llama-server", engine_kind_folder("crispasr") / "crispasr");

  const struct {
    const char* engine_type;
    bool present;
  } cases[] = {
      {"llama_cpp", true}, {"rapidocr_onnx", true}, {"crispasr_cpp", true}, {"sd_cpp", false},
      {"audio_cpp", false}, {"LLAMA_CPP", false},   {"", false},            {"whisper", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine_type);
    auto i = item("x", {file("main", "m.gguf")}, false, c.engine_type);
    // A total of 3 MiB against a local file of 5 MiB makes it visible which of the two sizes the
    // row took.
    i.fileSizeBytes = 3 << 20;
    const auto r = row(i);
    EXPECT_EQ(r.localExists, c.present);
    // Present: only the model's files that happen to be in the folder count.
    EXPECT_EQ(r.sizeMb, c.present ? 5u : 3u);
  }
  // Present because the llama program exists, but with no files to count the sum is 0.
  EXPECT_EQ(row(item("x", {}, false, "llama_cpp")).sizeMb, 0u);
}

TEST_F(CatalogRowTest, CopiesTheEntryAndLooksUpTheRegistry) {
  auto i = item("m", {file("main", "m.gguf")});
  i.productCode = "chat";
  i.description = "d";
  i.minVramMb = 6000;
  i.prices = std::vector<model::PriceInfo>{{"chat", "token", "千 token", 0.5, 1}};
  i.fit = model::RemoteModelFit{"ok", 42, "u", "t"};

  EXPECT_FALSE(row(i).loaded);
  // A bare instance with nothing but a name is enough, as the row asks the registry about the
  // model's name.
  auto instance = std::make_shared<engine::EngineInstance>();
  instance->model_name = "M";
  engine::register_instance(p.app(), instance);
  EXPECT_FALSE(row(i).loaded);  // names compare exactly
  // A second object is made, so the instance registered as "M" keeps its name and both stand in
  // the registry.
  instance = std::make_shared<engine::EngineInstance>();
  instance->model_name = "m";
  engine::register_instance(p.app(), instance);

  const auto r = row(i);
  EXPECT_TRUE(r.loaded);
  EXPECT_EQ(r.name, "m");
  EXPECT_EQ(r.description, "d");
  EXPECT_EQ(r.productCode, "chat");
  EXPECT_EQ(r.minVramMb, std::optional<std::uint32_t>(6000));
  ASSERT_EQ(r.prices.size(), 1u);
  EXPECT_EQ(r.prices[0].billingUnitDisplayName, "千 token");
  ASSERT_TRUE(r.fit);
  EXPECT_EQ(r.fit->singleStreamTokS, 42.0);
  EXPECT_EQ(r.files[0].downloadUrl, "https://x/m.gguf");
}

class CatalogFetchTest : public ::testing::Test {
 protected:
  // Old values are planted so that a cache left alone, one replaced and one emptied can be told
  // apart. The machine id is fixed to make the request predictable.
  void SetUp() override {
    p.state().catalog_seed.set({{"old", 9.0}});
    p.state().catalog_min_vram.set({{"old", 100}});
    p.state().machine_id.set("abc123");
  }
  core::Result<std::vector<model::RemoteModelCatalogItem>> fetch() {
    return p.run(model::fetch_model_catalog(p.app()));
  }
  // Both maps must still equal what was planted; a partial update would show up as an extra or a
  // missing key.
  void expect_old_caches() {
    EXPECT_EQ(p.state().catalog_seed.get(), (std::map<std::string, double>{{"old", 9.0}}));
    EXPECT_EQ(p.state().catalog_min_vram.get(), (std::map<std::string, std::uint64_t>{{"old", 100}}));
  }
  PlatformApp p;
};

TEST_F(CatalogFetchTest, ReplacesBothCachesWholeLaterEntriesWinning) {
  // The model a comes twice. Its later entry wins even where it knows less: the speed drops from
  // 42 to 0.0 because the second one has no fit, and the memory becomes 5000.
  p.platform.reply(catalog_path, ok_envelope("[" + entry("a", std::string(R"("minVramMb":4000,"fit":)") + fit) + "," +
                                    entry("b") + "," + entry("a", R"("minVramMb":5000)") + "]"));
  auto got = fetch();
  ASSERT_TRUE(got) << got.error().text;
  // The returned list keeps the duplicate; the merging by name happens in the caches alone.
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(p.state().catalog_seed.get(), (std::map<std::string, double>{{"a", 0.0}, {"b", 0.0}}));
  // An entry without a memory figure gets no key here, while the speed cache holds it with 0.0.
  EXPECT_EQ(p.state().catalog_min_vram.get(), (std::map<std::string, std::uint64_t>{{"a", 5000}}));
  EXPECT_EQ(p.platform.targets().back(), "GET /supplier-client/models/catalog?machineId=abc123");

  p.platform.reply(catalog_path, ok_envelope("[" + entry("a", std::string(R"("fit":)") + fit) + "]"));
  ASSERT_TRUE(fetch());
  EXPECT_EQ(p.state().catalog_seed.get(), (std::map<std::string, double>{{"a", 42.0}}));
  // The new reply has no memory figure at all, so the map ends up empty and does not keep the 5000
  // from before.
  EXPECT_TRUE(p.state().catalog_min_vram.get().empty());
}

TEST_F(CatalogFetchTest, FailuresLeaveTheCachesAndNoDataEmptiesThem) {
  // A reply that cannot be read fails as such even when it also carries an error code. Otherwise
  // the platform's message is passed on, an empty one included, and the general text appears just
  // when the message is absent.
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"one malformed price", ok_envelope("[" + entry("a") + "," + entry("b", std::string(R"("prices":[)") + price + R"(,{}])") + "]"),
       "响应解析失败: error decoding response body"},
      {"bad entry with a code", R"({"code":5,"message":"m","data":[{"modelName":1}]})",
       "响应解析失败: error decoding response body"},
      {"code without message", R"({"code":5})", "获取模型目录失败"},
      {"code with empty message", R"({"code":5,"message":""})", ""},
      {"code with message", R"({"code":5,"message":"机器未注册"})", "机器未注册"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.platform.reply(catalog_path, c.body);
    auto got = fetch();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.error);
    expect_old_caches();
  }
  for (const char* empty : {R"({"code":0,"data":null})", R"({"code":0,"data":[]})", R"({"code":0})"}) {
    SCOPED_TRACE(empty);
    // Planted again in each round, since the round before has emptied both maps and would make the
    // checks hold trivially.
    p.state().catalog_seed.set({{"old", 9.0}});
    p.state().catalog_min_vram.set({{"old", 100}});
    p.platform.reply(catalog_path, empty);
    auto got = fetch();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_TRUE(p.state().catalog_seed.get().empty());
    EXPECT_TRUE(p.state().catalog_min_vram.get().empty());
  }
}

TEST_F(CatalogFetchTest, CommandListsTheModelsFolderAgainstTheCatalog) {
  TempDir models;
  // The models folder is taken from the config, so pointing it at a temporary folder is enough to
  // control the local files.
  p.state().config.with([&](config::Config& c) { c.modelsDir = models.path().string(); });
  p.platform.reply(catalog_path,
                   ok_envelope(R"([{"modelName":"m","engineType":"llama_cpp","needsDownload":true,"files":[)"
                      R"({"role":"main","filename":"m-q4.gguf","downloadUrl":"u","fileSizeBytes":3145728}]},)" +
                      entry("n", R"("fileSizeBytes":1048576)") + "]"));
  auto before = p.run(model::list_model_catalog(p.app()));
  ASSERT_TRUE(before) << before.error().text;
  ASSERT_EQ(before->size(), 2u);
  // The folder is still empty: the file shows the catalog's 3145728 bytes as 3 MiB, and the second
  // model its total of 1 MiB.
  EXPECT_FALSE((*before)[0].localExists);
  EXPECT_EQ((*before)[0].files[0].sizeMb, 3u);
  EXPECT_EQ((*before)[1].sizeMb, 1u);

  write_file(models / "m.gguf", "");
  // Growing the empty file to 2 MiB sets its size without writing the content.
  fs::resize_file(models / "m.gguf", 2 * 1048576);
  // The scripted reply stays in force, so the catalog is the same and the difference comes from
  // the folder. The main file is met through m.gguf, and its real 2 MiB replace the announced 3.
  auto after = p.run(model::list_model_catalog(p.app()));
  ASSERT_TRUE(after);
  EXPECT_TRUE((*after)[0].localExists);
  EXPECT_EQ((*after)[0].sizeMb, 2u);
  EXPECT_EQ((*after)[0].files[0].sizeMb, 2u);

  // An error of the fetch reaches the caller of the listing unchanged, with no rows built from the
  // folder alone.
  p.platform.reply(catalog_path, R"({"code":5})");
  auto failed = p.run(model::list_model_catalog(p.app()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "获取模型目录失败");
}

// No machine id is planted here, so the request has to carry one worked out on the spot.
TEST(CatalogMachineId, EmptyCacheUsesTheComputedIdentity) {
  PlatformApp p;
  p.platform.reply(catalog_path, ok_envelope("[]"));
  ASSERT_TRUE(p.run(model::fetch_model_catalog(p.app())));
  const auto target = p.platform.targets().back();
  // The parameter name with its equals sign has 10 characters; it is the last part of the target,
  // so the remainder is the id.
  const auto id = target.substr(target.find("machineId=") + 10);
  EXPECT_EQ(id.size(), 32u) << target;
  // Lowercase hexadecimal digits are accepted and nothing else.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << target;
}

TEST(CatalogFileSizes, TheModelsOwnRowFirstThenAnyRowNamingTheFile) {
  auto row = [](std::string name, std::vector<model::RemoteModelFile> files) {
    model::RemoteModelCatalogItem i;
    i.modelName = std::move(name);
    i.files = std::move(files);
    return i;
  };
  // The name is used twice, for the file and for its address, so it is copied and not moved.
  auto f = [](std::string name, std::optional<std::uint64_t> bytes) {
    return model::RemoteModelFile{"main", name, "https://x/" + name, bytes};
  };
  // The file shared.gguf occurs in both rows with different sizes. Two files of b have no usable
  // size, one unset and one 0.
  const std::vector<model::RemoteModelCatalogItem> catalog{
      row("a", {f("shared.gguf", 100), f("a.gguf", 10)}),
      row("b", {f("shared.gguf", 200), f("b.gguf", std::nullopt), f("zero.gguf", 0)}),
  };
  // For b its own 200 wins over the 100 of the earlier row, and a.gguf is filled in from the other
  // model. The files without a usable size are left out, so a lookup cannot mistake 0 for a real
  // length.
  EXPECT_EQ(model::catalog_file_sizes(catalog, "b"),
            (model::FileSizes{{"shared.gguf", 200}, {"a.gguf", 10}}));
  EXPECT_EQ(model::catalog_file_sizes(catalog, "a"), (model::FileSizes{{"shared.gguf", 100}, {"a.gguf", 10}}));
  // An unknown model has no row of its own, and the first row that names a file decides: 100 from
  // a, not 200 from b.
  EXPECT_EQ(model::catalog_file_sizes(catalog, "gone"), (model::FileSizes{{"shared.gguf", 100}, {"a.gguf", 10}}));
  EXPECT_TRUE(model::catalog_file_sizes({}, "a").empty());
}

}  // namespace
