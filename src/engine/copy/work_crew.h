// The threads a plain copy writes files on. Copying and linking are system calls that wait
// for the file system, one file at a time; a few of them in flight at once take a fraction of
// the time one after another would (cp -a works one at a time). The walk that decides what
// to write stays on the calling thread; the crew only writes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hk {

class WorkCrew {
 public:
  // Starts `threads` workers (at least one), with up to `queued_per_thread` jobs each waiting.
  explicit WorkCrew(unsigned threads = default_threads(), std::size_t queued_per_thread = 4);
  WorkCrew(const WorkCrew&) = delete;
  WorkCrew& operator=(const WorkCrew&) = delete;
  // Waits for the jobs given, then stops the workers.
  ~WorkCrew();

  // Queues a job, waiting while `max_queued` are waiting already, so that what the jobs hold
  // (open folders) stays bounded. Jobs are added, and waited for, from one thread.
  void add(std::function<void()> job);

  // Waits until every job given so far has ended, waking every `tick` to run `on_tick` (on
  // the calling thread).
  void wait(std::chrono::milliseconds tick, const std::function<void()>& on_tick);

  static unsigned default_threads();

 private:
  void work();

  std::mutex mutex_;
  // Workers wait for a job; the one thread that adds jobs and waits for the crew waits for
  // room in the queue or for the crew to be idle, so each change wakes one thread, not all.
  std::condition_variable work_added_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  std::size_t running_ = 0;                 // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::size_t max_queued_;
  std::vector<std::thread> threads_;
};

// The first failure of the jobs of one run, and the stop it calls for. Any thread.
class FirstFailure {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    if (!text_) text_ = std::move(text);
    stop_.store(true);
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // True once a job failed, or the run was told to stop.
  bool stopping() const { return stop_.load(); }
  void stop() { stop_.store(true); }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;  // guarded by mutex_
  std::atomic<bool> stop_{false};
};

}  // namespace hk
