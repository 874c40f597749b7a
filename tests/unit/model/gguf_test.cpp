/*
 * Checks a GGUF parser against files built byte by byte in a temporary folder. Two groups of tests
 * share one fixture. The first opens a reader on a bare fragment and calls the skip and string
 * functions directly, then looks at the position or the error text. The second writes a whole file
 * and asks read_gguf_header for the four model figures. In the fragments an array begins with a
 * 32-bit element type and a 64-bit count, and a string with a 64-bit length.
 */
#include <sys/resource.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "model/gguf.h"
#include "support/gguf_writer.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using model::GgufReader;

// Taken from the parser's own header, so the short-input cases follow a change of its wording. The
// other messages are spelled out below and must be edited by hand.
const std::string eof = model::gguf_eof_text;

// GoogleTest builds a new fixture for each test, so files of the same name in different tests
// don't meet.
struct FileFixture : ::testing::Test {
  TempDir dir;
  std::filesystem::path put(const std::string& bytes, const std::string& name = "m.gguf") {
    auto p = dir / name;
    write_file(p, bytes);
    return p;
  }
  // Calls within one test reuse the path raw.bin, so finish with one reader before asking for the
  // next. The check is an EXPECT because the ASSERT macros return without a value and can't be
  // used in a function that returns a pointer.
  std::unique_ptr<GgufReader> reader(const std::string& bytes) {
    auto r = GgufReader::open(put(bytes, "raw.bin"));
    EXPECT_TRUE(r.has_value());
    return std::move(r).value();
  }
};

// ---- primitives ---------------------------------------------------------------

using GgufPrimitives = FileFixture;

