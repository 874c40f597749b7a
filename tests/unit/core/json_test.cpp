/*
 * Checks how strictly JSON text and parsed values are read into C++ records, and which failure
 * wording comes back. Records describe themselves through json_record, and that one field list
 * drives the object form, the positional array form and the written text. read_api_response reads
 * a whole reply, with the payload type as its template argument, while core::json::decode and
 * decode_value read a record from text and from a parsed value. Several tests hold the two readers
 * to the same verdicts and the same reasons, so a change of rule or wording in one has to be
 * matched in the other.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/login_records.h"

namespace {

using api::ApiResponse;
using api::read_api_response;
using nlohmann::json;

// The order of fields in json_record is also the order of the array form: ["tts",1,null] gives
// product "tts", perToken 1 and no tier. Reordering the fields changes what the array cases below
// mean.
struct Price {
  std::string product;
  double perToken = 0;
  std::optional<std::uint32_t> tier;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("Price", field("product", &Price::product), field("perToken", &Price::perToken),
                  field("tier", &Price::tier));
  }
};

// Brings together the field kinds under test: a required string, a defaulted one, a list of
// records, an optional map and an optional value of free shape. Array cases fill them in the order
// name, productCode, prices, labels, extra.
struct Item {
  std::string name;
  std::string productCode;  // empty when absent, yet null fails
  std::vector<Price> prices;
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<json> extra;

  static constexpr auto json_record() {
    using namespace core::json;
    // The minimum of 3 lets an array stop after prices, so labels and extra may be left off the
    // end. Without it the array form would have to hold a place for each of the five fields.
    return record("Item", field("name", &Item::name), field("productCode", &Item::productCode).default_if_absent(),
                  field("prices", &Item::prices), field("labels", &Item::labels), field("extra", &Item::extra))
        .min_array_elements(3);
  }
};

// A body nested `levels` deep: the envelope, then data as arrays in arrays.
std::string nested_body(int levels) {
  // The envelope object is itself the first level, so one bracket fewer than `levels` is added:
  // nested_body(3) gives {"code":0,"data":[[]]}. Pass at least 2; 1 leaves data without a value,
  // and 0 turns -1 into a huge size.
  std::string open(static_cast<std::size_t>(levels - 1), '[');
  std::string close(static_cast<std::size_t>(levels - 1), ']');
  return R"({"code":0,"data":)" + open + close + "}";
}

// The envelope rules with the one failure text; `want` is the code when the
// body decodes.
TEST(ReadApiResponse, EnvelopeTable) {
  // Bodies are owned strings because some rows are built at run time, and a pointer into such a
  // temporary would dangle. Rows with an unknown key "x" show that a skipped value is still
  // checked for grammar and depth: "x":01 fails on its leading zero. Depth counts the outer object
  // too, so 126 brackets under "x" make 127 levels and pass, while 127 brackets make 128 and fail.
  const struct {
    const char* name;
    std::string body;
    std::optional<std::int32_t> want;
  } cases[] = {
      {"code only", R"({"code":0})", 0},
      {"null data and message", R"({"code":0,"data":null,"message":null})", 0},
      {"i32 minimum", R"({"code":-2147483648})", INT32_MIN},
      {"i32 maximum", R"({"code":2147483647})", INT32_MAX},
      {"above i32", R"({"code":2147483648})", std::nullopt},
      {"below i32", R"({"code":-2147483649})", std::nullopt},
      {"beyond u64", R"({"code":99999999999999999999})", std::nullopt},
      {"code as string", R"({"code":"0"})", std::nullopt},
      {"code 0.0", R"({"code":0.0})", std::nullopt},
      {"code 1e3", R"({"code":1e3})", std::nullopt},
      {"code null", R"({"code":null})", std::nullopt},
      {"code true", R"({"code":true})", std::nullopt},
      {"empty object", R"({})", std::nullopt},
      {"Code is not code", R"({"Code":0})", std::nullopt},
      {"escaped key matches", R"({"c\u006fde":7})", 7},
      {"message without code", R"({"message":"x"})", std::nullopt},
      {"code twice", R"({"code":0,"code":0})", std::nullopt},
      {"data twice, both null", R"({"code":0,"data":null,"data":null})", std::nullopt},
      {"message twice", R"({"code":0,"message":"a","message":null})", std::nullopt},
      {"unknown key deeply nested", R"({"x":{"a":[1,{"b":null},[[]],"s"],"c":{}},"code":3})", 3},
      {"unknown key with trailing comma", R"({"x":[1,2,],"code":0})", std::nullopt},
      {"unknown key with bad literal", R"({"x":nul,"code":0})", std::nullopt},
      {"unknown key with leading zero", R"({"x":01,"code":0})", std::nullopt},
      {"array form of 3", R"([0,null,"hello"])", 0},
      {"array form of 2", R"([0,null])", std::nullopt},
      {"array form of 4", R"([0,null,"m",1])", std::nullopt},
      {"array form of 0", R"([])", std::nullopt},
      {"string at top", R"("code")", std::nullopt},
      {"number at top", R"(0)", std::nullopt},
      {"null at top", R"(null)", std::nullopt},
      {"empty body", "", std::nullopt},
      {"only whitespace", " \r\n\t", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"code\":0}", std::nullopt},
      {"html page", "<html><body>502 Bad Gateway</body></html>", std::nullopt},
      {"trailing text", R"({"code":0}x)", std::nullopt},
      {"second value", R"({"code":0}{"code":0})", std::nullopt},
      {"trailing whitespace", "{\"code\":0} \r\n\t", 0},
      {"leading whitespace", "\n {\"code\":0}", 0},
      {"comment", R"({"code":0 /* c */})", std::nullopt},
      {"trailing comma in envelope", R"({"code":0,})", std::nullopt},
      {"NaN in unknown key", R"({"x":NaN,"code":0})", std::nullopt},
      {"raw control character", "{\"code\":0,\"message\":\"a\tb\"}", std::nullopt},
      {"invalid UTF-8", "{\"code\":0,\"message\":\"\xC3\x28\"}", std::nullopt},
      {"lone surrogate", R"({"code":0,"message":"\ud800"})", std::nullopt},
      {"message as number", R"({"code":0,"message":5})", std::nullopt},
      {"127 levels", nested_body(127), 0},
      {"128 levels", nested_body(128), std::nullopt},
      {"128 levels in a skipped key", R"({"x":)" + std::string(127, '[') + std::string(127, ']') + R"(,"code":0})",
       std::nullopt},
      {"127 levels in a skipped key", R"({"x":)" + std::string(126, '[') + std::string(126, ']') + R"(,"code":0})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A json payload takes whatever shape data has, so a failure here comes from the envelope or
    // the text itself and not from a payload type.
    auto r = read_api_response<json>(c.body);
    // ASSERT, because the branches below dereference r and c.want; once the two agree, a decoded r
    // implies that want holds a code. A mismatch ends the test at that row, which the trace names.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (r ? "decoded" : r.error().cause);
    if (r) {
      EXPECT_EQ(r->code, *c.want);
    } else {
      // The public text is the same sentence for each failing row. The detail is kept apart in
      // `cause`, which CauseNamesTheFailure looks at.
      EXPECT_EQ(r.error().text(), "error decoding response body");
    }
  }
}

