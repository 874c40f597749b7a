#include "shell/desktop.h"

#include <cstdlib>

namespace shell {

bool display_available() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* v = std::getenv(var); v && *v) return true;
  }
  return false;
}

#if !defined(VELMORASTIC_HAVE_DESKTOP)
bool desktop_built() { return false; }
std::unique_ptr<UiLoop> open_desktop(const std::string&) { return nullptr; }
#endif

}  // namespace shell