// `consumed` includes the 12 bytes of element type and count. The strings take 12 + (8 + 3) + (8 +
// 0) = 31, the nested arrays 12 + 2 * (12 + 1) = 38. An unknown element type matters only when
// there is an element to skip: type 13 passes here with count 0 and fails in SkipValueFailures
// with count 1.
TEST_F(GgufPrimitives, SkipValueConsumesWholeArrays) {
  const struct {
    const char* name;
    std::string array;  // from the element type code on
    std::uint64_t consumed;
  } cases[] = {
      {"three u32", le32(4) + le64(3) + std::string(12, 'x'), 24},
      {"strings of 3 and 0 bytes", le32(8) + le64(2) + gstr("abc") + gstr(""), 31},
      {"two nested u8 arrays", le32(9) + le64(2) + le32(0) + le64(1) + "a" + le32(0) + le64(1) + "b", 38},
      {"empty array of an unknown type", le32(13) + le64(0), 12},
      {"booleans are not looked at", le32(7) + le64(2) + "\x07\x00", 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trailing bytes make reading too far visible: the position would pass `consumed` instead
    // of the skip stopping at the end of the file.
    auto r = reader(c.array + "tail");
    auto ok = model::gguf_skip_value(*r);
    ASSERT_TRUE(ok.has_value()) << ok.error().text;
    EXPECT_EQ(r->position(), c.consumed);
  }
}

// Counts and lengths the file can't back must end in the end-of-file text. Five u16 need 10 bytes
// and find 6. For 2^64 - 1 elements of 8 bytes the product wraps to 2^64 - 8 in 64-bit arithmetic,
// so a plain multiplication gives a wrong size. Of the 2^62 strings announced one is present, so
// nothing may be reserved by the count.
TEST_F(GgufPrimitives, SkipValueFailures) {
  const struct {
    const char* name;
    std::string array;
    std::string error;
  } cases[] = {
      {"unknown element type", le32(13) + le64(1) + "abcd", "unknown value type 13 in skip"},
      {"unknown type inside a nested array", le32(9) + le64(1) + le32(40) + le64(1) + "x",
       "unknown value type 40 in skip"},
      {"five u16 with six bytes left", le32(2) + le64(5) + std::string(6, 'x'), eof},
      {"count times size beyond 64 bits", le32(10) + le64(~0ull) + "x", eof},
      {"string element longer than the file", le32(8) + le64(1) + le64(1ull << 62) + "abc", eof},
      {"2^62 string elements", le32(8) + le64(1ull << 62) + gstr("a"), eof},
      {"truncated header", le32(4), eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reader(c.array);
    auto ok = model::gguf_skip_value(*r);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().text, c.error);
  }
}

// Each level is 12 bytes opening an array that holds one more array, so 2.4 MB of input asks for
// 200,000 levels. The expected text names the depth limit and not the end of the file, which shows
// that the skip gives up before it has walked to the last level.
TEST_F(GgufPrimitives, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  std::string deep;
  for (int i = 0; i < 200'000; ++i) deep += le32(9) + le64(1);
  auto r = reader(deep);
  auto ok = model::gguf_skip_value(*r);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().text, "GGUF arrays nested deeper than 64 levels");

  // Ten levels around a one-byte array stay under the limit: nesting as such is accepted.
  std::string shallow;
  for (int i = 0; i < 10; ++i) shallow += le32(9) + le64(1);
  shallow += le32(0) + le64(1) + "z";
  EXPECT_TRUE(model::gguf_skip_value(*reader(shallow)).has_value());
}

// The length prefix counts bytes, so a NUL inside the text is kept; the expected string needs its
// explicit length of 3 or it would stop after "a". Bytes that are not UTF-8 are replaced, not
// refused: FF and FE each become U+FFFD, encoded as EF BF BD, so two bytes read give six back.
TEST_F(GgufPrimitives, ReadString) {
  auto empty = reader(le64(0) + "rest");
  EXPECT_EQ(model::gguf_read_string(*empty).value(), "");
  EXPECT_EQ(empty->position(), 8u);

  auto invalid = reader(le64(2) + "\xFF\xFE");
  EXPECT_EQ(model::gguf_read_string(*invalid).value(), "\xEF\xBF\xBD\xEF\xBF\xBD");

  auto with_nul = reader(le64(3) + std::string("a\0b", 3));
  EXPECT_EQ(model::gguf_read_string(*with_nul).value(), std::string("a\0b", 3));

  // 10 is merely more than the five bytes present, 2^63 turns negative in a signed 64-bit integer,
  // and 2^64 - 1 wraps as soon as a position is added to it. Each has to fail before a buffer of
  // that size is asked for.
  for (std::uint64_t len : {std::uint64_t{10}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    SCOPED_TRACE(len);
    auto past_end = reader(le64(len) + "short");
    auto s = model::gguf_read_string(*past_end);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text, eof);
  }
}

// One byte is left after the first skip, so skipping 2 must fail. A file seek can succeed beyond
// the end, so it can't serve as the only check.
TEST_F(GgufPrimitives, SkipBytes) {
  auto r = reader(std::string(20'000, 'x') + "y");
  ASSERT_TRUE(model::gguf_skip_bytes(*r, 20'000).has_value());
  EXPECT_EQ(r->position(), 20'000u);
  ASSERT_TRUE(model::gguf_skip_bytes(*r, 0).has_value());
  EXPECT_EQ(r->position(), 20'000u);
  auto past = model::gguf_skip_bytes(*r, 2);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().text, eof);
}

// ---- header reader ------------------------------------------------------------

using GgufHeader = FileFixture;

// The name and the float stand before the wanted keys and must be consumed to the byte, or the
// next key would be read from the wrong place.
TEST_F(GgufHeader, ReadsTheFourFigures) {
  GgufWriter w;
  w.str("general.name", "tiny").f32("llama.rope.freq_base").llama("llama", 32, 4096, 32, 8);
  w.raw("tokenizer.ggml.scores", 9, le32(6) + le64(2) + le32(0) + le32(0));
  auto arch = model::read_gguf_header(put(w.bytes()));
  ASSERT_TRUE(arch.has_value()) << arch.error().text;
  EXPECT_EQ(*arch, (state::ModelArch{32, 4096, 32, 8}));
}

// Integers are read at their stored width and widened without a sign: the bytes FF FF give 65535,
// a single FF gives 255. The last string value of general.architecture picks the key prefix. After
// llama, gemma and llama again the answer is 1, 2, 3, 4, so figures can't be thrown away when the
// architecture changes midway.
TEST_F(GgufHeader, ValueRules) {
  const auto a = std::string("qwen2");
  const struct {
    const char* name;
    GgufWriter file;
    state::ModelArch want;
  } cases[] = {
      {"head_count_kv missing falls back to head_count",
       GgufWriter(2).str("general.architecture", a).u32(a + ".block_count", 24).u32(a + ".embedding_length", 896)
           .u32(a + ".attention.head_count", 14),
       {24, 896, 14, 14}},
      {"INT32 -1 and INT16 -1 zero-extend",
       GgufWriter().str("general.architecture", a).raw(a + ".block_count", 3, le32(0xFFFF).substr(0, 2))
           .u64(a + ".embedding_length", 1ull << 40).raw(a + ".attention.head_count", 5, le32(0xFFFFFFFF))
           .raw(a + ".attention.head_count_kv", 1, "\xFF"),
       {65535, 1ull << 40, 4294967295u, 255}},
      {"the later architecture names the keys",
       GgufWriter().llama("llama", 1, 2, 3, 4).llama("gemma", 5, 6, 7, 8).str("general.architecture", "llama"),
       {1, 2, 3, 4}},
      {"a later key replaces an earlier one",
       GgufWriter().llama("llama", 1, 2, 3, 4).raw("llama.block_count", 11, le64(99)), {99, 2, 3, 4}},
      {"a non-string architecture key is ignored",
       GgufWriter().llama("llama", 1, 2, 3, 4).u32("general.architecture", 7), {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto arch = model::read_gguf_header(put(c.file.bytes()));
    ASSERT_TRUE(arch.has_value()) << arch.error().text;
    EXPECT_EQ(*arch, c.want);
  }
}

// Missing keys are reported in a fixed order: architecture, block count, embedding length, head
// count. Each case therefore supplies the keys that come before the one it wants named.
// head_count_kv has no case because it falls back to head_count.
TEST_F(GgufHeader, FailuresCarryTheirTexts) {
  const GgufWriter four = GgufWriter().llama("llama", 32, 4096, 32, 8);
  const auto good = four.bytes();
  // Finding all four figures doesn't end the reading: one more u32 with a single byte of its four
  // present still makes the file fail. Stopping early would also miss a later key that replaces an
  // earlier one.
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"other magic", "GGML" + good.substr(4), "bad GGUF magic"},
      {"version 1", GgufWriter(1).llama("llama", 1, 1, 1, 1).bytes(), "unsupported GGUF version 1"},
      {"version 4", GgufWriter(4).bytes(), "unsupported GGUF version 4"},
      {"no pairs", GgufWriter().bytes(), "general.architecture not found"},
      {"architecture as an integer only", GgufWriter().u32("general.architecture", 1).bytes(),
       "general.architecture not found"},
      {"block count missing", GgufWriter().str("general.architecture", "phi3").bytes(), "phi3.block_count not found"},
      {"embedding length missing", GgufWriter().str("general.architecture", "phi3").u32("phi3.block_count", 1).bytes(),
       "phi3.embedding_length not found"},
      {"head count missing",
       GgufWriter().str("general.architecture", "phi3").u32("phi3.block_count", 1).u32("phi3.embedding_length", 1)
           .bytes(),
       "phi3.attention.head_count not found"},
      {"unknown top-level type", GgufWriter().raw("x", 13, "").bytes(), "unknown value type 13"},
      {"array element type checked when not empty", GgufWriter().raw("x", 9, le32(99) + le64(1) + "a").bytes(),
       "unknown value type 99 in skip"},
      {"ends in the middle of a pair after the four keys",
       four.head(four.count() + 1) + four.pairs() + gstr("extra") + le32(4) + "\x01", eof},
      {"more pairs announced than present", GgufWriter().llama("llama", 1, 1, 1, 1).head(6) +
                                                GgufWriter().llama("llama", 1, 1, 1, 1).pairs(), eof},
      {"key length 2^63", GgufWriter().head(1) + le64(1ull << 63) + "k", eof},
      {"string value longer than the file", GgufWriter().head(1) + gstr("general.name") + le32(8) + le64(1ull << 40),
       eof},
      {"architecture longer than the file",
       GgufWriter().head(1) + gstr("general.architecture") + le32(8) + le64(~0ull), eof},
      {"short file", "GGU", eof},
      {"empty file", "", eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto arch = model::read_gguf_header(put(c.bytes));
    ASSERT_FALSE(arch.has_value());
    EXPECT_EQ(arch.error().text, c.error);
  }
}

// The expected text is the system's message for ENOENT, with no prefix or path added.
TEST_F(GgufHeader, MissingFileGivesTheSystemText) {
  auto arch = model::read_gguf_header(dir / "absent.gguf");
  ASSERT_FALSE(arch.has_value());
  EXPECT_EQ(arch.error().text, "No such file or directory");
}

// Linux gives ru_maxrss in KiB. It is the highest value the process has reached and doesn't fall
// when memory is freed, so only the difference around a call says something about that call.
long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST_F(GgufHeader, LargeVocabularyCostsNoMemory) {
  // 200,000 tokens of 100 bytes: 20 MB that must be read through, not held.
  const auto path = dir / "vocab.gguf";
  {
    // The file is streamed out piece by piece because a full copy in memory would raise the peak
    // before the first measurement and hide a reader that holds as much. The tokens lie between
    // the wanted keys, so the reader has to cross them.
    GgufWriter before;
    before.str("general.architecture", "llama").u32("llama.block_count", 32).u32("llama.embedding_length", 4096);
    GgufWriter after;
    after.u32("llama.attention.head_count", 32).u32("llama.attention.head_count_kv", 8);
    std::ofstream out(path, std::ios::binary);
    // The 2 stands for the token array and the model string written by hand below, making 3 + 2 +
    // 2 = 7 pairs. Adding a pair there means raising it.
    out << before.head(before.count() + 2 + after.count()) << before.pairs();
    out << gstr("tokenizer.ggml.tokens") << le32(9) << le32(8) << le64(200'000);
    const std::string token = gstr(std::string(100, 't'));
    for (int i = 0; i < 200'000; ++i) out << token;
    out << gstr("tokenizer.ggml.model") << le32(8) << gstr(std::string(1 << 20, 'm'));
    out << after.pairs();
  }
  // The block above has closed the stream, so the size is final. The tokens alone take 200,000 *
  // (8 + 100) bytes, or 21.6 MB.
  ASSERT_GT(std::filesystem::file_size(path), 20'000'000u);
  const long before_kb = peak_rss_kb();
  auto arch = model::read_gguf_header(path);
  const long growth_kb = peak_rss_kb() - before_kb;
  ASSERT_TRUE(arch.has_value()) << arch.error().text;
  EXPECT_EQ(*arch, (state::ModelArch{32, 4096, 32, 8}));
  EXPECT_LT(growth_kb, 1024) << "peak RSS grew by " << growth_kb << " KiB";
}

}  // namespace
