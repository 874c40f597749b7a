/*
 * Builds minisign keys and signatures with libsodium and checks them through three entry points:
 * bytes in memory, a stream fed in pieces and a file on disk. TestKey writes the text forms,
 * replace_line swaps single lines of a good signature, and each refusal is matched with its exact
 * error text. A signature holds two Ed25519 signatures: one over the content (or its hash), one
 * over the first signature plus the trusted comment. Most refusal cases damage one part and leave
 * the rest valid, so that the expected text shows which check stopped it.
 */
#include "shell/minisign.h"

#include <sodium.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using namespace shell::minisign;
namespace fs = std::filesystem;

// The length libsodium reports includes a terminating NUL, so the buffer is made that long and cut
// by one afterwards. Three bytes give 5, of which 4 characters are kept.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Takes the size explicitly because keys, hashes and signatures may contain zero bytes, which
// would end a C string early.
std::string bytes_of(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Returns the bare 64-byte Ed25519 signature: R in the first 32 bytes, S in the last 32. Later
// tests cut it at that border.
std::string detached(const std::string& message, const unsigned char* secret) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret);
  return bytes_of(sig, sizeof sig);
}

// A key pair writing the key and signature files as minisign does.
struct TestKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  // Eight raw bytes, written into the key and into each signature; a verifier compares the two to
  // tell whether the signature belongs to the key.
  std::string id;

  // Each TestKey draws a fresh random key pair, so two made with the default id share the id but
  // not the key. sodium_init must come before the key generation; it returns 1 when already
  // initialised, hence the check for 0 or more.
  explicit TestKey(std::string key_id = "\x11\x22\x33\x44\x55\x66\x77\x88") : id(std::move(key_id)) {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
  }
  // The 56-character key line.
  std::string key_line() const { return base64("Ed" + id + bytes_of(pk.data(), pk.size())); }
  // The build setting's form: the whole key file in base64.
  std::string key_file_base64() const {
    // The comment shows the default id as a number with its bytes reversed: 11 22 ... 88 is
    // printed as 8877665544332211.
    return base64("untrusted comment: minisign public key 8877665544332211\n" + key_line() + "\n");
  }

  // Makes the four-line signature file: comment, signature blob, trusted comment, global
  // signature. The blob is 2 bytes of algorithm, 8 of id and 64 of signature, so 74 bytes or 100
  // base64 characters.
  std::string sign(const std::string& data, bool prehashed, const std::string& trusted = "timestamp:1 file:pkg") const {
    std::string message = data;
    if (prehashed) {
      // The prehashed form signs the 64-byte BLAKE2b hash instead of the content. The length must
      // be the full 64 bytes, since the output length is part of what BLAKE2b computes and a
      // shorter hash is not a prefix of this one.
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      message = bytes_of(hash, sizeof hash);
    }
    const std::string sig = detached(message, sk.data());
    // Covers the raw signature bytes followed by the comment text without its "trusted comment: "
    // prefix. This ties the comment to this one signature.
    const std::string global = detached(sig + trusted, sk.data());
    return "untrusted comment: signature from minisign secret key\n" + base64((prehashed ? "ED" : "Ed") + id + sig) +
           "\ntrusted comment: " + trusted + "\n" + base64(global) + "\n";
  }
};

// Replaces the line at a zero-based index: in a signature file 1 is the blob, 2 the trusted
// comment and 3 the global signature. The text must end in a newline, because the step to the next
// line relies on finding one. An empty replacement leaves a blank line, so the line count stays
// the same.
std::string replace_line(const std::string& text, int index, const std::string& line) {
  std::string out;
  int i = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    out += (i == index ? line : text.substr(start, end - start)) + "\n";
    start = end + 1;
    ++i;
  }
  return out;
}

// The literal is split after \x7f because a hex escape takes every hex digit that follows, and the
// E would be read as one. The 19 bytes of the head and 70000 of filler make 70019.
const std::string package = std::string("\x7f" "ELF the new client", 19) + std::string(70000, 'x');

