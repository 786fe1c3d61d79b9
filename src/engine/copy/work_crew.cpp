#include "engine/copy/work_crew.h"

#include <algorithm>
#include <chrono>

namespace hk {

unsigned WorkCrew::default_threads() {
  // Beyond a handful the file system's own locks, not the threads, set the pace.
  return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

WorkCrew::WorkCrew(unsigned threads, std::size_t queued_per_thread)
    : max_queued_(queued_per_thread * std::max(threads, 1u)) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { work(); });
}

WorkCrew::~WorkCrew() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
    stopping_ = true;
  }
  work_added_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkCrew::add(std::function<void()> job) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return jobs_.size() < max_queued_; });
    jobs_.push_back(std::move(job));
  }
  work_added_.notify_one();
}

void WorkCrew::wait(std::chrono::milliseconds tick, const std::function<void()>& on_tick) {
  std::unique_lock lock(mutex_);
  while (!changed_.wait_for(lock, tick, [&] { return jobs_.empty() && running_ == 0; })) {
    lock.unlock();
    on_tick();
    lock.lock();
  }
}

void WorkCrew::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_added_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    changed_.notify_one();  // room in the queue
    job();
    job = nullptr;  // what it held goes before the crew is told it ended
    lock.lock();
    --running_;
    changed_.notify_one();
  }
}

}  // namespace hk
