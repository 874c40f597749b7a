/*
 * Checks an Ed25519 signature in two parts: one over the message, then the global one over that
 * signature and the trusted comment. parse() turns both texts into one Parsed value, and the later
 * steps work from that alone. Verifier hashes the message piece by piece and decides in finish();
 * verify_file() is the same path fed from a file. verify_bytes() has the whole message at hand and
 * goes through check() directly.
 */
#include "shell/minisign.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "shell/log.h"

namespace shell::minisign {

namespace {


constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t key_id_size = 8;
// Both blobs open with two algorithm bytes and the key id; the key or the signature fills the
// rest.
constexpr std::size_t key_blob_size = 2 + key_id_size + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr std::size_t signature_blob_size = 2 + key_id_size + crypto_sign_BYTES;       // 74
constexpr std::size_t prehash_size = crypto_generichash_BYTES_MAX;                     // 64

using Bytes = std::vector<unsigned char>;
using KeyId = std::array<unsigned char, key_id_size>;

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

core::Error error(std::string_view text) { return core::Error{std::string(text)}; }

// sodium_init() answers 0 the first time, 1 when already set up and -1 on failure, hence >= 0. The
// static keeps the first outcome, a failure included, for the life of the process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<Bytes> from_base64(std::string_view text) {
  // Room for the decoded bytes, rounded up: 56 characters give 56 / 4 * 3 + 3 = 45, enough for the
  // 42 of a key line.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can stop at a character it does not know and still report
  // success. Comparing that end with the end of the text is what refuses trailing characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The views point into `text`, which must outlive them. Blank lines at the end are dropped, so
// four lines count as four with or without a final newline; blank lines in between stay and count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && core::trim_ascii(lines.back()).empty()) lines.pop_back();
  return lines;
}

std::optional<PublicKey> key_from_line(std::string_view line) {
  auto blob = from_base64(core::trim_ascii(line));
  // The size is tested before the first two bytes are read, and it fixes the offsets of the copies
  // below: the id at 2 to 9, the key at 10 to 41.
  if (!blob || blob->size() != key_blob_size || (*blob)[0] != 'E' || (*blob)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::copy_n(blob->begin() + 2, key_id_size, key.id.begin());
  std::copy_n(blob->begin() + 2 + key_id_size, key.key.size(), key.key.begin());
  return key;
}

core::Result<PublicKey> parse_public_key(std::string_view text) {
  text = core::trim_ascii(text);
  if (auto key = key_from_line(text)) return *key;
  // The base64 of a key file: a comment line, then the key line.
  if (auto file = from_base64(text)) {
    const std::string content(file->begin(), file->end());
    for (auto line : lines_of(content)) {
      if (line.starts_with(untrusted_prefix) || core::trim_ascii(line).empty()) continue;
      // The first line that is neither comment nor blank decides; a key further down is not looked
      // for.
      if (auto key = key_from_line(line)) return *key;
      break;
    }
  }
  return error(texts::bad_public_key);
}

core::Result<Signature> parse_signature(std::string_view text) {
  if (core::trim_ascii(text).empty()) return error(texts::unsigned_package);
  // Declared out here because `text` and the lines cut from it may view this string until the
  // function returns.
  std::string decoded;
  // The space and the colon of the prefix are not base64 characters, so text that holds it is the
  // file itself and text without it has to decode.
  if (text.find(untrusted_prefix) == std::string_view::npos) {
    auto file = from_base64(core::trim_ascii(text));
    if (!file) return error(texts::bad_signature_format);
    decoded.assign(file->begin(), file->end());
    text = decoded;
  }
  const auto lines = lines_of(text);
  // The order is fixed: comment, message signature, trusted comment, global signature. The count
  // is tested first, so the indexes below exist.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
    return error(texts::bad_signature_format);
  }
  const auto blob = from_base64(core::trim_ascii(lines[1]));
  const auto global = from_base64(core::trim_ascii(lines[3]));
  if (!blob || blob->size() != signature_blob_size || !global || global->size() != crypto_sign_BYTES) {
    return error(texts::bad_signature_format);
  }
  Signature sig;
  // The case of the second letter alone tells the two forms apart. The key's own tag is "Ed" for
  // both, so the form is known from the signature and not from the key.
  const std::string_view algorithm(reinterpret_cast<const char*>(blob->data()), 2);
  if (algorithm == "ED") {
    sig.prehashed = true;
  } else if (algorithm != "Ed") {
    return error(texts::unsupported_algorithm);
  }
  std::copy_n(blob->begin() + 2, key_id_size, sig.key_id.begin());
  std::copy_n(blob->begin() + 2 + key_id_size, crypto_sign_BYTES, sig.signature.begin());
  // Kept as it stands after the prefix, spaces included: the global signature covers these exact
  // bytes, and trimming them would make check_global() fail.
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

struct Parsed {
  PublicKey key;
  Signature signature;
};

core::Result<Parsed> parse(std::string_view public_key, std::string_view signature) {
  if (!sodium_ready()) return core::Error{"libsodium failed to initialise"};
  auto key = parse_public_key(public_key);
  if (!key) return key.error();
  auto sig = parse_signature(signature);
  if (!sig) return sig.error();
  // Compared before any hashing, so a signature by another key gets its own message instead of a
  // general mismatch.
  if (sig->key_id != key->id) return error(texts::other_key);
  return Parsed{*key, std::move(*sig)};
}

// The global signature covers the message signature and the trusted comment.
core::Result<Verified> check_global(const Parsed& p) {
  // Rebuilds the signed bytes: the 64 of the message signature, then the comment with no prefix or
  // separator. A comment of 20 bytes makes 84.
  Bytes global(p.signature.signature.begin(), p.signature.signature.end());
  global.insert(global.end(), p.signature.trusted_comment.begin(), p.signature.trusted_comment.end());
  if (crypto_sign_verify_detached(p.signature.global_signature.data(), global.data(), global.size(),
                                  p.key.key.data()) != 0) {
    return error(texts::trusted_comment_mismatch);
  }
  return Verified{p.signature.trusted_comment};
}

// `message` is the file itself ("Ed") or its BLAKE2b-512 hash ("ED").
core::Result<Verified> check(const Parsed& p, const unsigned char* message, std::size_t size) {
  // A Verified comes from check_global() alone, so a mismatch here gives out no comment text.
  if (crypto_sign_verify_detached(p.signature.signature.data(), message, size, p.key.key.data()) != 0) {
    return error(texts::signature_mismatch);
  }
  return check_global(p);
}

// Feeds the file to `consume` in large pieces; false when it cannot be read.
template <class Consume>
bool read_pieces(const std::filesystem::path& file, Consume consume) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // `consume` gets a view into this 1 MiB buffer, which the next read overwrites, so it must be
  // done with the bytes when it returns.
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file, a negative count a failure. Pieces may have been consumed
      // before a failure, so false also means that what was built from them must be dropped.
      ok = n == 0;
      break;
    }
    consume(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return ok;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The hash the message part of the signature is checked over. "ED" signs the
// BLAKE2b-512 of the file. The legacy "Ed" form signs the whole file; as
// Ed25519 hashes the message once, as SHA-512(R || A || M), the file streams
// through that hash instead of being held in memory. OpenSSL runs both: on
// x86-64 its BLAKE2b and SHA-512 take 1.6 to 2 times libsodium's speed.
DigestContext message_hash_start(const Parsed& p) {
  DigestContext ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  const EVP_MD* md = p.signature.prehashed ? EVP_blake2b512() : EVP_sha512();
  if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return DigestContext{nullptr, &EVP_MD_CTX_free};
  // These 64 bytes go in ahead of the file, so the signature and the key must be known before the
  // first piece arrives. The "ED" hash takes the file's bytes alone.
  if (!p.signature.prehashed) {
    EVP_DigestUpdate(ctx.get(), p.signature.signature.data(), 32);  // R
    EVP_DigestUpdate(ctx.get(), p.key.key.data(), 32);              // A
  }
  return ctx;
}

// The strict check over the streamed hash k = SHA-512(R || A || M): S
// canonical, A and R valid points of the main subgroup, and [S]B = R + [k]A.
bool legacy_signature_matches(const Parsed& p, const std::array<unsigned char, 64>& digest) {
  const unsigned char* signature = p.signature.signature.data();
  const unsigned char* r = signature;
  const unsigned char* s = signature + 32;
  const unsigned char* a = p.key.key.data();

  // S < L: reducing it (as a 64-byte number) leaves it unchanged.
  std::array<unsigned char, 64> wide_s{};
  // S fills the low, little-endian half and the upper 32 bytes stay zero. S = 5 reduces to 5 and
  // passes; S = L + 5 also reduces to 5, differs from what was given and is refused.
  std::copy_n(s, 32, wide_s.begin());
  std::array<unsigned char, 32> reduced_s{};
  crypto_core_ed25519_scalar_reduce(reduced_s.data(), wide_s.data());
  if (sodium_memcmp(reduced_s.data(), s, 32) != 0) return false;
  if (crypto_core_ed25519_is_valid_point(a) != 1 || crypto_core_ed25519_is_valid_point(r) != 1) return false;

  std::array<unsigned char, 32> k{};
  // The 512-bit digest becomes a scalar below L, the form in which the equation uses it.
  crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
  std::array<unsigned char, 32> s_b{}, k_a{}, sum{};
  // The noclamp variants take the scalars as they are; clamping would change some of their bits
  // and the two sides would no longer agree.
  if (crypto_scalarmult_ed25519_base_noclamp(s_b.data(), s) != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(k_a.data(), k.data(), a) != 0) return false;
  if (crypto_core_ed25519_add(sum.data(), r, k_a.data()) != 0) return false;
  return sodium_memcmp(sum.data(), s_b.data(), 32) == 0;
}

}  // namespace

// Lives on the heap behind Verifier's pointer, so moving a Verifier leaves it in place. A
// moved-from Verifier has no state, and neither update() nor finish() may be called on it.
struct Verifier::State {
  explicit State(Parsed p) : parsed(std::move(p)) {}
  Parsed parsed;
  DigestContext hash{nullptr, &EVP_MD_CTX_free};
  bool finished = false;
};

Verifier::Verifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because the unique_ptr needs the complete State to
// destroy it.
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
Verifier::~Verifier() = default;

core::Result<Verifier> Verifier::start(std::string_view public_key, std::string_view signature) {
  auto parsed = parse(public_key, signature);
  if (!parsed) return parsed.error();
  auto state = std::make_unique<State>(std::move(*parsed));
  state->hash = message_hash_start(state->parsed);
  if (!state->hash) return core::Error{"message hash unavailable"};
  return Verifier(std::move(state));
}

// How the bytes are cut does not matter, "ab" then "c" hashes as "abc", but their order does. No
// piece may follow finish(), which closes the hash.
void Verifier::update(std::string_view piece) { EVP_DigestUpdate(state_->hash.get(), piece.data(), piece.size()); }

core::Result<Verified> Verifier::finish() {
  // The flag is set before any work, so a second call answers a mismatch even when the first one
  // succeeded; the hash cannot be closed twice.
  if (std::exchange(state_->finished, true)) return error(texts::signature_mismatch);
  const Parsed& p = state_->parsed;
  std::array<unsigned char, 64> digest{};
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(state_->hash.get(), digest.data(), &digest_size) != 1 || digest_size != digest.size()) {
    return core::Error{"message hash unavailable"};
  }
  // For "ED" the digest is itself the signed message. For "Ed" it is already the inner hash of
  // Ed25519, so the equation is checked on it directly.
  if (p.signature.prehashed) return check(p, digest.data(), digest.size());
  if (!legacy_signature_matches(p, digest)) return error(texts::signature_mismatch);
  // The message part is verified; the trusted comment's check follows.
  return check_global(p);
}

