// Work split across threads: the engine's independent rounds and pairs.
//
// Hand-written rather than OpenMP: the build carries no OpenMP runtime (and
// scikit-learn loads its own libgomp into the same process). Its workers are
// started once and kept, because a walk hands work over once a batch and a
// trial calls the engine several times: handing eight tasks to eight threads
// measured 37 us against 1.3 ms for starting seven threads (shared 8-core
// machine), the difference a 6 x 600 trial (about 9 ms) would feel.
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

// Items [0, items) in consecutive ranges, a few per thread so that a slow
// thread is helped out: range(begin, end) for each, as parallel_for's tasks.
void parallel_for_ranges(std::size_t items, std::size_t threads,
                         const std::function<void(std::size_t, std::size_t)>& range);

}  // namespace tarnwick::engine
