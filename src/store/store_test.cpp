#include "store/store.h"
#include "core/testing/matchers.h"
#include "core/testing/temp_dir.h"
#include "store/testing/raw_db.h"
#include "core/testing/eventually.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace talvik::store {
namespace {

using core::testing::HasError;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// In milliseconds, the unit of the store's clock: 24 * 3600 * 1000.
constexpr std::int64_t kDay = 86400000;

using core::testing::TempDir;

// A received message of bot b1 whose target tells the rows apart.
LogEntry row(int i) {
  // The time stays 0 because the store stamps a row when it is handed over. The optional fields
  // stay empty, so these rows belong to no app and wait for no audit result.
  return LogEntry{.bot_id = "b1",
                  .direction = "in",
                  .scene = "group",
                  .target = fmt::format("T{}", i),
                  .status = "received"};
}

// A plain second connection to the same file: how tests look at what the store wrote, build
// old databases, and inject faults.
using Raw = store::testing::RawDb;

// Each test gets its own directory, database file and open store. SetUp may also be called again
// inside a test, once the old file is gone, to start over on an empty database at the same path.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / "talvik.db";
    // The lambda captures the fixture, so the store must not outlive it. The queue capacity and
    // the linger keep their defaults. Time stands still unless a test moves now_, which means rows
    // recorded without a change of the clock share one stamp and are told apart by id.
    auto s = Store::open(path_, OpenOptions{[this] { return now_.load(); }});
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }

  // The default app is "echo"; passing nullopt makes a message of the framework itself, which
  // counts for the bot but for no app. That differs from an app named by an empty string, which is
  // a name like others in the counters.
  LogEntry out_row(std::string bot, std::string status, std::optional<std::string> app = "echo",
                   std::optional<std::string> audit = std::nullopt) {
    return LogEntry{.bot_id = std::move(bot),
                    .app = std::move(app),
                    .direction = "out",
                    .scene = "group",
                    .target = "G1",
                    .status = std::move(status),
                    .audit_id = std::move(audit)};
  }
  LogEntry in_row(std::string bot, std::string scene = "group") {
    return LogEntry{.bot_id = std::move(bot),
                    .direction = "in",
                    .scene = std::move(scene),
                    .target = "G1",
                    .status = "received"};
  }
  // The flag picks the detail text here and nothing more. The verdict that settles pending rows is
  // the separate argument of log_audit_result or post_audit_result, so a test has to pass the same
  // value in both places.
  LogEntry audit_row(std::string bot, std::string audit, bool passed) {
    return LogEntry{.bot_id = std::move(bot),
                    .direction = "in",
                    .scene = "audit",
                    .target = "G1",
                    .status = "received",
                    .detail = passed ? "MESSAGE_AUDIT_PASS" : "MESSAGE_AUDIT_REJECT",
                    .audit_id = std::move(audit)};
  }

  // The order of these members matters: they are destroyed from the last to the first. The store
  // goes first and writes its queued rows while the clock it reads and the directory object still
  // exist.
  TempDir dir_;
  fs::path path_;
  // Tests move this forwards and backwards, so stored times need not rise with the row id. It is
  // atomic because several threads may call the store, and through it the clock, at the same time.
  std::atomic<std::int64_t> now_{1'700'000'000'000};
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, NewDatabaseHasTheWholeSchemaInWalMode) {
  Raw raw(path_);
  // The version is an integer kept in the file header. A new migration step has to change this
  // number and the table, index and column lists below, and the same expectations in the migration
  // and reopening tests.
  EXPECT_EQ(raw.one("PRAGMA user_version"), "4");
  // WAL mode is recorded in the file itself, so a connection that never asked for it still reports
  // it.
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  EXPECT_THAT(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                       "'sqlite_%' ORDER BY name"),
              ElementsAre("app_kv", "app_manifest", "framework_config", "message_log",
                          "message_log_hourly"));
  // The indexes SQLite makes by itself for primary keys have no SQL text, so the IS NOT NULL
  // condition leaves just those created by a statement.
  EXPECT_THAT(
      raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
               "ORDER BY name"),
      ElementsAre("idx_msglog_bot_correlation", "idx_msglog_pending_audit", "idx_msglog_ts"));
  EXPECT_THAT(raw.rows("SELECT name FROM pragma_table_info('message_log')"),
              ElementsAre("id", "ts", "bot_id", "app", "direction", "scene", "target", "status",
                          "detail", "correlation_id", "audit_id"));
}

TEST_F(StoreTest, ReopeningKeepsDataAndVersion) {
  ASSERT_TRUE(store_->kv_set("app", "k", "v", 0));
  ASSERT_TRUE(store_->config_set("fw.dev_mode", "1"));
  // The fixture holds the one reference, so this closes the database before it is opened again.
  // The second store runs on the system clock, which makes no difference because the entry was
  // stored with a ttl of 0 and has no expiry.
  store_.reset();
  auto again = Store::open(path_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->kv_get("app", "k").value(), "v");
  EXPECT_EQ((*again)->config_get("fw.dev_mode").value(), "1");
  EXPECT_EQ(Raw(path_).one("PRAGMA user_version"), "4");
}

// Old databases, each migrated to the current version with their rows intact.
TEST(StoreMigrationTest, OlderVersionsReachTheCurrentVersion) {
  struct Case {
    const char* name;
    const char* schema;
  };
  // The first schema still uses the plugin table and column names and has neither correlation_id
  // nor audit_id. The second already has correlation_id while its version still says 2, so the
  // migration has to cope with a column that exists and still add audit_id. Both must end with the
  // same tables, columns and indexes as a new database.
  const Case cases[] = {
      {"version 1 with the plugin names", R"sql(
        CREATE TABLE plugin_kv (namespace TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL,
                                expires_at INTEGER, PRIMARY KEY (namespace, key));
        CREATE TABLE message_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL,
          bot_id TEXT NOT NULL, plugin TEXT, direction TEXT NOT NULL, scene TEXT NOT NULL,
          target TEXT NOT NULL, status TEXT NOT NULL, detail TEXT);
        CREATE TABLE framework_config (key TEXT PRIMARY KEY, value TEXT NOT NULL,
                                       updated_at INTEGER NOT NULL);
        CREATE TABLE plugin_manifest (name TEXT PRIMARY KEY, snapshot TEXT NOT NULL,
                                      updated_at INTEGER NOT NULL);
        CREATE INDEX idx_msglog_ts ON message_log (ts);
        INSERT INTO plugin_kv VALUES ('echo', 'greeting', 'hello', NULL);
        INSERT INTO plugin_manifest VALUES ('echo', '{}', 1);
        INSERT INTO message_log (ts, bot_id, plugin, direction, scene, target, status)
          VALUES (5, '102005', 'echo', 'out', 'group', 'G1', 'sent');
        PRAGMA user_version = 1;)sql"},
      {"version 2 half-way through an earlier attempt", R"sql(
        CREATE TABLE app_kv (namespace TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL,
                             expires_at INTEGER, PRIMARY KEY (namespace, key));
        CREATE TABLE message_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL,
          bot_id TEXT NOT NULL, app TEXT, direction TEXT NOT NULL, scene TEXT NOT NULL,
          target TEXT NOT NULL, status TEXT NOT NULL, detail TEXT, correlation_id TEXT);
        CREATE TABLE framework_config (key TEXT PRIMARY KEY, value TEXT NOT NULL,
                                       updated_at INTEGER NOT NULL);
        CREATE TABLE app_manifest (name TEXT PRIMARY KEY, snapshot TEXT NOT NULL,
                                   updated_at INTEGER NOT NULL);
        CREATE INDEX idx_msglog_ts ON message_log (ts);
        INSERT INTO app_kv VALUES ('echo', 'greeting', 'hello', NULL);
        INSERT INTO app_manifest VALUES ('echo', '{}', 1);
        INSERT INTO message_log (ts, bot_id, app, direction, scene, target, status)
          VALUES (5, '102005', 'echo', 'out', 'group', 'G1', 'sent');
        PRAGMA user_version = 2;)sql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "talvik.db";
    // The temporary connection closes at the end of this statement, so the store opens a file that
    // nobody else holds.
    Raw(path).exec(c.schema);

    auto store = Store::open(path);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->kv_get("echo", "greeting").value(), "hello");
    // The old row has ts 5, decades past the default retention, and is still returned: opening a
    // database migrates it but does not prune it. Finding it by app also shows that the value of
    // the old plugin column arrived in the app column.
    auto rows = (*store)->log_query(LogFilter{.app = "echo"});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].bot_id, "102005");

    Raw raw(path);
    EXPECT_EQ(raw.one("PRAGMA user_version"), "4");
    EXPECT_THAT(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                         "'sqlite_%' ORDER BY name"),
                ElementsAre("app_kv", "app_manifest", "framework_config", "message_log",
                            "message_log_hourly"));
    EXPECT_EQ(raw.one("SELECT snapshot FROM app_manifest WHERE name = 'echo'"), "{}");
    EXPECT_THAT(raw.rows("SELECT name FROM pragma_table_info('message_log')"),
                ElementsAre("id", "ts", "bot_id", "app", "direction", "scene", "target", "status",
                            "detail", "correlation_id", "audit_id"));
    EXPECT_THAT(
        raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                 "ORDER BY name"),
        ElementsAre("idx_msglog_bot_correlation", "idx_msglog_pending_audit", "idx_msglog_ts"));
  }
}

