/*
 * Jobs pass through one bounded queue: submitters add at the back, workers take from the front and
 * run them unlocked. One mutex guards the queue, the running count and the stop flag, and three
 * conditions signal work, room and idleness.
 */
#include "work_pool.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>

namespace hk::standin {

std::size_t default_worker_count() {
  if (const char* given = std::getenv("HARBORKEEP_STANDIN_THREADS"); given && *given) {
    // Text that is not a number reads as 0, which means inline jobs; 500 becomes 256.
    return static_cast<std::size_t>(std::clamp(std::atol(given), 0L, 256L));
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cores = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, 64);
}

WorkPool::WorkPool(std::size_t threads, std::size_t queue_limit)
    : queue_limit_(std::max<std::size_t>(queue_limit, 1)) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
  // Drains the queue before `stopping_` is set, so the workers wake to an empty queue and return.
  wait();
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkPool::submit(std::function<void()> job) {
  if (threads_.empty()) {
    job();
    return;
  }
  {
    std::unique_lock guard(mutex_);
    room_.wait(guard, [&] { return queue_.size() < queue_limit_; });
    queue_.push_back(std::move(job));
  }
  work_ready_.notify_one();
}

bool WorkPool::try_submit(std::function<void()> job) {
  // Without workers nothing is queued, so the caller must do the work itself.
  if (threads_.empty()) return false;
  {
    std::lock_guard guard(mutex_);
    if (queue_.size() >= queue_limit_) return false;
    queue_.push_back(std::move(job));
  }
  work_ready_.notify_one();
  return true;
}

// Must not be called from a job on a worker: that job counts as running, so the wait would never
// end.
void WorkPool::wait() {
  std::unique_lock guard(mutex_);
  idle_.wait(guard, [&] { return queue_.empty() && running_ == 0; });
}

void WorkPool::work() {
  std::unique_lock guard(mutex_);
  while (true) {
    work_ready_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    // Raised under the same lock as the pop, so `wait` cannot see the job as neither queued nor
    // running.
    ++running_;
    guard.unlock();
    room_.notify_one();
    job();
    job = nullptr;  // what the job holds (open files) goes before the pool reports idle
    guard.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

}  // namespace hk::standin
