/*
 * Maps a request path to an embedded file by exact, case-sensitive comparison, and a file name to
 * a content type by its ending.
 */
#include "shell/assets.h"

#include <array>
#include <utility>
#include <nlohmann/json.hpp>

namespace shell {

const EmbeddedFile* find_embedded(std::string_view request_path) {
  // "/app.js?v=2" becomes "/app.js"; with neither mark, npos keeps the whole path.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  if (request_path.empty() || request_path.front() != '/') return nullptr;
  std::string_view path = request_path.substr(1);
  if (path.empty()) path = "index.html";
  for (const auto& file : embedded_files()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
  }};
  for (const auto& [ext, type] : types) {
    // The size test must come first: for a path shorter than the extension the subtraction would
    // wrap and substr throw. Only endings count, so "a.woff2" never matches ".woff".
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace shell
