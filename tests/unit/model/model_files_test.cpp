/*
 * Pins how download arguments and stored file specs are read from JSON, how a directory listing is
 * turned into rows of local GGUF models, and how a models directory is scanned into such a
 * listing. Both readers give back either records or an error whose `reason` is compared word for
 * word, so the message texts are part of the contract. The picking tests work on hand-made
 * listings, while the scan test builds real files, directories and symlinks in a temporary
 * directory.
 */
#include "model/model_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;
using testing_support::write_file;

// What the reader makes of one argument value: the records as
// "role|filename|url" lines, or the reader's message.
std::string read_args(const std::string& text) {
  // json::parse throws on malformed text, so a case must hold valid JSON; what is tested is the
  // shape of the value, not its syntax.
  auto read = model::read_download_file_args(json::parse(text));
  if (!read) return "error: " + read.error().reason;
  std::string out;
  for (const auto& f : *read) out += f.role + "|" + f.filename + "|" + f.downloadUrl + ";";
  return out;
}

// nlohmann::json keeps object keys sorted, so `filename` is looked at before `role`. With filename
// 7 and no role, the type error on 7 is therefore reported rather than the missing field. In the
// array form an element's type likewise comes before the count: [[5]] complains about the 5, not
// about length 1.
TEST(DownloadFileArgs, ReadObjectsInSortedKeyOrderAndArraysByPosition) {
  const struct {
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {"empty list", "[]", ""},
      {"object", R"([{"role":"main","filename":"a.gguf","downloadUrl":"u"}])", "main|a.gguf|u;"},
      {"extra key ignored", R"([{"role":"main","filename":"a.gguf","downloadUrl":"u","sizeMb":3}])", "main|a.gguf|u;"},
      {"array form", R"([["main","a.gguf","u"]])", "main|a.gguf|u;"},
      {"array carries no names", R"([["a.gguf","main","u"]])", "a.gguf|main|u;"},
      {"null", "null", "error: invalid type: null, expected a sequence"},
      {"object instead of list", R"({"role":"main"})", "error: invalid type: map, expected a sequence"},
      {"no role", R"([{"filename":"a","downloadUrl":"u"}])", "error: missing field `role`"},
      {"empty object names role first", "[{}]", "error: missing field `role`"},
      {"capitalised key is unknown", R"([{"Role":"main","filename":"a","downloadUrl":"u"}])",
       "error: missing field `role`"},
      {"filename as number, role missing too", R"([{"filename":7,"downloadUrl":"u"}])",
       "error: invalid type: integer `7`, expected a string"},
      {"two strings", R"([["main","a.gguf"]])", "error: invalid length 2, expected struct DownloadFileArg with 3 elements"},
      {"four strings", R"([["a","b","c","d"]])", "error: invalid length 4, expected fewer elements in array"},
      {"empty array", "[[]]", "error: invalid length 0, expected struct DownloadFileArg with 3 elements"},
      {"type before count", "[[5]]", "error: invalid type: integer `5`, expected a string"},
      {"element a string", R"(["a.gguf"])", "error: invalid type: string \"a.gguf\", expected struct DownloadFileArg"},
      {"third element bad",
       R"([["r","a","u"],{"role":"r","filename":"b","downloadUrl":"u"},{"role":"r","filename":null,"downloadUrl":"u"}])",
       "error: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_args(c.value), c.want);
  }
}

// The struct's initialiser takes the filename first but the array form has the role first, so
// ["projector","p.gguf"] becomes {"p.gguf", "projector"}. Unknown object keys are ignored, whereas
// a surplus array element is an error.
TEST(ModelFileSpecs, TakeRoleAndFilenameOnly) {
  auto read = model::read_model_file_specs(
      json::parse(R"([{"role":"main","filename":"a.gguf","downloadUrl":"u","sizeMb":5},["projector","p.gguf"]])"));
  ASSERT_TRUE(read) << read.error().reason;
  EXPECT_EQ(*read, (std::vector<model::ModelFileSpec>{{"a.gguf", "main"}, {"p.gguf", "projector"}}));
  auto bad = model::read_model_file_specs(json::parse(R"([["main","a","u"]])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason, "invalid length 3, expected fewer elements in array");
}

// A ".gguf" ending is matched in either case but cut off only in lower case, and repeatedly:
// "Qwen.GGUF" keeps its full name, "a.gguf.gguf" becomes "a". Sizes are whole MiB rounded down, so
// 3 MiB less one byte gives 2. A projector is known by "mmproj-" in either case; plain
// "mmproj.gguf" stays in the list.
TEST(PickLocalGgufModels, FiltersProjectorsAndNamesRowsExactly) {
  using Row = model::LocalModelEntry;
  // The order of the returned rows is not part of the check. Names compare by byte, which puts
  // "Qwen.GGUF" before "a".
  auto sorted = [](std::vector<Row> rows) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
    return rows;
  };
  // The 64-bit type matters: 4200 MiB is about 4.4 billion bytes and would not fit in 32 bits.
  constexpr std::uint64_t mib = 1 << 20;
  const model::LocalFiles listing{{"qwen.gguf", 4200 * mib + 5}, {"mmproj-qwen.gguf", 600 * mib}, {"MMPROJ-x.GGUF", mib},
                                  {"notes.txt", 0},    {"mmproj.gguf", 3 * mib},       {"Qwen.GGUF", 7 * mib},
                                  {"a.gguf.gguf", 3 * mib - 1},  {".gguf", 0},             {"qwen.gguf.part", 9 * mib}};
  EXPECT_EQ(sorted(model::pick_local_gguf_models(listing, std::string("qwen"))),
            (std::vector<Row>{{"", 0, false}, {"Qwen.GGUF", 7, false}, {"a", 2, false}, {"mmproj", 3, false},
                              {"qwen", 4200, true}}));
  // The loaded name is compared case-sensitively with the row's name, so "Qwen" matches neither
  // "qwen" nor "Qwen.GGUF".
  const auto qwen_upper = model::pick_local_gguf_models(listing, std::string("Qwen"));
  EXPECT_TRUE(std::none_of(qwen_upper.begin(), qwen_upper.end(), [](const Row& r) { return r.loaded; }));
  EXPECT_TRUE(model::pick_local_gguf_models({{"notes.txt", 1}}, std::nullopt).empty());
}

TEST(ScanModelsDir, ListsRegularFilesWithTheirSizes) {
  TempDir dir;
  auto sized = [&](const std::string& name, std::uintmax_t bytes) {
    // resize_file needs an existing file, hence the empty write first.
    write_file(dir / name, "");
    fs::resize_file(dir / name, bytes);  // sparse: no real megabytes written
  };
  sized("under.gguf", 1048575);
  sized("one.gguf", 1048576);
  sized("big.gguf", 5 * 1048576 + 1);
  // Of the entries from here on, only link.gguf is listed, with the size of its target. A
  // directory is left out whatever its name, its contents are not visited, and a dangling link or
  // a name that is not valid UTF-8 is skipped without spoiling the rest.
  fs::create_directories(dir / "folder.gguf");
  write_file(dir / "folder.gguf" / "inner.gguf", "x");
  fs::create_symlink(dir / "one.gguf", dir / "link.gguf");
  fs::create_symlink(dir / "missing", dir / "dangling.gguf");
  write_file(dir / std::string("bad\xFF.gguf"), "x");

  EXPECT_EQ(model::scan_models_dir(dir.path().string()),
            (model::LocalFiles{{"under.gguf", 1048575}, {"one.gguf", 1048576}, {"big.gguf", 5 * 1048576 + 1},
                               {"link.gguf", 1048576}}));
  // An empty path, a missing directory and a path to a regular file each give an empty listing
  // instead of an error.
  EXPECT_TRUE(model::scan_models_dir("").empty());
  EXPECT_TRUE(model::scan_models_dir((dir / "nowhere").string()).empty());
  EXPECT_TRUE(model::scan_models_dir((dir / "one.gguf").string()).empty());
}

}  // namespace
