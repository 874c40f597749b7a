/*
 * Reads the configured models folder, decides whether a path lies directly in it, and collects the
 * download sidecars found there. The path test is purely lexical and never touches the disk;
 * is_plain_file and list_sidecars do.
 */
#include "model/models_dir.h"

#include <system_error>

#include "core/text.h"
#include "state/app.h"

namespace model {

namespace fs = std::filesystem;

std::string models_dir_text(state::App& app) {
  // The lambda returns by value, so the text is a copy that stays valid after the lock is
  // released.
  return app.state().config.with([](const auto& config) { return config.modelsDir; });
}

bool lies_directly_in(const fs::path& path, const fs::path& dir) {
  if (!is_plain_file_name(path.filename().native())) return false;
  fs::path parent = path.parent_path().lexically_normal();
  fs::path folder = dir.lexically_normal();
  // "a/b/" and "a/b" are the same folder.
  if (!parent.empty() && !parent.has_filename()) parent = parent.parent_path();
  // Normalizing can leave a trailing slash: "/m/x/.." becomes "/m/", which has no filename, and is
  // cut to "/m". The root "/" is its own parent and stays as it is.
  if (!folder.empty() && !folder.has_filename()) folder = folder.parent_path();
  // Without the emptiness test, a bare "a.gguf", whose parent is empty, would count as lying in an
  // unset folder.
  return !folder.empty() && parent == folder;
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  // A failed status has a type other than regular, so errors and missing files give false.
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

core::Result<std::vector<SidecarFile>> list_sidecars(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return core::Error{ec.message()};
  std::vector<SidecarFile> found;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    // The size test must come first: for a shorter name the subtraction below would wrap around.
    if (name.size() < meta_suffix.size() || !core::is_valid_utf8(name)) continue;
    if (name.compare(name.size() - meta_suffix.size(), meta_suffix.size(), meta_suffix) != 0) continue;
    if (auto meta = read_download_meta(it->path())) found.push_back({it->path(), std::move(*meta)});
  }
  return found;
}

}  // namespace model
