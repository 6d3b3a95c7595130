/*
 * Turns a package failure into display text, a tree-wide error and an enumerator name, each chosen
 * by a switch over the kind. `to_error()` takes its text from `message()`, so both carry the same
 * wording. No switch has a default case, which lets a compiler warn about a new kind that is not
 * handled.
 */
#include "tvk/error.h"

namespace talvik::tvk {

std::string PackageError::message() const {
  switch (kind_) {
    case Kind::Io: return "IO 错误: " + detail_;
    case Kind::Zip: return "zip 包损坏: " + detail_;
    case Kind::Format: return "包格式错误: " + detail_;
    case Kind::UntrustedKey: return "签名者密钥不在信任库: " + detail_;
    case Kind::BadSignature: return "签名校验失败";
    case Kind::Tampered: return "文件被篡改: " + detail_;
    case Kind::LimitExceeded: return "超出解包限制: " + detail_;
  }
  // Reached only if `kind_` holds a value outside the enumerators, since each case above returns.
  return detail_;
}

Error PackageError::to_error() const {
  ErrorCode code = ErrorCode::kInternal;
  switch (kind_) {
    case Kind::Io: code = ErrorCode::kInternal; break;
    // `Tampered` maps to this code too, so callers that must tell the two apart need the kind
    // before converting.
    case Kind::Zip: code = ErrorCode::kDataLoss; break;
    case Kind::Format: code = ErrorCode::kInvalidArgument; break;
    case Kind::UntrustedKey: code = ErrorCode::kPermissionDenied; break;
    case Kind::BadSignature: code = ErrorCode::kUnauthenticated; break;
    case Kind::Tampered: code = ErrorCode::kDataLoss; break;
    case Kind::LimitExceeded: code = ErrorCode::kResourceExhausted; break;
  }
  return Error(code, message());
}

const char* kind_name(PackageError::Kind kind) noexcept {
  switch (kind) {
    case PackageError::Kind::Io: return "Io";
    case PackageError::Kind::Zip: return "Zip";
    case PackageError::Kind::Format: return "Format";
    case PackageError::Kind::UntrustedKey: return "UntrustedKey";
    case PackageError::Kind::BadSignature: return "BadSignature";
    case PackageError::Kind::Tampered: return "Tampered";
    case PackageError::Kind::LimitExceeded: return "LimitExceeded";
  }
  return "?";
}

}  // namespace talvik::tvk
