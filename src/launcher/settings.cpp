#include "launcher/settings.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>

#include "launcher/files.h"
#include "launcher/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace talvik::launcher {
namespace fs = std::filesystem;
namespace json = boost::json;

fs::path userConfigDir() {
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

fs::path settingsFolder() { return userConfigDir() / "TalvikProvider"; }

Saved decodeSaved(std::string_view text) {
  Saved out;
  json::error_code ec;
  const json::value doc = json::parse(text, ec);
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

Saved loadSaved(const fs::path& file) {
  const Result<std::string> text = readFile(file);
  if (!text) return {};
  return decodeSaved(*text);
}

std::string encodeSaved(const Saved& saved) {
  std::string out = "{\n  \"token\": ";
  out += json::serialize(json::string(validUtf8(saved.Token)));
  out += ",\n  \"access\": ";
  out += json::serialize(json::string(validUtf8(saved.Access)));
  out += "\n}";
  return out;
}

Status writeSaved(const fs::path& file, const Saved& saved) {
  return writeFileAtomic(file, asBytes(encodeSaved(saved)), 0600);
}

}  // namespace talvik::launcher
