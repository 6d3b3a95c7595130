#pragma once
// Errors as values for the whole tree.
//
// `Error` carries a code from a small canonical set, the user-facing message (module detail
// goes into the message, not into new codes) and an optional cause. `Result<T>` is
// `std::expected<T, Error>`; success costs nothing beyond the value itself.
//
// Add a code only when some caller branches on it. HTTP statuses are derived in one place,
// `http_status`.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace talvik {

enum class ErrorCode {
  kUnknown,             // nothing better fits; prefer a specific code
  kInvalidArgument,     // the caller's input is malformed, whatever the state of the system
  kNotFound,            // the named thing does not exist
  kAlreadyExists,       // the thing to create is already there (or already running)
  kPermissionDenied,    // the caller is known but not allowed
  kUnauthenticated,     // the caller's credentials are missing or wrong
  kFailedPrecondition,  // the system is not in a state where this can succeed
  kResourceExhausted,   // a limit was hit: size, count, capacity
  kUnavailable,         // a peer or resource cannot be reached now; retrying may help
  kDeadlineExceeded,    // a time limit ran out
  kCancelled,           // the operation was stopped on request
  kDataLoss,            // stored or received bytes are corrupt
  kUnimplemented,       // not supported by this build or this peer
  kInternal,            // a failure of a dependency we did not expect (I/O, a library)
};

std::string_view error_code_name(ErrorCode code) noexcept;

class Error {
 public:
  Error() = default;
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}
  Error(ErrorCode code, std::string message, Error cause)
      : code_(code),
        message_(std::move(message)),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  ErrorCode code() const noexcept { return code_; }
  // The user-facing text. Callers print it as it is.
  const std::string& message() const noexcept { return message_; }
  // The lower-level error this one wraps, or null.
  const Error* cause() const noexcept { return cause_.get(); }

  // message, then ": cause" for every wrapped cause; for logs, not for users.
  std::string describe() const;

 private:
  ErrorCode code_ = ErrorCode::kUnknown;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> make_error(ErrorCode code, std::string message) {
  return std::unexpected<Error>(std::in_place, code, std::move(message));
}

// The one mapping from error codes to HTTP statuses.
int http_status(ErrorCode code) noexcept;

}  // namespace talvik

#define TALVIK_CONCAT_INNER_(a, b) a##b
#define TALVIK_CONCAT_(a, b) TALVIK_CONCAT_INNER_(a, b)

// TRY(expr): evaluates a Result/Status; on error returns the error from the current function.
#define TRY(expr)                                                    \
  do {                                                               \
    auto&& talvik_try_result_ = (expr);                              \
    if (!talvik_try_result_) [[unlikely]]                            \
      return std::unexpected(std::move(talvik_try_result_).error()); \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr): `lhs = *expr` or return the error. lhs may declare a variable.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(TALVIK_CONCAT_(talvik_aor_, __LINE__), lhs, expr, return )

// Coroutine twins of the two macros above.
#define CO_TRY(expr)                                                    \
  do {                                                                  \
    auto&& talvik_try_result_ = (expr);                                 \
    if (!talvik_try_result_) [[unlikely]]                               \
      co_return std::unexpected(std::move(talvik_try_result_).error()); \
  } while (0)

#define CO_ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(TALVIK_CONCAT_(talvik_aor_, __LINE__), lhs, expr, co_return )

#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr, ret) \
  auto tmp = (expr);                                \
  if (!tmp) [[unlikely]]                            \
    ret std::unexpected(std::move(tmp).error());    \
  lhs = std::move(*tmp)