core::Result<Verified> verify_file(std::string_view public_key, std::string_view signature,
                                   const std::filesystem::path& file) {
  auto verifier = Verifier::start(public_key, signature);
  if (!verifier) return verifier.error();
  auto feed = [&](std::string_view piece) { verifier->update(piece); };
  // A bad key or signature has returned by now, before the file is opened. After a failed read
  // finish() is skipped, as a partial hash would report a mismatch instead of the real cause.
  if (!read_pieces(file, feed)) {
    logger()->warn("update package unreadable: {}", core::path_text(file));
    return core::Error{fmt::format(fmt::runtime(texts::unreadable_file), core::path_text(file))};
  }
  return verifier->finish();
}

core::Result<Verified> verify_bytes(std::string_view public_key, std::string_view signature, std::string_view data) {
  auto parsed = parse(public_key, signature);
  if (!parsed) return parsed.error();
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!parsed->signature.prehashed) return check(*parsed, bytes, data.size());
  std::array<unsigned char, prehash_size> hash{};
  // No key and the full 64 bytes, to agree with the hash Verifier streams. BLAKE2b mixes the
  // output length into its start, so a shorter one would be another hash, not a prefix.
  crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
  return check(*parsed, hash.data(), hash.size());
}

}  // namespace shell::minisign