TEST(ReadApiResponse, ArrayFormAndNoneFields) {
  // The array form is positional: code, data, message. The null in second place becomes an empty
  // optional, just as an absent key does in the object form below.
  auto r = read_api_response<json>(R"([0,null,"hello"])");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->data);
  EXPECT_EQ(r->message, "hello");

  auto only_code = read_api_response<json>(R"({"code":0})");
  ASSERT_TRUE(only_code);
  EXPECT_FALSE(only_code->data);
  EXPECT_FALSE(only_code->message);
}

TEST(ReadApiResponse, DataMustFitItsType) {
  // The code 40101 is lost when the data does not fit the record.
  EXPECT_FALSE(read_api_response<api::RefreshData>(R"({"code":40101,"message":"expired","data":{}})"));

  // An empty list is data that is present with no elements, which callers must be able to tell
  // from data that is none.
  auto empty_list = read_api_response<std::vector<Price>>(R"({"code":0,"data":[]})");
  ASSERT_TRUE(empty_list && empty_list->data);
  EXPECT_TRUE(empty_list->data->empty());
  // One bad element fails the whole response. The null exemption belongs to data itself and does
  // not reach the elements, since Price is not optional.
  EXPECT_FALSE(read_api_response<std::vector<Price>>(R"({"code":0,"data":[{"product":"a","perToken":1},null]})"));
  // A lone object is not taken as a list of one.
  EXPECT_FALSE(read_api_response<std::vector<Price>>(R"({"code":0,"data":{"product":"a","perToken":1}})"));

  EXPECT_FALSE(read_api_response<std::string>(R"({"code":0,"data":5})"));
  // Null is turned into none before the payload type matters, so it passes for a string although
  // the number 5 does not.
  auto null_string = read_api_response<std::string>(R"({"code":0,"data":null})");
  ASSERT_TRUE(null_string);
  EXPECT_FALSE(null_string->data);

  // Generic data takes any value; null is none, not a JSON null.
  auto generic = read_api_response<json>(R"({"code":0,"data":{"b":[1,2.5,"x"],"a":true}})");
  ASSERT_TRUE(generic && generic->data);
  // The expected text lists its keys in the other order on purpose: json objects compare by
  // content, so the order in the body does not matter.
  EXPECT_EQ(*generic->data, json::parse(R"({"a":true,"b":[1,2.5,"x"]})"));
  auto generic_null = read_api_response<json>(R"({"code":0,"data":null})");
  ASSERT_TRUE(generic_null);
  EXPECT_FALSE(generic_null->data.has_value());
}