TEST(StoreMigrationTest, FailedStepChangesNothingAndIsRetried) {
  TempDir dir;
  const fs::path path = dir.path() / "talvik.db";
  // A version-1 database whose message_log already has both names: the column rename fails
  // after the two table renames of the same step have run.
  Raw(path).exec(R"sql(
    CREATE TABLE plugin_kv (namespace TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL,
                            expires_at INTEGER, PRIMARY KEY (namespace, key));
    CREATE TABLE message_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL,
      bot_id TEXT NOT NULL, plugin TEXT, app TEXT, direction TEXT NOT NULL, scene TEXT NOT NULL,
      target TEXT NOT NULL, status TEXT NOT NULL, detail TEXT);
    CREATE TABLE framework_config (key TEXT PRIMARY KEY, value TEXT NOT NULL,
                                   updated_at INTEGER NOT NULL);
    CREATE TABLE plugin_manifest (name TEXT PRIMARY KEY, snapshot TEXT NOT NULL,
                                  updated_at INTEGER NOT NULL);
    INSERT INTO plugin_kv VALUES ('echo', 'greeting', 'hello', NULL);
    PRAGMA user_version = 1;)sql");

  // The step renames plugin_kv and plugin_manifest and then fails on the column, because
  // message_log has an app column already. The version and both table names are checked
  // afterwards, since a step that was not rolled back would leave the new table names under the
  // old version.
  auto failed = Store::open(path);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("存储错误: "));
  {
    Raw raw(path);
    EXPECT_EQ(raw.one("PRAGMA user_version"), "1");
    EXPECT_THAT(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE "
                         "'plugin_%' ORDER BY name"),
                ElementsAre("plugin_kv", "plugin_manifest"));
    // With the spare column gone the rename can succeed, so the next open runs the same step again
    // from version 1. The inner block closes this connection before that open.
    raw.exec("ALTER TABLE message_log DROP COLUMN app");
  }
  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->kv_get("echo", "greeting").value(), "hello");
  EXPECT_EQ(Raw(path).one("PRAGMA user_version"), "4");
}

// A database from a newer build is refused before anything is written to it, journal mode
// included; its version and ours are both named.
TEST(StoreOpenTest, ANewerDatabaseIsRefusedAndLeftUntouched) {
  TempDir dir;
  const fs::path path = dir.path() / "talvik.db";
  Raw(path).exec(R"sql(
    CREATE TABLE message_log (id INTEGER PRIMARY KEY, ts INTEGER NOT NULL, shape TEXT);
    INSERT INTO message_log VALUES (1, 5, 'unknown to us');
    PRAGMA user_version = 9;)sql");
  auto bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();

  auto s = Store::open(path);
  ASSERT_FALSE(s);
  EXPECT_THAT(s, HasError(ErrorCode::kFailedPrecondition));
  EXPECT_THAT(s.error().message(), HasSubstr("数据库版本 9 高于本程序支持的版本 4"));
  EXPECT_EQ(bytes(), before);
  Raw raw(path);
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(raw.one("PRAGMA user_version"), "9");
}

TEST(StoreOpenTest, FilesThatAreNoDatabaseFail) {
  TempDir dir;
  const fs::path junk = dir.path() / "junk.db";
  std::ofstream(junk) << std::string(4096, 'x');
  fs::create_directories(dir.path() / "folder.db");
  // Three different ways to fail: a file without SQLite's header, which SQLite notices when it
  // first reads it and not when it opens it; a directory in place of a file; and a path whose
  // parent directories do not exist, which open does not create.
  for (const fs::path& p : {junk, dir.path() / "folder.db", dir.path() / "no" / "such" / "x.db"}) {
    auto s = Store::open(p);
    ASSERT_FALSE(s) << p;
    EXPECT_THAT(s.error().message(), StartsWith("存储错误: ")) << p;
  }
}

TEST_F(StoreTest, KvValuesRoundTripAsBytes) {
  // The length is given because the constructor would otherwise stop at the zero byte and keep
  // only "a". The last byte is not valid UTF-8, so the value comes back intact only if the store
  // treats it as bytes.
  const std::string binary("a\0b\xff", 4);
  struct Case {
    std::string ns, key, value;
  };
  const Case cases[] = {
      {"echo", "text", "hello"},
      {"echo", "binary", binary},
      {"echo", "empty", ""},
      {"echo", "", "empty key"},
      {"other", "text", "another namespace"},
      {"echo", "键", "值"},
  };
  // Everything is written before anything is read back. A store that confused two namespaces, or
  // an empty key with another one, would have overwritten a value by then, and the second loop
  // would notice: "text" exists in both "echo" and "other".
  for (const auto& c : cases) ASSERT_TRUE(store_->kv_set(c.ns, c.key, c.value, 0)) << c.key;
  for (const auto& c : cases) {
    auto got = store_->kv_get(c.ns, c.key);
    ASSERT_TRUE(got);
    // Comparing optionals keeps a stored empty value apart from a missing entry; the first is a
    // string of length 0, the second nullopt.
    EXPECT_EQ(*got, std::optional<std::string>(c.value)) << c.key;
  }
  EXPECT_EQ(store_->kv_get("echo", "missing").value(), std::nullopt);

  ASSERT_TRUE(store_->kv_set("echo", "text", "replaced", 0));
  EXPECT_EQ(store_->kv_get("echo", "text").value(), "replaced");
  // The result is the number of entries removed, so a second delete of the same key succeeds with
  // 0. The entry of the same key in the other namespace survives both calls.
  EXPECT_EQ(store_->kv_delete("echo", "text").value(), 1);
  EXPECT_EQ(store_->kv_delete("echo", "text").value(), 0);
  EXPECT_EQ(store_->kv_get("other", "text").value(), "another namespace");
}

TEST_F(StoreTest, KvValueSizeLimit) {
  ASSERT_TRUE(store_->kv_set("echo", "big", "small", 0));
  EXPECT_TRUE(store_->kv_set("echo", "max", std::string(1048576, 'm'), 0));
  EXPECT_EQ(store_->kv_get("echo", "max").value()->size(), 1048576u);

  auto too_big = store_->kv_set("echo", "big", std::string(1048577, 'b'), 0);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "KV 值超限: 1048577 字节 > 1MB");
  EXPECT_THAT(too_big, HasError(ErrorCode::kResourceExhausted));
  EXPECT_EQ(store_->kv_get("echo", "big").value(), "small");
}

TEST_F(StoreTest, KvExpiry) {
  Raw raw(path_);
  for (std::int64_t ttl : {0, -5}) {
    ASSERT_TRUE(store_->kv_set("echo", "forever", "v", ttl));
    EXPECT_EQ(raw.one("SELECT expires_at FROM app_kv WHERE key = 'forever'"), "NULL") << ttl;
  }
  // A ttl too large to add to the clock must not wrap into the past.
  ASSERT_TRUE(store_->kv_set("echo", "huge", "v", std::numeric_limits<std::int64_t>::max()));

  // With a ttl of 1 the entry expires 1000 ms after the current clock. At 999 ms it is still
  // readable and at exactly 1000 ms it is gone, so an entry counts as expired from its expiry time
  // on, not one millisecond later.
  ASSERT_TRUE(store_->kv_set("echo", "short", "v", 1));
  now_ += 999;
  EXPECT_EQ(store_->kv_get("echo", "short").value(), "v");
  now_ += 1;
  EXPECT_EQ(store_->kv_get("echo", "short").value(), std::nullopt);
  // The row is gone from the table although nothing called kv_purge_expired: the kv_get that found
  // it expired removed it.
  EXPECT_EQ(raw.one("SELECT count(*) FROM app_kv WHERE key = 'short'"), "0");

  EXPECT_EQ(store_->kv_get("echo", "huge").value(), "v");
  // A hundred years of 365 days, or 3153600000000 ms. The entry without expiry and the one with
  // the largest possible ttl must both outlive this.
  now_ += 100LL * 365 * kDay;
  EXPECT_EQ(store_->kv_get("echo", "forever").value(), "v");
  EXPECT_EQ(store_->kv_get("echo", "huge").value(), "v");
}

TEST_F(StoreTest, KvPurgeRemovesOnlyExpiredRows) {
  ASSERT_TRUE(store_->kv_set("a", "1s", "v", 1));
  ASSERT_TRUE(store_->kv_set("b", "2s", "v", 2));
  ASSERT_TRUE(store_->kv_set("a", "60s", "v", 60));
  ASSERT_TRUE(store_->kv_set("a", "never", "v", 0));
  // After 2000 ms the one-second entry is past its expiry and the two-second entry is exactly at
  // it, which is enough to be removed. The purge covers both namespaces in one call and returns
  // the number of rows it deleted, so repeating it gives 0.
  now_ += 2000;
  EXPECT_EQ(store_->kv_purge_expired().value(), 2);
  EXPECT_EQ(store_->kv_purge_expired().value(), 0);
  EXPECT_THAT(Raw(path_).rows("SELECT key FROM app_kv ORDER BY key"), ElementsAre("60s", "never"));
}

TEST_F(StoreTest, KvListMatchesPrefixesLiterally) {
  // The keys hold the characters that LIKE and its escaping treat specially: an underscore, a
  // percent sign and backslashes. A prefix used as a pattern without escaping would let "a_b"
  // match "axb" as well. Mind the C++ escapes: "a\\d" is a key with one backslash and "a\\\\d" one
  // with two.
  for (const char* key : {"a_b", "axb", "a%c", "abc", "a\\d", "a\\\\d", "Apple", "apple", "b"}) {
    ASSERT_TRUE(store_->kv_set("ns", key, "v", 0));
  }
  ASSERT_TRUE(store_->kv_set("other", "apple2", "v", 0));
  struct Case {
    const char* prefix;
    std::vector<std::string> keys;
  };
  // Keys are expected in byte order, so capital letters come before small ones. After the "a", the
  // percent sign (0x25) sorts before the backslash (0x5C), then the underscore (0x5F), then the
  // small letters. The key with two backslashes therefore precedes the one with a single backslash
  // followed by "d". A limit of 0 means 100, so each listing fits on one page and ends without a
  // cursor.
  const Case cases[] = {
      {"a_b", {"a_b"}},
      {"a%", {"a%c"}},
      {"a\\", {"a\\\\d", "a\\d"}},
      {"a\\\\", {"a\\\\d"}},
      {"app", {"apple"}},  // letter case matters
      {"A", {"Apple"}},
      {"", {"Apple", "a%c", "a\\\\d", "a\\d", "a_b", "abc", "apple", "axb", "b"}},
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    auto page = store_->kv_list("ns", c.prefix, "", 0);
    ASSERT_TRUE(page) << c.prefix;
    EXPECT_EQ(page->keys, c.keys) << c.prefix;
    EXPECT_EQ(page->next_cursor, "") << c.prefix;
  }
}

