#pragma once
// The fuzz targets. Each one is a plain function so that libFuzzer (fuzz/entry.cpp, one
// executable per target) and the regression test of the normal build (regression_test.cpp,
// every seed and every reproducer under fuzz/) run the very same code.
//
// A target returns 0 and must never crash, leak past its input or write outside its scratch
// folder; what it finds wrong it reports by aborting with a message (talvik::fuzz::fail).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#define TALVIK_FUZZ_TARGETS(X) \
  X(gateway_frames)            \
  X(app_message)               \
  X(config)                    \
  X(tvk_package)               \
  X(http_server)               \
  X(http_client)               \
  X(panel_api)                 \
  X(panel_stream)              \
  X(agent_tunnel)

namespace talvik::fuzz {

#define TALVIK_FUZZ_DECLARE(name) int name(const std::uint8_t* data, std::size_t size);
TALVIK_FUZZ_TARGETS(TALVIK_FUZZ_DECLARE)
#undef TALVIK_FUZZ_DECLARE

// A folder of this process for files the targets write; removed at exit.
const std::filesystem::path& scratch();

// Reports a broken property of the code under test and aborts (libFuzzer keeps the input).
[[noreturn]] void fail(std::string_view what);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace talvik::fuzz