TEST(ReadApiResponse, CauseNamesTheFailure) {
  // All rows decode to RefreshData, yet only the last gets as far as the payload. It supplies
  // accessToken so that refreshToken is the field reported missing.
  const struct {
    const char* body;
    const char* cause;
  } cases[] = {
      {R"({})", "missing field `code`"},
      {R"({"code":0,"code":1})", "duplicate field `code`"},
      {R"({"code":"0"})", "invalid type: string \"0\", expected i32"},
      {R"({"code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"([0,null])", "invalid length 2, expected struct ApiResponse with 3 elements"},
      {R"(null)", "invalid type: null, expected struct ApiResponse"},
      {R"({"code":0} x)", "trailing characters"},
      {R"({"code":0,"data":{"accessToken":"a"}})", "missing field `refreshToken`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_api_response<api::RefreshData>(c.body);
    ASSERT_FALSE(r);
    // A substring match, so the cause may carry more around the expected words, such as a position
    // in the text.
    EXPECT_NE(r.error().cause.find(c.cause), std::string::npos) << r.error().cause;
  }
}

TEST(JsonNumbers, WidthsAndFloats) {
  // Declared with one field per number type and read in array form, so a row can put one edge
  // value in one slot and keep the others valid.
  struct Numbers {
    std::uint32_t u32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    double f64 = 0;
    static constexpr auto json_record() {
      using namespace core::json;
      return record("Numbers", field("u32", &Numbers::u32), field("i64", &Numbers::i64),
                    field("u64", &Numbers::u64), field("f64", &Numbers::f64));
    }
  };
  // The first row holds the largest u32, the smallest i64 and the largest u64 together. The rows
  // after it step one past a limit: 4294967296 for u32, 9223372036854775808 for i64,
  // 18446744073709551616 for u64, and -1 for the unsigned types. Floats treat the two ends
  // differently: 1e309 is refused rather than read as infinity, while a value too small is
  // accepted. The remaining rows are spellings JSON does not allow, or values that are not
  // numbers.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"([4294967295,-9223372036854775808,18446744073709551615,1])", true},
      {R"([4294967296,0,0,1])", false},
      {R"([-1,0,0,1])", false},
      {R"([0,9223372036854775808,0,1])", false},
      {R"([0,0,18446744073709551616,1])", false},
      {R"([0,0,-1,1])", false},
      {R"([0,0,0,1e308])", true},
      {R"([0,0,0,1e309])", false},
      {R"([0,0,0,-1.5e-400])", true},  // too small for double: becomes 0
      {R"([0,0,0,"1"])", false},
      {R"([0,0,0,1.])", false},
      {R"([0,0,0,.5])", false},
      {R"([0,0,0,-])", false},
      {R"([0,0,0,+1])", false},
      {R"([0,0,0,Infinity])", false},
      {R"([0,0,0,null])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = core::json::decode<Numbers>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().reason);
  }
  // The number is above the i64 maximum but fits u64, so the float reader has to accept integers
  // from the upper unsigned half as well. A double cannot hold it exactly; the expected literal is
  // rounded in the same way.
  auto big = core::json::decode<Numbers>(R"([1,2,3,12345678901234567890])");
  ASSERT_TRUE(big);
  EXPECT_DOUBLE_EQ(big->f64, 12345678901234567890.0);  // an integer converts to a float
}

TEST(JsonRecord, ObjectAndArrayForms) {
  // One input mixes both forms: the first price is an object, the second an array, and the outer
  // keys are not in declared order. It also leaves out productCode to reach the default.
  auto full = core::json::decode<Item>(
      R"({"prices":[{"product":"chat","perToken":0.5,"tier":2},["tts",1,null]],"name":"m","labels":{"k":"a","k":"b"},"extra":[1]})");
  ASSERT_TRUE(full) << full.error().reason;
  EXPECT_EQ(full->name, "m");
  EXPECT_EQ(full->productCode, "");
  ASSERT_EQ(full->prices.size(), 2u);
  // Comparing the optional with a plain value also checks that it is set, since an empty one
  // equals no number.
  EXPECT_EQ(full->prices[0].tier, 2u);
  EXPECT_EQ(full->prices[1].product, "tts");
  EXPECT_FALSE(full->prices[1].tier);
  // Repeated keys are tolerated only because labels is a map; a repeated record field is an error,
  // as the envelope cases show for code, data and message.
  EXPECT_EQ(full->labels->at("k"), "b");  // a map keeps the last value of a key
  EXPECT_EQ(*full->extra, json::array({1}));

  // The array rows walk the allowed lengths: 3 and 5 elements pass, 2 and 6 fail. The length alone
  // is not enough, as 1 in the place of productCode still fails on its type.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"name":"m","prices":[]})", true},
      {R"({"name":"m","productCode":null,"prices":[]})", false},  // absent is fine, null is not
      {R"({"name":"m","prices":[],"labels":{"k":1}})", false},
      {R"({"name":"m","prices":null})", false},
      {R"(["m","p",[]])", true},  // shorter array form allowed down to 3
      {R"(["m","p",[],null,null])", true},
      {R"(["m","p"])", false},
      {R"(["m","p",[],null,null,1])", false},
      {R"(["m",1,[]])", false},
      {R"("m")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = core::json::decode<Item>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().reason);
  }
}

TEST(JsonRecord, OptionsAndParsedValues) {
  // The limit is inclusive: with max_depth 128 a body of 128 levels is read and one of 129 is not.
  // EnvelopeTable refuses the same 128 levels, so the bound there is a setting and not a fixed
  // property of the reader.
  EXPECT_TRUE(core::json::decode<api::ApiResponse<json>>(nested_body(128), {.max_depth = 128}));
  EXPECT_FALSE(core::json::decode<api::ApiResponse<json>>(nested_body(129), {.max_depth = 128}));

  // Parsed values carry no duplicates and no positions; the same rules hold.
  auto spec = core::json::decode_value<api::LoginData>(json::array({"t", nullptr}));
  ASSERT_TRUE(spec);
  EXPECT_FALSE(spec->refreshToken);
  // An optional last field does not shorten the array form by itself. Its place must be held by
  // null, as above, unless the record lowers its minimum as Item does.
  auto short_form = core::json::decode_value<api::LoginData>(json::array({"t"}));
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error().reason, "invalid length 1, expected struct LoginData with 2 elements");
}