TEST_F(StoreTest, KvListPages) {
  for (const char* key : {"k1", "k2", "k3"}) ASSERT_TRUE(store_->kv_set("ns", key, "v", 0));
  auto first = store_->kv_list("ns", "k", "", 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->keys, (std::vector<std::string>{"k1", "k2"}));
  // The cursor is the last key of the page, and the next call lists the keys that sort strictly
  // after it. With k1, k2 and k3 and a limit of 2, the second page starts at k3, and nothing is
  // skipped or repeated.
  EXPECT_EQ(first->next_cursor, "k2");
  auto second = store_->kv_list("ns", "k", first->next_cursor, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->keys, (std::vector<std::string>{"k3"}));
  EXPECT_EQ(second->next_cursor, "");

  // Exactly `limit` keys: no cursor.
  auto exact = store_->kv_list("ns", "k", "", 3);
  EXPECT_EQ(exact->keys.size(), 3u);
  EXPECT_EQ(exact->next_cursor, "");
}

TEST_F(StoreTest, KvListLimits) {
  for (int i = 0; i < 1100; ++i) {
    // Four digits with leading zeros make the key order agree with the numeric order. The 1100
    // keys exceed the largest page, so each limit tried below leaves keys over and has to return a
    // cursor.
    ASSERT_TRUE(store_->kv_set("ns", fmt::format("key{:04}", i), "v", 0));
  }
  struct Case {
    std::int64_t limit;
    std::size_t returned;
  };
  // Zero and negative limits both fall back to 100, while 5000 is cut to the maximum of 1000. A
  // limit of 1000 is still honoured in full.
  for (const Case& c :
       {Case{0, 100}, Case{-3, 100}, Case{1, 1}, Case{1000, 1000}, Case{5000, 1000}}) {
    auto page = store_->kv_list("ns", "key", "", c.limit);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->keys.size(), c.returned) << c.limit;
    EXPECT_EQ(page->next_cursor, page->keys.back()) << c.limit;
  }
}

TEST_F(StoreTest, KvListSkipsExpiredKeysWhichStillCountAgainstThePage) {
  ASSERT_TRUE(store_->kv_set("ns", "k1", "v", 0));
  ASSERT_TRUE(store_->kv_set("ns", "k2", "v", 1));
  ASSERT_TRUE(store_->kv_set("ns", "k3", "v", 1));
  ASSERT_TRUE(store_->kv_set("ns", "k4", "v", 0));
  now_ += 1000;
  auto page = store_->kv_list("ns", "", "", 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->keys, (std::vector<std::string>{"k1"}));
  EXPECT_EQ(page->next_cursor, "");
}

TEST_F(StoreTest, FrameworkSettings) {
  EXPECT_EQ(store_->config_get("fw.dev_mode").value(), std::nullopt);
  ASSERT_TRUE(store_->config_set("fw.dev_mode", "1"));
  now_ += 5;
  ASSERT_TRUE(store_->config_set("fw.dev_mode", "0"));
  EXPECT_EQ(store_->config_get("fw.dev_mode").value(), "0");
  // The second write replaces the value and also moves updated_at to the clock of that write, five
  // milliseconds after the first.
  EXPECT_EQ(Raw(path_).one("SELECT updated_at FROM framework_config WHERE key = 'fw.dev_mode'"),
            std::to_string(now_.load()));

  // These keys are near misses for the prefixes queried below: a letter where the prefix has its
  // final dot, an underscore in place of a dot, and a capital E. Matching has to be literal and
  // sensitive to case to keep them out.
  for (const char* key : {"bot.override.2", "bot.override.1", "bot.overrideX3", "bot.deleted.1",
                          "app.bind.echo", "app_bind.echo", "app.bind.Echo"}) {
    ASSERT_TRUE(store_->config_set(key, std::string("v-") + key));
  }
  auto overrides = store_->config_list("bot.override.");
  ASSERT_TRUE(overrides);
  EXPECT_EQ(*overrides,
            (std::vector<std::pair<std::string, std::string>>{
                {"bot.override.1", "v-bot.override.1"}, {"bot.override.2", "v-bot.override.2"}}));
  auto binds = store_->config_list("app.bind.e");
  ASSERT_TRUE(binds);
  ASSERT_EQ(binds->size(), 1u);
  EXPECT_EQ((*binds)[0].first, "app.bind.echo");

  ASSERT_TRUE(store_->config_delete("bot.override.1"));
  // Deleting a setting that does not exist is a success, unlike kv_delete, which reports how many
  // rows went.
  ASSERT_TRUE(store_->config_delete("never.there"));
  EXPECT_EQ(store_->config_get("bot.override.1").value(), std::nullopt);
  EXPECT_EQ(store_->config_list("bot.override.")->size(), 1u);
}

// A bot's stored record and its deletion marker change together or not at all.
TEST_F(StoreTest, SettingsChangedTogetherOrNotAtAll) {
  ASSERT_TRUE(store_->config_set("bot.deleted.7", "1"));
  ASSERT_TRUE(store_->config_apply({{"bot.override.7", "{}"}, {"bot.deleted.7", std::nullopt}}));
  EXPECT_EQ(store_->config_get("bot.override.7").value(), "{}");
  EXPECT_EQ(store_->config_get("bot.deleted.7").value(), std::nullopt);

  Raw raw(path_);
  // RAISE(ABORT) undoes the statement that fired the trigger but leaves the surrounding
  // transaction open. The delete that comes first in the change list is therefore undone only if
  // the store itself rolls back. The WHEN condition lets the record's own key through, so it is
  // the second change that fails.
  raw.exec(
      "CREATE TRIGGER fail_marker BEFORE INSERT ON framework_config "
      "WHEN NEW.key LIKE 'bot.deleted.%' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto r = store_->config_apply({{"bot.override.7", std::nullopt}, {"bot.deleted.7", "1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "存储错误: disk full");
  // The delete that went first was rolled back with the refused insert.
  EXPECT_EQ(store_->config_get("bot.override.7").value(), "{}");
  EXPECT_EQ(store_->config_get("bot.deleted.7").value(), std::nullopt);

  raw.exec("DROP TRIGGER fail_marker");
  EXPECT_TRUE(store_->config_apply({{"bot.override.7", std::nullopt}, {"bot.deleted.7", "1"}}));
  EXPECT_EQ(store_->config_get("bot.override.7").value(), std::nullopt);
  EXPECT_EQ(store_->config_get("bot.deleted.7").value(), "1");
}

TEST_F(StoreTest, LogQueryFiltersAndOrders) {
  auto with = [](LogEntry e, auto&& edit) {
    edit(e);
    return e;
  };
  // Rows 1..6 at times 1000, 1000, 2000, 3000, 4000, 5000.
  const LogEntry rows[] = {
      in_row("b1", "c2c"),
      with(out_row("b1", "sent"), [](LogEntry& e) { e.correlation_id = "m1"; }),
      in_row("b2"),
      out_row("b2", "pending", "weather", "aud-1"),
      with(out_row("b1", "error", std::nullopt), [](LogEntry& e) { e.detail = "boom"; }),
      with(in_row("b1"), [](LogEntry& e) { e.ts = 42; }),  // a caller's ts is ignored
  };
  const std::int64_t times[] = {1000, 1000, 2000, 3000, 4000, 5000};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    now_ = times[i];
    ASSERT_TRUE(store_->log_record(rows[i]));
  }

  auto all = store_->log_query(LogFilter{.limit = 200});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 6u);
  EXPECT_EQ((*all)[0].ts, 5000);
  // Same ts: the later row first.
  EXPECT_EQ((*all)[4].correlation_id, "m1");
  EXPECT_EQ((*all)[5].scene, "c2c");
  EXPECT_EQ((*all)[1], (LogEntry{.ts = 4000,
                                 .bot_id = "b1",
                                 .direction = "out",
                                 .scene = "group",
                                 .target = "G1",
                                 .status = "error",
                                 .detail = "boom"}));

  struct Case {
    const char* name;
    LogFilter filter;
    std::vector<std::int64_t> ts;
  };
  const Case cases[] = {
      {"since is exclusive", {.since = 2000, .limit = 10}, {5000, 4000, 3000}},
      {"until is inclusive", {.until = 2000, .limit = 10}, {2000, 1000, 1000}},
      {"bot", {.bot_id = "b2", .limit = 10}, {3000, 2000}},
      {"app", {.app = "weather", .limit = 10}, {3000}},
      {"direction and bot", {.bot_id = "b1", .direction = "out", .limit = 10}, {4000, 1000}},
      {"scene", {.scene = "c2c", .limit = 10}, {1000}},
      {"correlation", {.correlation_id = "m1", .limit = 10}, {1000}},
      {"audit", {.audit_id = "aud-1", .limit = 10}, {3000}},
      {"all conditions",
       {.since = 0,
        .until = 9000,
        .bot_id = "b2",
        .app = "weather",
        .direction = "out",
        .scene = "group",
        .correlation_id = std::nullopt,
        .audit_id = "aud-1",
        .limit = 10},
       {3000}},
      {"no match", {.bot_id = "nobody", .limit = 10}, {}},
      // A caller limited to some bots gets a full page of theirs, however many rows others
      // have written since.
      {"bots, before the limit", {.bot_ids = std::vector<std::string>{"b2"}, .limit = 1}, {3000}},
      {"bots, several",
       {.bot_ids = std::vector<std::string>{"b1", "b2"}, .limit = 3},
       {5000, 4000, 3000}},
      {"bots, none", {.bot_ids = std::vector<std::string>{}, .limit = 10}, {}},
      {"bots and a bot",
       {.bot_id = "b1", .bot_ids = std::vector<std::string>{"b2"}, .limit = 10},
       {}},
      {"limit 0 gives 1", {.limit = 0}, {5000}},
      {"limit 2", {.limit = 2}, {5000, 4000}},
  };
  for (const auto& c : cases) {
    auto got = store_->log_query(c.filter);
    ASSERT_TRUE(got) << c.name;
    std::vector<std::int64_t> ts;
    for (const auto& r : *got) ts.push_back(r.ts);
    EXPECT_EQ(ts, c.ts) << c.name;
  }
}

TEST_F(StoreTest, LogQueryReturnsAtMost200Rows) {
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(store_->log_record(in_row("b1")));
  EXPECT_EQ(store_->log_query(LogFilter{.limit = 500})->size(), 200u);
}

