/*
 * Checks the sidecar record, the JSON text stored beside a partial download: how it is written,
 * which texts decode and how its path follows from the target. sample() supplies a filled record
 * for round trips through the writer, while with_member() assembles raw JSON so that one member at
 * a time can be altered or dropped. Reading from disk gives no record, and no error, for whatever
 * does not decode; writing does report its failures.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "model/download_sidecar.h"
#include "support/test_support.h"

namespace {

using model::ModelDownloadMeta;
using namespace testing_support;

// last_modified stays unset so that the writer has a null to keep. The quotes inside the etag and
// the Chinese label test escaping and plain UTF-8 output.
ModelDownloadMeta sample() {
  ModelDownloadMeta m;
  m.model_name = "qwen-7b";
  m.gguf_filename = "qwen.gguf";
  m.download_url = "https://files.example/qwen.gguf";
  m.target_file = "/m/qwen.gguf";
  m.part_file = "/m/qwen.gguf.part";
  m.expected_total_bytes = 300;
  m.downloaded_bytes = 50;
  m.etag = "\"abc\"";
  m.status = "paused";
  m.updated_at = 1700000000;
  m.message = "文件 1/1：qwen.gguf";
  return m;
}

// A sidecar text with one member replaced (or, with an empty value, left out).
std::string with_member(const std::string& key, const std::string& value) {
  // Values are raw JSON, so a replacement for a text must bring its own quotes. A key that matches
  // no member changes nothing: with_member("", "") returns the full record of twelve.
  std::string members[][2] = {
      {"model_name", R"("m")"},          {"gguf_filename", R"("a.gguf")"},
      {"download_url", R"("http://x/a")"}, {"target_file", R"("/d/a.gguf")"},
      {"part_file", R"("/d/a.gguf.part")"}, {"expected_total_bytes", "100"},
      {"downloaded_bytes", "10"},         {"etag", "null"},
      {"last_modified", "null"},          {"status", R"("failed")"},
      {"updated_at", "5"},                {"message", "null"},
  };
  std::string out = "{";
  bool first = true;
  for (auto& [k, v] : members) {
    std::string val = k == key ? value : v;
    if (val.empty()) continue;
    // The comma goes before each member but the first one written, so the text stays valid JSON
    // whichever member is left out.
    if (!first) out += ",";
    first = false;
    out += "\"" + k + "\":" + val;
  }
  return out + "}";
}

TEST(DownloadSidecar, WriterOutputReadsBackEqualAndLooksAsStored) {
  ModelDownloadMeta m = sample();
  const std::string text = model::download_meta_text(m);
  EXPECT_EQ(model::decode_download_meta(text), m);
  // Two-space indentation, "key": value, every key in order, nulls kept.
  EXPECT_EQ(text.rfind("{\n  \"model_name\": \"qwen-7b\",\n  \"gguf_filename\"", 0), 0u) << text;
  EXPECT_NE(text.find("\"last_modified\": null"), std::string::npos);
  EXPECT_LT(text.find("\"status\""), text.find("\"updated_at\""));
  EXPECT_NE(text.find("文件 1/1：qwen.gguf"), std::string::npos);  // UTF-8 as is, not escaped
}

TEST(DownloadSidecar, DecodesOnlyStrictRecords) {
  const std::string base = with_member("", "");
  // The array form has no keys: values stand in the order that with_member() lists them, and nulls
  // hold the places of unset optional members.
  const std::string array12 =
      R"(["m","a.gguf","http://x/a","/d/a.gguf","/d/a.gguf.part",100,10,null,null,"failed",5,null])";
  // Lacks only the final message. The object form may omit an optional member, but the array form
  // must have all twelve places.
  const std::string array11 = R"(["m","a.gguf","http://x/a","/d/a.gguf","/d/a.gguf.part",100,10,null,null,"failed",5])";
  // Cases using base.substr(0, base.size() - 1) cut off the closing brace to splice in more text.
  // Byte counts are unsigned 64-bit and the time is signed 64-bit, so 18446744073709551615 is the
  // largest count that reads and 9223372036854775808 is one past the largest time. Number notation
  // matters too: 1048576.0 is refused although its value is whole.
  const struct {
    const char* name;
    std::string text;
    bool reads;
  } cases[] = {
      {"all members", base, true},
      {"members in another order", R"({"status":"failed","updated_at":5,"model_name":"m","gguf_filename":"a.gguf",)"
                                   R"("download_url":"http://x/a","target_file":"/d/a.gguf","part_file":"/d/a.gguf.part",)"
                                   R"("expected_total_bytes":100,"downloaded_bytes":10})",
       true},
      {"optional members left out", with_member("etag", ""), true},
      {"message as number", with_member("message", "0"), false},
      {"status null", with_member("status", "null"), false},
      {"status empty", with_member("status", R"("")"), true},
      {"count as float", with_member("downloaded_bytes", "1048576.0"), false},
      {"count with exponent", with_member("downloaded_bytes", "1e6"), false},
      {"count negative", with_member("downloaded_bytes", "-1"), false},
      {"count as string", with_member("downloaded_bytes", R"("1048576")"), false},
      {"largest u64", with_member("expected_total_bytes", "18446744073709551615"), true},
      {"u64 plus one", with_member("expected_total_bytes", "18446744073709551616"), false},
      {"negative time", with_member("updated_at", "-5"), true},
      {"time beyond i64", with_member("updated_at", "9223372036854775808"), false},
      {"no updated_at", with_member("updated_at", ""), false},
      {"part_file null", with_member("part_file", "null"), false},
      {"status twice", base.substr(0, base.size() - 1) + R"(,"status":"failed"})", false},
      {"unknown nested member", base.substr(0, base.size() - 1) + R"(,"extra":{"a":[1,{"b":null}]}})", true},
      {"capitalised Status ignored", base.substr(0, base.size() - 1) + R"(,"Status":7})", true},
      {"array of twelve", array12, true},
      {"array of eleven", array11, false},
      {"newline after the record", base + "\n", true},
      {"second record", base + base, false},
      {"trailing comma", base.substr(0, base.size() - 1) + ",}", false},
      {"empty", "", false},
      {"null", "null", false},
      {"cut off", base.substr(0, 40), false},
      {"byte-order mark", "\xEF\xBB\xBF" + base, false},
      {"comment", "// x\n" + base, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model::decode_download_meta(c.text).has_value(), c.reads) << c.text;
  }
}

TEST(DownloadSidecar, NullAndEmptyOptionalTextsDiffer) {
  auto absent = model::decode_download_meta(with_member("etag", ""));
  auto null = model::decode_download_meta(with_member("etag", "null"));
  auto empty = model::decode_download_meta(with_member("etag", R"("")"));
  ASSERT_TRUE(absent && null && empty);
  EXPECT_EQ(absent->etag, std::nullopt);
  EXPECT_EQ(null->etag, std::nullopt);
  // An empty text is a value that is present, so a test for presence alone treats it as set.
  EXPECT_EQ(empty->etag, std::string());
}

// Two kinds of target fall back to model.gguf: a path that ends in a slash and so has no file
// name, and a name that is not valid UTF-8. Such targets in one folder share the same sidecar
// path. The stored text of a path that is not UTF-8 is empty.
TEST(DownloadSidecar, PathsBesideTheTargetWithAFallbackName) {
  EXPECT_EQ(model::download_meta_path("/m/a.gguf"), std::filesystem::path("/m/a.gguf.download.json"));
  EXPECT_EQ(model::download_part_path("/m/a.gguf"), std::filesystem::path("/m/a.gguf.part"));
  EXPECT_EQ(model::download_meta_path("/m/"), std::filesystem::path("/m/model.gguf.download.json"));
  EXPECT_EQ(model::download_part_path("/m/\xff.gguf"), std::filesystem::path("/m/model.gguf.part"));
  EXPECT_EQ(model::stored_path_text("/m/\xff.gguf"), "");
}

// A broken text, a directory with the sidecar suffix and a missing file all look the same to the
// caller: no record. Code that needs to tell them apart must check the file itself.
TEST(DownloadSidecar, FilesThatAreNotRecordsReadAsNone) {
  TempDir dir;
  const auto good = dir / "a.download.json";
  ASSERT_TRUE(model::write_download_meta(good, sample()));
  EXPECT_EQ(model::read_download_meta(good), sample());
  write_file(dir / "bad.download.json", "{\"model_name\":\"\xff\"}");
  std::filesystem::create_directory(dir / "folder.download.json");
  EXPECT_FALSE(model::read_download_meta(dir / "bad.download.json"));
  EXPECT_FALSE(model::read_download_meta(dir / "folder.download.json"));
  EXPECT_FALSE(model::read_download_meta(dir / "missing.download.json"));
  model::remove_download_meta(good);
  model::remove_download_meta(dir / "missing.download.json");  // no error either way
  EXPECT_FALSE(std::filesystem::exists(good));
  // The writer's failure names the step.
  auto failed = model::write_download_meta(dir / "no-such-dir" / "x.download.json", sample());
  ASSERT_FALSE(failed);
  // Only the prefix is pinned; the reason that follows is left open.
  EXPECT_EQ(failed.error().text.rfind("写入下载元信息失败: ", 0), 0u);
}

}  // namespace
