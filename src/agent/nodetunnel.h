#pragma once
// The tunnel's records: a panel request queued by the platform (`Call`) and the local panel's
// answer sent back (`Result`). Bodies travel as standard Base64 inside the JSON.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talvik::nodetunnel {

struct Call {
  std::string ID;
  std::string Method;  // empty means GET
  std::string Path;    // path and query on the local panel, beginning with "/"
  std::map<std::string, std::string> Headers;
  std::string Body;  // raw bytes
};

struct Result {
  int Status = 0;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;  // raw bytes
};

// Decodes a call: an object with the keys "id", "method", "path", "headers" and "body" (all
// optional; unknown keys ignored). Wrong types and invalid Base64 are refused.
talvik::Result<Call> decode_call(std::string_view json);
// {"status":..,"headers":{..},"body":".."}: keys in this order, "headers" and "body" left out
// when empty, header names sorted.
std::string encode_result(const Result& result);

// Inverse pair for the platform's side (tests and the fake platform).
std::string encode_call(const Call& call);
talvik::Result<Result> decode_result(std::string_view json);

}  // namespace talvik::nodetunnel
