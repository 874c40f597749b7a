/*
 * Turns the key/value section of a GGUF file into the four numbers of a ModelArch in one forward
 * pass. read_gguf_header opens a GgufReader and gives it to parse_header, which checks magic and
 * version and then calls read_pair once per pair. The reader cannot go back, so every value has to
 * be consumed to its last byte, wanted or not, or the next key would be read from the wrong place.
 * Failures travel up as core::Result values, and the first one ends the parse.
 */
#include "model/gguf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"

namespace model {

namespace {

core::Error os_error(int err) { return core::Error{std::system_category().message(err)}; }
core::Error eof_error() { return core::Error{gguf_eof_text}; }

// The enumerators run from 0 in the file format's own order, because the codes read from the file
// are compared with them directly. Inserting or reordering one would change the meaning of those
// after it.
enum : std::uint32_t {
  t_u8, t_i8, t_u16, t_i16, t_u32, t_i32, t_f32, t_bool, t_string, t_array, t_u64, t_i64, t_f64,
};
constexpr std::uint32_t last_type = t_f64;

// Bytes of one element of a fixed-size type; 0 for strings and arrays.
std::uint64_t fixed_size(std::uint32_t type) {
  switch (type) {
    case t_u8: case t_i8: case t_bool: return 1;
    case t_u16: case t_i16: return 2;
    case t_u32: case t_i32: case t_f32: return 4;
    case t_u64: case t_i64: case t_f64: return 8;
    default: return 0;
  }
}

// Builds the value from the last byte down, so the result does not depend on the host's byte
// order. Bytes 34 12 give 0x12 first, then 0x12 << 8 | 0x34 = 0x1234. T has to be unsigned for the
// shifts to fill with zeros.
template <class T>
core::Result<T> read_le(GgufReader& r) {
  std::array<unsigned char, sizeof(T)> b;
  if (auto ok = r.read_exact(b.data(), b.size()); !ok) return std::move(ok).error();
  T v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | b[i]);
  return v;
}

// An integer value, zero-extended to 64 bits (signed types keep their bit pattern).
core::Result<std::uint64_t> read_integer(GgufReader& r, std::uint32_t type) {
  switch (fixed_size(type)) {
    case 1: { auto v = read_le<std::uint8_t>(r); if (!v) return std::move(v).error(); return std::uint64_t{*v}; }
    case 2: { auto v = read_le<std::uint16_t>(r); if (!v) return std::move(v).error(); return std::uint64_t{*v}; }
    case 4: { auto v = read_le<std::uint32_t>(r); if (!v) return std::move(v).error(); return std::uint64_t{*v}; }
    default: return read_le<std::uint64_t>(r);
  }
}

// Codes up to t_i32 are all integers; above them only the two 64-bit ones are. Bool is left out
// although it has a fixed size, so read_pair skips it.
bool is_integer(std::uint32_t type) {
  return type <= t_i32 ? type != t_f32 : (type == t_u64 || type == t_i64);
}

// Consumes the element type, the count and then the elements. Fixed-size elements go in one skip,
// strings one length at a time, and nested arrays by recursion with depth raised by one.
core::Result<void> skip_array(GgufReader& r, unsigned depth) {
  auto type = r.read_u32();
  if (!type) return std::move(type).error();
  auto count = r.read_u64();
  if (!count) return std::move(count).error();
  // An empty array ends here, before its type code is checked, so an unknown code is accepted when
  // no element follows.
  if (*count == 0) return {};
  if (*type > last_type) return core::Error{fmt::format("unknown value type {} in skip", *type)};
  if (const auto size = fixed_size(*type)) {
    std::uint64_t total;
    // A product past 64 bits is more than a file can hold, so it is reported as the end of the
    // file instead of wrapping to a small skip.
    if (__builtin_mul_overflow(*count, size, &total)) return eof_error();
    return gguf_skip_bytes(r, total);
  }
  if (*type == t_string) {
    // Each element holds at least its 8-byte length.
    if (*count > (~0ull / 8) || r.ends_within(*count * 8)) return eof_error();
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto len = r.read_u64();
      if (!len) return std::move(len).error();
      if (auto ok = gguf_skip_bytes(r, *len); !ok) return ok;
    }
    return {};
  }
  // The outermost array has depth 0, so depths 0 to 63 are allowed, and a non-empty array of
  // arrays at depth 63 is refused. This bounds the stack the recursion can use.
  if (depth + 1 >= gguf_max_array_depth) {
    return core::Error{fmt::format("GGUF arrays nested deeper than {} levels", gguf_max_array_depth)};
  }
  // No check on the count is needed to end this loop: each element consumes at least 12 bytes, its
  // type and count, so an excessive count runs into the end of the file.
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (auto ok = skip_array(r, depth + 1); !ok) return ok;
  }
  return {};
}

