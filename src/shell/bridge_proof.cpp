/*
 * Computes and compares the handshake proofs, and writes and reads their frames. Both sides'
 * proofs come from the same token, host and nonces and differ only by role. read_proof_frame just
 * extracts the offered text; whether it is right is for proof_matches to tell.
 */
#include "shell/bridge_proof.h"

#include <sodium.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace shell {

namespace {

constexpr std::size_t nonce_length = 64;

bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string bridge_proof(ProofRole role, std::string_view token, std::string_view host, std::string_view page_nonce,
                         std::string_view server_nonce) {
  // The role is part of the message, so one side's proof cannot be echoed as the other's.
  const std::string message = fmt::format("velmorastic-bridge {}\n{}\n{}\n{}", role == ProofRole::server ? "server" : "page",
                                          host, page_nonce, server_nonce);
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&state, mac);
  // The state is derived from the token, so it is wiped once the MAC is out.
  sodium_memzero(&state, sizeof state);
  std::string hex;
  hex.reserve(2 * sizeof mac);
  for (unsigned char b : mac) hex += fmt::format("{:02x}", b);
  return hex;
}

bool proof_matches(std::string_view expected, std::string_view offered) {
  // sodium_memcmp reads the same count from both buffers, so the lengths must agree first; an
  // empty expected proof matches nothing.
  if (expected.empty() || expected.size() != offered.size()) return false;
  return sodium_memcmp(expected.data(), offered.data(), expected.size()) == 0;
}

bool well_formed_nonce(std::string_view nonce) { return nonce.size() == nonce_length && lower_hex(nonce); }

std::string challenge_frame(std::string_view server_nonce, std::string_view proof) {
  nlohmann::ordered_json frame = {{"type", "challenge"}, {"nonce", server_nonce}, {"proof", proof}};
  return frame.dump();
}

std::optional<std::string> read_proof_frame(std::string_view text) {
  if (text.size() > 1024) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, which is not an object. That test
  // comes first because value() throws on a non-object.
  auto frame = nlohmann::json::parse(text, nullptr, false);
  if (!frame.is_object() || frame.value("type", nlohmann::json()) != "proof") return std::nullopt;
  auto proof = frame.find("proof");
  if (proof == frame.end() || !proof->is_string()) return std::nullopt;
  return proof->get<std::string>();
}

std::string welcome_frame() { return R"({"type":"welcome"})"; }

}  // namespace shell