TEST(LoginRecords, DecodeAndWrite) {
  // The same data is accepted here and refused below as RefreshData: refreshToken may be missing
  // from a login but not from a refresh.
  auto login = read_api_response<api::LoginData>(R"({"code":0,"data":{"accessToken":"a"}})");
  ASSERT_TRUE(login && login->data);
  EXPECT_FALSE(login->data->refreshToken);

  EXPECT_FALSE(read_api_response<api::RefreshData>(R"({"code":0,"data":{"accessToken":"a"}})"));
  // A number is not converted to a string, even for a token that could be written as one.
  EXPECT_FALSE(read_api_response<api::NodeTokenData>(R"({"code":0,"data":{"nodeToken":7}})"));
  // Unknown keys inside the payload are ignored, so a server may add members without breaking this
  // reader.
  auto node = read_api_response<api::NodeTokenData>(R"({"code":0,"data":{"nodeToken":"n","more":{"x":1}}})");
  ASSERT_TRUE(node && node->data);
  EXPECT_EQ(node->data->nodeToken, "n");
  EXPECT_FALSE(read_api_response<api::WechatLoginStatus>(R"({"code":0,"data":{"token":"t"}})"));

  auto status = read_api_response<api::WechatLoginStatus>(R"({"code":0,"data":{"status":"pending"}})");
  ASSERT_TRUE(status && status->data);
  // The writer puts out empty optionals as null instead of dropping them, in declared order and
  // without spaces. The result can be read back, because an optional field accepts null.
  EXPECT_EQ(core::json::to_text(*status->data),
            R"({"status":"pending","token":null,"refreshToken":null,"errorKey":null})");
}

