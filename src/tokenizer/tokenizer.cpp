/*
 * Builds a BPE tokenizer from its JSON description and turns UTF-8 text into token ids. Loading
 * fills a normalizer, a list of pre-tokenizer steps, the added tokens and the vocabulary with its
 * merges; a setting it does not support among those it checks fails the load. Encoding first cuts
 * out added tokens matched on the raw text, normalises what lies between, then cuts out those
 * matched on normalised text. The remaining text passes through the pre-tokenizer steps in order,
 * and each resulting piece is merged into ids. Encoding leaves the loaded data unchanged and keeps
 * its word cache local to the call.
 */
#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <cstdlib>
#include <array>
#include <queue>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <oniguruma.h>
#include <utf8proc.h>

#include "core/fs.h"
#include "core/text.h"

namespace tokenizer {

using nlohmann::json;

namespace {

// ---- text helpers ------------------------------------------------------------

std::size_t char_len(std::string_view s, std::size_t at) {
  // The length comes from the lead byte alone, so 0xE4 gives 3. Continuation bytes are not
  // checked, and the clamp keeps a cut-off character from reaching past the end. The position must
  // be inside the text.
  const auto c = static_cast<unsigned char>(s[at]);
  const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(n, s.size() - at);
}

// Gives -1 when no valid character starts at this position; the callers' character tests then
// answer false.
std::int32_t decode_char(std::string_view s, std::size_t at) {
  utf8proc_int32_t cp = -1;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                   static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
  return cp;
}

void append_char(std::string& out, std::uint32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// A code point of -1 falls to the default branch and is not white space.
bool is_white_space(std::int32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The range tests rely on the order of utf8proc's category constants, which places the letter
// categories together and the number categories together. Combining marks lie between the two
// ranges and do not count.
bool is_word_char(std::int32_t cp) {
  if (cp == '_') return true;
  const auto cat = utf8proc_category(cp);
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character; empty
// text gives -1.
std::int32_t last_char(std::string_view s) {
  if (s.empty()) return -1;
  std::size_t at = s.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return decode_char(s, at);
}

// ---- normalizers -----------------------------------------------------------------

struct Normalizer {
  std::vector<int> forms;  // utf8proc option sets, applied in order

  std::string apply(std::string_view text) const {
    std::string out(text);
    for (int options : forms) {
      utf8proc_uint8_t* mapped = nullptr;
      // The length is passed explicitly, so a zero byte in the text does not end it. The library
      // allocates the result, which has to be copied out and then freed here.
      const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(out.data()),
                                  static_cast<utf8proc_ssize_t>(out.size()), &mapped,
                                  static_cast<utf8proc_option_t>(options));
      if (n < 0) continue;  // only invalid UTF-8 fails, and input is checked first
      out.assign(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
      std::free(mapped);
    }
    return out;
  }
};

// Appends the passes that one spec describes; null adds none. A Sequence recurses into the same
// list, so nested sequences end up flat and in file order.
core::Result<void> add_normalizer(const json& spec, Normalizer& n) {
  if (spec.is_null()) return {};
  if (!spec.is_object() || !spec.contains("type") || !spec["type"].is_string()) {
    return core::Error{"tokenizer: normalizer without a type"};
  }
  const std::string type = spec["type"].get<std::string>();
  constexpr int stable = UTF8PROC_STABLE;
  // The K forms add COMPAT, which also replaces compatibility characters: the single ligature
  // U+FB01 becomes the two letters "fi".
  if (type == "NFC") n.forms.push_back(stable | UTF8PROC_COMPOSE);
  else if (type == "NFKC") n.forms.push_back(stable | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
  else if (type == "NFD") n.forms.push_back(stable | UTF8PROC_DECOMPOSE);
  else if (type == "NFKD") n.forms.push_back(stable | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
  else if (type == "Sequence") {
    const auto it = spec.find("normalizers");
    if (it == spec.end() || !it->is_array()) return core::Error{"tokenizer: normalizer Sequence without a list"};
    for (const json& inner : *it) {
      auto added = add_normalizer(inner, n);
      if (!added) return added;
    }
  } else {
    return core::Error{fmt::format("tokenizer: unsupported normalizer {}", type)};
  }
  return {};
}

// ---- regular expressions -----------------------------------------------------------

class Regex {
 public:
  static core::Result<std::unique_ptr<Regex>> compile(std::string_view pattern) {
    // The library's lazy set-up is not safe against two first loads at once.
    static const bool initialized = [] {
      OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
      return onig_initialize(encodings, 1) == ONIG_NORMAL;
    }();
    (void)initialized;
    OnigRegex reg = nullptr;
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int rc = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                            ONIG_SYNTAX_ONIGURUMA, &info);
    if (rc != ONIG_NORMAL) {
      OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
      // The info filled in by onig_new lets the message quote the part of the pattern that failed.
      onig_error_code_to_str(text, rc, &info);
      return core::Error{fmt::format("tokenizer: bad regex: {}", reinterpret_cast<const char*>(text))};
    }
    // The constructor is private, so make_unique could not call it. Handing the object out only as
    // a unique_ptr means one owner frees the handle.
    return std::unique_ptr<Regex>(new Regex(reg));
  }
  ~Regex() { onig_free(reg_); }

  // Non-overlapping matches from left to right; an empty match right after the
  // previous one is skipped by one character, as the reference library does.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    OnigRegion* region = onig_region_new();
    const auto* base = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = base + text.size();
    std::size_t from = 0;
    std::optional<std::size_t> last_match_end;
    // The bound is inclusive so that a pattern can still match the empty string at the very end of
    // the text.
    while (from <= text.size()) {
      onig_region_clear(region);
      // The search start moves, but the string start stays at base, so look-behind and anchors
      // still see the text before this point.
      const int at = onig_search(reg_, base, end, base + from, end, region, ONIG_OPTION_NONE);
      if (at < 0) break;
      const auto s = static_cast<std::size_t>(region->beg[0]);
      const auto e = static_cast<std::size_t>(region->end[0]);
      // Without this test an empty match would be found at the same place forever. For a* on
      // "baac" the results are (0,0), (1,3) and (4,4): the empty match at 3 is dropped because the
      // previous match ended there.
      if (s == e && last_match_end == e) {
        // At the end of the text there is no character to measure; adding 1 moves past the end and
        // stops the loop.
        from += from < text.size() ? char_len(text, from) : 1;
        continue;
      }
      from = e;
      last_match_end = e;
      found.emplace_back(s, e);
    }
    onig_region_free(region, 1);
    return found;
  }

 private:
  explicit Regex(OnigRegex reg) : reg_(reg) {}
  OnigRegex reg_;
};

// ---- pre-tokenizers ------------------------------------------------------------------

enum class Behavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

// The loader sets exactly one of regex and literal.
struct SplitStep {
  std::unique_ptr<Regex> regex;       // for a regex pattern
  std::optional<std::string> literal; // for a plain text pattern
  Behavior behavior = Behavior::isolated;
  bool invert = false;
};

// With a null regex, a piece is mapped to byte characters as a whole, without splitting.
struct ByteLevelStep {
  bool add_prefix_space = false;
  std::unique_ptr<Regex> regex;  // the GPT-2 split, when use_regex
};

using PreStep = std::variant<SplitStep, ByteLevelStep>;

using Span = std::pair<std::size_t, std::size_t>;

// Covers the text from left to right with spans flagged as match or not. For the literal "-" in
// "a-b" it returns 0-1 false, 1-2 true and 2-3 false. Empty text gives one empty span, which
// split_spans drops later.
std::vector<std::pair<Span, bool>> pattern_matches(const SplitStep& step, std::string_view text) {
  std::vector<std::pair<Span, bool>> out;
  if (text.empty()) return {{{0, 0}, false}};
  std::vector<Span> found;
  if (step.regex) {
    found = step.regex->find_all(text);
  } else if (step.literal && !step.literal->empty()) {
    // The search resumes after each hit, so matches do not overlap: "aa" is found once in "aaa".
    // An empty literal is kept out because stepping by zero would never advance.
    for (auto at = text.find(*step.literal); at != std::string_view::npos;
         at = text.find(*step.literal, at + step.literal->size())) {
      found.emplace_back(at, at + step.literal->size());
    }
  }
  std::size_t prev = 0;
  for (const auto& [s, e] : found) {
    if (prev != s) out.push_back({{prev, s}, false});
    out.push_back({{s, e}, true});
    prev = e;
  }
  if (prev != text.size()) out.push_back({{prev, text.size()}, false});
  return out;
}

// The pieces of one split, by the delimiter behaviour.
std::vector<Span> split_spans(const SplitStep& step, std::string_view text) {
  auto matches = pattern_matches(step, text);
  // Flipping the flags before the behaviour is applied makes the text between matches act as the
  // delimiter.
  if (step.invert) {
    for (auto& m : matches) m.second = !m.second;
  }
  std::vector<Span> out;
  switch (step.behavior) {
    case Behavior::isolated:
      // The examples in this switch split "a--b" on the literal "-". Here each span stands alone:
      // "a", "-", "-", "b".
      for (const auto& m : matches) out.push_back(m.first);
      break;
    case Behavior::removed:
      for (const auto& m : matches) {
        if (!m.second) out.push_back(m.first);
      }
      break;
    case Behavior::merged_with_previous: {
      // Only the first of several adjacent matches joins the piece before it, giving "a-", "-",
      // "b".
      bool previous = false;
      for (const auto& [span, is_match] : matches) {
        if (is_match && !previous && !out.empty()) out.back().second = span.second;
        else out.push_back(span);
        previous = is_match;
      }
      break;
    }
    case Behavior::merged_with_next: {
      bool previous = false;
      // Walking backwards makes the following piece the last one in the output, ready to be
      // extended to the left. The result is "a", "-", "-b" once the order is reversed again.
      for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        if (it->second && !previous && !out.empty()) out.back().first = it->first.first;
        else out.push_back(it->first);
        previous = it->second;
      }
      std::reverse(out.begin(), out.end());
      break;
    }
    case Behavior::contiguous: {
      // Neighbours with the same flag are joined, giving "a", "--", "b". The first span is pushed
      // whatever its flag, because there is nothing to extend yet.
      bool previous = false;
      for (const auto& [span, is_match] : matches) {
        if (is_match == previous && !out.empty()) out.back().second = span.second;
        else out.push_back(span);
        previous = is_match;
      }
      break;
    }
  }
  // Empty spans come from empty text or zero-width matches and would carry no characters to the
  // next step.
  std::erase_if(out, [](const Span& s) { return s.first == s.second; });
  return out;
}

// Matches and the text between them, each a piece of its own.
std::vector<Span> isolated_spans(const Regex& regex, std::string_view text) {
  // Zero-width matches stay in this list; encode_plain skips them.
  std::vector<Span> out;
  std::size_t prev = 0;
  for (const auto& [s, e] : regex.find_all(text)) {
    if (prev != s) out.emplace_back(prev, s);
    out.emplace_back(s, e);
    prev = e;
  }
  if (prev != text.size()) out.emplace_back(prev, text.size());
  return out;
}

// The order of the alternatives matters. The look-ahead leaves the last space of a run to the word
// that follows, so "a  b" with two spaces splits into "a", " " and " b".
constexpr std::string_view gpt2_pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Bytes to the printable characters byte-level vocabularies spell them with.
const std::array<std::string, 256>& byte_chars() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    std::uint32_t next = 256;
    for (std::uint32_t b = 0; b < 256; ++b) {
      // Bytes in these ranges keep their own code point and the others take 256, 257 and so on in
      // byte order. Bytes 0 to 32 come first, so a space (32) becomes 288, U+0120, and a newline
      // (10) becomes 266, U+010A. Each byte thus has a distinct character.
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      append_char(t[b], printable ? b : next++);
    }
    return t;
  }();
  return table;
}

// Works like add_normalizer: null adds nothing, a Sequence is flattened, and the order of the list
// is the order in which encode_plain applies the steps.
core::Result<void> add_pre_tokenizer(const json& spec, std::vector<PreStep>& steps) {
  if (spec.is_null()) return {};
  if (!spec.is_object() || !spec.contains("type") || !spec["type"].is_string()) {
    return core::Error{"tokenizer: pre-tokenizer without a type"};
  }
  const std::string type = spec["type"].get<std::string>();
  if (type == "Sequence") {
    const auto it = spec.find("pretokenizers");
    if (it == spec.end() || !it->is_array()) return core::Error{"tokenizer: pre-tokenizer Sequence without a list"};
    for (const json& inner : *it) {
      auto added = add_pre_tokenizer(inner, steps);
      if (!added) return added;
    }
    return {};
  }
  if (type == "Split") {
    SplitStep step;
    // A missing pattern reads as null and ends in the error branch below.
    const json pattern = spec.value("pattern", json{});
    if (pattern.is_object() && pattern.contains("Regex") && pattern["Regex"].is_string()) {
      auto regex = Regex::compile(pattern["Regex"].get<std::string>());
      if (!regex) return std::move(regex).error();
      step.regex = std::move(*regex);
    } else if (pattern.is_object() && pattern.contains("String") && pattern["String"].is_string()) {
      step.literal = pattern["String"].get<std::string>();
    } else {
      return core::Error{"tokenizer: Split without a pattern"};
    }
    // The default applies only when the key is absent. A value of another JSON type makes value()
    // throw, which from_json turns into an error.
    const std::string behavior = spec.value("behavior", std::string("Isolated"));
    static constexpr std::pair<std::string_view, Behavior> names[] = {
        {"Removed", Behavior::removed}, {"Isolated", Behavior::isolated},
        {"MergedWithPrevious", Behavior::merged_with_previous}, {"MergedWithNext", Behavior::merged_with_next},
        {"Contiguous", Behavior::contiguous}};
    const auto named = std::find_if(std::begin(names), std::end(names),
                                    [&](const auto& n) { return n.first == behavior; });
    if (named == std::end(names)) return core::Error{fmt::format("tokenizer: unknown Split behavior {}", behavior)};
    step.behavior = named->second;
    step.invert = spec.value("invert", false);
    steps.emplace_back(std::move(step));
    return {};
  }
  if (type == "ByteLevel") {
    ByteLevelStep step;
    // Absent keys mean true for both settings, unlike the member default of add_prefix_space.
    step.add_prefix_space = spec.value("add_prefix_space", true);
    if (spec.value("use_regex", true)) {
      auto regex = Regex::compile(gpt2_pattern);
      if (!regex) return std::move(regex).error();
      step.regex = std::move(*regex);
    }
    steps.emplace_back(std::move(step));
    return {};
  }
  return core::Error{fmt::format("tokenizer: unsupported pre-tokenizer {}", type)};
}

// ---- added tokens ----------------------------------------------------------------------

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  // The match counts only when the characters on both sides are not word characters, or the text
  // ends there.
  bool single_word = false;
  // White space to the left becomes part of the match, and rstrip does the same to the right.
  bool lstrip = false;
  bool rstrip = false;
  // Selects the matcher, and so whether the content is compared with normalised or raw text.
  bool normalized = false;
};

// Leftmost-longest matching of the added-token texts.
class AddedMatcher {
 public:
  // Files the token under its first byte and keeps the longest first, so the first hit in split is
  // the longest. The stable sort leaves equal lengths in the order they were added. Empty content
  // has no first byte and is ignored. Only the pointer is kept, so the token must outlive the
  // matcher.
  void add(const AddedToken* token) {
    if (token->content.empty()) return;
    auto& bucket = by_first_[static_cast<unsigned char>(token->content[0])];
    bucket.push_back(token);
    std::stable_sort(bucket.begin(), bucket.end(),
                     [](const AddedToken* a, const AddedToken* b) { return a->content.size() > b->content.size(); });
  }
  bool empty() const {
    return std::all_of(by_first_.begin(), by_first_.end(), [](const auto& b) { return b.empty(); });
  }

