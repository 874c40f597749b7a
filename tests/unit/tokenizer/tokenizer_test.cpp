/*
 * Builds small tokenizer specifications and safetensors files in memory, feeds them to the two
 * parsers, and compares token ids, tensor contents and error texts. The tokenizer tests start from
 * one valid JSON specification and alter a copy, so a different result can be traced to that one
 * change. The safetensors test does the same at byte level, with a helper that puts a length
 * prefix before a handwritten header. Failure cases match part of the error text, which shows that
 * the intended check refused the input.
 */
#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/safetensors_writer.h"
#include "tokenizer/safetensors.h"

using nlohmann::json;

namespace {

// A character-level BPE: letters a–e, merges ab then abc, and added tokens.
json small_tokenizer() {
  // Several entries overlap on purpose. "<think>" is 8 in the vocabulary and 102 as an added
  // token, "<|im" is a prefix of "<|im_start|>", and the two merges use both accepted spellings, a
  // string and a pair. Merge order is rank order, and a merge's joined text needs a vocabulary
  // entry.
  return json::parse(R"({
    "version": "1.0",
    "added_tokens": [
      {"id": 100, "content": "<|im_start|>", "special": true, "normalized": false},
      {"id": 101, "content": "<|im", "special": true, "normalized": false},
      {"id": 102, "content": "<think>", "special": false, "normalized": false},
      {"id": 103, "content": "[R]", "special": true, "normalized": false, "rstrip": true, "lstrip": true}
    ],
    "normalizer": {"type": "NFKC"},
    "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "\\s+"}, "behavior": "Removed", "invert": false},
    "model": {"type": "BPE", "dropout": null, "unk_token": null, "ignore_merges": false,
              "vocab": {"a": 0, "b": 1, "c": 2, "d": 3, "e": 4, "ab": 5, "abc": 6, "1": 7, "<think>": 8},
              "merges": ["a b", ["ab", "c"]]}
  })");
}

// Returns an empty list when encoding fails. The EXPECT has already recorded that failure, so a
// case that wants an empty list can't pass by accident.
std::vector<std::uint32_t> encode(const tokenizer::Tokenizer& tok, std::string_view text) {
  auto ids = tok.encode(text);
  EXPECT_TRUE(ids) << ids.error().text;
  return ids ? *ids : std::vector<std::uint32_t>{};
}

TEST(Tokenizer, EncodesAddedTokensMergesAndNormalizer) {
  auto tok = tokenizer::Tokenizer::from_json(small_tokenizer().dump());
  ASSERT_TRUE(tok) << tok.error().text;
  const struct {
    std::string text;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"abc", {6}},                         // both merges by rank
      {"abd ab", {5, 3, 5}},                // the whitespace split is removed
      {"<|im_start|>ab", {100, 5}},         // the longest added token wins over its prefix
      {"<|imab", {101, 5}},
      {"x<think>e", {102, 4}},              // an added token before the vocabulary; x is unknown and dropped
      {"a  [R]  b", {0, 103, 1}},           // lstrip and rstrip take the spaces around it
      {"\xEF\xBD\x81\xEF\xBD\x82", {5}},    // NFKC: fullwidth a b become ab
      {"\xE2\x91\xA0", {7}},                // circled one becomes 1
      {"", {}},
  };
  // For "abd ab" the split leaves "abd" and "ab". The first merges a and b into 5 and keeps d as
  // 3, the second gives 5, hence {5, 3, 5}.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode(**tok, c.text), c.want);
  }
  EXPECT_EQ((*tok)->token_to_id("<think>"), 102u);  // added tokens first
  EXPECT_EQ((*tok)->token_to_id("abc"), 6u);
  EXPECT_EQ((*tok)->token_to_id("zz"), std::nullopt);
  // The byte 0xFF can't occur in UTF-8, so encoding must report an error instead of dropping it as
  // it drops the unknown x.
  EXPECT_FALSE((*tok)->encode("\xFF"));
}

TEST(Tokenizer, IgnoreMergesTakesWholeVocabularyWords) {
  json spec = small_tokenizer();
  spec["model"]["vocab"]["cab"] = 9;
  spec["model"]["merges"].push_back("c ab");
  // Inserted at the front to outrank "a b". The word c, a, b then becomes "ca", b, and no merge
  // joins those two, which gives {10, 1}. Placed after "a b", it would lose to ab, and "c ab"
  // would go on to build cab.
  spec["model"]["merges"].insert(spec["model"]["merges"].begin(), "c a");
  // A merge whose result has no vocabulary entry is refused on loading, so "ca" needs an id before
  // the specification is dumped below.
  spec["model"]["vocab"]["ca"] = 10;
  auto ranked = tokenizer::Tokenizer::from_json(spec.dump());
  ASSERT_TRUE(ranked) << ranked.error().text;
  EXPECT_EQ(encode(**ranked, "cab"), (std::vector<std::uint32_t>{10, 1}));  // "c a" ranks first
  // The merges stay as they were; with this flag the word is looked up whole first, so "cab" gives
  // its own id 9.
  spec["model"]["ignore_merges"] = true;
  auto whole = tokenizer::Tokenizer::from_json(spec.dump());
  ASSERT_TRUE(whole);
  EXPECT_EQ(encode(**whole, "cab"), (std::vector<std::uint32_t>{9}));
}

