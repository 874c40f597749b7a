#include "answer.h"

#include <array>

namespace fake_llama {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 32> answer_vocab = {
    " the", " cat", " sat", " on", " a", " warm", " mat", " and", " looked", " at", " me", ",",
    ".", " 猫", " 你好", " 世界", " model", " answer", " node", " token", " quick", " brown",
    " fox", " jumps", " over", " lazy", " dog", " 今天", " 天气", " 很好", "!", " yes"};

constexpr std::array<std::string_view, 12> reasoning_vocab = {
    " Let", " me", " think", " about", " this", " step", " by", " step", " 嗯", " so",
    " first", "..."};

// Media count as a fixed block of tokens, as a projector turns them into embeddings.
constexpr int tokens_per_media_part = 64;

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

template <std::size_t N>
std::vector<std::string> pick(std::string_view prompt, std::uint64_t salt, int count,
                              const std::array<std::string_view, N>& vocab) {
  std::uint64_t state = fnv1a(prompt) ^ salt;
  std::vector<std::string> pieces;
  pieces.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) pieces.emplace_back(vocab[splitmix(state) % N]);
  if (!pieces.empty() && pieces.front().starts_with(' ')) pieces.front().erase(0, 1);
  return pieces;
}

int text_tokens(std::string_view text) { return static_cast<int>((text.size() + 3) / 4); }

// Appends one content part to the prompt; the text is why the part is refused.
std::string read_part(const json& part, Prompt& prompt) {
  if (!part.is_object() || !part.contains("type") || !part["type"].is_string()) {
    return "each content part needs a \"type\"";
  }
  const std::string type = part["type"];
  if (type == "text") {
    if (!part.contains("text") || !part["text"].is_string()) return "text part without \"text\"";
    prompt.text += part["text"].get<std::string>();
    prompt.tokens += text_tokens(part["text"].get_ref<const std::string&>());
    return {};
  }
  if (type == "image_url") {
    const json& image = part.value("image_url", json{});
    if (!image.is_object() || !image.contains("url") || !image["url"].is_string()) {
      return "image_url part without \"image_url.url\"";
    }
    prompt.text += image["url"].get<std::string>();
  } else if (type == "input_audio") {
    const json& audio = part.value("input_audio", json{});
    if (!audio.is_object() || !audio.contains("data") || !audio["data"].is_string() ||
        !audio.contains("format") || !audio["format"].is_string()) {
      return "input_audio part without \"input_audio.data\" and \"input_audio.format\"";
    }
    prompt.text += audio["format"].get<std::string>();
    prompt.text += audio["data"].get<std::string>();
  } else {
    return "unsupported content part type: " + type;
  }
  ++prompt.media_parts;
  prompt.tokens += tokens_per_media_part;
  return {};
}

std::string read_message(const json& message, Prompt& prompt) {
  if (!message.is_object() || !message.contains("role") || !message["role"].is_string()) {
    return "each message needs a \"role\"";
  }
  prompt.text += message["role"].get<std::string>();
  prompt.text += '\n';
  const json& content = message.value("content", json{});
  if (content.is_string()) {
    prompt.text += content.get<std::string>();
    prompt.tokens += text_tokens(content.get_ref<const std::string&>());
  } else if (content.is_array()) {
    for (const json& part : content) {
      if (auto error = read_part(part, prompt); !error.empty()) return error;
    }
  } else if (!content.is_null()) {
    return "message content must be a string or an array of parts";
  }
  prompt.text += '\n';
  return {};
}

}  // namespace

std::variant<Prompt, std::string> read_prompt(const json& messages) {
  if (!messages.is_array()) return std::string{"Expected 'messages' to be an array"};
  Prompt prompt;
  for (const json& message : messages) {
    if (auto error = read_message(message, prompt); !error.empty()) return error;
    prompt.tokens += 4;  // role markers of the chat template
  }
  return prompt;
}

std::vector<std::string> answer_pieces(std::string_view prompt, int count, bool multibyte_first) {
  auto pieces = pick(prompt, 0, count, answer_vocab);
  if (multibyte_first && !pieces.empty()) pieces.front() = "猫";
  return pieces;
}

std::vector<std::string> reasoning_pieces(std::string_view prompt, int count) {
  return pick(prompt, 0x5eed, count, reasoning_vocab);
}

std::vector<double> embedding_row(std::uint32_t token_id, int dim) {
  std::uint64_t state = 0x1000193ull * (static_cast<std::uint64_t>(token_id) + 1);
  std::vector<double> row;
  row.reserve(static_cast<std::size_t>(dim));
  for (int i = 0; i < dim; ++i) {
    row.push_back(static_cast<double>(static_cast<int>(splitmix(state) % 2049) - 1024) / 1024.0);
  }
  return row;
}

}  // namespace fake_llama