  struct Piece {
    Span span;
    const AddedToken* token;  // null for ordinary text
  };

  // Returns pieces that cover the text in order without gaps or overlaps; empty text gives none.
  std::vector<Piece> split(std::string_view text) const {
    std::vector<Piece> out;
    // Marks the end of the last emitted piece, while the scan position may run ahead of it over
    // text not yet emitted.
    std::size_t start_offset = 0;
    std::size_t at = 0;
    while (at < text.size()) {
      const AddedToken* hit = nullptr;
      for (const AddedToken* t : by_first_[static_cast<unsigned char>(text[at])]) {
        // compare shortens the range at the end of the text, so a token longer than what is left
        // is simply unequal.
        if (text.compare(at, t->content.size(), t->content) == 0) {
          hit = t;
          break;
        }
      }
      if (!hit) {
        // Stepping by one byte is enough: in UTF-8 a continuation byte never equals the first byte
        // of a character, so no token matches from the middle of one.
        ++at;
        continue;
      }
      std::size_t start = at;
      std::size_t stop = at + hit->content.size();
      // Set before the word test, so a rejected match is skipped as a whole. Its text stays
      // ordinary because start_offset does not move.
      at = stop;
      if (hit->single_word) {
        // A single-word token "cat" is refused in "concat", where "n" precedes it, but accepted in
        // "a cat.".
        const bool start_space = start == 0 || !is_word_char(last_char(text.substr(0, start)));
        const bool stop_space = stop == text.size() || !is_word_char(decode_char(text, stop));
        if (!start_space || !stop_space) continue;
      }
      if (hit->lstrip) {
        std::size_t s = start;
        while (s > 0) {
          std::size_t c = s - 1;
          while (c > 0 && (static_cast<unsigned char>(text[c]) & 0xC0) == 0x80) --c;
          if (!is_white_space(decode_char(text, c))) break;
          s = c;
        }
        // The previous token may already have taken this white space through rstrip. Stopping at
        // its end keeps the two spans from overlapping.
        start = std::max(s, start_offset);
      }
      if (hit->rstrip) {
        while (stop < text.size() && is_white_space(decode_char(text, stop))) stop += char_len(text, stop);
        at = stop;
      }
      if (start_offset < start) out.push_back({{start_offset, start}, nullptr});
      out.push_back({{start, stop}, hit});
      start_offset = stop;
    }
    if (start_offset != text.size()) out.push_back({{start_offset, text.size()}, nullptr});
    return out;
  }

