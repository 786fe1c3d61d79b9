/*
 * Starts a child program with its three standard streams redirected, feeds and drains them from
 * one poll loop, then waits for the child and reports how it ended. Each stream the parent serves
 * is held in an owning descriptor, and closing that descriptor is also how the loop learns that
 * the stream is done. The order matters at the end: the parent's ends are closed before the wait,
 * and the child is waited for before a stream error is returned.
 */
#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace hk::standin {

namespace {

constexpr std::size_t kErrorTail = 64 << 10;

// Owns one descriptor and closes it exactly once, hence no copying. -1 stands for none, which the
// poll loop reads as a finished stream.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Names set by the run replace inherited ones instead of joining them, since a program that finds
// a name twice may use either value.
std::vector<std::string> environment_for(const ProgramRun& run) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : run.env) overridden = overridden || key == name;
    if (!overridden) entries.emplace_back(entry);
  }
  for (const auto& [key, value] : run.env) entries.push_back(key + "=" + value);
  return entries;
}

// The pointers lead into the given strings, so the vector must outlive the spawn call and stay
// unchanged until then. The closing null is the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string errno_text(int error) {
  return std::strerror(error);
}

}  // namespace

Result<ProgramResult> run_program(const ProgramRun& run) {
  // The error code is a parameter because posix_spawnp returns its code, while the other calls
  // leave theirs in errno.
  auto failed = [&](const char* what, int error) {
    return fail(fmt::format("cannot run {}: {}: {}", run.program, what, errno_text(error)));
  };
  // Standard input is a socket so that writing to a child that stopped reading fails with
  // EPIPE instead of raising SIGPIPE in this process.
  int in_pair[2] = {-1, -1};
  if (run.input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return failed("socketpair", errno);
  }
  Fd in_child(in_pair[1]), in_parent(in_pair[0]);
  // A socket pair carries data both ways, but the parent only writes to this one.
  if (run.input) ::shutdown(in_parent.get(), SHUT_RD);
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (run.output_fd < 0 && ::pipe2(out_pipe, O_CLOEXEC) != 0) return failed("pipe", errno);
  Fd out_parent(out_pipe[0]), out_child(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return failed("pipe", errno);
  Fd err_parent(err_pipe[0]), err_child(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (run.input) {
    posix_spawn_file_actions_adddup2(&actions, in_child.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // The pipe and socket ends are close-on-exec, and the copies made by dup2 are not, so the child
  // keeps them only as its standard streams.
  posix_spawn_file_actions_adddup2(&actions, run.output_fd >= 0 ? run.output_fd : out_child.get(),
                                   STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_child.get(), STDERR_FILENO);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the signal mask survive an exec. Both are reset so that the child starts
  // with default handling, whatever this process has set.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_strings{run.program};
  argv_strings.insert(argv_strings.end(), run.args.begin(), run.args.end());
  std::vector<std::string> env_strings = environment_for(run);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);
  pid_t pid = -1;
  int spawned =
      ::posix_spawnp(&pid, run.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return failed("start", spawned);
  // The parent must drop its copies of the child's ends: with a write end still open here, the
  // output pipes would never report their end and the loop would not finish.
  in_child.reset();
  out_child.reset();
  err_child.reset();

  ProgramResult result;
  std::size_t written = 0;
  // Empty input is closed at once so that the child sees its end; the loop closes the socket only
  // after a send.
  if (run.input && run.input->empty()) in_parent.reset();
  // A blocking send of a large rest could wait for a child that is itself waiting for its output
  // to be read, and neither would move on.
  if (in_parent.get() >= 0) ::fcntl(in_parent.get(), F_SETFL, O_NONBLOCK);
  int stream_error = 0;
  std::vector<std::uint8_t> buffer(1 << 16);
  while (in_parent.get() >= 0 || out_parent.get() >= 0 || err_parent.get() >= 0) {
    pollfd fds[3];
    nfds_t count = 0;
    auto watch = [&](const Fd& fd, short events) {
      if (fd.get() >= 0) fds[count++] = {fd.get(), events, 0};
    };
    watch(in_parent, POLLOUT);
    watch(out_parent, POLLIN);
    watch(err_parent, POLLIN);
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      stream_error = errno;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // A hang-up or error also sets revents without being asked for; the send or read below then
      // meets it and closes the stream.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_parent.get()) {
        ByteView rest = run.input->subspan(written);
        ssize_t n = ::send(in_parent.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A child that stops reading early fails on its own; its exit status tells.
        if (n < 0) {
          in_parent.reset();
          continue;
        }
        written += static_cast<std::size_t>(n);
        if (written == run.input->size()) in_parent.reset();
        continue;
      }
      Fd& source = fds[i].fd == out_parent.get() ? out_parent : err_parent;
      ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero is the end of the stream. A read error is treated the same way, and the exit status
      // decides the result.
      if (n <= 0) {
        source.reset();
        continue;
      }
      auto chunk = std::span(buffer).first(static_cast<std::size_t>(n));
      if (&source == &out_parent) {
        result.out.insert(result.out.end(), chunk.begin(), chunk.end());
      } else {
        result.err.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        // Cutting only past 128 KiB keeps the erase rare: at 131,073 bytes the first 65,537 go and
        // the last 65,536 stay.
        if (result.err.size() > 2 * kErrorTail) result.err.erase(0, result.err.size() - kErrorTail);
      }
    }
  }
  // After a poll error the child may still be reading or writing. Closing these ends gives it an
  // end of input or a broken pipe, where it could otherwise block for good while waitpid waits for
  // it.
  in_parent.reset();
  out_parent.reset();
  err_parent.reset();
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return failed("wait", errno);
  }
  // Reported only now, so that the child has been reaped and leaves no zombie.
  if (stream_error != 0) return failed("poll", stream_error);
  if (WIFEXITED(raw)) result.exit_code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
  return result;
}

}  // namespace hk::standin
