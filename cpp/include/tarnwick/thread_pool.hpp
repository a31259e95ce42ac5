// Work split across threads: the engine's independent rounds and pairs.
#pragma once

#include <cstddef>
#include <functional>

namespace tarnwick::engine {

// Runs task(i) for every i in [0, tasks) on up to `threads` threads, the
// caller being one of them, and returns when all have run. Tasks are claimed
// in index order; which thread runs which task is not fixed, so a task must
// write only its own outputs. The first exception a task throws is rethrown
// here once the running tasks are done (tasks not yet claimed are skipped).
// threads <= 1 runs every task on the caller, in order.
void parallel_for(std::size_t tasks, std::size_t threads, const std::function<void(std::size_t)>& task);

}  // namespace tarnwick::engine