constexpr std::string_view architecture_key = "general.architecture";
constexpr std::array<std::string_view, 4> figure_suffixes = {
    ".block_count", ".embedding_length", ".attention.head_count", ".attention.head_count_kv"};

// Only integers that can be one of the four figures are kept: the lookups
// never ask for anything else.
bool may_be_figure(std::string_view key) {
  // Matches by suffix because the architecture's name may come later in the file than its figures.
  // "llama.block_count" passes; a bare ".block_count" fails the strict size test.
  return std::any_of(figure_suffixes.begin(), figure_suffixes.end(),
                     [&](std::string_view s) { return key.size() > s.size() && key.ends_with(s); });
}

struct Header {
  std::optional<std::string> architecture;
  std::map<std::string, std::uint64_t, std::less<>> integers;
};

core::Result<void> read_pair(GgufReader& r, Header& h) {
  auto key = gguf_read_string(r);
  if (!key) return std::move(key).error();
  auto type = r.read_u32();
  if (!type) return std::move(type).error();
  if (*type > last_type) return core::Error{fmt::format("unknown value type {}", *type)};
  if (is_integer(*type)) {
    auto v = read_integer(r, *type);
    if (!v) return std::move(v).error();
    // The value has been read by now whether or not it is kept. A repeated key overwrites the
    // earlier value, so the last one counts.
    if (may_be_figure(*key)) h.integers.insert_or_assign(std::move(*key), *v);
    return {};
  }
  switch (*type) {
    case t_string: {
      // The key counts only when its value is a string. Under another type it is skipped, and
      // parse_header then reports the architecture as not found.
      if (*key == architecture_key) {
        auto text = gguf_read_string(r);
        if (!text) return std::move(text).error();
        h.architecture = std::move(*text);
        return {};
      }
      auto len = r.read_u64();  // other strings are passed over unread
      if (!len) return std::move(len).error();
      return gguf_skip_bytes(r, *len);
    }
    case t_array: return gguf_skip_value(r);
    default: return gguf_skip_bytes(r, fixed_size(*type));  // float, bool
  }
}

core::Result<state::ModelArch> parse_header(GgufReader& r) {
  std::array<char, 4> magic;
  if (auto ok = r.read_exact(magic.data(), magic.size()); !ok) return std::move(ok).error();
  // The array has no terminating zero, so the view is given its length explicitly.
  if (std::string_view(magic.data(), magic.size()) != "GGUF") return core::Error{"bad GGUF magic"};
  auto version = r.read_u32();
  if (!version) return std::move(version).error();
  if (*version != 2 && *version != 3) return core::Error{fmt::format("unsupported GGUF version {}", *version)};
  // The tensor count is read only to get past it to the pair count.
  if (auto tensors = r.read_u64(); !tensors) return std::move(tensors).error();
  auto pairs = r.read_u64();
  if (!pairs) return std::move(pairs).error();

  Header h;
  for (std::uint64_t i = 0; i < *pairs; ++i) {
    if (auto ok = read_pair(r, h); !ok) return std::move(ok).error();
  }
  if (!h.architecture) return core::Error{"general.architecture not found"};
  const std::string& arch = *h.architecture;
  // Looks up the architecture's name plus a suffix, "llama" and ".block_count" for example. It
  // runs after all pairs are read, so their order in the file does not matter. A figure stored as
  // anything but an integer was never kept and counts as absent.
  auto figure = [&](std::string_view suffix) -> std::optional<std::uint64_t> {
    auto it = h.integers.find(arch + std::string(suffix));
    return it == h.integers.end() ? std::nullopt : std::optional(it->second);
  };
  state::ModelArch out;
  auto blocks = figure(".block_count");
  if (!blocks) return core::Error{arch + ".block_count not found"};
  auto embedding = figure(".embedding_length");
  if (!embedding) return core::Error{arch + ".embedding_length not found"};
  auto heads = figure(".attention.head_count");
  if (!heads) return core::Error{arch + ".attention.head_count not found"};
  out.block_count = *blocks;
  out.embedding_length = *embedding;
  out.head_count = *heads;
  // The one optional figure: with 32 heads and no kv entry, head_count_kv becomes 32.
  out.head_count_kv = figure(".attention.head_count_kv").value_or(*heads);
  return out;
}

}  // namespace

