// A fixed set of worker threads with a bounded queue: snapshots read, chunk, hash,
// compress and seal files on them, restores write files on them. The bound keeps the work
// in flight (open files, buffers) proportional to the number of workers, not to the tree.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hk::standin {

// Workers to use: the cores this process may run on, or HARBORKEEP_STANDIN_THREADS.
std::size_t default_worker_count();

class WorkPool {
 public:
  // `threads` 0 runs every job inline on the submitting thread.
  WorkPool(std::size_t threads, std::size_t queue_limit);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  // Runs what is queued, then stops the workers.
  ~WorkPool();

  // Queues `job`; blocks while the queue is full. Jobs must not throw.
  void submit(std::function<void()> job);

  // Queues `job` unless the queue is full; false (and nothing queued) then.
  bool try_submit(std::function<void()> job);

  // Blocks until every job submitted so far has finished, including jobs those submit.
  void wait();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable work_ready_;       // a job queued, or stopping
  std::condition_variable room_;             // the queue shrank
  std::condition_variable idle_;             // nothing queued or running
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::size_t running_ = 0;                  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::size_t queue_limit_;
  std::vector<std::thread> threads_;
};

}  // namespace hk::standin
