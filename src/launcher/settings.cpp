/*
 * Finds the per-user settings folder and converts a two-string record to and from a small JSON
 * file. Loading goes from file to text to decode_saved, and a failure at either step ends in empty
 * members, so a caller cannot tell a missing file from a damaged one. Saving goes through
 * encode_saved to one atomic write, whose Status is returned.
 */
#include "launcher/settings.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>

#include "core/utf8.h"
#include "launcher/files.h"
#include "launcher/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace talvik::launcher {
namespace fs = std::filesystem;
namespace json = boost::json;

fs::path user_config_dir() {
#ifdef _WIN32
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  if (appdata == nullptr || *appdata == 0) return {};
  return fs::path(appdata);
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == 0) return {};
  return fs::path(home) / ".config";
#endif
}

fs::path settings_folder() { return user_config_dir() / "TalvikProvider"; }

Saved decode_saved(std::string_view text) {
  Saved out;
  json::error_code ec;
  const json::value doc = json::parse(text, ec);
  // Text after the closing brace is a parse error too, so `{"token":"t"} trailing` gives two empty
  // members, not the token.
  if (ec || !doc.is_object()) return out;
  const json::object& obj = doc.get_object();
  if (const json::value* v = obj.if_contains("token"); v != nullptr && v->is_string()) {
    out.Token = v->get_string();
  }
  if (const json::value* v = obj.if_contains("access"); v != nullptr && v->is_string()) {
    out.Access = v->get_string();
  }
  return out;
}

Saved load_saved(const fs::path& file) {
  const Result<std::string> text = read_file(file);
  if (!text) return {};
  return decode_saved(*text);
}

// Bytes that are not UTF-8 are replaced, so that the file can always be read back.
std::string encode_saved(const Saved& saved) {
  // The layout is written by hand because json::serialize puts no white space between members; it
  // serves only to quote and escape each string.
  std::string out = "{\n  \"token\": ";
  out += json::serialize(json::string(core::utf8_lossy(saved.Token, core::Utf8Repair::kEachByte)));
  out += ",\n  \"access\": ";
  out += json::serialize(json::string(core::utf8_lossy(saved.Access, core::Utf8Repair::kEachByte)));
  out += "\n}";
  return out;
}

Status write_saved(const fs::path& file, const Saved& saved) {
  return write_file_atomic(file, as_bytes(encode_saved(saved)), 0600);
}

}  // namespace talvik::launcher
