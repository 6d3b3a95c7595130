#pragma once
// A message log of realistic shape for benchmarks that read it.

#include <cstdint>
#include <filesystem>
#include <string>

namespace talvik::bench {

// Appends `rows` rows spread evenly over the month before `now_ms` to the message log of the
// database at `path` (its schema must exist): half incoming, half outgoing replies that
// correlate with the row before them, over four bots and five apps. Bulk-inserted through
// SQLite in one transaction, since a million single-row commits would only measure the disk.
// Returns an empty text, or what went wrong.
std::string fill_message_log(const std::filesystem::path& path, std::int64_t rows,
                             std::int64_t now_ms);

}  // namespace talvik::bench
