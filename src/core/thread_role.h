#pragma once
// What a thread of the program is for, so that code that blocks can assert it is not running
// on a thread that serves sockets (docs/architecture.md has the map). Threads nobody marks
// (tests, tools, the apps' own threads) are kUnmarked and pass every check.
//
// Thread safety: each thread reads and writes only its own mark.

namespace talvik::core {

enum class ThreadRole { kUnmarked, kIo, kStore, kWorker, kMaintenance };

void mark_this_thread(ThreadRole role) noexcept;
ThreadRole this_thread_role() noexcept;

// True on the I/O pool's threads, where SQLite, file work and app calls must never run.
inline bool on_io_thread() noexcept { return this_thread_role() == ThreadRole::kIo; }

}  // namespace talvik::core
