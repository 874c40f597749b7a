#include "shell/desktop.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <span>
#include <string>

#include "core/log.h"
#include "shell/log.h"

namespace shell {

// The bytes of the desktop module (src/shell/*_gtk.cpp), built into the
// program; empty in a build without the desktop libraries.
std::span<const unsigned char> desktop_module_image();

namespace {

auto desktop_logger() { return core::logger("app_lib::window"); }

// The module goes through an anonymous memory file, so the program stays
// one file (an update replaces it whole) and nothing is unpacked to disk.
void* load_module() {
  const auto image = desktop_module_image();
  if (image.empty()) return nullptr;
  const int fd = ::memfd_create("velmorastic-desktop", MFD_CLOEXEC);
  if (fd < 0) {
    desktop_logger()->warn("desktop module: memfd_create failed");
    return nullptr;
  }
  std::size_t written = 0;
  while (written < image.size()) {
    const ssize_t n = ::write(fd, image.data() + written, image.size() - written);
    if (n <= 0) {
      ::close(fd);
      desktop_logger()->warn("desktop module: cannot write its image");
      return nullptr;
    }
    written += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the mapping keeps the file
  if (!handle) desktop_logger()->warn("desktop module cannot be loaded: {}", ::dlerror());
  return handle;
}

}  // namespace

bool display_available() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* v = std::getenv(var); v && *v) return true;
  }
  return false;
}

bool gpu_render_node_present(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it{dri_dir, ec}, end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

bool desktop_built() { return !desktop_module_image().empty(); }

void* desktop_module_symbol(const char* name) {
  static void* const handle = load_module();  // loaded once, never unloaded
  return handle ? ::dlsym(handle, name) : nullptr;
}

bool show_desktop_message(const std::string& title, const std::string& text) {
  using Entry = bool (*)(const char* title, const char* text);
  auto entry = reinterpret_cast<Entry>(desktop_module_symbol("velmorastic_show_message"));
  return entry && entry(title.c_str(), text.c_str());
}

std::unique_ptr<UiLoop> open_desktop(const std::string& url) {
  using Entry = UiLoop* (*)(const char* url);
  auto entry = reinterpret_cast<Entry>(desktop_module_symbol("velmorastic_open_desktop"));
  if (!entry) return nullptr;
  return std::unique_ptr<UiLoop>(entry(url.c_str()));
}

}  // namespace shell
