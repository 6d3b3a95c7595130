// The manifest rules as packing reads them. The full table of the host's rules is in
// src/host/manifest_test.cpp, which runs the same code.

#include "tvk/manifest.h"

#include <gtest/gtest.h>

namespace talvik::tvk {
namespace {

// What an unknown event name is answered with: every name there is.
const std::string kValidEvents =
    "（合法值: C2C_MESSAGE_CREATE, GROUP_AT_MESSAGE_CREATE, GROUP_MESSAGE_CREATE, "
    "CHANNEL_AT_MESSAGE_CREATE, CHANNEL_MESSAGE_CREATE, DIRECT_MESSAGE_CREATE, INTERACTION_CREATE, "
    "FRIEND_ADD, FRIEND_DEL, C2C_MSG_RECEIVE, C2C_MSG_REJECT, GROUP_ADD_ROBOT, GROUP_DEL_ROBOT, "
    "GROUP_MSG_RECEIVE, GROUP_MSG_REJECT, GROUP_MEMBER_ADD, GROUP_MEMBER_REMOVE, "
    "MESSAGE_AUDIT_PASS, MESSAGE_AUDIT_REJECT, GROUP_JOIN_REQUEST）";

std::string verdict(const Result<ManifestFile>& m) {
  if (!m) return m.error().message();
  auto v = validate_manifest(*m);
  return v ? std::string() : v.error().message();
}

TEST(Manifest, PackageFormAcceptsAPlatformMapOnlyThere) {
  const std::string map = R"({"name":"a","entry":{"linux":"a.so","windows":"a.dll"}})";
  EXPECT_EQ(verdict(parse_manifest(map)), "invalid type: map, expected a sequence (`entry`)");
  auto m = parse_package_manifest(map);
  EXPECT_EQ(verdict(m), "");
  EXPECT_TRUE(m->entry.empty());
  // Everything else is read alike.
  EXPECT_EQ(verdict(parse_package_manifest(R"({"name":"a","entry":7})")),
            "invalid type: integer `7`, expected a sequence (`entry`)");
  EXPECT_EQ(verdict(parse_package_manifest(R"({"name":"a","name":"b"})")),
            "duplicate field `name`");
  EXPECT_EQ(verdict(parse_package_manifest(R"({"name":"a","subscribe":["NOPE"]})")),
            "未知订阅事件: NOPE" + kValidEvents);
}

TEST(Manifest, EventNamesAndMask) {
  EXPECT_EQ(event_type_number("C2C_MESSAGE_CREATE"), 1);
  EXPECT_EQ(event_type_number("GROUP_JOIN_REQUEST"), 20);
  EXPECT_EQ(event_type_number("EVENT_TYPE_UNSPECIFIED"), std::nullopt);
  EXPECT_EQ(event_type_name(2), "GROUP_AT_MESSAGE_CREATE");
  EXPECT_EQ(event_type_name(21), "");
  EXPECT_EQ(subscription_mask({"C2C_MESSAGE_CREATE", "GROUP_AT_MESSAGE_CREATE"}), 0b110u);
}

}  // namespace
}  // namespace talvik::tvk
