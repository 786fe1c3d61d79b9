/*
 * Runs each task on its own detached thread and tracks it by a count under the mutex.
 */
#include "app/blocking_pool.h"

#include <thread>

namespace hk {

BlockingPool::~BlockingPool() {
  wait_idle();
}

void BlockingPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the thread starts, so a wait_idle right after submit cannot miss the task.
    ++running_;
  }
  std::thread([this, task = std::move(task)] {
    task();
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      if (--running_ == 0) notify = on_idle_;
      // Notified under the lock, so a waiting destructor cannot finish while changed_ is in use
      // here.
      changed_.notify_all();
    }
    if (notify) notify();
  }).detach();
}

void BlockingPool::set_on_idle(std::function<void()> on_idle) {
  std::lock_guard lock(mutex_);
  on_idle_ = std::move(on_idle);
}

bool BlockingPool::idle() {
  std::lock_guard lock(mutex_);
  return running_ == 0;
}

void BlockingPool::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace hk
