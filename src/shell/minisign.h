#pragma once

// Verification of minisign signatures (Ed25519), the form in which updates
// are signed. Both signature algorithms are read: "ED" signs the BLAKE2b-512
// hash of the file (the default of current minisign), "Ed" the file itself.
// The trusted comment is covered by the global signature and checked too.
//
// Accepted text forms:
// - public key: the key line (base64 of "Ed" + key id + key, 56 characters),
//   or the base64 of a whole public-key file (the 152-character form of the
//   build setting);
// - signature: the .minisig file text, or its base64.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace shell::minisign {

namespace texts {
inline constexpr std::string_view bad_public_key = "更新公钥格式无效";
inline constexpr std::string_view unsigned_package = "更新包未签名，已拒绝安装";
inline constexpr std::string_view bad_signature_format = "更新包签名格式无效，已拒绝安装";
inline constexpr std::string_view unsupported_algorithm = "更新包签名算法不受支持，已拒绝安装";
inline constexpr std::string_view other_key = "更新包签名所用密钥与更新公钥不符，已拒绝安装";
inline constexpr std::string_view signature_mismatch = "更新包签名校验失败，已拒绝安装";
inline constexpr std::string_view trusted_comment_mismatch = "更新包签名的可信注释校验失败，已拒绝安装";
inline constexpr std::string_view unreadable_file = "无法读取更新包: {}";
}  // namespace texts

// The trusted comment of a verified signature.
struct Verified {
  std::string trusted_comment;
};

// Verifies bytes as they come, e.g. while a package downloads, so the file
// needs no second read: start(), update() with every piece in order, then
// finish(). Memory stays flat for either form.
class Verifier {
 public:
  // Reads the key and the signature; an error is the one verify_file answers.
  static core::Result<Verifier> start(std::string_view public_key, std::string_view signature);
  Verifier(Verifier&&) noexcept;
  Verifier& operator=(Verifier&&) noexcept;
  ~Verifier();

  void update(std::string_view piece);
  // The outcome for all bytes given so far. Once only.
  core::Result<Verified> finish();

 private:
  struct State;
  explicit Verifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Verifies `file` against the signature with the public key. Reads the file
// once, in pieces, for either form: memory stays flat. Blocking.
core::Result<Verified> verify_file(std::string_view public_key, std::string_view signature,
                                   const std::filesystem::path& file);

// The same over bytes in memory.
core::Result<Verified> verify_bytes(std::string_view public_key, std::string_view signature, std::string_view data);

}  // namespace shell::minisign
