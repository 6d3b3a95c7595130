#pragma once
// Shared test fixtures for the package layer: temporary folders, files, a fixed signing key
// and signed entry lists that the tests then spoil in one way each.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tvk/crypto.h"
#include "tvk/error.h"
#include "tvk/package.h"
#include "core/testing/temp_dir.h"
#include "tvk/testing/zip_writer.h"

namespace talvik::tvk::testing {

using TempDir = core::testing::TempDir;

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
// Every path below `dir`, relative and sorted ("a", "a/b.txt", …); empty if `dir` is missing.
std::vector<std::string> list_tree(const std::filesystem::path& dir);

// A key from a fixed seed, so that failures reproduce.
SigningKey test_key(std::uint8_t fill = 7);

inline const char* kTestManifest = R"({"name":"demo","version":"1.2.3","entry":"app.dll"})";

// manifest.json, the files (in the given order) and a signature.json made by `key` over them.
std::vector<RawEntry> signed_entries(const std::string& manifest,
                                     const std::vector<std::pair<std::string, std::string>>& files,
                                     const SigningKey& key);

// Replaces the signature.json entry of `entries` with `block` serialised.
void replace_signature(std::vector<RawEntry>& entries, const SignatureBlock& block);
SignatureBlock signature_of(const std::vector<RawEntry>& entries);

}  // namespace talvik::tvk::testing

// gtest helpers: the specific kind and the full user-facing text.
#define EXPECT_PKG_ERROR(result, kind_, text_)                                                 \
  do {                                                                                         \
    const auto& r_ = (result);                                                                 \
    ASSERT_FALSE(r_.has_value()) << "expected " << #kind_ << " error";                         \
    EXPECT_EQ(::talvik::tvk::kind_name(r_.error().kind()),                                     \
              std::string(::talvik::tvk::kind_name(::talvik::tvk::PackageError::Kind::kind_))) \
        << r_.error().message();                                                               \
    EXPECT_EQ(r_.error().message(), std::string(text_));                                       \
  } while (0)
