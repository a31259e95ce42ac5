#include "tarnwick/thread_pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::engine {
namespace {

// Threads beyond this are not started; a larger request shares them.
constexpr std::size_t kMaxWorkers = 255;

struct Job {
  const std::function<void(std::size_t)>* task = nullptr;
  std::size_t tasks = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  std::size_t helpers_left = 0;  // guarded by the pool's mutex
  std::size_t active = 0;        // helpers inside run_tasks; guarded by the pool's mutex
};

void run_tasks(Job& job) {
  while (!job.failed.load(std::memory_order_relaxed)) {
    const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.tasks) return;
    try {
      (*job.task)(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(job.error_mutex);
      if (!job.error) job.error = std::current_exception();
      job.failed.store(true, std::memory_order_relaxed);
    }
  }
}

// Workers started on first need and kept for the process (a call costs a
// wake-up, not a thread start). Jobs queue; each takes as many helpers as it
// asked for. The caller runs tasks too, so a job finishes even when no
// worker is free.
class Pool {
 public:
  const pid_t owner = getpid();

  void run(Job& job, std::size_t helpers) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (workers_ < std::min(helpers, kMaxWorkers)) {
        std::thread(&Pool::work, this).detach();  // the pool outlives every call: never joined
        ++workers_;
      }
      job.helpers_left = helpers;
      queue_.push_back(&job);
    }
    work_ready_.notify_all();
    run_tasks(job);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto queued = std::find(queue_.begin(), queue_.end(), &job);
    if (queued != queue_.end()) queue_.erase(queued);  // no more helpers join
    job_done_.wait(lock, [&] { return job.active == 0; });
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [&] { return !queue_.empty(); });
      Job& job = *queue_.front();
      if (--job.helpers_left == 0) queue_.pop_front();
      ++job.active;
      lock.unlock();
      run_tasks(job);
      lock.lock();
      if (--job.active == 0) job_done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_ready_, job_done_;
  std::deque<Job*> queue_;
  std::size_t workers_ = 0;
};

// The process's pool. A forked child gets a pool of its own: its parent's
// workers did not follow it, and the old pool's lock may be held. The old one
// is left allocated (its state belongs to threads that no longer exist).
std::mutex pool_choice;
Pool* current_pool = nullptr;

Pool& pool() {
  std::lock_guard<std::mutex> lock(pool_choice);
  if (current_pool == nullptr || current_pool->owner != getpid()) current_pool = new Pool;
  return *current_pool;
}

// The choice's lock is taken around every fork: held by another thread at
// that instant, it would stay held in the child, whose first engine call on
// several threads would then wait for good.
const int fork_guard = pthread_atfork([] { pool_choice.lock(); }, [] { pool_choice.unlock(); },
                                      [] { pool_choice.unlock(); });

}  // namespace

void parallel_for(std::size_t tasks, std::size_t threads, const std::function<void(std::size_t)>& task) {
  if (threads <= 1 || tasks <= 1) {
    for (std::size_t i = 0; i < tasks; ++i) task(i);
    return;
  }
  Job job;
  job.task = &task;
  job.tasks = tasks;
  pool().run(job, std::min(threads, tasks) - 1);
  if (job.error) std::rethrow_exception(job.error);
}

void parallel_for_ranges(std::size_t items, std::size_t threads,
                         const std::function<void(std::size_t, std::size_t)>& range) {
  const std::size_t tasks = std::min(items, std::max<std::size_t>(1, threads) * 4);
  parallel_for(tasks, threads,
               [&](std::size_t task) { range(items * task / tasks, items * (task + 1) / tasks); });
}

}  // namespace tarnwick::engine
