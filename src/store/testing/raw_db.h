#pragma once
// A second, plain SQLite connection to a store's file, for tests that look at rows beside the
// store or damage its tables on purpose:
//
//   store::testing::RawDb raw(dir.path() / "talvik.db");
//   raw.exec("DROP TABLE message_log");
//   EXPECT_EQ(raw.one("SELECT COUNT(*) FROM app_kv"), "0");
//
// Failures are reported as test failures. Waits up to 5 s for the store's locks.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace talvik::store::testing {

class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    // SQLite takes UTF-8 names (a Windows path is wide).
    const std::u8string name = path.u8string();
    EXPECT_EQ(sqlite3_open(reinterpret_cast<const char*>(name.c_str()), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // Every row, columns joined with '|'; NULL shows as "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i) row += '|';
        const auto* t = sqlite3_column_text(s, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }
  // The first row, or "<none>".
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "<none>" : r.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace talvik::store::testing
