#pragma once
// The store's schema: the tables, the hourly counters and their triggers, and the migrations
// that bring a database of any earlier version to the current one.
//
//   TRY(schema::refuse_newer(db));   // before anything is written
//   TRY(schema::use_wal(db));
//   TRY(schema::migrate(db));
//
// Errors: SQLite's as Connection::error gives them; the two refusals below carry their own
// message.

#include <cstdint>

#include "core/error.h"
#include "store/internal/sqlite.h"

namespace talvik::store::internal::schema {

inline constexpr int kVersion = 4;
inline constexpr std::int64_t kHourMs = 3600000;

// Start of the hour holding `ts` (rounding down, also before the epoch), as the hourly
// triggers compute it.
inline std::int64_t hour_floor(std::int64_t ts) {
  return ts - ((ts % kHourMs) + kHourMs) % kHourMs;
}

// A database written by a newer build may hold anything; it is left untouched, before the
// journal mode (a write) is even set. kFailedPrecondition, saying both versions.
Status refuse_newer(Connection& db);

// WAL with synchronous NORMAL; an error when the journal mode does not change.
Status use_wal(Connection& db);

// Each step runs in its own transaction together with its user_version, so a failure leaves
// the database at the previous version and the next open repeats the step. Then rebuilds the
// hourly counters from the log when the table or one of its triggers is missing (dropped by
// hand, or a copy restored without them).
Status migrate(Connection& db);

}  // namespace talvik::store::internal::schema
