/*
 * Pins which credentials the control API accepts, with one table of accepted and refused inputs
 * per check: a bearer header against the configured token, and a hex HMAC-SHA256 over the user and
 * job. Both tests end with the unconfigured case, where nothing may pass.
 */
#include "admin/control.h"

#include <gtest/gtest.h>

namespace talvik::admin {
namespace {

TEST(BearerTest, OnlyTheExactTokenAfterTheSchemeWord) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string header;
    bool pass;
  };
  // The token has 48 characters, so substr(0, 47) drops just the last one, and the "\x01" row
  // keeps the full length with a single wrong byte.
  const Case cases[] = {
      {"Bearer " + token, true},
      {"bearer " + token, true},
      {"BEARER " + token, false},
      {token, false},
      {"Bearer  " + token, false},
      {"Bearer " + token + " ", false},
      {"Bearer " + token.substr(0, 47), false},
      {"Bearer " + token + "0", false},
      {"Bearer " + token.substr(0, 47) + "\x01", false},
      {"Bearer", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_matches(c.header, token), c.pass) << c.header;
  // Without a configured token nothing passes, not even an empty presented one.
  EXPECT_FALSE(bearer_matches("Bearer ", ""));
}

TEST(CloudSigTest, HmacOfUserDotJob) {
  TextSlot key("kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk");
  // openssl dgst -sha256 -hmac <key> over "u1.job7" and over "u1." (no job).
  const std::string sig = "bb8f31e773421e7d54a13602002c4a268b2586f805f167950d8e994399ed74c1";
  const std::string sig_no_job = "86f219da9d28029c33c9f1042fe28b1ce9b17288af4516dce571fcc80233905c";
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = sig;
  // Index 10 holds '4', which becomes '0': still 64 hex digits, so only comparing the digest can
  // refuse it.
  flipped[10] = flipped[10] == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string user, job, sig;
    bool pass;
  };
  // In the last row the signed text would be ".u1.job7"; it would match `sig` only if the dot were
  // left out for an empty user.
  const Case cases[] = {
      {"lower-case hex", "u1", "job7", sig, true},
      {"upper-case hex", "u1", "job7", upper, true},
      {"empty job", "u1", "", sig_no_job, true},
      {"other user", "u2", "job7", sig, false},
      {"other job", "u1", "job8", sig, false},
      {"one digit changed", "u1", "job7", flipped, false},
      {"short", "u1", "job7", sig.substr(0, 63), false},
      {"not hex", "u1", "job7", sig.substr(0, 62) + "zz", false},
      {"empty user", "", "u1.job7", sig, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify_cloud_sig(key, c.user, c.job, c.sig), c.pass) << c.name;

  TextSlot none;
  EXPECT_FALSE(verify_cloud_sig(none, "u1", "job7", sig));
}

}  // namespace
}  // namespace talvik::admin
