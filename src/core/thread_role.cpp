/*
 * Keeps each thread's role in a thread-local variable, so no locking is needed.
 */
#include "core/thread_role.h"

namespace talvik::core {

namespace {
thread_local ThreadRole t_role = ThreadRole::kUnmarked;
}

void mark_this_thread(ThreadRole role) noexcept { t_role = role; }

ThreadRole this_thread_role() noexcept { return t_role; }

}  // namespace talvik::core
