// The real `talvik` killed with SIGKILL at random moments while group messages stream in from
// the fake gateway, the panel changes bots, a setting and an app binding, and an app writes to
// its key-value store. After every kill the database must open without repair, hold every
// panel change that was answered ok, every key-value write the app saw acknowledged, and every
// message-log row except at most those of the writer's last uncommitted batch (the newest).
//
// Seeded; the seed is in every failure message. TALVIK_POWER_CUT_SEED replays one,
// TALVIK_POWER_CUT_ROUNDS (default 3) sets the number of kills.
#include <sqlite3.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "harness.h"
#include "store/store.h"

namespace talvik::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// What the database must show: the last answered value of everything the panel changed. A
// change sent but not answered before the kill may or may not be there; the key is then
// unknown until the next answered change.
struct Expected {
  std::mutex mu;
  std::map<std::string, std::optional<std::string>> config;  // key -> value (nullopt: absent)
  std::set<std::string> unknown;

  void sent(const std::string& key) {
    std::lock_guard lock(mu);
    unknown.insert(key);
  }
  void answered(const std::string& key, std::optional<std::string> value) {
    std::lock_guard lock(mu);
    unknown.erase(key);
    config[key] = std::move(value);
  }
};

std::string sqlite_check(const fs::path& db) {
  sqlite3* h = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return result;
}

