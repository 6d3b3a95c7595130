/*
 * Checks the encoder against known pairs, then the decoder in both padding modes, with the exact
 * error text for each kind of refused input. Messages are compared word for word because they name
 * the first fault found.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace talvik::core {
namespace {

using enum Base64Padding;

TEST(Base64, Rfc4648VectorsBothWays) {
  // The last two rows reach the digits + and /, which the ASCII words do not use.
  const std::pair<std::string_view, std::string_view> cases[] = {{"", ""},
                                                                 {"f", "Zg=="},
                                                                 {"fo", "Zm8="},
                                                                 {"foo", "Zm9v"},
                                                                 {"foob", "Zm9vYg=="},
                                                                 {"fooba", "Zm9vYmE="},
                                                                 {"foobar", "Zm9vYmFy"},
                                                                 {"\xff\xfe\x3e", "//4+"},
                                                                 {"\xff\xfe", "//4="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(
        base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())),
        encoded);
    for (Base64Padding padding : {kRequired, kOptional}) {
      auto r = base64_decode(encoded, padding);
      ASSERT_TRUE(r.has_value()) << encoded;
      EXPECT_EQ(*r, plain) << encoded;
    }
  }
}

// Lengths 0 to 299 cover each remainder modulo 3 many times. Since 37 is odd, i * 37 + 11 takes
// all 256 byte values within the first 256 steps.
TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    std::string enc = base64_encode(bytes);
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec.has_value()) << i;
    EXPECT_EQ(*dec, bytes);
    bytes.push_back(static_cast<char>(i * 37 + 11));
  }
}

// Two or three characters in the last group carry one or two bytes, which is enough without
// padding in the optional mode. The default mode reports the length instead.
TEST(Base64, OnlyTheOptionalFormTakesUnpaddedInput) {
  EXPECT_EQ(base64_decode("Zm8", kOptional).value(), "fo");
  EXPECT_EQ(base64_decode("Zg", kOptional).value(), "f");
  EXPECT_EQ(base64_decode("Zm8").error().message(), "invalid length 3");
  EXPECT_EQ(base64_decode("Zg").error().message(), "invalid length 2");
}

// The length is checked before the bytes, so a stray newline that makes the length 5 or 9 is
// reported as a length fault. The same kind of character inside four characters is named with its
// offset. In "Zm9=" the digit 9 is 61, whose low two bits are 01, so it is refused where "Zm8=" is
// accepted.
TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  struct Case {
    std::string_view text;
    Base64Padding padding;
    std::string_view why;
  } cases[] = {
      {"Zg=", kRequired, "invalid length 3"},
      {"Zg=", kOptional, "invalid length 3"},
      {"Zg==\n", kRequired, "invalid length 5"},
      {"Zm9v\nYmFy", kRequired, "invalid length 9"},
      {"Z", kOptional, "invalid length 1"},
      {"Zm9vY", kOptional, "invalid length 5"},
      {"Zm9v\n", kOptional, "invalid length 5"},
      {"Zm9v YmFy", kOptional, "invalid length 9"},
      {"Zm 9", kRequired, "invalid byte 0x20 at offset 2"},
      {"Zm-9", kRequired, "invalid byte 0x2d at offset 2"},
      {"Zm9v-_", kOptional, "invalid byte 0x2d at offset 4"},
      {"Zm=9", kOptional, "invalid byte 0x3d at offset 2"},
      {"=Zg=", kRequired, "invalid byte 0x3d at offset 0"},
      {"Zm9v====", kRequired, "invalid byte 0x3d at offset 4"},
      {"====", kOptional, "invalid byte 0x3d at offset 0"},
      {"Zh==", kRequired, "invalid trailing bits"},
      {"Zh==", kOptional, "invalid trailing bits"},
      {"Zm9=", kRequired, "invalid trailing bits"},
      {"Zh", kOptional, "invalid trailing bits"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text, c.padding);
    // Stops the test here, since error() may be read only when there is no value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument) << c.text;
    EXPECT_EQ(r.error().message(), c.why) << c.text;
  }
}

}  // namespace
}  // namespace talvik::core
