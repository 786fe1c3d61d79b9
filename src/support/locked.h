// Locked<T>: a value reachable only while its own mutex is held, so that "guarded by" is
// enforced by the type rather than by comments.
#pragma once

#include <mutex>
#include <utility>

namespace hk {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  // Runs `fn` with the value while holding the lock and returns what it returns. The state's
  // locks are never nested: `fn` must not take the lock of another field of AppState.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  T copy() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace hk
