// The framework's configuration file: read, ${NAME} expansion, YAML, records, checks.
#include <cstdlib>
#include <fstream>

#include "core/config.h"
#include "core/utf8.h"
#include "targets.h"

namespace talvik::fuzz {

int config(const std::uint8_t* data, std::size_t size) {
  // Runs on the first input only; later ones reuse the variables and the path. The secret's value
  // itself holds a ${...} reference.
  static const std::filesystem::path file = [] {
    ::setenv("TALVIK_FUZZ_ID", "102030", 1);
    ::setenv("TALVIK_FUZZ_SECRET", "s3cr3t-${TALVIK_FUZZ_ID}", 1);
    return scratch() / "config.yaml";
  }();
  {
    // The enclosing block closes the file, and so writes it out, before load_config() reads it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto loaded = core::load_config(file);
  if (!loaded) {
    if (loaded.error().message().empty()) fail("a refused configuration without a reason");
    return 0;
  }
  // Refusing an input is fine, but an accepted one has to pass the checks again.
  if (!core::validate_config(*loaded)) fail("a loaded configuration fails its own checks");
  for (const auto& bot : loaded->bots) {
    auto bits = core::intents_bits(bot.intents);
    if (!bits) fail("a loaded bot has unknown intents");
    if (!core::valid_utf8(core::mask_id(bot.id, 3))) fail("mask_id cut a character");
  }
  return 0;
}

}  // namespace talvik::fuzz
