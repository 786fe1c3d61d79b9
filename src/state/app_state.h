// AppState: the one shared state of the process, created before the shell runs and shared by
// every command, hook and background thread until exit. Each of profiles, logs, notch_mode and
// the running operations has its own lock and no holder ever takes a second; the flags are
// lock-free atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "profiles/profile.h"
#include "state/activity_log.h"
#include "state/operation_control.h"
#include "state/running_operations.h"
#include "support/locked.h"

namespace hk {

// The language of the pages, for the texts the core shows on the desktop by itself.
enum class InterfaceLanguage { chinese, english };

struct AppState {
  AppState(std::filesystem::path data_dir, std::vector<BackupProfile> loaded);

  const std::filesystem::path data_dir;
  const std::shared_ptr<OperationControl> operation_control;
  const std::shared_ptr<std::atomic<bool>> tray_animating;  // spins the tray icon while true
  RunningOperations running;                                // keeps tray_animating
  Locked<std::vector<BackupProfile>> profiles;              // insertion order
  ActivityLog logs;                                         // oldest first, at most 200
  Locked<std::string> notch_mode;                           // "smart", "always" or "off"
  std::atomic<std::uint64_t> notch_generation{0};
  // As the main page last reported it; Chinese until it does.
  std::atomic<InterfaceLanguage> interface_language{InterfaceLanguage::chinese};

  // Set when profiles.json existed but could not be read: the next save first moves the
  // original aside instead of overwriting the user's only copy.
  std::atomic<bool> profiles_file_unreadable{false};
};

}  // namespace hk
