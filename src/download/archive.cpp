/*
 * Unpacks one archive into an existing folder by pairing a libarchive reader with a libarchive
 * disk writer. Both entry points resolve the destination, derive a byte bound from the archive's
 * size and hand over to an Extraction, which walks the headers, checks each entry, rewrites its
 * path to an absolute one and copies the data while counting it. Once the writer is closed, a last
 * walk over the destination resolves the links that really stand there.
 */
#include "download/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "download/failure_texts.h"
#include "download/log.h"

namespace download {

namespace fs = std::filesystem;

namespace {


// Beyond the decoder, the value selects the policy: tar_gz drops a leading root, restores
// modification times and skips unsafe entries, while zip refuses a rooted name and ends at the
// first unsafe entry.
enum class Format { zip, tar_gz };

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ReadDeleter>;
using ArchiveWriter = std::unique_ptr<archive, WriteDeleter>;

// libarchive answers null when no message is set; the fallback keeps a std::string from being
// built from null.
std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text && *text ? std::string(text) : std::string("archive error");
}

// A reader stops at bytes that are no archive of their kind, unless the file
// itself could not be read.
core::Error read_failure(archive* reader) {
  // The same number carries system errnos and libarchive's own format codes. These four are taken
  // as trouble with the file itself; any other value is told as a damaged package.
  const int error = archive_errno(reader);
  const bool file_failed = error == EIO || error == ENOENT || error == EACCES || error == EPERM;
  return told(file_failed ? file_failure_text(error) : texts::package_damaged, error_of(reader));
}

core::Error write_failure(archive* writer) { return told(file_failure_text(archive_errno(writer)), error_of(writer)); }

// True when p is dir itself or lies inside it (lexically).
bool inside_or_same(const fs::path& p, const fs::path& dir) {
  // The added component lets dir itself pass: for p = /d the path tested is /d/x, which lies below
  // /d.
  return core::is_inside(p / "x", dir);
}

// The entry's path relative to the destination, or nothing when it is
// absolute (unless root components are to be dropped) or climbs with "..".
// An empty path means the destination itself.
std::optional<fs::path> relative_entry_path(const std::string& name, bool drop_root) {
  fs::path p(name);
  if (p.has_root_path()) {
    if (!drop_root) return std::nullopt;
    // With drop_root, "/usr/bin/a" goes on as "usr/bin/a".
    p = p.relative_path();
  }
  // This must come before the normalisation, which would fold the climb away: "a/../b" is refused
  // here although it would normalise to a harmless-looking "b".
  for (const auto& part : p) {
    if (part == "..") return std::nullopt;
  }
  p = p.lexically_normal();
  // "./" normalises to "."; like an empty name, or "/" with its root dropped, it ends as the empty
  // path, for which write_entry writes nothing.
  if (p == ".") return fs::path();
  return p;
}

// The UTF-8 form is null when the stored name cannot be converted; the raw bytes then serve. Both
// may be null, which write_entry turns into an empty name.
const char* entry_name(archive_entry* e) {
  const char* utf8 = archive_entry_pathname_utf8(e);
  return utf8 ? utf8 : archive_entry_pathname(e);
}

// Null means the entry has no link of that kind, and write_entry tells hard links from other
// entries by it.
const char* link_target(archive_entry* e, bool hard) {
  const char* utf8 = hard ? archive_entry_hardlink_utf8(e) : archive_entry_symlink_utf8(e);
  if (utf8) return utf8;
  return hard ? archive_entry_hardlink(e) : archive_entry_symlink(e);
}

// Links made inside the destination may still resolve outside it once other
// links exist (a link through another link). Every link left is resolved for
// real; those that leave the destination are removed. True when none did.
bool remove_escaping_links(const fs::path& dest) {
  bool clean = true;
  std::error_code ec;
  // The walk lists links to folders but does not descend through them, so it stays within the
  // destination. Example of what it finds: with d -> "." and a -> "d/..", both targets look fine
  // by their text, yet a really resolves to the destination's parent.
  fs::recursive_directory_iterator it(dest, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_symlink(type_ec)) continue;
    std::error_code resolve_ec;
    const fs::path real = fs::weakly_canonical(it->path(), resolve_ec);
    // A link whose resolution fails is removed just like one that leads outside.
    if (!resolve_ec && inside_or_same(real, dest)) continue;
    logger()->warn("archive link leaves the destination, removed: {}", core::debug_path(it->path()));
    std::error_code rm_ec;
    fs::remove(it->path(), rm_ec);
    clean = false;
  }
  return clean;
}