// A pending outgoing message and its audit result settle whichever is recorded first.
TEST_F(StoreTest, AuditSettlementInEitherOrder) {
  struct Case {
    bool passed;
    bool result_first;
    const char* status;
    const char* detail;
  };
  // The pending row starts with the detail "held". A passed result clears it to NULL and a refused
  // one replaces it with the rejection text, and the outcome must be the same whether the row or
  // the result came first.
  const Case cases[] = {
      {true, false, "sent", "NULL"},
      {false, false, "error", "QQ 内容审核未通过"},
      {true, true, "sent", "NULL"},
      {false, true, "error", "QQ 内容审核未通过"},
  };
  Raw raw(path_);
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each case, so that no case can settle the rows of an earlier one.
    const std::string audit = "aud-" + std::to_string(n++);
    LogEntry pending = out_row("b1", "pending", "echo", audit);
    pending.detail = "held";
    // A pending row of another bot with the same audit id is not this message.
    ASSERT_TRUE(store_->log_record(out_row("b2", "pending", "echo", audit)));
    std::int64_t settled;
    if (c.result_first) {
      // Nothing of b1 is pending yet, so the result settles 0 rows. It is kept as an incoming row,
      // and the pending entry recorded next is stored with that outcome at once.
      settled = store_->log_audit_result(audit_row("b1", audit, c.passed), c.passed).value();
      ASSERT_TRUE(store_->log_record(pending));
      EXPECT_EQ(settled, 0);
    } else {
      ASSERT_TRUE(store_->log_record(pending));
      settled = store_->log_audit_result(audit_row("b1", audit, c.passed), c.passed).value();
      EXPECT_EQ(settled, 1);
    }
    // When the result came first, the pending row is still in the queue here, and the second
    // connection would not see it without this wait.
    store_->flush();
    // In SQL, joining text with NULL gives NULL, so ifnull is needed to keep the status visible
    // when there is no detail.
    EXPECT_EQ(raw.one("SELECT status || '|' || ifnull(detail, 'NULL') FROM message_log WHERE "
                      "bot_id = 'b1' AND direction = 'out' AND audit_id = '" +
                      audit + "'"),
              std::string(c.status) + "|" + c.detail)
        << audit;
    EXPECT_EQ(raw.one("SELECT status FROM message_log WHERE bot_id = 'b2' AND audit_id = '" +
                      audit + "'"),
              "pending");
    // The audit result itself is kept as an incoming row.
    EXPECT_EQ(raw.one("SELECT count(*) FROM message_log WHERE bot_id = 'b1' AND direction = "
                      "'in' AND audit_id = '" +
                      audit + "'"),
              "1");
  }
}

TEST_F(StoreTest, AuditResultSettlesEveryPendingRowButNoOthers) {
  ASSERT_TRUE(store_->log_record(out_row("b1", "pending", "echo", "A")));
  ASSERT_TRUE(store_->log_record(out_row("b1", "pending", "other", "A")));
  ASSERT_TRUE(store_->log_record(out_row("b1", "sent", "echo", "A")));
  ASSERT_TRUE(store_->log_record(out_row("b1", "pending", "echo", "B")));
  // Of the three rows with id A, two are pending and get settled; the one already "sent" keeps its
  // status. The row with id B is untouched.
  EXPECT_EQ(store_->log_audit_result(audit_row("b1", "A", false), false).value(), 2);
  // A second result for the same id finds nothing left to settle.
  EXPECT_EQ(store_->log_audit_result(audit_row("b1", "A", true), true).value(), 0);
  EXPECT_THAT(Raw(path_).rows("SELECT status FROM message_log WHERE direction = 'out' ORDER BY id"),
              ElementsAre("error", "error", "sent", "pending"));

  // Without an audit id the result is only recorded.
  LogEntry no_id = audit_row("b1", "", true);
  no_id.audit_id.reset();
  EXPECT_EQ(store_->log_audit_result(no_id, true).value(), 0);
  ASSERT_TRUE(store_->log_record(out_row("b1", "pending", "echo", "")));
  EXPECT_EQ(store_->log_audit_result(audit_row("b1", "", true), true).value(), 0);
  // The two rows still pending are the one with id B and the one recorded just above.
  EXPECT_EQ(Raw(path_).one("SELECT count(*) FROM message_log WHERE status = 'pending'"), "2");
}

// The second write of a settlement fails; the first must not stay behind.
TEST_F(StoreTest, FailedSettlementLeavesNothingHalfWritten) {
  ASSERT_TRUE(store_->log_record(out_row("b1", "pending", "echo", "A")));
  Raw raw(path_);
  // The settlement first updates the outgoing row and then inserts the incoming one. A trigger
  // that refuses incoming rows lets the update through and stops the insert, so the test reaches
  // the point between the two writes.
  raw.exec(
      "CREATE TRIGGER fail_in BEFORE INSERT ON message_log WHEN NEW.direction = 'in' "
      "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");

  // Because this form waits for the write, the failure comes back to the caller as an error with
  // the trigger's text. The status read below proves that the update was rolled back with the
  // insert.
  auto r = store_->log_audit_result(audit_row("b1", "A", true), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "存储错误: disk on fire");
  EXPECT_EQ(raw.one("SELECT status FROM message_log WHERE audit_id = 'A'"), "pending");
  EXPECT_EQ(raw.one("SELECT count(*) FROM message_log"), "1");

  // The store stays usable: no transaction was left open.
  raw.exec("DROP TRIGGER fail_in");
  EXPECT_EQ(store_->log_audit_result(audit_row("b1", "A", true), true).value(), 1);

  // A queued row that cannot be written is counted, not half-written.
  raw.exec(
      "CREATE TRIGGER fail_out BEFORE INSERT ON message_log WHEN NEW.direction = 'out' "
      "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  ASSERT_TRUE(store_->log_record(out_row("b1", "pending", "echo", "A")));
  // log_record has already reported success, since it only queues. That the write failed shows up
  // in the writer's counters, and only after this wait.
  store_->flush();
  // The refused audit result above and this row.
  EXPECT_EQ(store_->log_writer_stats().failed, 2u);
  EXPECT_EQ(raw.one("SELECT count(*) FROM message_log WHERE direction = 'out'"), "1");
  EXPECT_TRUE(store_->config_set("still", "works"));
}

TEST_F(StoreTest, StatsCountPerBotAndPerApp) {
  // Sets the clock and records in one step, so each call below reads as a time and a row.
  auto at = [&](std::int64_t ts, const LogEntry& e) {
    now_ = ts;
    ASSERT_TRUE(store_->log_record(e));
  };
  at(100, in_row("b1"));
  at(100, in_row("b1", "c2c"));
  at(200, out_row("b1", "sent", "echo"));
  at(200, out_row("b1", "pending", "echo"));
  at(300, out_row("b1", "error", "echo"));
  at(300, out_row("b1", "sent", std::nullopt));  // framework message: bot only
  at(400, out_row("b2", "sent", "weather"));
  at(400, out_row("b3", "received", std::nullopt));  // counted nowhere, but b3 is present
  at(9000, in_row("b1"));

  auto all = store_->log_stats(0, 0);
  ASSERT_TRUE(all);
  // The three figures are incoming rows, replies and errors. Bot b1 has three incoming rows (100,
  // 100, 9000), three replies (sent, pending and the framework's own) and one error. For the app
  // echo the framework's message drops out, which leaves two replies.
  EXPECT_EQ(all->bots, (std::vector<BotStats>{{"b1", 3, 3, 1}, {"b2", 0, 1, 0}, {"b3", 0, 0, 0}}));
  EXPECT_EQ(all->apps, (std::vector<AppStats>{{"echo", 2, 1}, {"weather", 1, 0}}));

  // The window drops the incoming rows at 100 and 9000, so b1 keeps its replies but has no events.
  // The rows at 200 and at 400 both count.
  auto window = store_->log_stats(200, 400);  // both ends inclusive
  ASSERT_TRUE(window);
  EXPECT_EQ(window->bots,
            (std::vector<BotStats>{{"b1", 0, 3, 1}, {"b2", 0, 1, 0}, {"b3", 0, 0, 0}}));
  EXPECT_EQ(window->apps, (std::vector<AppStats>{{"echo", 2, 1}, {"weather", 1, 0}}));

  auto empty = store_->log_stats(10000, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bots.empty());
  EXPECT_TRUE(empty->apps.empty());
}

TEST_F(StoreTest, SeriesFoldsBucketsOfAtLeastOneMinute) {
  auto at = [&](std::int64_t ts, const LogEntry& e) {
    now_ = ts;
    ASSERT_TRUE(store_->log_record(e));
  };
  at(60000, in_row("b1"));
  at(60500, in_row("b2"));
  at(119999, out_row("b1", "sent"));
  at(120000, out_row("b1", "error"));
  at(300000, out_row("b1", "pending"));

  auto minute = store_->log_series(1000, 0, 0);  // raised to one minute
  ASSERT_TRUE(minute);
  // A bucket of 1000 ms is raised to 60000. The row at 119999 still belongs to the bucket starting
  // at 60000, and the one at 120000 opens the next. Minutes without rows produce no entry at all,
  // so 300000 follows 120000 directly.
  EXPECT_EQ(*minute,
            (std::vector<SeriesBucket>{{60000, 2, 1, 0}, {120000, 0, 0, 1}, {300000, 0, 1, 0}}));

  auto five = store_->log_series(300000, 0, 0);
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, (std::vector<SeriesBucket>{{0, 2, 1, 1}, {300000, 0, 1, 0}}));

  auto window = store_->log_series(60000, 60500, 120000);
  ASSERT_TRUE(window);
  // The window starts at 60500, so the row at 60000 is not counted, but its bucket is still
  // labelled with the bucket's own start and not with the start of the window.
  EXPECT_EQ(*window, (std::vector<SeriesBucket>{{60000, 1, 1, 0}, {120000, 0, 0, 1}}));
}

// The statistics read whole hours from counters and the rest from rows; whatever the window,
// settlements and prunes in between, they must give what counting the rows gives.
class StatsAgreeWithRowsTest : public StoreTest {
 protected:
  // The width of one row of the hourly counters, in milliseconds.
  static constexpr std::int64_t kHour = 3600000;