TEST(PowerCutTest, SigkillLosesNothingThatWasAnswered) {
  std::uint64_t seed = env_number("TALVIK_POWER_CUT_SEED", 0);
  if (seed == 0) seed = std::random_device{}() | 1;
  const std::uint64_t rounds = env_number("TALVIK_POWER_CUT_ROUNDS", 3);
  SCOPED_TRACE(fmt::format("power-cut seed {} (TALVIK_POWER_CUT_SEED={})", seed, seed));
  std::printf("power-cut seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);

  TempDir dir("power-cut");
  QqWorld world;
  Http http;
  world.add_bot("1001005", "pc-secret");
  world.accept_group_messages("G1");
  // Bots the panel creates carry a wrong secret: they keep retrying for a token and never
  // take the gateway from the bot that receives the messages.
  for (int i = 0; i < 4; ++i) world.add_bot(fmt::format("pb{}", i), "the-right-secret");

  Signer signer;
  json::object manifest{{"name", "kvcount"},
                        {"version", "1.0.0"},
                        {"entry", "kvcount.so"},
                        {"subscribe", json::array{"GROUP_AT_MESSAGE_CREATE"}},
                        {"capabilities", json::array{"send", "kv"}}};
  const fs::path package = signer.sign(dir.path(), "kvcount", manifest);
  const std::uint16_t web_port = free_port();
  const std::string panel = fmt::format("http://127.0.0.1:{}", web_port);
  std::vector<std::string> env = world.env();
  env.push_back("TALVIK_PLATFORM_PUBKEY=" + signer.public_key());
  Framework fw(dir.path(), {.bots = {{"1001005", "pc-secret"}},
                            .env = env,
                            .web = fmt::format("127.0.0.1:{}", web_port)});
  fs::copy_file(package, fw.apps_dir() / "kvcount.tvk");

  Expected expected;
  std::uint64_t next_message = 1;
  const std::vector<std::pair<std::string, std::string>> json_type = {
      {"Content-Type", "application/json"}};

  for (std::uint64_t round = 1; round <= rounds && !::testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const int connections_before = world.gateway().connections();
    fw.start();
    ASSERT_TRUE(eventually(
        [&] {
          auto frames = world.gateway().frames();
          return std::count_if(frames.begin(), frames.end(), [&](const auto& f) {
                   return f.connection > connections_before &&
                          f.text.find("\"op\":2") != std::string::npos;
                 }) > 0;
        },
        60s))
        << "the bot never identified";
    ASSERT_TRUE(eventually(
        [&] {
          auto r = http.request("GET", panel + "/api/overview");
          return r && r->status == 200;
        },
        60s));

    std::atomic<bool> stop{false};
    const std::uint64_t first_message = next_message;
    std::thread messages([&] {
      while (!stop) {
        const std::uint64_t n = next_message++;
        world.gateway().dispatch(
            "GROUP_AT_MESSAGE_CREATE",
            group_at_message(fmt::format("m-{}", n), "G1", "M1", std::to_string(n)),
            fmt::format("ev-{}", n));
        std::this_thread::sleep_for(2ms);  // the traffic's pace: 500 messages a second
      }
    });
    std::thread changes([&, thread_seed = rng()] {
      std::mt19937_64 r(thread_seed);
      while (!stop) {
        const std::string bot = fmt::format("pb{}", r() % 4);
        switch (r() % 4) {
          case 0: {  // create
            const std::string key = "bot.override." + bot, marker = "bot.deleted." + bot;
            expected.sent(key);
            expected.sent(marker);
            auto a = http.request(
                "POST", panel + "/api/bots/create",
                json::serialize(json::object{{"bot_id", bot}, {"app_secret", "wrong"}}), json_type);
            if (a && a->status == 200 && json::parse(a->body).at("ok") == true) {
              expected.answered(key, std::string("present"));
              expected.answered(marker, std::nullopt);
            }
            break;
          }
          case 1: {  // delete
            // The record goes and the marker that keeps it gone comes, together.
            const std::string key = "bot.override." + bot, marker = "bot.deleted." + bot;
            expected.sent(key);
            expected.sent(marker);
            auto a = http.request("POST", panel + "/api/bots/delete",
                                  json::serialize(json::object{{"bot_id", bot}}), json_type);
            if (a && a->status == 200 && json::parse(a->body).at("ok") == true) {
              expected.answered(key, std::nullopt);
              expected.answered(marker, std::string("1"));
            }
            break;
          }
          case 2: {  // a setting
            const bool on = r() % 2 == 0;
            expected.sent("fw.dev_mode");
            auto a = http.request("POST", panel + "/api/config/dev-mode",
                                  json::serialize(json::object{{"enabled", on}}), json_type);
            if (a && a->status == 200 && json::parse(a->body).at("ok") == true) {
              expected.answered("fw.dev_mode", std::string(on ? "1" : "0"));
            }
            break;
          }
          case 3: {  // the app's binding: only to the bot that is always listed, or to all
            const bool bound = r() % 2 == 0;
            json::array bots;
            if (bound) bots.emplace_back("1001005");
            expected.sent("app.bind.kvcount");
            auto a = http.request("POST", panel + "/api/apps/bindings",
                                  json::serialize(json::object{{"app", "kvcount"}, {"bots", bots}}),
                                  json_type);
            if (a && a->status == 200 && json::parse(a->body).at("ok") == true) {
              expected.answered(
                  "app.bind.kvcount",
                  bound ? std::optional<std::string>(json::serialize(bots)) : std::nullopt);
            }
            break;
          }
        }
      }
    });

    // The power cut comes at a random moment of the traffic: that is the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1300));
    fw.kill_now();
    stop = true;
    messages.join();
    changes.join();

    // Acknowledged key-value writes: the app replied only after the host said the write was done.
    std::set<std::uint64_t> acknowledged;
    for (const auto& req : world.qq().requests("POST", "/v2/groups/G1/messages")) {
      json::value body = req.json();
      if (!body.is_object() || !body.as_object().contains("content")) continue;
      std::string_view content = body.at("content").as_string();
      if (content.starts_with("stored "))
        acknowledged.insert(std::strtoull(content.data() + 7, nullptr, 10));
    }

    const fs::path db = fw.data_dir() / "talvik.db";
    ASSERT_EQ(sqlite_check(db), "ok");
    auto opened = store::Store::open(db);
    ASSERT_TRUE(opened) << opened.error().message();
    auto& st = **opened;

    {
      std::lock_guard lock(expected.mu);
      for (const auto& [key, value] : expected.config) {
        if (expected.unknown.contains(key)) continue;
        auto got = st.config_get(key);
        ASSERT_TRUE(got) << key;
        if (!value) {
          EXPECT_FALSE(*got) << key << " should be gone";
        } else if (key.starts_with("bot.override.")) {
          EXPECT_TRUE(*got) << key << " should be there";
        } else if (key == "app.bind.kvcount") {
          ASSERT_TRUE(*got) << key;
          EXPECT_EQ(json::parse(**got), json::parse(*value)) << key;
        } else {
          EXPECT_EQ(got->value_or("<absent>"), *value) << key;
        }
      }
    }

    std::size_t lost_rows = 0;
    std::uint64_t newest_logged = 0, oldest_lost = 0;
    for (std::uint64_t n : acknowledged) {
      auto kv = st.kv_get("kvcount", fmt::format("n:{}", n));
      ASSERT_TRUE(kv);
      EXPECT_EQ(kv->value_or("<absent>"), std::to_string(n)) << "acknowledged write #" << n;
      if (n < first_message) continue;
      store::LogFilter f;
      f.direction = "in";
      f.correlation_id = fmt::format("m-{}", n);
      auto rows = st.log_query(f);
      ASSERT_TRUE(rows);
      if (rows->empty()) {
        ++lost_rows;
        if (oldest_lost == 0 || n < oldest_lost) oldest_lost = n;
      } else {
        newest_logged = std::max(newest_logged, n);
      }
    }
    // Only the newest rows may be missing, and no more than one batch of them.
    EXPECT_LE(lost_rows, store::kLogBatchMaxRows);
    if (lost_rows > 0) {
      EXPECT_GT(oldest_lost, newest_logged) << "a message-log row is missing in the middle";
    }
    std::printf("round %llu: %zu acknowledged writes in all, %zu message-log rows lost\n",
                static_cast<unsigned long long>(round), acknowledged.size(), lost_rows);
  }

  // And the framework starts on what the kills left behind.
  fw.start();
  EXPECT_TRUE(eventually(
      [&] {
        auto r = http.request("GET", panel + "/api/overview");
        return r && r->status == 200;
      },
      60s));
  EXPECT_EQ(fw.terminate(), 0);
}

}  // namespace
}  // namespace talvik::e2e
