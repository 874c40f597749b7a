/*
 * Turns a chat request's messages into a prompt and makes up repeatable answers and embeddings
 * from it. Reading builds two things side by side: the joined text, whose hash seeds the generated
 * pieces, and a list of token ids, which gives the prompt's length and can be compared between
 * requests. All the output comes from hashes and a seeded number sequence, with no clock or shared
 * state, so equal input gives equal output on any run or thread. The first refused message or part
 * ends the reading, and the partly built prompt is dropped.
 */
#include "answer.h"

#include <array>
#include <optional>

namespace fake_llama {

namespace {

using nlohmann::json;

// U+FFFD stands for the byte tokens a real model emits that form no character.
constexpr std::array<std::string_view, 33> answer_vocab = {
    " the", " cat", " sat", " on", " a", " warm", " mat", " and", " looked", " at", " me", ",",
    ".", " 猫", " 你好", " 世界", " model", " answer", " node", " token", " quick", " brown",
    " fox", " jumps", " over", " lazy", " dog", " 今天", " 天气", " 很好", "!", " yes", " \uFFFD"};

// " step" stands here twice, so it is drawn about twice as often as the others.
constexpr std::array<std::string_view, 12> reasoning_vocab = {
    " Let", " me", " think", " about", " this", " step", " by", " step", " 嗯", " so",
    " first", "..."};

// Media count as a fixed block of tokens, as a projector turns them into embeddings.
constexpr int tokens_per_media_part = 64;

// 64-bit FNV-1a, used because its result is fixed by the algorithm, while std::hash may differ
// between libraries. Going through unsigned char keeps bytes above 127 from being sign-extended.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// One step of the SplitMix64 generator. It advances the caller's state, so repeated calls walk a
// sequence fixed by the starting value.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The prompt's hash and the salt fix the sequence, so a larger count extends a smaller one's
// pieces instead of changing them. The count must not be negative, because reserve would see a
// huge size; zero gives no pieces.
template <std::size_t N>
std::vector<std::string> pick(std::string_view prompt, std::uint64_t salt, int count,
                              const std::array<std::string_view, N>& vocab) {
  std::uint64_t state = fnv1a(prompt) ^ salt;
  std::vector<std::string> pieces;
  pieces.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) pieces.emplace_back(vocab[splitmix(state) % N]);
  // The vocabulary carries its blanks in front of words; without this cut the joined answer would
  // begin with one.
  if (!pieces.empty() && pieces.front().starts_with(' ')) pieces.front().erase(0, 1);
  return pieces;
}

// About four bytes a token, as a real tokenizer gives for English text.
void add_text_tokens(std::string_view text, Prompt& prompt) {
  // Each block of up to four bytes becomes one id: "hello" gives "hell" and "o", so two. A block
  // may cut a UTF-8 character, which does no harm as the bytes are only hashed.
  for (std::size_t at = 0; at < text.size(); at += 4) {
    prompt.ids.push_back(static_cast<std::uint32_t>(fnv1a(text.substr(at, 4))));
  }
}

// Seeding from the data gives the same media the same ids, whatever its size.
void add_media_tokens(std::string_view data, Prompt& prompt) {
  std::uint64_t state = fnv1a(data);
  for (int i = 0; i < tokens_per_media_part; ++i) prompt.ids.push_back(static_cast<std::uint32_t>(splitmix(state)));
}

// Appends one content part to the prompt; the text is why the part is refused.
std::string read_part(const json& part, Prompt& prompt) {
  if (!part.is_object() || !part.contains("type") || !part["type"].is_string()) {
    return "each content part needs a \"type\"";
  }
  const std::string type = part["type"];
  if (type == "text") {
    if (!part.contains("text") || !part["text"].is_string()) return "text part without \"text\"";
    // Text and ids must grow together: the text seeds the answer, the ids are counted and
    // compared.
    prompt.text += part["text"].get<std::string>();
    add_text_tokens(part["text"].get_ref<const std::string&>(), prompt);
    return {};
  }
  if (type == "image_url") {
    const json& image = part.value("image_url", json{});
    if (!image.is_object() || !image.contains("url") || !image["url"].is_string()) {
      return "image_url part without \"image_url.url\"";
    }
    prompt.text += image["url"].get<std::string>();
    add_media_tokens(image["url"].get_ref<const std::string&>(), prompt);
    ++prompt.image_parts;
  } else if (type == "input_audio") {
    const json& audio = part.value("input_audio", json{});
    if (!audio.is_object() || !audio.contains("data") || !audio["data"].is_string() ||
        !audio.contains("format") || !audio["format"].is_string()) {
      return "input_audio part without \"input_audio.data\" and \"input_audio.format\"";
    }
    // The format enters the text but not the ids, so it can change the answer without changing the
    // token count.
    prompt.text += audio["format"].get<std::string>();
    prompt.text += audio["data"].get<std::string>();
    add_media_tokens(audio["data"].get_ref<const std::string&>(), prompt);
    ++prompt.audio_parts;
  } else {
    return "unsupported content part type: " + type;
  }
  return {};
}

// The real server reads the role with a typed JSON getter, whose exception it answers as 500.
std::optional<PromptError> role_error(const json& message) {
  if (!message.is_object()) return PromptError{500, "[json.exception.type_error.302] type must be object"};
  const auto role = message.find("role");
  if (role == message.end()) return PromptError{500, "[json.exception.out_of_range.403] key 'role' not found"};
  if (!role->is_string()) {
    return PromptError{500, std::string{"[json.exception.type_error.302] type must be string, but is "} + role->type_name()};
  }
  return std::nullopt;
}

std::optional<PromptError> read_message(const json& message, Prompt& prompt) {
  if (auto error = role_error(message)) return error;
  // role_error has made sure that the key exists and is a string; indexing a const object with a
  // missing key is undefined.
  const std::string& role = message["role"].get_ref<const std::string&>();
  prompt.text += role;
  prompt.text += '\n';
  // The chat template's markers around the message.
  std::uint64_t marker = fnv1a(role);
  // The four ids depend on the role alone. A "user" message saying "hello" thus costs 4 + 2 = 6
  // tokens.
  for (int i = 0; i < 4; ++i) prompt.ids.push_back(static_cast<std::uint32_t>(splitmix(marker)));
  const json& content = message.value("content", json{});
  if (content.is_string()) {
    prompt.text += content.get<std::string>();
    add_text_tokens(content.get_ref<const std::string&>(), prompt);
  } else if (content.is_array()) {
    for (const json& part : content) {
      if (auto error = read_part(part, prompt); !error.empty()) return PromptError{400, error};
    }
  } else if (!content.is_null()) {
    // Null or absent content is accepted and adds only the role's text and markers.
    return PromptError{400, "message content must be a string or an array of parts"};
  }
  prompt.text += '\n';
  return std::nullopt;
}

}  // namespace

