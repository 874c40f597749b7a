#include "platform/machine_id.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/fs.h"
#include "core/text.h"
#include "platform/platform.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += hex_digits[bytes[i] >> 4];
    out += hex_digits[bytes[i] & 0xF];
  }
  return out;
}

bool is_hex_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Lower case by Unicode rules, code point by code point. Expects valid UTF-8.
std::string unicode_lower(std::string_view text) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) break;
    std::array<utf8proc_uint8_t, 4> buf{};
    const auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf.data());
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

// The system id of the first file that holds one, as systemd writes it.
std::optional<std::string> read_system_id(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    auto text = core::read_file(file);
    if (!text) continue;
    const auto id = core::trim_ascii(*text);
    if (is_hex_id(id)) return ascii_lower(id);
  }
  return std::nullopt;
}

// The trimmed id of the client's own file, when it holds a usable one.
std::optional<std::string> read_id_file(const fs::path& file) {
  auto text = core::read_file(file);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  const auto id = core::trim_unicode_space(*text);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::string random_uuid_hex() {
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(bytes.data(), bytes.size());
}

// Creates the file with `id` unless it exists; then the id another start put
// there wins. A file that stays blank is replaced. Write failures are ignored:
// the id is used for this call all the same.
std::string store_new_id(const fs::path& file, std::string id) {
  (void)core::create_dirs(file.parent_path());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const bool written = core::write_all(fd, id) == 0;
    ::close(fd);
    if (!written) ::unlink(file.c_str());
    return id;
  }
  if (errno != EEXIST) return id;
  // Another start may have created it a moment ago and be writing it now.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (auto theirs = read_id_file(file)) return *theirs;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)core::write_file_atomic(file, id);
  return read_id_file(file).value_or(id);
}

}  // namespace

MachineIdSources default_machine_id_sources(const Folders& folders) {
  return MachineIdSources{{"/etc/machine-id", "/var/lib/dbus/machine-id"}, folders.roaming / "machine_id"};
}

std::string app_specific_machine_id(std::string_view system_id) {
  if (sodium_init() < 0) return {};  // cannot happen on a working libsodium
  const std::string message = ascii_lower(system_id);
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(app_identifier.data()),
                              app_identifier.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  return to_hex(mac.data(), 16);
}

std::string compute_machine_id(const MachineIdSources& sources) {
  if (auto system_id = read_system_id(sources.system_files)) {
    auto id = app_specific_machine_id(*system_id);
    if (!id.empty()) return id;
  }
  if (auto own = read_id_file(sources.id_file)) return *own;
  if (sodium_init() < 0) return random_uuid_hex();
  return store_new_id(sources.id_file, random_uuid_hex());
}

std::optional<std::string> parse_reg_machine_guid(std::string_view reg_output) {
  const std::string text = core::to_valid_utf8(reg_output);
  std::string_view rest = text;
  while (true) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto at = line.find("MachineGuid"); at != std::string_view::npos) {
      for (auto token : core::split_unicode_space(line.substr(at + std::string_view("MachineGuid").size()))) {
        if (token.size() < 36 || token.find('-') == std::string_view::npos) continue;
        std::string guid;
        for (char c : token) {
          if (c != '-' && c != '{' && c != '}') guid += c;
        }
        return unicode_lower(guid);
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace platform