// ---- GgufReader -------------------------------------------------------------

GgufReader::GgufReader(int fd, std::optional<std::uint64_t> size)
    : fd_(fd), size_(size), buffer_(new char[buffer_size]) {}

// The reader owns the descriptor from construction on, which is why it cannot be copied: two
// owners would close it twice.
GgufReader::~GgufReader() { ::close(fd_); }

core::Result<std::unique_ptr<GgufReader>> GgufReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  std::optional<std::uint64_t> size;
  // For a pipe or device, or when fstat fails, the size stays unset. ends_within is then false for
  // any n, and only read reaching the end reveals a length that is too long.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
  return std::unique_ptr<GgufReader>(new GgufReader(fd, size));
}

// Call it only when begin_ equals end_, since it overwrites the buffer and unread bytes would be
// lost. On success at least one byte is available, so the callers' loops always advance.
core::Result<void> GgufReader::fill() {
  begin_ = end_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get(), buffer_size);
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return {};
    }
    if (n == 0) return eof_error();
    // A read interrupted by a signal before it delivered data is simply repeated.
    if (errno != EINTR) return os_error(errno);
  }
}

// Copies what the buffer holds and refills until n bytes are delivered, so a field may straddle
// two fills. On failure, out may be partly written and the position has moved. Asking for 0 bytes
// succeeds even at the end of the file.
core::Result<void> GgufReader::read_exact(void* out, std::size_t n) {
  auto* dst = static_cast<char*>(out);
  while (n > 0) {
    if (begin_ == end_) {
      if (auto ok = fill(); !ok) return ok;
    }
    const std::size_t take = std::min(n, end_ - begin_);
    std::memcpy(dst, buffer_.get() + begin_, take);
    begin_ += take;
    position_ += take;
    dst += take;
    n -= take;
  }
  return {};
}

core::Result<void> GgufReader::skip(std::uint64_t n) {
  while (n > 0) {
    if (begin_ == end_) {
      if (auto ok = fill(); !ok) return ok;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - begin_));
    begin_ += take;
    position_ += take;
    n -= take;
  }
  return {};
}

core::Result<std::uint32_t> GgufReader::read_u32() { return read_le<std::uint32_t>(*this); }
core::Result<std::uint64_t> GgufReader::read_u64() { return read_le<std::uint64_t>(*this); }

// ---- primitives -----------------------------------------------------------------

core::Result<void> gguf_skip_bytes(GgufReader& reader, std::uint64_t n) {
  // A length beyond the file's end fails at once instead of reading through it.
  if (reader.ends_within(n)) return eof_error();
  // skip still detects the end by itself, for files of unknown size or ones that shrink while
  // being read.
  return reader.skip(n);
}

core::Result<std::string> gguf_read_string(GgufReader& reader) {
  auto len = reader.read_u64();
  if (!len) return std::move(len).error();
  if (*len == 0) return std::string{};
  if (reader.ends_within(*len)) return eof_error();
  // Grown as bytes arrive, so a length the file cannot back costs no memory
  // even where the file size is unknown.
  std::string bytes;
  try {
    for (std::uint64_t left = *len; left > 0;) {
      // A string of 20000 bytes is read in steps of 8192, 8192 and 3616.
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, GgufReader::buffer_size));
      const std::size_t at = bytes.size();
      bytes.resize(at + step);
      if (auto ok = reader.read_exact(bytes.data() + at, step); !ok) return std::move(ok).error();
      left -= step;
    }
  } catch (const std::bad_alloc&) {
    return core::Error{"GGUF string too large for memory"};
  }
  // Checked only once the string is complete, because a multi-byte character may be split between
  // two steps.
  return core::is_valid_utf8(bytes) ? std::move(bytes) : core::to_valid_utf8(bytes);
}

core::Result<void> gguf_skip_value(GgufReader& reader) { return skip_array(reader, 0); }

core::Result<state::ModelArch> read_gguf_header(const std::filesystem::path& path) {
  auto reader = GgufReader::open(path);
  if (!reader) return std::move(reader).error();
  return parse_header(**reader);
}

}  // namespace model
