/*
 * Puts a shell script called xdg-open into a temporary folder and that folder first on PATH, so a
 * lookup through PATH runs the script instead of a real opener. The script leaves its findings in
 * a file, which recorded() polls for and clear() deletes. PATH belongs to the whole process, so
 * two of these alive at once would have to end in reverse order.
 */
#include "support/stub_opener.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

StubOpener::StubOpener() : called_(dir_ / "called") {
  const fs::path bin = dir_ / "bin";
  const std::string tmp = called_.string() + ".tmp";
  // The script writes a side file and renames it: recorded() reads as soon as the target exists
  // and must not catch it half written.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" + tmp + "\"\nmv \"" + tmp + "\" \"" +
                                   called_.string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "";
  ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
}

StubOpener::~StubOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

std::string StubOpener::recorded(int wait_ms) const {
  // The default 2000 ms gives 200 looks; a wait below 10 ms gives none and returns "" at once.
  for (int i = 0; i < wait_ms / 10; ++i) {
    if (fs::exists(called_)) return read_file(called_);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

void StubOpener::clear() const { fs::remove(called_); }

void StubOpener::hide() {
  fs::create_directories(dir_ / "empty");
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
}

}  // namespace testing_support
