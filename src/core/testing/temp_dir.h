#pragma once
// A fresh folder for one test or benchmark, removed with everything below it at the end.
// mkdtemp makes the name unique and the folder private to this user, so parallel test
// processes never share one.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvik::core::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view label = "test") {
#ifdef _WIN32
    // No mkdtemp: a random name, created only if it is free.
    std::random_device rd;
    for (int attempt = 0;; ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() /
                       ("talvik-" + std::string(label) + "-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        // Forward slashes, as the tree writes paths it builds from text.
        path_ = std::filesystem::path(candidate.generic_wstring());
        return;
      }
      if (attempt > 100) throw std::runtime_error("cannot create " + candidate.string());
    }
#else
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("talvik-" + std::string(label) + "-XXXXXX"))
            .string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Writes `bytes` to the relative path, creating folders on the way; returns the full path.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view bytes) const {
    auto full = path_ / rel;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + full.string());
    return full;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace talvik::core::testing
