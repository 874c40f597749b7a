#pragma once

// How a page and the bridge show each other that they hold the launch token
// without sending it: the page offers a fresh nonce in its subprotocols, the
// server answers with its own nonce and an HMAC-SHA256 over both, keyed by
// the token; only a page that has checked that answer sends its own HMAC.
// Whoever listens on the port in the client's place learns two nonces and
// nothing that opens the bridge later: the next server nonce is new.
//
//   page → server   Sec-WebSocket-Protocol: velmorastic-bridge, nonce.NP
//   server → page   {"type":"challenge","nonce":NS,"proof":HEX}
//   page → server   {"type":"proof","proof":HEX}
//   server → page   {"type":"welcome"}   (then invokes are taken)
//
// A proof is the lowercase hex HMAC-SHA256, keyed by the token's text, of
// "velmorastic-bridge ROLE\nHOST\nNP\nNS" with ROLE "server" or "page" and
// HOST "127.0.0.1:PORT"; nonces are 64 lowercase hex digits.

#include <optional>
#include <string>
#include <string_view>

namespace shell {

enum class ProofRole { server, page };

std::string bridge_proof(ProofRole role, std::string_view token, std::string_view host, std::string_view page_nonce,
                         std::string_view server_nonce);

// Constant time in the length of `expected`.
bool proof_matches(std::string_view expected, std::string_view offered);

// 64 lowercase hex digits.
bool well_formed_nonce(std::string_view nonce);

std::string challenge_frame(std::string_view server_nonce, std::string_view proof);
// The proof of a {"type":"proof","proof":…} frame; nothing for any other frame.
std::optional<std::string> read_proof_frame(std::string_view text);
std::string welcome_frame();

}  // namespace shell
