// Test fixture: a Shell that keeps every call it receives, in order, and lets a test wait
// until a condition on them holds. Its main loop is whoever calls: run_on_main runs at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace hk::testing {

// One record type serves all calls; fields a call doesn't use keep their defaults. The designated
// initializers below rely on this declaration order.
struct ShellCall {
  std::string call;   // "show_window", "move_window", "emit", "set_tray_icon", "notify", …
  std::string label;  // window label, event name or notification id
  int x = 0, y = 0;
  Json payload;
  std::optional<std::string> text;  // title or tooltip
  TrayImage icon;
};

// Calls may arrive from several threads: the call list is changed and read under one mutex, and
// each new entry wakes the waiters. A call refused for a missing window or tray returns an error
// and leaves no record.
class RecordingShell final : public Shell {
 public:
  std::optional<MonitorInfo> monitor = MonitorInfo{0, 0, 2880, 1800, 2.0};
  std::map<std::string, bool> windows{{"main", true}, {"notch", false}};  // label → visible
  bool tray_exists = true;

  // Returns a copy, so the caller can inspect it while further calls arrive.
  std::vector<ShellCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits up to `limit` for `ready` to hold on the calls so far; returns whether it did.
  bool wait_for(const std::function<bool(const std::vector<ShellCall>&)>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // The predicate runs with mutex_ held, which isn't recursive: `ready` must use the list it is
    // given and not call back into this shell. It is tested once before waiting, so calls already
    // recorded count.
    return changed_.wait_for(lock, limit, [&] { return ready(calls_); });
  }

  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows.contains(std::string(label));
  }
  Result<void> show_window(std::string_view label) override {
    return window("show_window", label, true);
  }
  Result<void> hide_window(std::string_view label) override {
    return window("hide_window", label, false);
  }
  Result<void> unminimize_window(std::string_view label) override {
    // nullopt leaves the stored visibility as it was; only show and hide change it.
    return window("unminimize_window", label, std::nullopt);
  }
  Result<void> focus_window(std::string_view label) override {
    return window("focus_window", label, std::nullopt);
  }
  Result<void> move_window(std::string_view label, int x, int y) override {
    // has_window releases the mutex before record takes it again. The position is only recorded,
    // not kept as window state.
    if (!has_window(label)) return fail("no window");
    record({.call = "move_window", .label = std::string(label), .x = x, .y = y});
    return {};
  }
  void emit(std::string_view event, const Json& payload) override {
    record({.call = "emit", .label = std::string(event), .payload = payload});
  }
  // Succeeds whatever tray_exists says and doesn't change it; that flag only decides whether the
  // three setters below fail.
  Result<void> create_tray(const TraySpec& tray_spec) override {
    record({.call = "create_tray",
            .label = tray_spec.id,
            .text = tray_spec.tooltip,
            .icon = tray_spec.icon});
    return {};
  }
  Result<void> set_tray_icon(const TrayImage& icon) override {
    if (!tray_exists) return fail("no tray");
    record({.call = "set_tray_icon", .icon = icon});
    return {};
  }
  Result<void> set_tray_title(std::optional<std::string> title) override {
    if (!tray_exists) return fail("no tray");
    record({.call = "set_tray_title", .text = std::move(title)});
    return {};
  }
  Result<void> set_tray_tooltip(std::string tooltip) override {
    if (!tray_exists) return fail("no tray");
    record({.call = "set_tray_tooltip", .text = std::move(tooltip)});
    return {};
  }
  std::optional<MonitorInfo> primary_monitor() override { return monitor; }
  void notify(const Notification& notification) override {
    record({.call = "notify",
            .label = notification.id,
            .payload = {{"title", notification.title}, {"body", notification.body}}});
  }
  // Runs on the calling thread before returning, with no lock held, so `fn` may call this shell
  // again.
  void run_on_main(std::function<void()> fn) override { fn(); }
  // _Exit ends the whole test process without running destructors or atexit handlers.
  [[noreturn]] void exit(int code) override { std::_Exit(code); }
  // Returns at once and invokes neither the hooks nor the command callback.
  int run(const ShellHooks&, const CommandCallback&) override { return 0; }

 private:
  // Shared path of the four window calls: look up the label, apply a visibility if one is given,
  // then record.
  Result<void> window(const char* call, std::string_view label, std::optional<bool> visible) {
    {
      // The inner scope frees mutex_ before record locks it; holding it across that call would
      // deadlock.
      std::lock_guard lock(mutex_);
      auto it = windows.find(std::string(label));
      if (it == windows.end()) return fail("no window");
      if (visible) it->second = *visible;
    }
    record({.call = call, .label = std::string(label)});
    return {};
  }
  void record(ShellCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ShellCall> calls_;  // guarded by mutex_
};

}  // namespace hk::testing