TEST(Tokenizer, RefusesFilesItCannotReadFaithfully) {
  // A case holds one edit to the valid specification and a piece of the expected error. In "d e"
  // both letters are in the vocabulary, but the joined "de" is not, and that is enough to refuse
  // the merge.
  const struct {
    std::string name;
    std::function<void(json&)> change;
    std::string error;
  } cases[] = {
      {"not JSON", nullptr, "tokenizer: file is not a JSON object"},
      {"unigram model", [](json& j) { j["model"]["type"] = "Unigram"; }, "tokenizer: only BPE models are supported"},
      {"unknown normalizer", [](json& j) { j["normalizer"] = {{"type", "Lowercase"}}; },
       "tokenizer: unsupported normalizer Lowercase"},
      {"unknown pre-tokenizer", [](json& j) { j["pre_tokenizer"] = {{"type", "Metaspace"}}; },
       "tokenizer: unsupported pre-tokenizer Metaspace"},
      {"bad regex", [](json& j) { j["pre_tokenizer"]["pattern"]["Regex"] = "("; }, "tokenizer: bad regex"},
      {"merge outside the vocab", [](json& j) { j["model"]["merges"].push_back("d e"); },
       "tokenizer: merge d e is not in the vocab"},
      {"merge of three", [](json& j) { j["model"]["merges"].push_back("a b c"); }, "is not two tokens"},
      {"added token without id", [](json& j) { j["added_tokens"].push_back({{"content", "x"}}); },
       "tokenizer: added token without content or id"},
      {"vocab id of wrong type", [](json& j) { j["model"]["vocab"]["z"] = "1"; }, "has no valid id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json spec = small_tokenizer();
    // Used when a case has no edit: this text parses as JSON, but it is an array and not an
    // object.
    std::string text = "[1,2]";
    if (c.change) {
      c.change(spec);
      text = spec.dump();
    }
    auto tok = tokenizer::Tokenizer::from_json(text);
    ASSERT_FALSE(tok);
    EXPECT_NE(tok.error().text.find(c.error), std::string::npos) << tok.error().text;
  }
  EXPECT_FALSE(tokenizer::Tokenizer::from_file("/no/such/tokenizer.json"));
}

TEST(SafeTensors, ReadsTensorsAndChecksEveryRange) {
  using testing_support::safetensors_bytes;
  // Both floats have exact binary forms, so the decoded values can be compared for equality.
  const std::string good = safetensors_bytes({{"w", "F32", {1.5f, -2.0f}}, {"h", "BF16", {0, 0, 0}}});
  auto file = tokenizer::SafeTensors::parse(good);
  ASSERT_TRUE(file) << file.error().text;
  auto w = file->tensor("w");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->dtype, "F32");
  EXPECT_EQ(tokenizer::decode_f32(w->data), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(file->tensor("h")->dtype, "BF16");
  EXPECT_FALSE(file->tensor("missing"));

  auto with_header = [](const std::string& header, std::string data) {
    std::string out;
    // The format starts with the header length as eight bytes, lowest first. The header "[1]" has
    // length 3 and gives 03 followed by seven zero bytes.
    for (int b = 0; b < 8; ++b) out += static_cast<char>((header.size() >> (8 * b)) & 0xFF);
    return out + header + data;
  };
  // Each entry breaks one rule. Twenty bytes of the good file hold the 8-byte length and just 12
  // bytes of header. An F32 shape of [2] needs 8 bytes, so offsets [0,4] don't match it. In the
  // overflow case 4294967296 times itself is 2^64, which wraps to 0 in 64 bits, so the product has
  // to be checked while it is being formed.
  const struct {
    std::string name;
    std::string bytes;
    std::string error;
  } bad[] = {
      {"short", "abc", "shorter than its header length"},
      {"header past the end", good.substr(0, 20), "header runs past the end"},
      {"huge header length", std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8) + "{}", "header too large"},
      {"header not an object", with_header("[1]", ""), "not a JSON object"},
      {"data past the end", with_header(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", "1234"),
       "lies outside the data"},
      {"offsets reversed", with_header(R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", "1234"),
       "lies outside the data"},
      {"size not the shape's", with_header(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", "1234"),
       "size does not match"},
      {"shape overflow",
       with_header(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,4]}})", "1234"),
       "bad shape"},
      {"unknown dtype", with_header(R"({"t":{"dtype":"F12","shape":[1],"data_offsets":[0,4]}})", "1234"),
       "unknown dtype F12"},
      {"no offsets", with_header(R"({"t":{"dtype":"F32","shape":[1]}})", "1234"), "lacks dtype"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto parsed = tokenizer::SafeTensors::parse(c.bytes);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().text.find(c.error), std::string::npos) << parsed.error().text;
  }
  // Metadata is not a tensor.
  auto meta = tokenizer::SafeTensors::parse(with_header(R"({"__metadata__":{"format":"pt"}})", ""));
  // The header's reserved "__metadata__" entry is accepted without dtype, shape or offsets, and it
  // isn't counted.
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size(), 0u);
}

}  // namespace
