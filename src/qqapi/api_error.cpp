/*
 * Builds error records and renders them as text. The factories make framework-side errors without
 * a trace id, while `api_error` fills in defaults from the HTTP status and then lets usable body
 * fields replace them one by one.
 */
#include "qqapi/api_error.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

namespace talvik::qqapi {

std::string ApiError::to_string() const {
  return fmt::format("{}错误 code={}: {} (trace_id={})", from_api ? "平台" : "框架", code, message,
                     trace_id);
}

ApiError ApiError::invalid_argument(std::string message) {
  return ApiError{std::move(message), {}, kCodeInvalidArgument, false, false};
}

ApiError ApiError::internal(std::uint32_t code, std::string message, bool retryable) {
  return ApiError{std::move(message), {}, code, retryable, false};
}

ApiError api_error(std::uint16_t status, const boost::json::value& body) {
  ApiError e;
  e.from_api = true;
  // Set before the body is examined, so a missing or unusable field, or a body that is no object,
  // keeps these defaults.
  e.code = status;
  e.message = fmt::format("HTTP {}", status);
  if (const auto* obj = body.if_object()) {
    if (const auto* c = obj->if_contains("code")) {
      // Only a non-negative integer that fits the field is QQ's code.
      if (c->is_int64() && c->get_int64() >= 0 && c->get_int64() <= UINT32_MAX) {
        e.code = static_cast<std::uint32_t>(c->get_int64());
      } else if (c->is_uint64() && c->get_uint64() <= UINT32_MAX) {
        e.code = static_cast<std::uint32_t>(c->get_uint64());
      }
    }
    if (const auto* m = obj->if_contains("message"); m && m->is_string()) {
      e.message = std::string(m->get_string());
    }
    if (const auto* t = obj->if_contains("trace_id"); t && t->is_string()) {
      e.trace_id = std::string(t->get_string());
    }
  }
  // Uses the final code and the raw status: 400 with code 22009 is retryable, and so is 500 with
  // code 0.
  e.retryable =
      e.code == 22009 || e.code == 304018 || e.code == 50002 || status == 429 || status >= 500;
  return e;
}

}  // namespace talvik::qqapi
