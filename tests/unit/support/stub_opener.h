#pragma once

// A fake xdg-open first on PATH while it lives: it records how many arguments
// it got and the first one. PATH is restored at the end.

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace testing_support {

class StubOpener {
 public:
  StubOpener();
  ~StubOpener();
  StubOpener(const StubOpener&) = delete;
  StubOpener& operator=(const StubOpener&) = delete;

  // "N\nFIRST\n" of the last call, or "" when none came within the wait.
  std::string recorded(int wait_ms = 2000) const;
  // Forgets the last call.
  void clear() const;
  // Leaves PATH with no xdg-open at all, until the end.
  void hide();

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::filesystem::path called_;
  std::string old_path_;
};

}  // namespace testing_support
