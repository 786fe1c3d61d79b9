// The backups and restores under way, whoever started them (the user or the scheduler): the
// tray icon spins while at least one of them runs and is not paused. A count, not a switch,
// so that one run ending never stops the icon of another.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace hk {

class RunningOperations {
 public:
  // `spinning` is what the tray animator reads; it is kept equal to "a run that is not paused".
  explicit RunningOperations(std::shared_ptr<std::atomic<bool>> spinning)
      : spinning_(std::move(spinning)) {}

  // One run, counted from start() until it is destroyed.
  class Run {
   public:
    Run(Run&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), paused_(other.paused_) {}
    Run& operator=(Run&&) = delete;
    ~Run() {
      if (owner_ != nullptr) owner_->change(-1, paused_ ? -1 : 0);
    }
    // A paused run does not spin the icon.
    void set_paused(bool paused) {
      if (owner_ == nullptr || paused == paused_) return;
      paused_ = paused;
      owner_->change(0, paused ? 1 : -1);
    }

   private:
    friend class RunningOperations;
    explicit Run(RunningOperations* owner) : owner_(owner) {}
    RunningOperations* owner_;
    bool paused_ = false;
  };

  Run start() {
    change(1, 0);
    return Run(this);
  }

  // Whether any run is under way, paused or not. Any thread.
  bool any() {
    std::lock_guard lock(mutex_);
    return running_ > 0;
  }

 private:
  void change(int running, int paused) {
    std::lock_guard lock(mutex_);  // taken alone, like the state's other locks
    running_ += running;
    paused_ += paused;
    spinning_->store(running_ > paused_);
  }

  std::mutex mutex_;
  int running_ = 0;  // guarded by mutex_
  int paused_ = 0;   // guarded by mutex_
  std::shared_ptr<std::atomic<bool>> spinning_;
};

}  // namespace hk