// One object serves one archive: the two counters start at zero and are not reset. dest_ has to be
// canonical already, because resolved link targets are compared with it.
class Extraction {
 public:
  Extraction(Format format, fs::path dest, const ExtractLimits& limits, std::uint64_t archive_bytes)
      : format_(format), dest_(std::move(dest)), limits_(limits), byte_limit_(limits.bytes_for(archive_bytes)) {}

  core::Result<void> run(const fs::path& archive_path) {
    ArchiveReader reader(archive_read_new());
    ArchiveWriter writer(archive_write_disk_new());
    if (!reader || !writer) return core::Error{"archive reader could not be created"};
    if (format_ == Format::zip) {
      archive_read_support_format_zip(reader.get());
    } else {
      archive_read_support_filter_gzip(reader.get());
      archive_read_support_format_tar(reader.get());
    }
    // Every target path is absolute (destination joined with the entry), so
    // absolute entries are refused here, not by the writer's flag.
    int flags = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;
    if (format_ == Format::tar_gz) flags |= ARCHIVE_EXTRACT_TIME;
    // Without the time flag, files from a ZIP carry the time of extraction.
    archive_write_disk_set_options(writer.get(), flags);

    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
      return read_failure(reader.get());
    }
    for (;;) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(reader.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      // Codes below ARCHIVE_WARN mean the header is unusable and end the run; a warning is logged
      // and the entry is still processed.
      if (r < ARCHIVE_WARN) return read_failure(reader.get());
      if (r == ARCHIVE_WARN) logger()->warn("archive entry header: {}", error_of(reader.get()));
      // Skipped entries count too, and the check precedes the write: with the default limit the
      // 200001st header stops the run before anything of it is written.
      if (++entries_ > limits_.max_entries) return refuse_bomb(texts::too_many_entries, limits_.max_entries);
      auto written = write_entry(reader.get(), writer.get(), entry);
      if (!written) return written;
    }
    // Closing applies folder permissions and times that libarchive holds back until the end, so
    // errors can still surface here. The deleter alone would lose them.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) return write_failure(writer.get());
    // Escaping links are removed for both formats; only a ZIP then fails because of them.
    if (!remove_escaping_links(dest_) && format_ == Format::zip) {
      return told(fmt::format(fmt::runtime(texts::unsafe_entry), "link"), "Invalid link target");
    }
    return core::ok();
  }

 private:
  // ZIP stops at an unsafe entry; tar passes over it.
  core::Result<void> refuse(const std::string& what, const std::string& name) {
    if (format_ == Format::zip) return told(fmt::format(fmt::runtime(texts::unsafe_entry), name), what + ": " + name);
    logger()->warn("archive entry skipped ({}): {}", what, core::debug_quoted(name));
    return core::ok();
  }

  // Judges the target by its text, before the link exists. A relative target starts from the
  // link's own folder: with destination /d and a link in /d/lib, "../bin/x" gives /d/bin/x and
  // passes, "../../x" gives /x and does not.
  bool link_stays_inside(const fs::path& link_dir, const std::string& target) const {
    if (target.empty()) return false;
    const fs::path t(target);
    const fs::path resolved = (t.is_absolute() ? t : link_dir / t).lexically_normal();
    return inside_or_same(resolved, dest_);
  }

  // An ok result also covers entries that were passed over; their unread data is skipped by the
  // reader at the next header.
  core::Result<void> write_entry(archive* reader, archive* writer, archive_entry* entry) {
    const char* raw_name = entry_name(entry);
    const std::string name = raw_name ? raw_name : "";
    const bool drop_root = format_ == Format::tar_gz;
    auto rel = relative_entry_path(name, drop_root);
    if (!rel) return refuse("Invalid file path", name);
    if (rel->empty()) return core::ok();

    const fs::path target = dest_ / *rel;
    const auto type = archive_entry_filetype(entry);
    // Asked before the type is looked at, since a hard link can be stored with the type of a
    // regular file.
    const char* hard = link_target(entry, true);
    if (hard) {
      auto hard_rel = relative_entry_path(hard, drop_root);
      if (!hard_rel || hard_rel->empty()) return refuse("Invalid link target", name);
      const fs::path source = dest_ / *hard_rel;
      std::error_code ec;
      const fs::path real = fs::weakly_canonical(source, ec);
      if (ec || !core::is_inside(real, dest_)) return refuse("Invalid link target", name);
      // The target is made absolute like the entry's own path; left relative, it would be looked
      // up from the working directory.
      archive_entry_set_hardlink(entry, source.c_str());
    } else if (type == AE_IFLNK) {
      const char* link = link_target(entry, false);
      if (!link || !link_stays_inside(target.parent_path(), link)) return refuse("Invalid link target", name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      logger()->warn("archive entry skipped (not a file, folder or link): {}", core::debug_quoted(name));
      return core::ok();
    }

    archive_entry_set_pathname(entry, target.c_str());
    // Keeps the plain permission bits: 04755 becomes 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(writer, entry) < ARCHIVE_WARN) return write_failure(writer);
    // Some tar variants store data with a hard link, so its size decides, not the link alone.
    if (archive_entry_size(entry) > 0 && (type == AE_IFREG || hard)) {
      auto copied = copy_data(reader, writer);
      if (!copied) return copied;
    }
    if (archive_write_finish_entry(writer) < ARCHIVE_WARN) return write_failure(writer);
    return core::ok();
  }

  // Any negative return of the reader, a warning included, is a failure:
  // a warning here means the data is not what the archive announced. The
  // bytes are counted as they come, whatever the headers claim.
  core::Result<void> copy_data(archive* reader, archive* writer) {
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(reader, &block, &size, &offset);
      if (r == ARCHIVE_EOF) return core::ok();
      if (r < ARCHIVE_OK) return read_failure(reader);
      // The sum runs over the whole archive, not one entry, and is checked before the write, so
      // the block that crosses the bound does not reach the disk.
      unpacked_bytes_ += size;
      if (unpacked_bytes_ > byte_limit_) return refuse_bomb(texts::unpacked_too_large, byte_limit_ >> 20);
      if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_OK) return write_failure(writer);
    }
  }

  core::Result<void> refuse_bomb(std::string_view text, std::uint64_t limit) const {
    logger()->warn("archive refused after {} entries, {} bytes unpacked (limit {} bytes, {} entries)", entries_,
                   unpacked_bytes_, byte_limit_, limits_.max_entries);
    return core::Error{fmt::format(fmt::runtime(text), limit)};
  }

  Format format_;
  fs::path dest_;
  ExtractLimits limits_;
  std::uint64_t byte_limit_;
  std::uint64_t entries_ = 0;
  std::uint64_t unpacked_bytes_ = 0;
};

