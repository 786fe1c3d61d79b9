// The blocking-task pool: long work of the asynchronous commands runs here, one thread per
// task, so that a slow backup never holds up a restore. Tracks what is in flight so that the
// headless driver can wait for outstanding answers before it exits.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace hk {

class BlockingPool {
 public:
  BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for running tasks: their closures refer to state that lives no longer than this pool.
  ~BlockingPool();

  // Runs `task` on a new thread. `task` must not throw (the dispatcher catches for it).
  void submit(std::function<void()> task);

  // Called (on the finishing task's thread) whenever the pool becomes idle.
  void set_on_idle(std::function<void()> on_idle);

  bool idle();
  void wait_idle();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;                // guarded by mutex_
  std::function<void()> on_idle_;  // guarded by mutex_
};

}  // namespace hk
