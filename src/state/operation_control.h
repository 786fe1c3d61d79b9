// The pause and cancel requests of the running manual backups; set by the pages, read by the
// backups at their checkpoints.
#pragma once

#include <atomic>

namespace hk {

struct OperationControl {
  std::atomic<bool> paused{false};
  std::atomic<bool> cancel_requested{false};
};

}  // namespace hk
