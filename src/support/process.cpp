/*
 * Starts programs with posix_spawn, moves their stream data on background threads and collects how
 * they ended. Child::spawn builds the pipes, environment and signal setup, then starts one thread
 * for each captured stream and one for the input. The status is stored when the child is reaped,
 * and waiting, polling and signalling all consult it first. The captured output may be read only
 * after the threads are joined, which wait does before it returns.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace hk {

namespace {

// The generic category lets callers compare the result with std::errc values.
std::error_code errno_code(int value) {
  return {value, std::generic_category()};
}

// -1 marks an end that is not open; spawn relies on this to tell which streams are captured.
struct Pipe {
  int read = -1;
  int write = -1;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile. A stray copy of
  // a write end would keep the reader from seeing end of file. The dup2 action gives the child
  // copies without the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  return Pipe{fds[0], fds[1]};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The inherited environment, minus what no child may see, with the command's variables set
// over it.
std::vector<std::string> environment_for(const Command& command) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without '=' counts as a name as a whole, since substr accepts npos as the length.
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : command.env) overridden = overridden || key == name;
    for (const char* hidden : kNeverInherited) overridden = overridden || name == hidden;
    if (!overridden) entries.emplace_back(entry);
  }
  for (const auto& [key, value] : command.env) entries.push_back(key + "=" + value);
  return entries;
}

// The result points into `strings`, which must outlive it and stay unchanged. The closing null is
// the end marker that exec-style argument lists need.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A child ended by a signal keeps code -1, so it can't be mistaken for a successful exit.
ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// Runs on its own thread and owns `fd`. It ends at end of file, which comes only when every copy
// of the write end is closed, including those held by the child's own children.
void drain(int fd, std::string* sink) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sink->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

// Lives on the heap so that its address stays the same when a Child is moved: the reader threads
// hold pointers to the strings in `output`.
struct Child::State {
  pid_t pid = -1;
  // Set once the child has been reaped. From then on the pid may belong to another process, so it
  // must not be signalled or waited for.
  std::optional<ExitStatus> status;
  Output output;
  std::thread out_reader, err_reader, input_writer;

  void join_streams() {
    for (std::thread* t : {&out_reader, &err_reader, &input_writer})
      if (t->joinable()) t->join();
  }
};

std::expected<Child, std::error_code> Child::spawn(const Command& command) {
  auto state = std::make_unique<State>();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<int> close_after;  // parent's copies of the child's ends
  Pipe in_pipe, out_pipe, err_pipe;
  // Needed on success as well as on failure: while the parent holds a write end of an output pipe,
  // its reader never sees end of file.
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : close_after) ::close(fd);
  };

  if (command.input) {
    auto p = make_pipe();
    if (!p) return cleanup(), std::unexpected(p.error());
    in_pipe = *p;
    posix_spawn_file_actions_adddup2(&actions, in_pipe.read, STDIN_FILENO);
    close_after.push_back(in_pipe.read);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // For Stdio::inherit no action is added, so the child keeps the parent's stream. An empty error
  // code means success.
  auto wire = [&](Stdio mode, int target, Pipe& pipe) -> std::error_code {
    if (mode == Stdio::discard) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    } else if (mode == Stdio::capture) {
      auto p = make_pipe();
      if (!p) return p.error();
      pipe = *p;
      posix_spawn_file_actions_adddup2(&actions, pipe.write, target);
      close_after.push_back(pipe.write);
    }
    return {};
  };
  if (auto e = wire(command.out, STDOUT_FILENO, out_pipe)) return cleanup(), std::unexpected(e);
  if (auto e = wire(command.err, STDERR_FILENO, err_pipe)) return cleanup(), std::unexpected(e);
  if (command.working_dir) {
    // posix_spawn_file_actions_addchdir_np: glibc 2.29+.
    posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());
  }

  // By convention the first argument is the program itself.
  std::vector<std::string> argv_strings{command.program.string()};
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings = environment_for(command);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling, whatever the application set up.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // A blocked signal mask survives exec just as ignored signals do, so it is cleared too.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags posix_spawn ignores the two signal sets.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // No PATH search takes place. The error number is the return value, not errno.
  int error = ::posix_spawn(&state->pid, command.program.c_str(), &actions, &attributes,
                            argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  cleanup();
  if (error != 0) {
    // cleanup closed only the child's ends; these are the parent's.
    for (int* fd : {&in_pipe.write, &out_pipe.read, &err_pipe.read}) close_fd(*fd);
    return std::unexpected(errno_code(error));
  }
  // Reading starts before the input is fed. A child that echoes its input could otherwise fill its
  // output pipe and stop reading while the parent is still writing.
  if (out_pipe.read >= 0) state->out_reader = std::thread(drain, out_pipe.read, &state->output.out);
  if (err_pipe.read >= 0) state->err_reader = std::thread(drain, err_pipe.read, &state->output.err);
  if (command.input) {
    // The text is copied into the thread, so the Command may be gone before the writing ends.
    // Closing the descriptor afterwards gives the child its end of input.
    state->input_writer = std::thread([fd = in_pipe.write, text = *command.input] {
      // A child that stops reading early must not kill us with SIGPIPE.
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  return Child(std::move(state));
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

// A moved-from Child has no state. The last join matters when try_wait has already stored the
// status: destroying a thread that is still joinable terminates the process.
Child::~Child() {
  if (!state_) return;
  if (!state_->status) {
    kill();
    wait();
  }
  state_->join_streams();
}

pid_t Child::pid() const {
  return state_->pid;
}

std::optional<ExitStatus> Child::try_wait() {
  if (state_->status) return state_->status;
  int raw = 0;
  pid_t done;
  do {
    done = ::waitpid(state_->pid, &raw, WNOHANG);
  } while (done < 0 && errno == EINTR);
  // While the child runs waitpid returns 0 and leaves `raw` at 0, which would decode as a clean
  // exit, hence the comparison with the pid.
  if (done == state_->pid) state_->status = decode_status(raw);
  return state_->status;
}

Output Child::wait() {
  if (!state_->status) {
    int raw = 0;
    pid_t done;
    do {
      done = ::waitpid(state_->pid, &raw, 0);
    } while (done < 0 && errno == EINTR);
    // If waitpid fails, the default status (code -1) is stored, so the result is no success and
    // later calls don't wait again.
    state_->status = done == state_->pid ? decode_status(raw) : ExitStatus{};
  }
  // Joining comes first because the readers may still be appending to the output. A copy is
  // returned, so a second call gives the same answer.
  state_->join_streams();
  state_->output.status = *state_->status;
  return state_->output;
}

void Child::kill() {
  if (!state_->status) ::kill(state_->pid, SIGKILL);
}

void Child::stop(std::chrono::milliseconds grace) {
  if (try_wait()) return;
  ::kill(state_->pid, SIGTERM);
  constexpr std::chrono::milliseconds kPoll{50};
  // The steady clock keeps the grace time unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!try_wait()) {
    // Past the deadline SIGKILL is repeated each round until the child is reaped. With a zero
    // grace time it follows SIGTERM almost at once.
    if (std::chrono::steady_clock::now() >= deadline) kill();
    std::this_thread::sleep_for(kPoll);
  }
}

std::expected<Output, std::error_code> run_command(const Command& command) {
  auto child = Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

}  // namespace hk
