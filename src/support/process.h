// The one way the application runs other programs: posix_spawn with the arguments as separate
// strings (never a shell), the inherited environment plus the variables each call names, and
// each standard stream captured, discarded or inherited. Captured streams are drained by
// threads while the child runs, so a chatty child never blocks on a full pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace hk {

enum class Stdio { discard, capture, inherit };

// Variables of the application's own that no child ever inherits: the test override of the
// repository password prefix would otherwise reach every program we start.
inline constexpr const char* kNeverInherited[] = {"HARBORKEEP_PASSWORD_PREFIX"};

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Set on top of the inherited ones (minus kNeverInherited).
  std::vector<std::pair<std::string, std::string>> env;
  Stdio out = Stdio::capture;
  Stdio err = Stdio::capture;
  std::optional<std::string> input;  // written to standard input, then closed; else /dev/null
  std::optional<std::filesystem::path> working_dir;

  explicit Command(std::filesystem::path program_path) : program(std::move(program_path)) {}
  Command& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& streams(Stdio out_mode, Stdio err_mode) {
    out = out_mode;
    err = err_mode;
    return *this;
  }
};

struct ExitStatus {
  int code = -1;   // exit code when the child exited, else -1
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return code == 0; }
};

struct Output {
  ExitStatus status;
  std::string out;  // captured standard output (raw bytes)
  std::string err;  // captured standard error (raw bytes)
  bool success() const { return status.success(); }
};

// A started child. Destroying a Child that was not waited for kills and reaps it, so no
// zombie and no orphaned engine outlives the operation that started it.
class Child {
 public:
  static std::expected<Child, std::error_code> spawn(const Command& command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // Non-blocking: the status once the child has ended, else nothing.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends and its captured streams are drained.
  Output wait();
  // Sends SIGKILL (ignored when the child has already ended).
  void kill();
  // Asks the child to end (SIGTERM), so that it can clean up after itself, and sends SIGKILL
  // when it has not ended within `grace`. Returns once it has ended; the status then says how.
  void stop(std::chrono::milliseconds grace);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts `command`, waits for it, returns its status and captured output. Fails only when
// the program cannot be started; the error is the system's.
std::expected<Output, std::error_code> run_command(const Command& command);

}  // namespace hk