std::variant<Prompt, PromptError> read_prompt(const json& messages) {
  if (!messages.is_array()) return PromptError{400, "Expected 'messages' to be an array"};
  Prompt prompt;
  for (const json& message : messages) {
    if (auto error = read_message(message, prompt)) return *error;
  }
  return prompt;
}

// Takes the upper half of the hash where add_text_tokens takes the lower, so a generated piece and
// the same bytes in a prompt normally get different ids.
std::uint32_t piece_id(std::string_view piece) { return static_cast<std::uint32_t>(fnv1a(piece) >> 32); }

std::vector<std::string> answer_pieces(std::string_view prompt, int count, bool multibyte_first) {
  auto pieces = pick(prompt, 0, count, answer_vocab);
  // Replaces the first piece instead of adding one, which keeps the count as asked.
  if (multibyte_first && !pieces.empty()) pieces.front() = "猫";
  return pieces;
}

std::vector<std::string> reasoning_pieces(std::string_view prompt, int count) {
  // The salt gives the reasoning a different sequence from the answer's for the same prompt.
  return pick(prompt, 0x5eed, count, reasoning_vocab);
}

std::vector<double> embedding_row(std::uint32_t token_id, int dim) {
  std::uint64_t state = 0x1000193ull * (static_cast<std::uint64_t>(token_id) + 1);
  std::vector<double> row;
  row.reserve(static_cast<std::size_t>(dim));
  for (int i = 0; i < dim; ++i) {
    // The remainder is 0 to 2048, shifted to -1024 to 1024 and then scaled: 1536 gives 512 / 1024
    // = 0.5. The cast to int comes before the subtraction, which would wrap in unsigned
    // arithmetic.
    row.push_back(static_cast<double>(static_cast<int>(splitmix(state) % 2049) - 1024) / 1024.0);
  }
  return row;
}

}  // namespace fake_llama