 private:
  std::array<std::vector<const AddedToken*>, 256> by_first_;
};

// ---- BPE ----------------------------------------------------------------------------------

struct PairHash {
  // The key packs two ids, and multiplying mixes them before hashing; unsigned overflow simply
  // wraps.
  std::size_t operator()(std::uint64_t k) const { return std::hash<std::uint64_t>{}(k * 0x9E3779B97F4A7C15ull); }
};

// Merges are looked up by the ids of two neighbouring symbols, so encoding builds no joined
// strings while merging.
struct Bpe {
  std::unordered_map<std::string, std::uint32_t> vocab;
  // (left id << 32 | right id) → (rank, merged id)
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>, PairHash> merges;
  // When unset, characters the vocabulary lacks produce no id.
  std::optional<std::uint32_t> unk;
  std::string prefix;  // continuing_subword_prefix
  std::string suffix;  // end_of_word_suffix
  bool ignore_merges = false;

  std::optional<std::uint32_t> id_of(std::string_view s) const {
    const auto it = vocab.find(std::string(s));
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }

  // Starts with one symbol per character and keeps applying the best-ranked merge until none fits.
  // The symbols form a linked list inside a vector, so positions stay valid while neighbours
  // disappear. The resulting ids are appended to what the output already holds.
  void encode_word(std::string_view word, std::vector<std::uint32_t>& out) const {
    // A word that is itself in the vocabulary is taken whole; any other word still goes through
    // the merges.
    if (ignore_merges) {
      if (auto whole = id_of(word)) {
        out.push_back(*whole);
        return;
      }
    }
    struct Symbol {
      std::uint32_t id;
      int prev;
      int next;
      bool alive;
    };
    std::vector<Symbol> symbols;
    std::string key;
    for (std::size_t at = 0; at < word.size();) {
      const std::size_t n = char_len(word, at);
      key.clear();
      // The first character goes without the prefix and only the last gets the suffix. With the
      // prefix "##" and no suffix, "ab" looks up "a" and "##b".
      if (at > 0) key += prefix;
      key.append(word.substr(at, n));
      if (at + n == word.size()) key += suffix;
      at += n;
      std::optional<std::uint32_t> id = id_of(key);
      if (!id) id = unk;
      if (!id) continue;  // no unknown token: the character is dropped
      // The index counts kept symbols only, so the characters on either side of a dropped one
      // become neighbours and can merge.
      const int index = static_cast<int>(symbols.size());
      symbols.push_back({*id, index - 1, -1, true});
      if (index > 0) symbols[index - 1].next = index;
    }

    struct Merge {
      std::uint32_t rank;
      int pos;
      std::uint32_t new_id;
      // Together with std::greater this puts the lowest rank on top and, among equal ranks, the
      // leftmost position.
      bool operator>(const Merge& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    // The key must be packed exactly as load_bpe packs it, with the left id in the high half.
    auto lookup = [&](std::uint32_t a, std::uint32_t b) {
      const auto it = merges.find((static_cast<std::uint64_t>(a) << 32) | b);
      return it == merges.end() ? nullptr : &it->second;
    };
    std::priority_queue<Merge, std::vector<Merge>, std::greater<>> queue;
    for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i) {
      if (const auto* m = lookup(symbols[i].id, symbols[i + 1].id)) queue.push({m->first, i, m->second});
    }
    while (!queue.empty()) {
      const Merge top = queue.top();
      queue.pop();
      Symbol& left = symbols[top.pos];
      // Queue entries are not removed when a symbol changes, so each is tested when taken out.
      // This one is stale if its left symbol was absorbed or has no right neighbour any more.
      if (!left.alive || left.next < 0) continue;
      const int right_pos = left.next;
      const auto* now = lookup(left.id, symbols[right_pos].id);
      // The pair now at this position may differ from the one queued. If it no longer gives the
      // same id the entry is dropped; a changed pair that can merge was queued when it formed.
      if (!now || now->second != top.new_id) continue;
      // The merged symbol stays in the left slot and the right one is unlinked, which keeps slot
      // order equal to text order.
      left.id = top.new_id;
      symbols[right_pos].alive = false;
      left.next = symbols[right_pos].next;
      if (left.next >= 0) symbols[left.next].prev = top.pos;
      if (left.prev >= 0) {
        // The new id forms new pairs on both sides. With merges a+b, then a+ab, the word "aab"
        // first becomes "a", "ab"; this line queues the pair at position 0, which then gives
        // "aab".
        if (const auto* m = lookup(symbols[left.prev].id, left.id)) queue.push({m->first, left.prev, m->second});
      }
      if (left.next >= 0) {
        if (const auto* m = lookup(left.id, symbols[left.next].id)) queue.push({m->first, top.pos, m->second});
      }
    }
    for (const Symbol& s : symbols) {
      if (s.alive) out.push_back(s.id);
    }
  }
};

core::Result<Bpe> load_bpe(const json& model) {
  if (!model.is_object() || model.value("type", std::string("BPE")) != "BPE") {
    return core::Error{"tokenizer: only BPE models are supported"};
  }
  // The null test runs first, so the key is read from the model only when it is present. Both null
  // and 0 mean no dropout.
  if (!model.value("dropout", json{}).is_null() && model["dropout"].get<double>() > 0.0) {
    return core::Error{"tokenizer: BPE dropout is not supported"};
  }
  if (model.value("byte_fallback", false)) return core::Error{"tokenizer: byte fallback is not supported"};
  Bpe bpe;
  const auto vocab = model.find("vocab");
  if (vocab == model.end() || !vocab->is_object()) return core::Error{"tokenizer: BPE model without a vocab"};
  bpe.vocab.reserve(vocab->size());
  for (const auto& [token, id] : vocab->items()) {
    // Ids must fit 32 bits because a merge key packs two of them into 64.
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > 0xFFFFFFFFu) {
      return core::Error{fmt::format("tokenizer: vocab entry {} has no valid id", token)};
    }
    bpe.vocab.emplace(token, id.get<std::uint32_t>());
  }
  const auto merges = model.find("merges");
  if (merges != model.end() && !merges->is_null()) {
    if (!merges->is_array()) return core::Error{"tokenizer: BPE merges is not a list"};
    bpe.merges.reserve(merges->size());
    // The rank is the place in the file's list, so earlier merges win during encoding.
    std::uint32_t rank = 0;
    for (const json& m : *merges) {
      std::string a, b;
      if (m.is_string()) {
        const auto& line = m.get_ref<const std::string&>();
        const auto space = line.find(' ');
        // The string form needs exactly one space. Tokens that contain spaces can only be given in
        // the array form.
        if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
          return core::Error{fmt::format("tokenizer: merge {} is not two tokens", line)};
        }
        a = line.substr(0, space);
        b = line.substr(space + 1);
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        a = m[0].get<std::string>();
        b = m[1].get<std::string>();
      } else {
        return core::Error{"tokenizer: merge is not two tokens"};
      }
      const auto ia = bpe.id_of(a);
      const auto ib = bpe.id_of(b);
      const auto joined = bpe.id_of(a + b.substr(std::min(b.size(), bpe.prefix.size())));
      // Merges are stored by id, so one with an id missing cannot be represented and fails the
      // load.
      if (!ia || !ib || !joined) return core::Error{fmt::format("tokenizer: merge {} {} is not in the vocab", a, b)};
      // If a pair is listed twice the first entry stays, although the rank still advances.
      bpe.merges.emplace((static_cast<std::uint64_t>(*ia) << 32) | *ib, std::pair{rank++, *joined});
    }
  }
  // Treats an absent key, null and a value that is not a string alike, as empty text.
  auto text_of = [&](const char* key) {
    const json v = model.value(key, json{});
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  bpe.prefix = text_of("continuing_subword_prefix");
  bpe.suffix = text_of("end_of_word_suffix");
  bpe.ignore_merges = model.value("ignore_merges", false);
  // An unknown token that the vocabulary lacks leaves unk unset, the same as naming none.
  if (const std::string unk = text_of("unk_token"); !unk.empty()) bpe.unk = bpe.id_of(unk);
  return bpe;
}

}  // namespace