  // The rows counted directly, in the shape of the store's answers.
  std::string expected_stats(std::int64_t from, std::int64_t to) {
    // Both ends are inclusive and used as they are. The store reads an upper bound of 0 or less as
    // "no bound" but this text does not, so the shared window check passes the largest integer
    // when it wants no limit.
    const std::string where = fmt::format("ts >= {} AND ts <= {}", from, to);
    std::string out;
    // Comparisons are 0 or 1 in SQLite, so sum() counts the rows that satisfy them. The layout,
    // fields joined by bars, a semicolon after each row and a slash between bots and apps, has to
    // stay the same as in actual_stats, because the two strings are compared directly.
    for (const auto& r : raw().rows(
             "SELECT bot_id, sum(direction = 'in'), sum(direction = 'out' AND status IN "
             "('sent', 'pending')), sum(direction = 'out' AND status = 'error') FROM message_log "
             "WHERE " +
             where + " GROUP BY bot_id ORDER BY bot_id")) {
      out += r + ";";
    }
    out += "/";
    for (const auto& r :
         raw().rows("SELECT app, sum(status IN ('sent', 'pending')), sum(status = 'error') FROM "
                    "message_log WHERE direction = 'out' AND app IS NOT NULL AND " +
                    where + " GROUP BY app ORDER BY app")) {
      out += r + ";";
    }
    return out;
  }
  std::string actual_stats(std::int64_t from, std::int64_t to) {
    auto st = store_->log_stats(from, to);
    EXPECT_TRUE(st);
    // A method that returns a value cannot use ASSERT, so the failure is recorded by the EXPECT
    // and the method leaves before it would read a result that is not there.
    if (!st) return {};
    std::string out;
    for (const auto& b : st->bots) {
      out += fmt::format("{}|{}|{}|{};", b.bot_id, b.events_in, b.replies_out, b.errors);
    }
    out += "/";
    for (const auto& a : st->apps) out += fmt::format("{}|{}|{};", a.app, a.replies_out, a.errors);
    return out;
  }
  std::string expected_series(std::int64_t bucket, std::int64_t from, std::int64_t to) {
    std::string out;
    // SQLite's integer division cuts towards zero, so a row just before the epoch lands in the
    // bucket starting at 0: -1 / 60000 * 60000 is 0. The store's series has to place such rows the
    // same way.
    for (const auto& r : raw().rows(fmt::format(
             "SELECT (ts / {0}) * {0}, sum(direction = 'in'), sum(direction = 'out' AND status "
             "IN ('sent', 'pending')), sum(direction = 'out' AND status = 'error') FROM "
             "message_log WHERE ts >= {1} AND ts <= {2} GROUP BY 1 ORDER BY 1",
             bucket, from, to))) {
      out += r + ";";
    }
    return out;
  }
  std::string actual_series(std::int64_t bucket, std::int64_t from, std::int64_t to) {
    auto series = store_->log_series(bucket, from, to);
    EXPECT_TRUE(series);
    if (!series) return {};
    std::string out;
    for (const auto& b : *series) {
      out += fmt::format("{}|{}|{}|{};", b.ts, b.events_in, b.replies_out, b.errors);
    }
    return out;
  }

  // The hourly counters hold what the rows say, key by key, whichever way the rows came: the
  // log writer counts its batches itself, everything else goes through the triggers.
  void check_counters_match_rows() {
    // The hour is rounded down even for negative times, unlike the buckets of the series: for ts
    // -1 the expression gives -1 - 3599999 = -3600000. has_app is compared as a column of its own
    // because a missing app and an empty app name both appear as '' in the app column.
    EXPECT_EQ(raw().rows("SELECT hour, bot_id, has_app, app, direction, status, n FROM "
                         "message_log_hourly WHERE n > 0 ORDER BY 1, 2, 3, 4, 5, 6"),
              raw().rows("SELECT ts - ((ts % 3600000) + 3600000) % 3600000, bot_id, "
                         "app IS NOT NULL, ifnull(app, ''), direction, status, count(*) FROM "
                         "message_log GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1, 2, 3, 4, 5, 6"));
  }

  void check_every_window() {
    // The expected figures come from the second connection, which sees committed rows and nothing
    // of what is still queued.
    store_->flush();
    check_counters_match_rows();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t base = base_;
    // Window ends on, just before and just after hour boundaries, inside one hour, spanning
    // many, unbounded, and reaching before the epoch.
    const std::pair<std::int64_t, std::int64_t> windows[] = {
        {0, max},
        {base, base + 10 * kHour},
        {base + 1, base + 10 * kHour - 1},
        {base + kHour - 1, base + 3 * kHour},
        {base + 5, base + 900},
        {base + 2 * kHour + 17, base + 2 * kHour + 18},
        {base + 3 * kHour, base + 3 * kHour},
        {-5 * kHour, base + 4 * kHour + 30},
        {-5 * kHour, 1},  // "to" of 0 or less means no bound
        {base + 7 * kHour + 1, max},
        {base + 9 * kHour, base + 2 * kHour},
    };
    // The last window ends before it starts and must give nothing on either side. In the trace,
    // positions are offsets from base_, and -1 stands for a window without an upper end.
    for (const auto& [from, to] : windows) {
      SCOPED_TRACE(fmt::format("window {} .. {}", from - base, to == max ? -1 : to - base));
      EXPECT_EQ(actual_stats(from, to), expected_stats(from, to));
      // One bucket is finer than the hourly counters, one equals them and one is a multiple of
      // them. The last, 90 minutes, has edges such as 5400000 that fall in the middle of an hour,
      // so whole-hour counts cannot simply be added up for it.
      for (std::int64_t bucket : {60000LL, 3600000LL, 6 * 3600000LL, 5400000LL}) {
        SCOPED_TRACE(fmt::format("bucket {}", bucket));
        EXPECT_EQ(actual_series(bucket, from, to), expected_series(bucket, from, to));
      }
    }
  }

  // Rows spread over ten hours around `base_`, several at the hour edges, a few before the
  // epoch, some with an empty app name and some pending an audit result.
  void record_rows() {
    // The engine's sequence is fixed by the C++ standard, and plain remainders are used instead of
    // the library's distributions, whose results may differ between implementations. Each run
    // therefore records the same 308 rows: the eight chosen times and 300 random ones.
    std::mt19937_64 rng(7);
    const char* bots[] = {"b1", "b2", "b3"};
    const char* statuses[] = {"sent", "pending", "error", "received"};
    const std::optional<std::string> apps[] = {"echo", "weather", "", std::nullopt};
    std::vector<std::int64_t> times = {-2 * kHour,
                                       -1,
                                       0,
                                       base_,
                                       base_ + kHour - 1,
                                       base_ + kHour,
                                       base_ + 3 * kHour,
                                       base_ + 10 * kHour - 1};
    for (int i = 0; i < 300; ++i)
      times.push_back(base_ + static_cast<std::int64_t>(rng() % (10 * kHour)));
    int audit = 0;
    for (std::int64_t t : times) {
      // The times are not sorted, so the clock jumps back and forth and the id order differs from
      // the time order.
      now_ = t;
      const char* bot = bots[rng() % 3];
      if (rng() % 3 == 0) {
        ASSERT_TRUE(store_->log_record(in_row(bot)));
        continue;
      }
      const char* status = statuses[rng() % 4];
      std::optional<std::string> audit_id;
      // Seven ids are reused in turn across bots and apps. One audit result may therefore settle
      // several rows of its bot, and must leave alone rows of other bots with the same id.
      if (std::string_view(status) == "pending") audit_id = fmt::format("A{}", audit++ % 7);
      ASSERT_TRUE(store_->log_record(out_row(bot, status, apps[rng() % 4], audit_id)));
    }
  }

  // 1700000000000 lies 800000 ms after a full hour. Taking that off and adding half an hour gives
  // 1700001000000, so base_ and each whole number of hours after it fall at half past.
  std::int64_t base_ = 1'700'000'000'000 - 1'700'000'000'000 % 3600000 + 1800000;
  std::unique_ptr<Raw> raw_holder_;
  Raw& raw() {
    // Opened on first use, since path_ is set only in SetUp. A test that replaces the database
    // file has to reset the holder as well, or it would go on reading the deleted one.
    if (!raw_holder_) raw_holder_ = std::make_unique<Raw>(path_);
    return *raw_holder_;
  }
};

TEST_F(StatsAgreeWithRowsTest, AfterWritesSettlementsAndPrunes) {
  record_rows();
  {
    SCOPED_TRACE("written");
    check_every_window();
  }
  now_ = base_ + 4 * kHour;
  // Settling changes the status of rows already counted, so their counters have to move from
  // "pending" to the new status. A passed result does not change the statistics, where pending and
  // sent both count as replies; the comparison of the counters by status does show it.
  ASSERT_TRUE(store_->log_audit_result(audit_row("b1", "A1", true), true));
  ASSERT_TRUE(store_->log_audit_result(audit_row("b2", "A2", false), false));
  {
    SCOPED_TRACE("settled");
    check_every_window();
  }
  now_ = base_ + 12 * kHour;
  // No age limit, at most 250 rows in all and at most 40 of each app. The deleted rows may come
  // from hours that keep others, so counters have to shrink and not just disappear.
  ASSERT_TRUE(store_->log_prune(-1, 250, 40));
  {
    SCOPED_TRACE("capped");
    check_every_window();
  }
  // Thirty days before this clock is base_ + 5 hours + 123 ms. The cut falls inside an hour, which
  // therefore loses some of its rows and keeps the rest.
  now_ = base_ + 5 * kHour + 123 + 30 * kDay;  // 30 days of retention cut inside an hour
  ASSERT_TRUE(store_->log_prune(0, 0, 0));
  {
    SCOPED_TRACE("aged");
    check_every_window();
  }
  // A counter whose last row was deleted or settled away has to be removed, not left behind at
  // zero.
  EXPECT_EQ(raw().one("SELECT count(*) FROM message_log_hourly WHERE n <= 0"), "0");
}

// Rows of the same keys from the store's writer and from another connection's plain SQL (whose
// triggers count them) add up in the same counters.
TEST_F(StatsAgreeWithRowsTest, WriterAndPlainSqlShareTheCounters) {
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      now_ = base_ + round * kHour + i;
      // Odd numbers give incoming rows and even ones replies, so each round writes 20 of each
      // within one hour.
      ASSERT_TRUE(store_->log_record(i % 2 ? in_row("b1") : out_row("b1", "sent", "echo")));
    }
    // The writer has counted its batch before the other connection inserts rows with the same
    // keys, so the triggers have to add to existing counters instead of replacing them.
    store_->flush();
    raw().exec(fmt::format(
        "INSERT INTO message_log (ts, bot_id, app, direction, scene, target, status) VALUES "
        "({0}, 'b1', 'echo', 'out', 'group', 'G', 'sent'), ({0}, 'b1', NULL, 'in', 'group', "
        "'G', 'received'), ({0}, 'b2', '', 'out', 'group', 'G', 'error')",
        base_ + round * kHour + 100));
  }
  check_every_window();
  // base_ lies half past an hour, so the next full hour holds the second round. It has 20 incoming
  // rows from the writer and one from the plain insert, which makes 21.
  EXPECT_EQ(raw().one("SELECT n FROM message_log_hourly WHERE hour = " +
                      std::to_string(base_ - base_ % kHour + kHour) +
                      " AND bot_id = 'b1' AND direction = 'in'"),
            "21");
}

