/*
 * Seals small byte strings under a secret key kept on disk and opens them again. Sealing loads the
 * key, or makes and stores one, then emits header, nonce and authenticated box as one string.
 * Opening checks the header and length first, then loads the existing key and lets libsodium
 * verify the box before any plain bytes are returned. Both directions initialise libsodium before
 * its other calls, and the key lives in memory only for the length of one call.
 */
#include "platform/data_protection.h"

#include <sodium.h>

#include <array>
#include <system_error>

#include "core/fs.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Header of the sealed form; the last byte names where the key lives ('f':
// the key file), so another key store can be added without a new format.
constexpr std::string_view magic = "VMXSEAL1";
constexpr char key_file_store = 'f';
constexpr std::size_t header_size = magic.size() + 1;

// The key, wiped when it goes.
struct Key {
  // Copying is deleted so that there is a single buffer for the destructor to wipe.
  std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// sodium_init returns 1 when the library is already set up, so only a negative result is a failure
// and repeated calls are fine.
core::Result<void> init_sodium() {
  if (sodium_init() < 0) return core::Error{"libsodium failed to initialise"};
  return core::ok();
}

// Fills key only when the file has exactly the key's length. The string it was read into is wiped
// on both paths, since it holds key material too.
core::Result<void> load_key(const fs::path& path, Key& key) {
  auto raw = core::read_file(path);
  if (!raw) return core::Error{"cannot read the key file: " + raw.error().text};
  if (raw->size() != key.bytes.size()) {
    sodium_memzero(raw->data(), raw->size());
    return core::Error{"the key file has the wrong size"};
  }
  std::copy(raw->begin(), raw->end(), key.bytes.begin());
  sodium_memzero(raw->data(), raw->size());
  return core::ok();
}

// The existing key, or a new one when there is none (or a broken one, whose
// sealed data is lost anyway).
core::Result<void> load_or_create_key(const fs::path& key_dir, Key& key) {
  const fs::path path = protection_key_path(key_dir);
  std::error_code ec;
  const bool present = fs::exists(path, ec);
  if (present && load_key(path, key)) return core::ok();
  // A file of the right length that did not load may still be a good key, for instance one with
  // the wrong permissions. Replacing it would make everything sealed with it unreadable, so this
  // stops instead.
  if (present && core::file_size(path) == key.bytes.size()) {
    return core::Error{"the key file exists but cannot be read"};
  }
  if (auto made = core::create_dirs(key_dir); !made) return made;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  const std::string_view text(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  // The key must be on disk before it is used, or the sealed data could not be opened later.
  if (auto written = core::write_file_atomic(path, text, 0600); !written) {
    return core::Error{"cannot write the key file: " + written.error().text};
  }
  return core::ok();
}

}  // namespace

fs::path protection_key_path(const fs::path& key_dir) { return key_dir / "auth.key"; }

bool is_protected(std::string_view data) {
  return data.size() >= header_size && data.substr(0, magic.size()) == magic;
}

core::Result<std::string> protect_data(std::string_view plain, const fs::path& key_dir) {
  if (auto r = init_sodium(); !r) return r.error();
  Key key;
  if (auto r = load_or_create_key(key_dir, key); !r) return r.error();

  std::string out(magic);
  out += key_file_store;
  // A fresh random nonce for each call, stored in the clear because opening needs it. Sealing the
  // same bytes twice gives different results.
  std::array<unsigned char, crypto_secretbox_NONCEBYTES> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  const std::size_t box_at = out.size();
  // Five plain bytes make 9 of header, 24 of nonce, 16 of MAC and 5 of ciphertext, 54 in all.
  out.resize(box_at + crypto_secretbox_MACBYTES + plain.size());
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(out.data() + box_at),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce.data(),
                        key.bytes.data());
  return out;
}

core::Result<std::string> unprotect_data(std::string_view sealed, const fs::path& key_dir) {
  if (!is_protected(sealed)) return core::Error{"not sealed"};
  // is_protected has already ensured that the byte after the magic exists.
  if (sealed[magic.size()] != key_file_store) return core::Error{"sealed with an unknown key store"};
  const std::string_view rest = sealed.substr(header_size);
  // Without this check the subtraction that sizes plain below could wrap around.
  if (rest.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return core::Error{"truncated"};
  if (auto r = init_sodium(); !r) return r.error();
  Key key;
  // Only loads: a newly made key could not open an existing box.
  if (auto r = load_key(protection_key_path(key_dir), key); !r) return r.error();

  const auto* nonce = reinterpret_cast<const unsigned char*>(rest.data());
  const std::string_view box = rest.substr(crypto_secretbox_NONCEBYTES);
  std::string plain(box.size() - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 reinterpret_cast<const unsigned char*>(box.data()), box.size(), nonce,
                                 key.bytes.data()) != 0) {
    return core::Error{"does not open with this user's key"};
  }
  return plain;
}

}  // namespace platform