// ---- the tokenizer ---------------------------------------------------------------------------

struct Tokenizer::Impl {
  // The matchers hold plain pointers to these tokens; separate allocations keep the addresses
  // stable while the list grows.
  std::vector<std::unique_ptr<AddedToken>> added;
  std::unordered_map<std::string, std::uint32_t> added_ids;
  AddedMatcher raw_matcher;         // tokens matched before normalisation
  AddedMatcher normalized_matcher;  // tokens matched after it
  Normalizer normalizer;
  std::vector<PreStep> pre_steps;
  Bpe bpe;

  using Cache = std::unordered_map<std::string, std::vector<std::uint32_t>>;

  // Normalised text through the pre-tokenizers and the model.
  void encode_plain(std::string_view text, std::vector<std::uint32_t>& out, Cache& cache) const {
    // Each step replaces the list of pieces with the parts it makes of them. The pieces are copies
    // rather than views because a byte-level step rewrites their bytes.
    std::vector<std::string> pieces{std::string(text)};
    for (const PreStep& step : pre_steps) {
      std::vector<std::string> next;
      next.reserve(pieces.size());
      for (const std::string& piece : pieces) {
        if (const auto* split = std::get_if<SplitStep>(&step)) {
          for (const auto& [s, e] : split_spans(*split, piece)) next.push_back(piece.substr(s, e - s));
          continue;
        }
        const auto& byte_level = std::get<ByteLevelStep>(step);
        std::string base = piece;
        // This applies to each piece that reaches the step, not only to the start of the text, so
        // pieces cut by an earlier Split get a space too.
        if (byte_level.add_prefix_space && !base.starts_with(' ')) base.insert(0, 1, ' ');
        std::vector<Span> spans{{0, base.size()}};
        if (byte_level.regex) spans = isolated_spans(*byte_level.regex, base);
        const auto& table = byte_chars();
        for (const auto& [s, e] : spans) {
          if (s == e) continue;
          std::string mapped;
          // No table entry is longer than two bytes, so twice the length is always enough.
          mapped.reserve((e - s) * 2);
          for (std::size_t i = s; i < e; ++i) mapped += table[static_cast<unsigned char>(base[i])];
          next.push_back(std::move(mapped));
        }
      }
      std::erase_if(next, [](const std::string& p) { return p.empty(); });
      pieces = std::move(next);
    }
    for (const std::string& piece : pieces) {
      // A repeated piece is merged once and its ids are reused. Pieces that yield no ids are
      // cached as well.
      auto hit = cache.find(piece);
      if (hit == cache.end()) {
        std::vector<std::uint32_t> ids;
        bpe.encode_word(piece, ids);
        hit = cache.emplace(piece, std::move(ids)).first;
      }
      out.insert(out.end(), hit->second.begin(), hit->second.end());
    }
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Tokenizer::~Tokenizer() = default;

// Invalid JSON is reported through a discarded value rather than an exception. The try block is
// for members of the wrong type, which throw when read. On any failure the partly filled Impl is
// destroyed and no tokenizer is returned.
core::Result<std::shared_ptr<const Tokenizer>> Tokenizer::from_json(std::string_view text) {
  const json root = json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return core::Error{"tokenizer: file is not a JSON object"};
  try {
    auto impl = std::make_unique<Impl>();
    auto bpe = load_bpe(root.value("model", json{}));
    if (!bpe) return std::move(bpe).error();
    impl->bpe = std::move(*bpe);
    if (auto n = add_normalizer(root.value("normalizer", json{}), impl->normalizer); !n) return std::move(n).error();
    if (auto p = add_pre_tokenizer(root.value("pre_tokenizer", json{}), impl->pre_steps); !p) {
      return std::move(p).error();
    }
    const json added = root.value("added_tokens", json::array());
    if (!added.is_array()) return core::Error{"tokenizer: added_tokens is not a list"};
    for (const json& a : added) {
      // The contains tests come before the lookups because reading a missing key from a const JSON
      // object is not allowed.
      if (!a.is_object() || !a.contains("content") || !a["content"].is_string() || !a.contains("id") ||
          !a["id"].is_number_unsigned() || a["id"].get<std::uint64_t>() > 0xFFFFFFFFu) {
        return core::Error{"tokenizer: added token without content or id"};
      }
      auto token = std::make_unique<AddedToken>();
      token->content = a["content"].get<std::string>();
      token->id = a["id"].get<std::uint32_t>();
      token->single_word = a.value("single_word", false);
      token->lstrip = a.value("lstrip", false);
      token->rstrip = a.value("rstrip", false);
      // Without an explicit setting, a special token is matched on the raw text and any other
      // token on the normalised text.
      token->normalized = a.value("normalized", !a.value("special", false));
      // If the same content appears twice, the first id stays.
      impl->added_ids.emplace(token->content, token->id);
      impl->added.push_back(std::move(token));
    }
    for (const auto& token : impl->added) {
      (token->normalized ? impl->normalized_matcher : impl->raw_matcher).add(token.get());
    }
    return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(impl)));
  } catch (const std::exception& e) {  // a value of the wrong JSON type
    return core::Error{fmt::format("tokenizer: malformed file: {}", e.what())};
  }
}

