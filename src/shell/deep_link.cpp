/*
 * Recognises deep links, holds the latest under a mutex and installs the desktop entry that routes
 * them to a program. deep_link_from_args relies on is_deep_link_url for length and prefix before
 * it rewrites the scheme. register_scheme builds the entry text first, so an unusable path fails
 * before the disk is touched.
 */
#include "shell/deep_link.h"

#include <algorithm>
#include <cctype>

#include "core/fs.h"
#include "platform/launch.h"
#include "platform/platform.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view mime_type = "x-scheme-handler/velmorastic";

std::string desktop_file_name() { return std::string(platform::app_identifier) + ".desktop"; }

// One Exec argument in double quotes. Inside the quotes ", `, $ and \ take a
// backslash; the file's own string escaping then doubles every backslash;
// % is doubled for the field-code expansion.
std::string quoted_exec_argument(std::string_view arg) {
  // A $ leaves as two backslashes and $: the file's unescaping makes that one backslash and $,
  // which the Exec quoting reads as $. A backslash needs four for the same reason, and 50% becomes
  // 50%%.
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

bool is_deep_link_url(std::string_view text) {
  // The colon must lie at index 11, so the shortest accepted text is the scheme and its colon.
  if (text.size() <= deep_link_scheme.size() || text[deep_link_scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < deep_link_scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != deep_link_scheme[i]) return false;
  }
  // Bytes from 0x80 up pass, so unencoded UTF-8 is accepted.
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& argv) {
  if (argv.size() != 2 || !is_deep_link_url(argv[1])) return std::nullopt;
  std::string url = argv[1];
  // The scheme differs at most in case, so it is overwritten in place: VELMORASTIC:x becomes
  // velmorastic:x.
  std::copy(deep_link_scheme.begin(), deep_link_scheme.end(), url.begin());
  return url;
}

void DeepLinks::set_current(std::string url) {
  std::lock_guard lock{mutex_};
  current_ = std::vector<std::string>{std::move(url)};
}

std::optional<std::vector<std::string>> DeepLinks::current() const {
  std::lock_guard lock{mutex_};
  return current_;
}

core::Result<std::string> desktop_entry_text(const fs::path& executable) {
  const std::string exe = executable.string();
  // A line break would end the Exec line and start another line of the entry.
  if (exe.find_first_of("\r\n") != std::string::npos) return core::Error{"executable path holds a line break"};
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velmorastic\n"
         "Exec=" + quoted_exec_argument(exe) + " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" + std::string(mime_type) + ";\n";
}

core::Result<void> register_scheme(const fs::path& applications_dir, const fs::path& executable) {
  auto text = desktop_entry_text(executable);
  if (!text) return text.error();
  const fs::path file = applications_dir / desktop_file_name();
  auto existing = core::read_file(file);
  // An identical entry ends the call here, with no write and no xdg-mime run.
  if (existing && *existing == *text) return core::ok();
  if (auto made = core::create_dirs(applications_dir); !made) return made;
  if (auto written = core::write_file_atomic(file, *text, 0644); !written) return written;
  // A missing xdg-mime counts as success; the entry is already in place.
  if (!platform::on_path("xdg-mime")) return core::ok();
  return platform::launch_detached({"xdg-mime", "default", desktop_file_name(), std::string(mime_type)});
}

}  // namespace shell
