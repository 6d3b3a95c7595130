/*
 * Fills message_log with synthetic rows through its own SQLite connection, using one transaction
 * and one reused prepared statement. The first error text lands in failure, which ends the loop,
 * skips the commit and is returned; an empty string means success.
 */
#include "message_log_fill.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>

namespace talvik::bench {

std::string fill_message_log(const std::filesystem::path& path, std::int64_t rows,
                             std::int64_t now_ms) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    // The message is copied first because its memory belongs to the connection, which needs
    // closing even after a failed open.
    std::string why = fmt::format("open for fill: {}", sqlite3_errmsg(db));
    sqlite3_close(db);
    return why;
  }
  sqlite3_stmt* s = nullptr;
  std::string failure;
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "INSERT INTO message_log (ts, bot_id, app, direction, scene, target, "
                         "status, detail, correlation_id, audit_id) VALUES (?, ?, ?, ?, 'group', "
                         "'G123456', ?, NULL, ?, NULL)",
                         -1, &s, nullptr) != SQLITE_OK) {
    failure = sqlite3_errmsg(db);
  }
  // A fixed seed repeats the same choices on every run.
  std::mt19937_64 rng(42);
  const std::int64_t span = 30LL * 86400000;  // a month of traffic
  static const char* kBots[] = {"102005001", "102005002", "102005003", "102005004"};
  static const char* kApps[] = {"echo", "weather", "quiz", "admin", "music"};
  static const char* kOutStatus[] = {"sent", "sent", "sent", "pending", "error"};
  for (std::int64_t i = 0; failure.empty() && i < rows; ++i) {
    // Spreads rows evenly, oldest first: 4 rows fall 30, 22.5, 15 and 7.5 days before now_ms.
    const std::int64_t ts = now_ms - span + (span * i) / std::max<std::int64_t>(rows, 1);
    const bool in = rng() % 2 == 0;
    sqlite3_bind_int64(s, 1, ts);
    sqlite3_bind_text(s, 2, kBots[rng() % 4], -1, SQLITE_STATIC);
    if (in) {
      sqlite3_bind_null(s, 3);
      sqlite3_bind_text(s, 4, "in", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 5, "received", -1, SQLITE_STATIC);
      sqlite3_bind_null(s, 6);
    } else {
      sqlite3_bind_text(s, 3, kApps[rng() % 5], -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 4, "out", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 5, kOutStatus[rng() % 5], -1, SQLITE_STATIC);
      std::string corr = fmt::format("m{}", i - 1);
      // SQLITE_TRANSIENT makes SQLite copy the text, as corr is destroyed before the step below.
      sqlite3_bind_text(s, 6, corr.c_str(), -1, SQLITE_TRANSIENT);
    }
    if (sqlite3_step(s) != SQLITE_DONE) failure = sqlite3_errmsg(db);
    // Reset keeps the old bindings, so both branches must set parameters 3 to 6.
    sqlite3_reset(s);
  }
  // An unfinalized statement would make sqlite3_close refuse; closing rolls back an uncommitted
  // transaction.
  sqlite3_finalize(s);
  if (failure.empty() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    failure = fmt::format("commit fill: {}", sqlite3_errmsg(db));
  }
  sqlite3_close(db);
  return failure;
}

}  // namespace talvik::bench