TEST(Minisign, AcceptsBothAlgorithmsAndEveryTextForm) {
  const TestKey key;
  for (bool prehashed : {true, false}) {
    const std::string sig = key.sign(package, prehashed);
    // The key as its bare line, as the whole file in base64, and as that base64 with blanks around
    // it; the last form also wraps the signature file in base64.
    const struct { std::string pub, sig; } forms[] = {
        {key.key_line(), sig},
        {key.key_file_base64(), sig},
        {"  " + key.key_file_base64() + "\n", base64(sig)},
    };
    for (std::size_t i = 0; i < std::size(forms); ++i) {
      SCOPED_TRACE(testing::Message() << "prehashed=" << prehashed << " form=" << i);
      auto verified = verify_bytes(forms[i].pub, forms[i].sig, package);
      ASSERT_TRUE(verified) << verified.error().text;
      EXPECT_EQ(verified->trusted_comment, "timestamp:1 file:pkg");
    }
    // Windows line ends are read too.
    std::string crlf;
    for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(verify_bytes(key.key_line(), crlf, package));
  }
}

TEST(Minisign, RefusesWhatDoesNotVerify) {
  const TestKey key;
  const TestKey other("\x01\x02\x03\x04\x05\x06\x07\x08");
  // The id comparison passes for this key, so the signature itself has to give the refusal.
  const TestKey same_id;  // another key that claims the same id
  const std::string good = key.sign(package, true);
  const std::string legacy = key.sign(package, false);
  std::string tampered = package;
  // Flips one bit, turning the t of "the" into u; the length stays the same.
  tampered[5] ^= 1;

  // The content signature stays valid here, so the global signature alone can reveal the change.
  const auto forged_comment = [&](const std::string& sig) {
    return replace_line(sig, 2, "trusted comment: timestamp:1 file:other");
  };
  // The id matches and the blob has its full length, which leaves the algorithm letters as the
  // reason for the refusal.
  const std::string unknown_algorithm = replace_line(good, 1, base64("EX" + key.id + std::string(64, '\0')));

  // The order of the checks shows in the expected texts: a foreign key is reported as such and not
  // as a mismatch. In the "read as prehashed" row the signature is valid over the raw package, but
  // the ED tag makes the verifier hash first, so it must not hold.
  const struct {
    const char* name;
    std::string pub, sig, data;
    std::string_view want;
  } cases[] = {
      {"other content (prehashed)", key.key_line(), good, tampered, texts::signature_mismatch},
      {"other content (legacy)", key.key_line(), legacy, tampered, texts::signature_mismatch},
      {"legacy signature read as prehashed", key.key_line(),
       replace_line(legacy, 1, base64("ED" + key.id + detached(package, key.sk.data()))), package,
       texts::signature_mismatch},
      {"changed trusted comment", key.key_line(), forged_comment(good), package, texts::trusted_comment_mismatch},
      {"signed by another key", key.key_line(), other.sign(package, true), package, texts::other_key},
      {"another key with the same id", key.key_line(), same_id.sign(package, true), package, texts::signature_mismatch},
      {"unknown algorithm", key.key_line(), unknown_algorithm, package, texts::unsupported_algorithm},
      {"no signature", key.key_line(), "", package, texts::unsigned_package},
      {"blank signature", key.key_line(), " \n", package, texts::unsigned_package},
      {"not a signature", key.key_line(), "hello", package, texts::bad_signature_format},
      {"a line missing", key.key_line(), replace_line(good, 3, ""), package, texts::bad_signature_format},
      {"short signature blob", key.key_line(), replace_line(good, 1, base64("ED" + key.id)), package,
       texts::bad_signature_format},
      {"bad public key", "RWQ not a key", good, package, texts::bad_public_key},
      {"empty public key", "", good, package, texts::bad_public_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_bytes(c.pub, c.sig, c.data);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text, c.want);
  }
}

// As an update downloads: the bytes come in pieces of any size.
TEST(Minisign, VerifiesAStreamInPiecesOfAnySize) {
  const TestKey key;
  // Byte 35009 of 70019 is changed, which falls in the ninth piece of 4096, well away from either
  // end.
  std::string tampered = package;
  tampered[package.size() / 2] ^= 1;
  for (bool prehashed : {true, false}) {
    const std::string sig = key.sign(package, prehashed);
    const struct {
      const char* what;
      std::string data;
      std::size_t piece;
      bool holds;
    } cases[] = {
        {"byte by byte", package, 1, true},
        {"odd pieces", package, 4093, true},
        {"in one piece", package, package.size(), true},
        {"a byte changed in the middle", tampered, 4096, false},
        {"the last byte missing", package.substr(0, package.size() - 1), 4096, false},
        {"nothing", "", 1, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "prehashed=" << prehashed << " " << c.what);
      auto verifier = Verifier::start(key.key_line(), sig);
      ASSERT_TRUE(verifier) << verifier.error().text;
      // substr shortens the last piece: with 4093 there are 17 full pieces and one of 438 bytes.
      // For empty data the loop makes no update call, and finish must still refuse.
      for (std::size_t at = 0; at < c.data.size(); at += c.piece) {
        verifier->update(std::string_view(c.data).substr(at, c.piece));
      }
      auto verified = verifier->finish();
      EXPECT_EQ(static_cast<bool>(verified), c.holds);
      if (verified) { EXPECT_EQ(verified->trusted_comment, "timestamp:1 file:pkg"); }
      if (!verified) { EXPECT_EQ(verified.error().text, texts::signature_mismatch); }
    }
  }
  // A key or signature that cannot be read is refused before any byte.
  EXPECT_EQ(Verifier::start("", key.sign(package, true)).error().text, texts::bad_public_key);
  EXPECT_EQ(Verifier::start(key.key_line(), "").error().text, texts::unsigned_package);
}