// Counters lost (a table dropped by hand, a trigger missing) are rebuilt from the rows at the
// next open, with the same figures as before.
TEST_F(StatsAgreeWithRowsTest, MissingCountersAreRebuiltFromTheLog) {
  record_rows();
  store_->flush();
  const std::string stats = actual_stats(0, 0);
  const std::string series = actual_series(3600000, 0, 0);
  // The first loss takes the table and its triggers; the second takes a single trigger and leaves
  // a table that looks complete. In the second case the insert trigger still counts the extra row,
  // so the rebuild must start from nothing or that row would count twice.
  for (const char* loss : {"DROP TRIGGER msglog_hourly_insert; DROP TRIGGER msglog_hourly_delete; "
                           "DROP TRIGGER msglog_hourly_update; DROP TABLE message_log_hourly",
                           "DROP TRIGGER msglog_hourly_delete"}) {
    SCOPED_TRACE(loss);
    // The counters are dropped while no store is open, so it is the following open that has to
    // notice the loss.
    store_.reset();
    raw().exec(loss);
    // A row written while the counters are missing still counts after the rebuild.
    raw().exec(
        fmt::format("INSERT INTO message_log (ts, bot_id, direction, scene, target, status) "
                    "VALUES ({}, 'b9', 'in', 'group', 'G', 'received')",
                    base_ + 3 * kHour + 5));
    auto s = Store::open(path_, OpenOptions{[this] { return now_.load(); }});
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    check_every_window();
    // Deleting the extra row by plain SQL depends on the delete trigger being back in place. If it
    // were not, bot b9 would remain in the counters and the figures would differ from those taken
    // at the start.
    raw().exec("DELETE FROM message_log WHERE bot_id = 'b9'");
    EXPECT_EQ(actual_stats(0, 0), stats);
    EXPECT_EQ(actual_series(3600000, 0, 0), series);
  }
}

TEST_F(StoreTest, PruneByAgeThenPerAppThenTotal) {
  // A clock of 100 days after the epoch leaves room for rows 40 days old at positive times.
  const std::int64_t now = 100 * kDay;
  auto at = [&](std::int64_t ts, const LogEntry& e) {
    now_ = ts;
    ASSERT_TRUE(store_->log_record(e));
  };
  at(now - 40 * kDay, in_row("old"));
  at(now - 31 * kDay, out_row("old", "sent", "echo"));
  at(now - 29 * kDay, in_row("b1"));
  for (int i = 0; i < 4; ++i) at(now - 10 * kDay + i, out_row("b1", "sent", "echo"));
  for (int i = 0; i < 2; ++i) at(now - 5 * kDay + i, out_row("b1", "sent", "weather"));
  at(now - 1, in_row("b1"));
  now_ = now;
  Raw raw(path_);

  // A negative retention and two caps of 0 switch everything off, so all ten rows stay.
  EXPECT_EQ(store_->log_prune(-1, 0, 0).value(), (PruneCounts{0, 0, 0}));
  EXPECT_EQ(raw.one("SELECT count(*) FROM message_log"), "10");

  // 0 days means 30: the two rows older than that go.
  EXPECT_EQ(store_->log_prune(0, 0, 0).value(), (PruneCounts{2, 0, 0}));
  // Keep 3 per app (echo loses its oldest), then 5 overall.
  EXPECT_EQ(store_->log_prune(-1, 5, 3).value(), (PruneCounts{0, 1, 2}));
  // Of the eight rows left, the cap of 3 removes the oldest of four echo rows. The total cap of 5
  // then takes the two oldest of the remaining seven, the 29-day-old incoming row and one more
  // echo row. The order matters: with the total cap first, the counts per rule would differ.
  EXPECT_THAT(
      raw.rows("SELECT (ts - " + std::to_string(now) +
               ") || ':' || ifnull(app, '-') FROM "
               "message_log ORDER BY ts"),
      ElementsAre(std::to_string(-10 * kDay + 2) + ":echo",
                  std::to_string(-10 * kDay + 3) + ":echo", std::to_string(-5 * kDay) + ":weather",
                  std::to_string(-5 * kDay + 1) + ":weather", "-1:-"));
  // Huge retentions reach back before the epoch instead of wrapping.
  EXPECT_EQ(store_->log_prune(std::numeric_limits<std::int64_t>::max(), 0, 0).value(),
            (PruneCounts{0, 0, 0}));
  // Five rows are left, and the four echo and weather rows are older than one day. The incoming
  // row, one millisecond old, stays.
  EXPECT_EQ(store_->log_prune(1, 0, 0).value(), (PruneCounts{4, 0, 0}));
}

TEST_F(StoreTest, TotalCapBreaksTiesByNewestRow) {
  now_ = 5;
  for (int i = 0; i < 3; ++i) {
    LogEntry e = in_row("b1");
    e.target = "T" + std::to_string(i);
    ASSERT_TRUE(store_->log_record(e));
  }
  // The three rows share the time 5, so age cannot choose between them; the one with the highest
  // id is kept.
  EXPECT_EQ(store_->log_prune(-1, 1, 0).value(), (PruneCounts{0, 0, 2}));
  EXPECT_THAT(Raw(path_).rows("SELECT target FROM message_log"), ElementsAre("T2"));
}

// The size budget deletes the oldest rows, in batches, until the database fits, and keeps the
// newest ones and every other table; a budget the database already meets deletes nothing.
TEST_F(StoreTest, SizeBudgetPrunesTheOldestRowsAndKeepsTheNewest) {
  const std::string filler(900, 'x');
  for (int i = 0; i < 6000; ++i) {
    now_ = 1'000'000 + i;
    LogEntry e = row(i);
    e.detail = filler;
    ASSERT_TRUE(store_->log_record(e));
  }
  ASSERT_TRUE(store_->kv_set("app", "k", "kept", 0));
  ASSERT_TRUE(store_->config_set("bot.override.1", "{}"));
  store_->flush();
  const std::int64_t full = store_->db_usage().value().used_bytes;
  ASSERT_GT(full, 5'000'000);

  struct Case {
    const char* what;
    std::int64_t budget;
    bool prunes;
  };
  const Case cases[] = {
      {"off", 0, false},
      {"already met", full, false},
      {"half", full / 2, true},
  };
  for (const Case& c : cases) {
    auto r = store_->log_prune_to_budget(c.budget, 500);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->deleted > 0, c.prunes) << c.what;
    if (c.budget > 0) EXPECT_LE(r->used_bytes, c.budget) << c.what;
    // What the panel's overview shows: the last prune's budget and use, without a query.
    EXPECT_EQ(store_->budget_seen().budget_bytes, std::max<std::int64_t>(c.budget, 0)) << c.what;
    EXPECT_EQ(store_->budget_seen().used_bytes, r->used_bytes) << c.what;
  }
  Raw raw(path_);
  const std::int64_t left = std::stoll(raw.one("SELECT count(*) FROM message_log"));
  EXPECT_GT(left, 1000);
  EXPECT_LT(left, 4500);
  // What is left is the newest rows, without a gap.
  EXPECT_EQ(raw.one("SELECT max(target) = 'T5999' FROM message_log WHERE ts = 1005999"), "1");
  EXPECT_EQ(raw.one("SELECT min(ts) FROM message_log"), std::to_string(1'000'000 + 6000 - left));
  // The hourly counters follow the rows, and nothing but the log was touched.
  EXPECT_EQ(raw.one("SELECT sum(n) FROM message_log_hourly"), std::to_string(left));
  EXPECT_EQ(store_->kv_get("app", "k").value(), "kept");
  EXPECT_TRUE(store_->config_get("bot.override.1").value().has_value());
}