core::Result<void> extract(const fs::path& archive_path, const fs::path& destination, Format format,
                           const ExtractLimits& limits) {
  std::error_code ec;
  // Resolved once, so no link among the destination's own folders trips the
  // writer's refusal to write through links.
  const fs::path dest = fs::canonical(destination, ec);
  // A destination that does not exist ends here, as canonical needs an existing path.
  if (ec) return told(file_failure_text(ec.value()), ec.message());
  const std::uintmax_t archive_bytes = fs::file_size(archive_path, ec);
  if (ec) return told(file_failure_text(ec.value()), ec.message());
  Extraction extraction(format, dest, limits, archive_bytes);
  return extraction.run(archive_path);
}

}  // namespace

std::uint64_t ExtractLimits::bytes_for(std::uint64_t archive_bytes) const {
  // Comparing with the quotient avoids an overflowing product, and the inner max a division by
  // zero. With the defaults, a 1 MiB archive scales to 50 MiB and is raised to 64 MiB; a 400 MiB
  // one would scale to 20000 MiB and is held at 16384 MiB.
  const std::uint64_t scaled =
      archive_bytes > max_bytes / std::max<std::uint64_t>(size_factor, 1) ? max_bytes : archive_bytes * size_factor;
  return std::min(max_bytes, std::max(min_bytes, scaled));
}

core::Result<void> extract_zip(const fs::path& archive_path, const fs::path& destination, const ExtractLimits& limits) {
  return extract(archive_path, destination, Format::zip, limits);
}

core::Result<void> extract_tar_gz(const fs::path& archive_path, const fs::path& destination,
                                  const ExtractLimits& limits) {
  return extract(archive_path, destination, Format::tar_gz, limits);
}

}  // namespace download
