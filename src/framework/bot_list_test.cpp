#include "framework/bot_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "store/store.h"

namespace talvik::framework {
namespace {

namespace fs = std::filesystem;

class BotListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel test processes out of each other's
    // database; a folder left behind under the same name is cleared before use.
    dir_ = fs::temp_directory_path() /
           ("talvik-botlist-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store_ = *store::Store::open(dir_ / "talvik.db");
    key_.bytes.fill(3);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static core::BotConfig bot(std::string id, std::string secret,
                             std::vector<std::string> intents = {"group_and_c2c"}) {
    return core::BotConfig{std::move(id), std::move(secret), false, std::move(intents)};
  }

  fs::path dir_;
  std::shared_ptr<store::Store> store_;
  core::CredentialKey key_;
};

TEST_F(BotListTest, OverlayDeleteAndRestore) {
  // A file bot edited in the panel, a file bot deleted there, and one created there.
  core::BotConfig edited = bot("1001", "new-secret", {"interaction", "public_guild_messages"});
  edited.sandbox = true;
  ASSERT_TRUE(store_->config_set("bot.override.1001", encode_bot_override(edited, &key_)));
  ASSERT_TRUE(store_->config_set("bot.deleted.1002", "1"));
  ASSERT_TRUE(store_->config_set("bot.override.2001",
                                 encode_bot_override(bot("2001", "panel-secret"), &key_)));
  // Created in the panel and deleted later: stays deleted.
  ASSERT_TRUE(
      store_->config_set("bot.override.2002", encode_bot_override(bot("2002", "x"), &key_)));
  ASSERT_TRUE(store_->config_set("bot.deleted.2002", "1"));

  auto list = build_bot_list({bot("1001", "file-secret"), bot("1002", "s2"), bot("1003", "s3")},
                             *store_, &key_);
  // Of five ids three remain: 1001 and 1003 in the file's order, then 2001 from the panel. The
  // deleted markers drop 1002 and 2002, the latter although its override is still stored.
  ASSERT_EQ(list.size(), 3u);
  // Compares the whole bot, so the secret, the sandbox flag and the intents must all survive the
  // trip through JSON. The intents are a vector, so their order counts too.
  EXPECT_EQ(list[0], edited);
  EXPECT_EQ(list[1].id, "1003");
  EXPECT_EQ(list[2], bot("2001", "panel-secret"));
}

// A bot the platform mounted comes back through the agent or not at all: a panel setting of
// it does not restart it as an ownerless bot with the tenant's secret.
TEST_F(BotListTest, APanelSettingOfAPlatformBotIsNotRestored) {
  ASSERT_TRUE(store_->config_set("cloud.owner.3001", "42"));
  ASSERT_TRUE(store_->config_set("bot.override.3001",
                                 encode_bot_override(bot("3001", "tenant-secret"), &key_)));
  ASSERT_TRUE(store_->config_set("bot.override.3002",
                                 encode_bot_override(bot("3002", "panel-secret"), &key_)));
  auto list = build_bot_list({}, *store_, &key_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "3002");
}

TEST_F(BotListTest, StoredSecretIsSealedAndPlainValuesStillRead) {
  std::string stored = encode_bot_override(bot("1", "top-secret"), &key_);
  EXPECT_EQ(stored.find("top-secret"), std::string::npos);

  // A setting written before secrets were sealed.
  auto plain = decode_bot_override(
      "7", R"({"appid":"7","app_secret":"plain","sandbox":false,"intents":1174405120})", &key_);
  // A key is passed here as well: a secret that was never sealed must come back unchanged instead
  // of failing to open.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->secret, "plain");
  // 1174405120 is 2^25 + 2^26 + 2^30, three set bits, so exactly three names come back.
  EXPECT_EQ(plain->intents,
            (std::vector<std::string>{"group_and_c2c", "interaction", "public_guild_messages"}));

  core::CredentialKey other;
  other.bytes.fill(9);
  // With the wrong key the result is nullopt, not a bot with an unusable secret.
  EXPECT_FALSE(decode_bot_override("1", stored, &other));
  EXPECT_FALSE(decode_bot_override("1", "not json", &key_));
}

TEST_F(BotListTest, TransportIsStoredAndOldOverridesKeepTheFilesChoice) {
  // Switched to webhook in the panel: the stored choice wins over the file's.
  core::BotConfig hooked = bot("1001", "s1");
  hooked.transport = core::BotTransport::kWebhook;
  ASSERT_TRUE(store_->config_set("bot.override.1001", encode_bot_override(hooked, &key_)));
  // Stored before transports existed: the file's webhook choice stays.
  ASSERT_TRUE(store_->config_set(
      "bot.override.1002", R"({"appid":"1002","app_secret":"s2","sandbox":false,"intents":0})"));
  core::BotConfig file_hooked = bot("1002", "file");
  file_hooked.transport = core::BotTransport::kWebhook;

  auto list = build_bot_list({bot("1001", "file"), file_hooked}, *store_, &key_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].transport, core::BotTransport::kWebhook);
  EXPECT_EQ(list[1].transport, core::BotTransport::kWebhook);
  // The secret is the stored "s2" and not "file", which shows that the override was applied and
  // only its missing transport came from the file's bot.
  EXPECT_EQ(list[1].secret, "s2");

  // An unknown transport name rejects the whole object, while an absent one takes the fallback.
  EXPECT_FALSE(decode_bot_override(
      "9", R"({"appid":"9","app_secret":"s","sandbox":false,"intents":0,"transport":"carrier"})",
      &key_));
}

}  // namespace
}  // namespace talvik::framework
