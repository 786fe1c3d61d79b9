// How much CPU the tray animator costs while it spins: runs it against a shell that takes a
// copy of each frame (as a desktop shell must, to hand it to its main loop) and compares the
// process's CPU time with the wall time. Reference: the same time spent in sleep alone.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "status/tray.h"

namespace {

class CopyingShell final : public hk::Shell {
 public:
  std::atomic<long> frames{0};
  bool has_window(std::string_view) override { return false; }
  hk::Result<void> show_window(std::string_view) override { return {}; }
  hk::Result<void> hide_window(std::string_view) override { return {}; }
  hk::Result<void> unminimize_window(std::string_view) override { return {}; }
  hk::Result<void> focus_window(std::string_view) override { return {}; }
  hk::Result<void> move_window(std::string_view, int, int) override { return {}; }
  void emit(std::string_view, const hk::Json&) override {}
  hk::Result<void> create_tray(const hk::TraySpec&) override { return {}; }
  hk::Result<void> set_tray_icon(const hk::TrayImage& icon) override {
    hk::TrayImage copy = icon;
    frames += copy.rgba[22 * 44 * 4 + 22 * 4 + 3] != 0;
    return {};
  }
  hk::Result<void> set_tray_title(std::optional<std::string>) override { return {}; }
  hk::Result<void> set_tray_tooltip(std::string) override { return {}; }
  std::optional<hk::MonitorInfo> primary_monitor() override { return std::nullopt; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  [[noreturn]] void exit(int code) override { std::_Exit(code); }
  int run(const hk::ShellHooks&, const hk::CommandCallback&) override { return 0; }
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  (void)hk::tray_frames();  // drawn once at start; not part of the steady cost
  CopyingShell shell;
  auto animating = std::make_shared<std::atomic<bool>>(true);

  const double cpu_before = cpu_seconds();
  auto wall_before = std::chrono::steady_clock::now();
  {
    std::jthread animator = hk::start_tray_animator(shell, animating);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double cpu = cpu_seconds() - cpu_before;

  const double ref_before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double ref = cpu_seconds() - ref_before;

  std::printf(
      "spinning %.1f s: %ld frames, CPU %.4f s = %.3f %% of one core (sleep alone: %.4f s)\n", wall,
      shell.frames.load(), cpu, 100 * cpu / wall, ref);
  return 0;
}
