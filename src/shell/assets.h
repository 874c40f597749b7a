#pragma once

// The embedded front end. The files come from the web build (a generated
// source that defines embedded_files()); lookups add the content type.

#include <span>
#include <string_view>

namespace shell {

struct EmbeddedFile {
  std::string_view path;  // relative, e.g. "index.html", "assets/index-1a2b.js"
  std::string_view data;
};

// Every embedded file (defined by the generated source).
std::span<const EmbeddedFile> embedded_files();

// The file for a request path ("/" is "index.html"; the query is ignored);
// nothing for any other path.
const EmbeddedFile* find_embedded(std::string_view request_path);

// The Content-Type of a file name by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace shell
