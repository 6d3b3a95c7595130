#pragma once
// The one error type of the package layer.
//
// Every operation of `talvik::tvk` fails with a `PackageError`: a kind that callers may branch
// on (the app host tells an untrusted signer from a corrupt file) and the detail text that fills
// the kind's display text. `message()` is the user-facing text, for example
// "文件被篡改: lib/app.dll" for `Tampered` with the detail "lib/app.dll".
//
// It stays a type of its own at the module's edge, beside `talvik::Error`, because callers
// branch on the kind: the app host tells an untrusted signer (which the operator can trust)
// from any other failure (host/app_packages.cpp), and the tests assert the specific kind.
//
// `PackageResult<T>` is `std::expected<T, PackageError>`; the tree's TRY / ASSIGN_OR_RETURN
// macros work with it unchanged. `to_error()` turns it into the tree-wide `talvik::Error`.

#include <expected>
#include <string>
#include <utility>

#include "core/error.h"

namespace talvik::tvk {

class PackageError {
 public:
  enum class Kind {
    Io,             // "IO 错误: {detail}"           reading or writing a file failed
    Zip,            // "zip 包损坏: {detail}"         the archive could not be read or written
    Format,         // "包格式错误: {detail}"         the package breaks a rule of the format
    UntrustedKey,   // "签名者密钥不在信任库: {detail}" detail is the signer's key id
    BadSignature,   // "签名校验失败"                 detail is empty
    Tampered,       // "文件被篡改: {detail}"         detail is the path whose bytes differ
    LimitExceeded,  // "超出解包限制: {detail}"       an entry-count or size limit was hit
  };

  PackageError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static PackageError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static PackageError zip(std::string detail) { return {Kind::Zip, std::move(detail)}; }
  static PackageError format(std::string detail) { return {Kind::Format, std::move(detail)}; }
  static PackageError untrusted_key(std::string key_id) {
    return {Kind::UntrustedKey, std::move(key_id)};
  }
  static PackageError bad_signature() { return {Kind::BadSignature, {}}; }
  static PackageError tampered(std::string path) { return {Kind::Tampered, std::move(path)}; }
  static PackageError limit_exceeded(std::string detail) {
    return {Kind::LimitExceeded, std::move(detail)};
  }

  Kind kind() const noexcept { return kind_; }
  // The text inside the kind's display text (the `{…}` part); empty for `BadSignature`.
  const std::string& detail() const noexcept { return detail_; }
  // The full user-facing text.
  std::string message() const;
  // The same failure as a tree-wide error: a canonical code chosen by kind, `message()` as text.
  Error to_error() const;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using PackageResult = std::expected<T, PackageError>;
using PackageStatus = std::expected<void, PackageError>;

// "Io", "Zip", … for tests and logs.
const char* kind_name(PackageError::Kind kind) noexcept;

}  // namespace talvik::tvk