// WAL checkpoints run on the log writer's thread without the store's lock: a checkpoint held
// up (a slow fsync) leaves every other caller free. Before, SQLite checkpointed inside the
// writer's commit, under the lock, and an app's key-value call waited for the disk.
TEST(StoreCheckpointTest, ACheckpointDoesNotHoldUpOtherCallers) {
  TempDir dir;
  std::promise<void> in_checkpoint;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  OpenOptions options;
  options.before_checkpoint = [&] {
    if (!first.exchange(false)) return;
    in_checkpoint.set_value();
    released.wait();
  };
  auto store = Store::open(dir.path() / "talvik.db", options).value();
  const std::string filler(2000, 'y');
  auto checkpointing = in_checkpoint.get_future();
  // Rows until a commit asks for a checkpoint. No flush here: a flush would wait for the
  // writer, which is about to stop in the checkpoint.
  int i = 0;
  while (checkpointing.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (store->log_writer_stats().queued > 4096) continue;
    for (int k = 0; k < 1024; ++k, ++i) {
      LogEntry e = row(i);
      e.detail = filler;
      ASSERT_TRUE(store->log_record(e));
    }
    ASSERT_LT(i, 200000) << "no checkpoint was asked for";
  }
  // The writer thread is inside the checkpoint now; the main connection must still serve.
  auto others = std::async(std::launch::async, [&] {
    EXPECT_TRUE(store->kv_set("app", "k", "v", 0));
    EXPECT_EQ(store->kv_get("app", "k").value(), "v");
    EXPECT_TRUE(store->config_set("fw.x", "1"));
  });
  // A deadlock guard, not a timing assertion: under the old rule this never completes.
  ASSERT_EQ(others.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  others.get();
  release.set_value();
  // The checkpoint did its work: frames went back into the database.
  // The checkpoint finishes on the writer thread after the release; a flush waits for it (the
  // writer takes the next batch only once the checkpoint is done).
  ASSERT_TRUE(store->log_record(row(-1)));
  store->flush();
  EXPECT_GE(store->log_writer_stats().checkpoints, 1u);
  EXPECT_GE(store->log_writer_stats().checkpointed_frames, std::uint64_t{kCheckpointPages});
}

TEST_F(StoreTest, WaitsForAnotherWriterInsteadOfFailing) {
  Raw other(path_);
  // Takes the write lock at once, not at the first write, so the store is certain to meet a busy
  // database. The 300 ms hold is well within its 5-second busy timeout.
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO framework_config VALUES ('from.other', 'x', 0)");
  // While this thread runs, the main thread leaves the second connection alone, and it joins
  // before it looks at the results. Both settings are then present, which shows that the store
  // waited and did not give up.
  std::thread release([&] {
    // Holds the other writer's lock long enough that the store's write must wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  auto st = store_->config_set("from.store", "y");
  release.join();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(store_->config_list("from.")->size(), 2u);
}

TEST_F(StoreTest, ConcurrentCallersAreSerialised) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string key = fmt::format("t{}-{}", t, i);
        ASSERT_TRUE(store_->kv_set("ns", key, key, 0));
        // Each thread reads back its own key right after writing it, while the others write
        // theirs. An ASSERT in the lambda ends that thread's work and not the test, and the totals
        // after the join would then fall short.
        ASSERT_EQ(store_->kv_get("ns", key).value(), key);
        ASSERT_TRUE(store_->log_record(in_row("b" + std::to_string(t))));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store_->kv_list("ns", "t", "", 1000)->keys.size(), 800u);
  EXPECT_EQ(store_->log_stats(0, 0)->bots.size(), 4u);
}

// ---- the log writer ----

// Holds the database's write lock from a second connection, so that the store's log writer
// stops at its next batch until `release`. Short holds only: past the busy timeout the batch
// would fail.
class WriteLock {
 public:
  // Readers are not blocked by this in WAL mode, so tests can still look at the committed rows
  // while the lock is held. If the store is writing at that moment, the statement waits for it
  // under the connection's busy timeout.
  explicit WriteLock(const fs::path& path) : raw_(path) { raw_.exec("BEGIN IMMEDIATE"); }
  ~WriteLock() { release(); }
  // May be called early and is called again by the destructor. The flag prevents a second COMMIT,
  // which SQLite would reject as there is no transaction left.
  void release() {
    if (held_) raw_.exec("COMMIT");
    held_ = false;
  }

 private:
  Raw raw_;
  bool held_ = true;
};

// The writer's counters of operations; how many commits carried them depends on timing.
LogWriterStats op_counts(LogWriterStats stats) {
  // The number queued is left in, so a comparison with a value that does not name it also demands
  // an empty queue.
  stats.batches = 0;
  return stats;
}

std::vector<std::string> targets_in_id_order(const fs::path& path) {
  // Ids are handed out as rows are inserted, so this is the order in which the writer wrote them,
  // whatever their times.
  return Raw(path).rows("SELECT target FROM message_log ORDER BY id");
}

TEST_F(StoreTest, RowsQueuedBehindABusyDatabaseLandInOrderOnceItIsFree) {
  WriteLock lock(path_);
  std::vector<std::string> expected;
  for (int i = 0; i < 1500; ++i) {
    LogEntry e = in_row("b1");
    e.target = fmt::format("T{}", i);
    now_ = 1000 + i;
    // Returns while the database is held: nothing waits for a commit.
    ASSERT_TRUE(store_->log_record(e));
    expected.push_back(e.target);
  }
  // The figures include the batch the writer has taken and cannot commit yet, so all 1500 still
  // count as queued and none as written, wherever the writer has stopped.
  const LogWriterStats held = store_->log_writer_stats();
  EXPECT_EQ(held.accepted, 1500u);
  EXPECT_EQ(held.written, 0u);
  EXPECT_EQ(held.queued, 1500u);
  EXPECT_EQ(Raw(path_).one("SELECT count(*) FROM message_log"), "0");

  lock.release();
  // A read waits for the rows queued before it.
  auto newest = store_->log_query(LogFilter{.limit = 1});
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ(newest->front().target, "T1499");
  EXPECT_EQ(newest->front().ts, 2499);  // stamped when handed over, not when written
  EXPECT_EQ(targets_in_id_order(path_), expected);
  EXPECT_EQ(op_counts(store_->log_writer_stats()),
            (LogWriterStats{.accepted = 1500, .written = 1500, .failed = 0, .refused = 0}));
}

TEST_F(StoreTest, FlushMakesRowsVisibleToOtherConnections) {
  Raw raw(path_);
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(store_->log_record(in_row("b1")));
    store_->flush();
    EXPECT_EQ(raw.one("SELECT count(*) FROM message_log"), std::to_string(round * 100));
  }
  // Every read of the log sees what was recorded before it.
  ASSERT_TRUE(store_->log_record(out_row("b9", "sent", "late")));
  // Bots are listed by id, so the last entry is b9, and it is there only if the statistics waited
  // for the row recorded just before.
  EXPECT_EQ(store_->log_stats(0, 0)->bots.back().bot_id, "b9");
  ASSERT_TRUE(store_->log_record(out_row("b9", "error", "late")));
  EXPECT_EQ(store_->log_series(60000, 0, 0)->back().errors, 1);
  ASSERT_TRUE(store_->log_record(out_row("b9", "sent", "late")));
  // The app "late" has three rows by now and may keep two, so one goes. The b1 rows belong to no
  // app and are not touched by this cap.
  EXPECT_EQ(store_->log_prune(-1, 0, 2).value().by_app_cap, 1);
}

// The pipeline posts audit results without waiting; they still settle the pending rows
// queued before them, in the same batch or a later one.
TEST_F(StoreTest, PostedAuditResultSettlesAPendingRowQueuedBeforeIt) {
  {
    WriteLock lock(path_);
    ASSERT_TRUE(store_->log_record(in_row("b0")));  // the writer stops on this one
    ASSERT_TRUE(store_->log_record(out_row("b1", "pending", "echo", "A")));
    ASSERT_TRUE(store_->post_audit_result(audit_row("b1", "A", false), false));
    ASSERT_TRUE(store_->log_record(out_row("b1", "pending", "echo", "B")));
    ASSERT_TRUE(store_->post_audit_result(audit_row("b1", "B", true), true));
    // A pending row queued after its result is stored settled.
    ASSERT_TRUE(store_->post_audit_result(audit_row("b1", "C", true), true));
    ASSERT_TRUE(store_->log_record(out_row("b1", "pending", "echo", "C")));
  }
  ASSERT_TRUE(store_->log_record(out_row("b1", "pending", "echo", "D")));
  ASSERT_TRUE(store_->post_audit_result(audit_row("b1", "D", false), false));
  // The waiting form counts what it settled after everything queued before it.
  ASSERT_TRUE(store_->log_record(out_row("b1", "pending", "echo", "E")));
  ASSERT_TRUE(store_->log_record(out_row("b1", "pending", "other", "E")));
  // The two rows of E belong to different apps. Settling goes by bot and audit id, so one result
  // covers both.
  EXPECT_EQ(store_->log_audit_result(audit_row("b1", "E", true), true).value(), 2);
  EXPECT_THAT(Raw(path_).rows("SELECT audit_id || ':' || status FROM message_log WHERE "
                              "direction = 'out' ORDER BY id"),
              ElementsAre("A:error", "B:sent", "C:sent", "D:error", "E:sent", "E:sent"));
}

TEST_F(StoreTest, ClosingWritesEveryQueuedRow) {
  {
    WriteLock lock(path_);
    for (int i = 0; i < 3000; ++i) {
      LogEntry e = in_row("b1");
      e.target = fmt::format("T{}", i);
      ASSERT_TRUE(store_->log_record(e));
    }
    // Must come before the reset: destroying the store waits for the queued rows, and this same
    // thread holds the lock they need. With the lock still held, the wait would run into the busy
    // timeout and the writes would fail.
    lock.release();
    store_.reset();  // no flush: the last owner lets go with rows still queued
  }
  // The count shows that no row was lost, and a highest id equal to it that none was written twice
  // or skipped. With batches of at most 512 rows, 3000 rows take at least six transactions.
  EXPECT_EQ(Raw(path_).one("SELECT count(*) || ':' || min(target) || ':' || max(id) FROM "
                           "message_log"),
            "3000:T0:3000");
  auto reopened = Store::open(path_);
  ASSERT_TRUE(reopened);
  auto rows = (*reopened)->log_query(LogFilter{.limit = 2});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].target, "T2999");
  EXPECT_EQ((*rows)[1].target, "T2998");
}

TEST(StoreLogQueueTest, AFullQueueRefusesAndCountsInsteadOfGrowing) {
  TempDir dir;
  const fs::path path = dir.path() / "talvik.db";
  auto opened = Store::open(path, OpenOptions{.log_queue_capacity = 4});
  ASSERT_TRUE(opened);
  auto store = *opened;
  {
    WriteLock lock(path);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(store->log_record(row(i)));
    for (int i = 4; i < 7; ++i) {
      auto st = store->log_record(row(i));
      ASSERT_FALSE(st);
      EXPECT_THAT(st, HasError(ErrorCode::kResourceExhausted, "消息日志队列已满: 4 条待写"));
    }
    auto audit = store->log_audit_result(row(7), true);
    ASSERT_FALSE(audit);
    EXPECT_THAT(audit, HasError(ErrorCode::kResourceExhausted));
    EXPECT_FALSE(store->post_audit_result(row(8), true));
    EXPECT_EQ(store->log_writer_stats().refused, 5u);
  }
  // Room again once the writer catches up.
  store->flush();
  ASSERT_TRUE(store->log_record(row(9)));
  store->flush();
  EXPECT_THAT(targets_in_id_order(path), ElementsAre("T0", "T1", "T2", "T3", "T9"));
  EXPECT_EQ(op_counts(store->log_writer_stats()),
            (LogWriterStats{.accepted = 5, .written = 5, .failed = 0, .refused = 5}));
}