core::Result<std::shared_ptr<const Tokenizer>> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = core::read_file(path);
  if (!text) return std::move(text).error();
  return from_json(*text);
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens take precedence over a vocabulary entry with the same text.
  if (const auto it = impl_->added_ids.find(std::string(token)); it != impl_->added_ids.end()) return it->second;
  return impl_->bpe.id_of(token);
}

core::Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text) const {
  // Checked before anything else because the character helpers and the normalizer rely on
  // well-formed input.
  if (!core::is_valid_utf8(text)) return core::Error{"tokenizer: text is not valid UTF-8"};
  std::vector<std::uint32_t> ids;
  // Only an estimate of about one id per three bytes; the vector grows if more are needed.
  ids.reserve(text.size() / 3 + 8);
  // Living for one call only, the cache needs no lock when several threads share the tokenizer.
  Impl::Cache cache;
  const Impl& m = *impl_;
  for (const auto& raw : m.raw_matcher.split(text)) {
    if (raw.token) {
      // A matched token gives its id directly, so its text never reaches the normalizer or the
      // merges.
      ids.push_back(raw.token->id);
      continue;
    }
    // Each stretch between raw tokens is normalised by itself. Spans found below are offsets into
    // this string, not into the input, since normalising can change lengths; it has to stay alive
    // while its pieces are encoded.
    const std::string normalized = m.normalizer.apply(text.substr(raw.span.first, raw.span.second - raw.span.first));
    for (const auto& piece : m.normalized_matcher.split(normalized)) {
      if (piece.token) {
        ids.push_back(piece.token->id);
        continue;
      }
      m.encode_plain(std::string_view(normalized).substr(piece.span.first, piece.span.second - piece.span.first),
                     ids, cache);
    }
  }
  return ids;
}

}  // namespace tokenizer
