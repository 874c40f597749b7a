/*
 * Checks the proofs by which bridge and page show each other that they know the same token, and a
 * limiter for log lines that repeat. A proof is an HMAC over role, host and both nonces as well as
 * the token, so known values, changed inputs, comparison and frame parsing are each tested. The
 * limiter is given its time points by the caller, so its test runs without waiting.
 */
#include "shell/bridge_proof.h"

#include <string>

#include <gtest/gtest.h>

#include "shell/repeated_line.h"

namespace {

const std::string token(64, 'a');
const std::string page_nonce(64, '1');
const std::string server_nonce(64, '2');

// The values the page computes with WebCrypto for the same inputs.
TEST(BridgeProof, KnownHmacsForBothRoles) {
  EXPECT_EQ(shell::bridge_proof(shell::ProofRole::server, token, "127.0.0.1:8080", page_nonce, server_nonce),
            "d9b7d88f5535197c7522e1c94bdef2f336988bfef96f0a529a1140c7ce533347");
  EXPECT_EQ(shell::bridge_proof(shell::ProofRole::page, token, "127.0.0.1:8080", page_nonce, server_nonce),
            "63e17482067f1d8480cfa29b600e64628713a7b781135e31debf3047cf549e07");
}

// Each variant changes exactly one of the five inputs. If one were left out of the hash, a proof
// could be reused for another role, token, address or connection.
TEST(BridgeProof, EveryInputChangesTheProof) {
  const auto base = shell::bridge_proof(shell::ProofRole::page, token, "127.0.0.1:8080", page_nonce, server_nonce);
  // Differs from both nonces, so swapping it in for either one is a real change.
  const std::string other(64, '3');
  const std::string variants[] = {
      shell::bridge_proof(shell::ProofRole::server, token, "127.0.0.1:8080", page_nonce, server_nonce),
      shell::bridge_proof(shell::ProofRole::page, std::string(64, 'b'), "127.0.0.1:8080", page_nonce, server_nonce),
      shell::bridge_proof(shell::ProofRole::page, token, "127.0.0.1:8081", page_nonce, server_nonce),
      shell::bridge_proof(shell::ProofRole::page, token, "127.0.0.1:8080", other, server_nonce),
      shell::bridge_proof(shell::ProofRole::page, token, "127.0.0.1:8080", page_nonce, other),
  };
  for (const auto& v : variants) EXPECT_NE(v, base);
}

TEST(BridgeProof, MatchingAndFrames) {
  const auto proof = shell::bridge_proof(shell::ProofRole::page, token, "h", page_nonce, server_nonce);
  EXPECT_TRUE(shell::proof_matches(proof, proof));
  EXPECT_FALSE(shell::proof_matches(proof, proof.substr(1)));
  // Same length as the proof, so here the content has to decide, not the length check.
  EXPECT_FALSE(shell::proof_matches(proof, std::string(proof.size(), '0')));
  // Two empty strings are equal, yet must not match: an empty proof proves nothing.
  EXPECT_FALSE(shell::proof_matches("", ""));

  // Reading only extracts the text, so a two-character proof is returned; whether it is right is
  // left to proof_matches.
  EXPECT_EQ(shell::read_proof_frame(R"({"type":"proof","proof":"ab"})"), std::optional<std::string>("ab"));
  for (const char* frame : {R"({"type":"invoke","id":1,"name":"get_config"})", R"({"type":"proof","proof":5})",
                            R"({"type":"proof"})", "not json", "[]"}) {
    EXPECT_EQ(shell::read_proof_frame(frame), std::nullopt) << frame;
  }

  EXPECT_TRUE(shell::well_formed_nonce(page_nonce));
  // Each value breaks one rule: one character short, one too many, upper case, and a letter that
  // is not a hex digit.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), std::string(64, 'g')}) {
    EXPECT_FALSE(shell::well_formed_nonce(bad)) << bad;
  }
}

TEST(RepeatedLine, OneLinePerIntervalWithTheCountHeldBack) {
  using namespace std::chrono_literals;
  shell::RepeatedLine line{60s};
  const shell::RepeatedLine::Clock::time_point t0{};
  // The number is how many calls were held back since the last line, so the first line carries 0.
  EXPECT_EQ(line.pass(t0 + 1s), std::optional<std::uint64_t>(0));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(line.pass(t0 + 2s), std::nullopt);
  // Exactly 60 seconds after the line at 1 s, so the end of the interval already lets a line
  // through. It reports the 1000 refused calls and starts the count again.
  EXPECT_EQ(line.pass(t0 + 61s), std::optional<std::uint64_t>(1000));
  EXPECT_EQ(line.pass(t0 + 62s), std::nullopt);
  // Only the call at 62 s was held back since then.
  EXPECT_EQ(line.pass(t0 + 200s), std::optional<std::uint64_t>(1));
  EXPECT_EQ(shell::held_back_text(0), "");
  EXPECT_EQ(shell::held_back_text(7), " (7 more since the last one logged)");
}

}  // namespace