// One row that cannot be written costs only itself, not the rows batched with it.
TEST_F(StoreTest, ABadRowDoesNotTakeItsBatchDown) {
  Raw(path_).exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON message_log WHEN NEW.target = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'bad row'); END");
  {
    WriteLock lock(path_);
    // The two bad rows stand between good ones, so a batch that gave up at the first error would
    // lose rows both before and after it.
    for (const char* t : {"first", "a", "bad", "b", "bad", "c"}) {
      LogEntry e = in_row("b1");
      e.target = t;
      ASSERT_TRUE(store_->log_record(e));
    }
  }
  LogEntry pending = out_row("b1", "pending", "echo", "X");
  pending.target = "bad";
  ASSERT_TRUE(store_->log_record(pending));
  auto settled = store_->log_audit_result(audit_row("b1", "X", true), true);
  // The audit result itself is written and the call succeeds, but the pending row it was meant for
  // was refused by the trigger, so there is nothing to settle. That row is the third failure; four
  // good rows and the audit result make the five written.
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, 0);
  EXPECT_THAT(targets_in_id_order(path_), ElementsAre("first", "a", "b", "c", "G1"));
  const LogWriterStats stats = store_->log_writer_stats();
  EXPECT_EQ(stats.failed, 3u);
  EXPECT_EQ(stats.written, 5u);
}

// The same with records alone, which the writer otherwise writes with triggers off: a trigger
// of someone else's on the log still sees every row.
TEST_F(StoreTest, OtherTriggersOnTheLogStillSeeBatchesOfRecords) {
  Raw(path_).exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON message_log WHEN NEW.target = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'bad row'); END");
  {
    WriteLock lock(path_);
    for (const char* t : {"first", "a", "bad", "b"}) {
      LogEntry e = in_row("b1");
      e.target = t;
      ASSERT_TRUE(store_->log_record(e));
    }
  }
  store_->flush();
  EXPECT_THAT(targets_in_id_order(path_), ElementsAre("first", "a", "b"));
  EXPECT_EQ(store_->log_writer_stats().failed, 1u);
  // The counters add up to the three rows in the table; the refused row left no trace in them.
  EXPECT_EQ(Raw(path_).one("SELECT sum(n) FROM message_log_hourly"), "3");
}

// Runs of rows go into the database by multi-row statements of 1, 2, 4, ... 512 rows, broken
// wherever an audit result or a row waiting for one needs to see the rows before it. Whatever
// the run lengths, every column of every row lands where it belongs, in order, and the hourly
// counters count what was written.
TEST_F(StatsAgreeWithRowsTest, BatchedRowsKeepEveryColumnAndEveryCount) {
  const std::optional<std::string> apps[] = {"echo", "", std::nullopt};
  struct Case {
    std::vector<int> runs;  // run lengths between the rows that break a run
    bool audits;            // whether a pending row and its audit result end each run
  };
  // Crosses every chunk edge up to two batches. Batches of records alone go in by one
  // statement outside an explicit transaction, the others inside one.
  for (const Case& c : std::vector<Case>{{{1}, true},
                                         {{2, 3}, true},
                                         {{5, 0, 7}, true},
                                         {{511, 1}, true},
                                         {{512}, true},
                                         {{513, 64}, true},
                                         {{1100}, true},
                                         {{0, 1023}, true},
                                         {{1}, false},
                                         {{3}, false},
                                         {{255}, false},
                                         {{257}, false},
                                         {{512}, false},
                                         {{513}, false},
                                         {{1500}, false}}) {
    // The lengths sit around powers of two: 511 is the sum of 256 down to 1, 512 is one full
    // statement and 513 needs one more row. A length of 0 puts two audit pairs next to each other.
    const std::vector<int>& runs = c.runs;
    SCOPED_TRACE(fmt::format("runs {}{}", fmt::join(runs, ","), c.audits ? " with audits" : ""));
    // A new database for each case.
    store_.reset();
    raw_holder_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_.string() + suffix);
    SetUp();
    std::vector<std::string> expected;
    int i = 0;
    // Lists the fields in the order of the columns selected at the end of the case, with "NULL"
    // for a missing value, so that a value written to the wrong column shows up as a difference.
    auto row_text = [](const LogEntry& e, std::int64_t ts) {
      auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("NULL"); };
      return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", ts, e.bot_id, opt(e.app), e.direction,
                         e.scene, e.target, e.status, opt(e.detail), opt(e.correlation_id),
                         opt(e.audit_id));
    };
    {
      // Holding the lock lets the rows of a case gather in the queue. Otherwise the writer could
      // pick them up in small portions, and the run lengths chosen above would not be reached.
      WriteLock lock(path_);
      for (std::size_t run = 0; run < runs.size(); ++run) {
        for (int k = 0; k < runs[run]; ++k, ++i) {
          now_ = base_ + static_cast<std::int64_t>(i) * 40'009;  // several rows an hour
          // The remainder by 4 picks the kind of row: 0 is incoming, 1 sent, 2 error and 3
          // pending. The nullable fields follow other remainders, so their combinations change
          // from row to row: row 0 has a detail, a correlation id and an audit id, row 3 none of
          // them.
          LogEntry e =
              i % 4 == 0
                  ? in_row(fmt::format("b{}", i % 3))
                  : out_row(fmt::format("b{}", i % 3),
                            i % 4 == 1 ? "sent" : (i % 4 == 2 ? "error" : "pending"), apps[i % 3]);
          e.target = fmt::format("T{}", i);
          if (i % 5 == 0) e.detail = fmt::format("d{}", i);
          if (i % 2 == 0) e.correlation_id = fmt::format("c{}", i);
          // Pending rows inside a run get no audit id, because a row waiting for a result would
          // itself break the run.
          if (i % 7 == 0 && e.status != "pending") e.audit_id = fmt::format("a{}", i);
          ASSERT_TRUE(store_->log_record(e));
          expected.push_back(row_text(e, now_));
        }
        if (!c.audits) continue;
        // A pending row and its audit result end the run.
        now_ = base_ + static_cast<std::int64_t>(i) * 40'009 + 1;
        const std::string audit = fmt::format("P{}", run);
        const bool passed = run % 2 == 0;
        LogEntry pending = out_row("b1", "pending", "echo", audit);
        pending.target = "pending";
        ASSERT_TRUE(store_->log_record(pending));
        // The row was handed over as pending, but the table must show it settled by the result
        // that follows. The expected text is therefore built from the changed copy. The verdict
        // alternates between runs, starting with a pass.
        pending.status = passed ? "sent" : "error";
        if (!passed) pending.detail = std::string(kAuditRejectedDetail);
        expected.push_back(row_text(pending, now_));
        const LogEntry result = audit_row("b1", audit, passed);
        ASSERT_TRUE(store_->post_audit_result(result, passed));
        expected.push_back(row_text(result, now_));
      }
    }
    store_->flush();
    EXPECT_EQ(raw().rows("SELECT ts, bot_id, ifnull(app, 'NULL'), direction, scene, target, "
                         "status, ifnull(detail, 'NULL'), ifnull(correlation_id, 'NULL'), "
                         "ifnull(audit_id, 'NULL') FROM message_log ORDER BY id"),
              expected);
    EXPECT_EQ(raw().one("SELECT (SELECT sum(n) FROM message_log_hourly) = count(*) FROM "
                        "message_log"),
              "1");
    check_every_window();
    const LogWriterStats stats = store_->log_writer_stats();
    // Each operation adds exactly one row here, audit results included, so the number written
    // equals the number of expected rows.
    EXPECT_EQ(stats.written, expected.size());
    EXPECT_EQ(stats.failed, 0u);
  }
}

// The writer may wait long for rows to gather, but never makes a reader, a full batch or the
// store's end wait with it.
TEST(StoreLingerTest, ALongLingerDelaysNoReaderNoFullBatchAndNoShutdown) {
  TempDir dir;
  const fs::path path = dir.path() / "talvik.db";
  auto opened = Store::open(path, OpenOptions{.log_linger = std::chrono::hours(1)});
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<Store> store = std::move(*opened);
  // Waits that would take the hour are reported instead of hanging the run.
  constexpr auto kPatience = std::chrono::seconds(60);

  ASSERT_TRUE(store->log_record(row(0)));
  auto read = std::async(std::launch::async, [&] { return store->log_query(LogFilter{}); });
  ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready) << "a read waited out the linger";
  auto rows = read.get();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().target, "T0");

  // A full batch is written without anyone asking.
  for (int i = 1; i <= static_cast<int>(kLogBatchMaxRows); ++i) {
    ASSERT_TRUE(store->log_record(row(i)));
  }
  (void)core::testing::eventually(
      [&] { return store->log_writer_stats().written >= kLogBatchMaxRows + 1; }, kPatience);
  EXPECT_EQ(store->log_writer_stats().written, kLogBatchMaxRows + 1);

  // The end writes what is queued and does not wait for more.
  ASSERT_TRUE(store->log_record(row(9999)));
  auto end = std::async(std::launch::async, [&] { store.reset(); });
  ASSERT_EQ(end.wait_for(kPatience), std::future_status::ready) << "the end waited out the linger";
  EXPECT_EQ(Raw(path).one("SELECT count(*) FROM message_log"),
            std::to_string(kLogBatchMaxRows + 2));
  EXPECT_EQ(Raw(path).one("SELECT target FROM message_log ORDER BY id DESC LIMIT 1"), "T9999");
}

TEST_F(StoreTest, ConcurrentWritersKeepEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kRows = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        LogEntry e = in_row(fmt::format("b{}", t));
        e.target = std::to_string(i);
        ASSERT_TRUE(store_->log_record(std::move(e)));
        // The flushes make threads wait in the middle of their work while the others keep adding
        // rows, which must not disturb the order within a thread. The 8000 rows in total stay far
        // below the default queue capacity, so none is refused.
        if (i % 500 == 0) store_->flush();
      }
    });
  }
  for (auto& th : threads) th.join();
  store_->flush();
  // Holds the next number expected from each bot, starting at 0 when a bot is first seen. Rows of
  // different threads may be mixed in any way, but a lost, repeated or swapped row of one thread
  // breaks its sequence.
  std::map<std::string, int> next;
  const auto rows = Raw(path_).rows("SELECT bot_id || '|' || target FROM message_log ORDER BY id");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads * kRows));
  for (const auto& r : rows) {
    const auto bar = r.find('|');
    const std::string bot = r.substr(0, bar);
    ASSERT_EQ(r.substr(bar + 1), std::to_string(next[bot]++)) << bot;
  }
  EXPECT_EQ(store_->log_writer_stats().written, static_cast<std::uint64_t>(kThreads * kRows));
}

}  // namespace
}  // namespace talvik::store