TEST(Minisign, VerifiesFilesOnDisk) {
  const TestKey key;
  testing_support::TempDir dir;
  const fs::path file = dir / "velmorastic.update";
  testing_support::write_file(file, package);
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed);
    EXPECT_TRUE(verify_file(key.key_file_base64(), key.sign(package, prehashed), file));
    // The signature is genuine but made over one more byte than the file holds.
    EXPECT_EQ(verify_file(key.key_line(), key.sign(package + "!", prehashed), file).error().text,
              texts::signature_mismatch);
    // Key and signature are good, so the error has to come from reading the file.
    auto missing = verify_file(key.key_line(), key.sign(package, prehashed), dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("无法读取更新包: ")) << missing.error().text;
  }
}

}  // namespace

namespace {

// S + L: the same scalar mod L, which a strict check refuses.
std::string with_s_plus_order(const std::string& raw_signature) {
  // Least significant byte first, the order in which S is stored and the loop below adds.
  static constexpr unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // R, the first 32 bytes, is kept as it is.
  std::string out = raw_signature;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // The cast keeps a char of 0x80 or more from being sign-extended. A byte 0x20 plus 0xed gives
    // 0x10d: 0x0d is stored and 1 carried. A signature from libsodium has S below L, so the sum
    // fits in 32 bytes and no carry is left at the end.
    const unsigned sum = static_cast<unsigned char>(out[32 + i]) + order[i] + carry;
    out[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return out;
}

TEST(Minisign, TheLegacyFormStreamsALargeFileAndRefusesAlteredOnes) {
  const TestKey key;
  testing_support::TempDir dir;
  // The odd 17 bytes keep the size from being a multiple of a power-of-two read size, so the last
  // read is a short one.
  std::string big(3 * 1024 * 1024 + 17, '\0');  // several read pieces
  // Varies the bytes with their position: i = 1, 2 and 3 give 16, 32 and 49.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  const fs::path file = dir / "velmorastic.update";
  testing_support::write_file(file, big);
  const std::string legacy = key.sign(big, false);
  ASSERT_TRUE(verify_file(key.key_line(), legacy, file));

  std::string tampered = big;
  // The change sits in the very last byte, so a check that stopped before the end of the file
  // would miss it.
  tampered.back() ^= 1;
  const fs::path other = dir / "tampered.update";
  testing_support::write_file(other, tampered);
  // Ed25519 signing is deterministic, so these are the same bytes that the legacy signature
  // carries and can be altered as a blob.
  const std::string raw = detached(big, key.sk.data());
  const struct {
    const char* name;
    std::string sig;
    fs::path file;
    std::string_view want;
  } cases[] = {
      {"last byte changed", legacy, other, texts::signature_mismatch},
      {"changed trusted comment", replace_line(legacy, 2, "trusted comment: timestamp:1 file:other"), file,
       texts::trusted_comment_mismatch},
      {"S not reduced", replace_line(legacy, 1, base64("Ed" + key.id + with_s_plus_order(raw))), file,
       texts::signature_mismatch},
      {"R zeroed", replace_line(legacy, 1, base64("Ed" + key.id + std::string(32, '\0') + raw.substr(32))), file,
       texts::signature_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_file(key.key_line(), c.sig, c.file);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text, c.want);
    // The same signature over the bytes in memory: the one-shot check agrees.
    EXPECT_FALSE(verify_bytes(key.key_line(), c.sig, c.file == file ? big : tampered));
  }
}

}  // namespace
