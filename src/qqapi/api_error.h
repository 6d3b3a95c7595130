#pragma once
// The one error record of every QQ API operation.
//
// `code` is QQ's own error code, an HTTP status, or one of the framework's internal codes
// below. Together with the app interface's codes (1101 and up) they form one code space that
// apps see.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <string>

namespace talvik::qqapi {

inline constexpr std::uint32_t kCodeBotNotRegistered = 1001;  // bot id missing from the registry
inline constexpr std::uint32_t kCodeCredential = 1002;        // token request failed or refused
inline constexpr std::uint32_t kCodeTransport = 1003;        // request not sent / answer unreadable
inline constexpr std::uint32_t kCodeInvalidArgument = 1004;  // refused before any request

// QQ's codes for a message held for content review (not a failure for the sender).
inline constexpr std::uint32_t kCodeAuditPending = 304023;
inline constexpr std::uint32_t kCodeAuditPendingAlt = 304024;

struct ApiError {
  std::string message;   // human-readable text
  std::string trace_id;  // `trace_id` of a QQ error body; empty when there is none
  std::uint32_t code = 0;
  bool retryable = false;  // a later attempt may succeed
  bool from_api = false;   // decoded from a QQ answer

  // "{source}错误 code={code}: {message} (trace_id={trace_id})" with the source "平台" for
  // errors from QQ and "框架" otherwise. Callers that need one string use this.
  std::string to_string() const;

  // An argument refused before any request (code 1004, not retryable).
  static ApiError invalid_argument(std::string message);
  // A framework-side failure with one of the internal codes.
  static ApiError internal(std::uint32_t code, std::string message, bool retryable);

  bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;
using ApiStatus = std::expected<void, ApiError>;

// Decodes a non-2xx answer: `code` from the body's non-negative integer `code` (else the
// status), `message` from its string `message` (else "HTTP {status}"), `trace_id` from its
// string `trace_id`. Retryable for the codes 22009, 304018 and 50002, and for status 429 or
// any 5xx.
ApiError api_error(std::uint16_t status, const boost::json::value& body);

}  // namespace talvik::qqapi
