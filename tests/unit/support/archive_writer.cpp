/*
 * Turns a list of entries into a ZIP or gzip-compressed tar file through libarchive. The format
 * and filter are set before the file is opened, then each entry goes out as a header followed by
 * its data, and closing writes the archive's end. Failures to open or to write a header throw with
 * libarchive's message.
 */
#include "support/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>

namespace testing_support {

void write_archive(const std::filesystem::path& out, ArchiveFormat format, const std::vector<ArchiveEntry>& entries,
                   bool zip_stored) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (format == ArchiveFormat::zip) {
    archive_write_set_format_zip(a.get());
    if (zip_stored) archive_write_set_options(a.get(), "zip:compression=store");
  } else {
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
  }
  if (archive_write_open_filename(a.get(), out.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a.get()));
  }
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (e.type) {
      case ArchiveEntry::Type::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The size goes into the header, so it must be set before the data is written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Type::dir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveEntry::Type::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link.c_str());
        break;
      case ArchiveEntry::Type::hardlink:
        // A hard link is a regular file entry with a link target; it carries no data here.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.link.c_str());
        break;
    }
    // Sets the permission bits only, so the file type chosen above stays.
    archive_entry_set_perm(entry.get(), e.mode);
    // Warnings pass, because only libarchive's failure codes lie below ARCHIVE_WARN.
    if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a.get()));
    if (e.type == ArchiveEntry::Type::file && !e.data.empty()) {
      archive_write_data(a.get(), e.data.data(), e.data.size());
    }
  }
  archive_write_close(a.get());
}

}  // namespace testing_support
