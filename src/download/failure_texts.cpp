#include "download/failure_texts.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "download/log.h"

namespace download {

std::string_view file_failure_text(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return texts::disk_full;
    case EACCES:
    case EPERM:
    case EROFS: return texts::no_write_access;
    default: return texts::disk_failed;
  }
}

std::string_view file_failure_text(std::string_view system_text) {
  // The file helpers keep only strerror's text; the errors that need words
  // of their own are told apart by it.
  constexpr std::array<int, 5> named{ENOSPC, EDQUOT, EACCES, EPERM, EROFS};
  for (const int error : named) {
    if (system_text == std::strerror(error)) return file_failure_text(error);
  }
  return texts::disk_failed;
}

core::Error told(std::string_view user_text, std::string_view cause) {
  logger()->warn("{}（{}）", user_text, cause);
  return core::Error{std::string(user_text)};
}

core::Error told_file_failure(const core::Error& system_error) {
  return told(file_failure_text(system_error.text), system_error.text);
}

}  // namespace download
