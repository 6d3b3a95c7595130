#pragma once
// The web panel's built files, compiled into the program.
//
// The table is generated at build time from the front end's build output: one entry per file,
// sorted by path. A build without the front end (TALVIK_BUILD_FRONTEND off, or no npm) has an
// empty table; the panel server then answers its "not embedded" text.
//
// Thread safety: the table is immutable static data; every function here may be called from
// any thread.

#include <span>
#include <string_view>

namespace talvik::frontend {

struct EmbeddedFile {
  std::string_view path;          // "/index.html", "/assets/index-1a2b3c.js"
  std::string_view content_type;  // "text/html; charset=utf-8", "text/javascript; charset=utf-8", …
  std::string_view sha256;        // 64 lowercase hex digits of the bytes; usable as an ETag
  std::span<const unsigned char> bytes;
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> embedded_files();

// The file for a request path, with or without its leading "/" ("index.html" and "/index.html"
// find the same entry). No other normalisation: "a//b", "./a" or "a/../b" find nothing. Returns
// nullptr when there is no such file.
const EmbeddedFile* find_embedded(std::string_view path);

}  // namespace talvik::frontend