// Parsed values read as their compact text reads: the same values and the same
// failure texts (strings without escapes, whose descriptions both readers share).
TEST(JsonValueReader, ReadsAsTheTextOfTheValueReads) {
  // Good and bad inputs are mixed because the readers must agree on both. No outcome is listed per
  // row: the text reader serves as the reference for the value reader.
  const char* texts[] = {
      R"({"name":"m","prices":[{"product":"chat","perToken":0.5,"tier":2},["tts",1,null]],"labels":{"k":"b"},"extra":[1,{"x":null}]})",
      R"({"name":"m","prices":[]})",
      R"({"name":"m","productCode":null,"prices":[]})",
      R"({"name":"m","prices":[],"labels":{"k":1}})",
      R"({"name":"m","prices":null})",
      R"({"name":"m","prices":[["tts",1.5,4294967296]]})",
      R"({"name":"m","prices":[["tts",1,-1]]})",
      R"({"name":"m","prices":[["tts",1,2.5]]})",
      R"({"name":"m","prices":[["tts","1"]]})",
      R"({"name":"m","prices":[{"perToken":1}]})",
      R"({"name":"m","prices":[["a",1,null,4]]})",
      R"({"name":true,"prices":[]})",
      R"({"prices":[]})",
      R"(["m","p",[]])",
      R"(["m","p"])",
      R"(["m","p",[],null,null,1])",
      R"(["m",1,[]])",
      R"("m")",
      "7",
      "null",
      R"({"name":"m","prices":[],"unknown":[[{"deep":[]}]]})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The text reader gets the dump of the parsed value, not the original text. Both then see the
    // same key order and number spelling, so with several possible faults they meet the same one
    // first.
    const auto parsed = json::parse(text);
    // Positions are switched off because a parsed value has none; with them on, the reasons could
    // not be equal.
    auto from_text = core::json::decode<Item>(parsed.dump(), {.positions = false});
    auto from_value = core::json::decode_value<Item>(parsed);
    ASSERT_EQ(from_value.has_value(), from_text.has_value());
    if (from_text) {
      // Item has no equality operator, so the two results are compared through their written form,
      // which covers its declared fields.
      EXPECT_EQ(core::json::to_text(*from_value), core::json::to_text(*from_text));
    } else {
      EXPECT_EQ(from_value.error().reason, from_text.error().reason);
    }
  }
}

TEST(JsonValueReader, DeepValuesAreBoundedOrSkippedNeverWalked) {
  // Deep enough that a reader using one stack frame per level could run out of stack. Copying or
  // dumping such a json value recurses as well, so keep both `deep` and the values built from
  // `nested` out of failure messages.
  const std::size_t levels = 100000;
  const auto deep = json::parse(std::string(levels, '[') + std::string(levels, ']'));
  auto copy = core::json::decode_value<json>(deep);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().reason, "recursion limit exceeded");
  // The value reader keeps the same default bound as the text reader: 127 levels are still copied.
  EXPECT_TRUE(core::json::decode_value<json>(json::parse(std::string(127, '[') + std::string(127, ']'))));

  // An undeclared key is skipped whole, however deep.
  const std::string nested = std::string(levels, '[') + std::string(levels, ']');
  // Here the readers differ: text under a skipped key counts towards the depth limit, because it
  // has to be scanned to find its end, while a parsed value can be passed over without looking
  // inside.
  auto read = core::json::decode_value<Price>(json::parse(R"({"product":"chat","perToken":1,"deep":)" + nested + "}"));
  ASSERT_TRUE(read) << read.error().reason;
  EXPECT_EQ(read->product, "chat");
  // The same nesting under a declared key fails on its type at the outermost array. Getting the
  // type message and not the recursion one shows that the reader did not descend.
  read = core::json::decode_value<Price>(json::parse(R"({"product":"chat","perToken":1,"tier":)" + nested + "}"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().reason, "invalid type: sequence, expected u32");
}

TEST(JsonMember, FindsOnlyMembersOfObjects) {
  const json object = {{"a", 1}, {"n", nullptr}};
  // Addresses are compared, not values: the result must point into the object itself and not at a
  // copy. The object is const, so indexing it is limited to keys that exist.
  EXPECT_EQ(core::json::member(object, "a"), &object["a"]);
  EXPECT_EQ(core::json::member(object, "n"), &object["n"]) << "a null member is still there";
  EXPECT_EQ(core::json::member(object, "b"), nullptr);
  // The array holds the string "a" and the second value is that string, so a lookup that confused
  // elements or text with keys would show up here.
  for (const json& other : {json::array({"a"}), json("a"), json(nullptr)}) {
    EXPECT_EQ(core::json::member(other, "a"), nullptr) << other.dump();
  }
  // A null pointer in gives a null pointer out, which lets the nested call below run without a
  // check between the two lookups.
  EXPECT_EQ(core::json::member(nullptr, "a"), nullptr);
  EXPECT_EQ(core::json::member(core::json::member(object, "b"), "a"), nullptr) << "lookups chain";
}

}  // namespace
