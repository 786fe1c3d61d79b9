#include "rclone_backend.h"
#include "fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http_client.h"
#include "runner.h"

extern char** environ;

namespace hk::standin {

namespace {

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kShardLength = 3;
constexpr char kLockPrefix = 'l';
// Every lock blob this engine writes goes into this one shard folder. Folders are never
// removed while others may write, and on a remote listed folder by folder each lock
// blob in a fresh shard would add a request to every later lock.
constexpr std::string_view kLockShard = "l00";
constexpr std::uint64_t kCacheLimit = 1ull << 30;
constexpr auto kLockRefresh = std::chrono::minutes(5);
constexpr std::int64_t kLockStaleSeconds = 30 * 60;
// rclone's exit status for a directory or file that does not exist.
constexpr int kNotFound = 3;
constexpr int kFileNotFound = 4;
// Folders listed at once when a listing needs several shard folders.
constexpr std::size_t kListingWidth = 8;
constexpr auto kServerStartLimit = std::chrono::seconds(30);
constexpr std::size_t kServerLogLines = 40;

bool is_sharded(const std::string& name) {
  return name.size() > kShardLength && name.find('.') == std::string::npos;
}

// A blob name ending in 32 random hex digits cannot collide with an existing one.
bool is_random_name(const std::string& name) {
  if (name.size() < 33) return false;
  return std::all_of(name.end() - 32, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A line of rclone's log without its date, time and level.
std::string_view log_message(std::string_view line) {
  // "2026/12/20 02:39:23 ERROR : ..." or "2026/12/20 02:39:23 Failed to ..."
  if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') {
    line.remove_prefix(20);
  }
  for (std::string_view level : {"ERROR : ", "NOTICE: ", "CRITICAL: "}) {
    if (line.starts_with(level)) line.remove_prefix(level.size());
  }
  return line;
}

// The last line rclone printed, without its date, time and level.
std::string rclone_error(const ProgramResult& r) {
  std::string_view text = r.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  auto newline = text.rfind('\n');
  std::string_view line =
      log_message(newline == std::string_view::npos ? text : text.substr(newline + 1));
  if (line.empty()) {
    if (r.signal != 0) return fmt::format("rclone was ended by signal {}", r.signal);
    return fmt::format("rclone exited with status {}", r.exit_code);
  }
  return std::string(line);
}

// A lock blob name: still "l" and 32 random-looking hex digits, as every version expects.
std::string new_lock_name() {
  return std::string(kLockShard) + to_hex(random_bytes(15));
}

std::string host_name() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
  return buffer;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file no other process can see and that disappears with the process, even a killed one.
int unnamed_temp_file() {
  std::string folder = std::filesystem::temp_directory_path().string();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string pattern = folder + "/standin-blob-XXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

struct LockRecord {
  std::string blob;
  std::string mode;
  std::string host;
  std::int64_t pid = 0;
  std::int64_t time = 0;
  bool readable = false;
};

std::string lock_text(LockMode mode, std::int64_t time) {
  nlohmann::ordered_json doc;
  doc["engine"] = "harborkeep-kopia-standin";
  doc["mode"] = mode == LockMode::kExclusive ? "exclusive" : "shared";
  doc["host"] = host_name();
  doc["pid"] = static_cast<std::int64_t>(::getpid());
  doc["time"] = time;
  return doc.dump();
}

LockRecord parse_lock(const std::string& blob, ByteView data) {
  LockRecord record{blob, "", "", 0, 0, false};
  try {
    auto doc = nlohmann::json::parse(data.begin(), data.end());
    record.mode = doc.at("mode").get<std::string>();
    record.host = doc.at("host").get<std::string>();
    record.pid = doc.at("pid").get<std::int64_t>();
    record.time = doc.at("time").get<std::int64_t>();
    record.readable = record.mode == "shared" || record.mode == "exclusive";
  } catch (const nlohmann::json::exception&) {
    record.readable = false;
  }
  return record;
}

bool is_stale(const LockRecord& r, std::int64_t now) {
  if (!r.readable) return false;
  if (now - r.time > kLockStaleSeconds) return true;
  // A holder on this host that is gone died without releasing its lock.
  if (r.host == host_name() && r.pid > 0 && r.pid != ::getpid()) {
    return ::kill(static_cast<pid_t>(r.pid), 0) != 0 && errno == ESRCH;
  }
  return false;
}

}  // namespace

// A blob fetched whole into an unnamed local file. Its first reader fetches it; the others
// read what has arrived so far, so that a restore writes the first files of a pack while
// the rest of it is still on its way.
struct RcloneBackend::CachedBlob {
  enum class State { kNew, kFetching, kDone, kFailed };
  std::mutex mutex;
  std::condition_variable progress;
  State state = State::kNew;    // guarded by mutex
  std::unique_ptr<Fd> file;     // set before state leaves kNew
  std::uint64_t available = 0;  // bytes in the file so far; guarded by mutex
  std::string error;            // when kFailed; guarded by mutex
  std::uint64_t last_use = 0;   // guarded by the backend's cache_mutex_
};
namespace {

// Runs rclone with the connection's configuration file unless the environment names one.
Result<ProgramResult> rclone(const RcloneSettings& s, std::vector<std::string> args,
                             std::optional<ByteView> input = std::nullopt, int output_fd = -1) {
  ProgramRun run;
  run.program = s.rclone_exe;
  run.args = std::move(args);
  run.input = input;
  run.output_fd = output_fd;
  const char* env_config = std::getenv("RCLONE_CONFIG");
  if ((!env_config || !*env_config) && s.rclone_config) {
    run.env.emplace_back("RCLONE_CONFIG", *s.rclone_config);
  }
  return run_program(run);
}

class RemoteLock final : public RepositoryLock {
 public:
  RemoteLock(RcloneBackend& backend, LockMode mode, std::string blob)
      : backend_(backend), mode_(mode), blob_(std::move(blob)) {
    refresher_ = std::jthread([this](std::stop_token stop) { refresh_until(stop); });
  }
  ~RemoteLock() override {
    refresher_.request_stop();
    refresher_.join();
    std::lock_guard guard(mutex_);
    (void)backend_.remove(blob_);  // a lock blob left behind goes stale on its own
    if (!exclusive_blob_.empty()) (void)backend_.remove(exclusive_blob_);
  }

  // An exclusive lock blob beside the shared one, kept only when no other live holder
  // shows up after it is stored (the taking rule of lock()).
  bool try_exclusive() override {
    std::lock_guard guard(mutex_);
    if (mode_ == LockMode::kExclusive) return true;
    std::string mine = kLockPrefix + to_hex(random_bytes(16));
    if (!backend_.put(mine, as_bytes(lock_text(LockMode::kExclusive, unix_now())))) return false;
    auto others = backend_.list(std::string(1, kLockPrefix));
    bool alone = static_cast<bool>(others);
    const std::int64_t now = unix_now();
    for (const BlobInfo& blob : others ? *others : std::vector<BlobInfo>{}) {
      if (blob.name == mine || blob.name == blob_) continue;
      auto data = backend_.get(blob.name);
      if (!data) {
        alone = false;
        break;
      }
      if (*data && !is_stale(parse_lock(blob.name, **data), now)) {
        alone = false;
        break;
      }
    }
    if (!alone) {
      (void)backend_.remove(mine);
      return false;
    }
    exclusive_blob_ = mine;
    return true;
  }

 private:
  void refresh_until(std::stop_token stop) {
    std::unique_lock guard(mutex_);
    while (!stop.stop_requested()) {
      if (wake_.wait_for(guard, stop, kLockRefresh, [] { return false; })) break;
      if (stop.stop_requested()) break;
      // The new blob first: the lock is never absent from the remote while held.
      std::string renewed = new_lock_name();
      std::string text = lock_text(mode_, unix_now());
      if (backend_.put(renewed, as_bytes(text))) {
        (void)backend_.remove(blob_);
        blob_ = renewed;
      }
    }
  }

  RcloneBackend& backend_;
  LockMode mode_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::string blob_;            // guarded by mutex_
  std::string exclusive_blob_;  // after try_exclusive; guarded by mutex_
  std::jthread refresher_;
};

}  // namespace

// The one rclone of a run: `rclone rcd` on a free loopback port, with a login made for this
// run alone and handed over in its environment (another user can read a process's argv, not
// its environment). The process is started from a thread of its own that lives exactly as
// long as the process: the child's parent-death signal follows the thread that forked it,
// so the child dies with this process however it ends (SIGKILL from a cancel included),
// never with an unrelated thread. That thread also drains the child's log and reaps it.
class RcloneServer {
 public:
  static Result<std::unique_ptr<RcloneServer>> start(const RcloneSettings& settings);
  RcloneServer(const RcloneServer&) = delete;
  RcloneServer& operator=(const RcloneServer&) = delete;
  // Kills and reaps the process. Nothing is in flight by then, and rclone keeps nothing
  // that a kill could lose: every answered request was already done on the remote.
  ~RcloneServer();

  HttpClient& http() { return *http_; }

  // Why a request got no answer, for its error message: how the process ended when it did.
  std::string why_unanswered(const std::string& transport_error);

 private:
  struct Launch {
    std::string program;  // the path execve gets
    std::vector<std::string> argv;
    std::vector<std::string> env;
    Fd null, log_read, log_write, status_read, status_write;
  };

  RcloneServer() = default;
  void keep(Launch launch);
  std::string ending_locked() const;

  std::mutex mutex_;
  std::condition_variable changed_;
  pid_t pid_ = -1;               // guarded by mutex_
  bool ended_ = false;           // the process exited (or never started); guarded by mutex_
  int start_errno_ = 0;          // fork or exec failed; guarded by mutex_
  int wait_status_ = 0;          // guarded by mutex_
  int port_ = 0;                 // guarded by mutex_
  std::deque<std::string> log_;  // its last lines; guarded by mutex_
  std::thread keeper_;
  std::unique_ptr<HttpClient> http_;
};

namespace {

// The program as execve needs it: a name without '/' is looked up on PATH beforehand,
// since the child may not allocate between fork and exec.
std::optional<std::string> program_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Above the standard streams, so that the child's dup2 calls cannot overwrite one another.
Fd lifted(int fd) {
  if (fd < 0) return Fd(-1);
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return Fd(high);
}

struct ChildSetup {
  const char* program;
  char** argv;
  char** envp;
  int null_fd, log_fd, status_fd;
  pid_t parent;
  sigset_t no_signals;
};

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const ChildSetup& c) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != c.parent) ::_exit(127);  // the parent died before the line above
  ::dup2(c.null_fd, STDIN_FILENO);
  ::dup2(c.null_fd, STDOUT_FILENO);
  ::dup2(c.log_fd, STDERR_FILENO);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &c.no_signals, nullptr);
  // Descriptors another thread opened without O_CLOEXEC (the application reads this
  // process's output until every holder closes it) must not reach rclone.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != c.status_fd) ::close(fd);
    }
  }
  ::execve(c.program, c.argv, c.envp);
  int error = errno;
  [[maybe_unused]] ssize_t n = ::write(c.status_fd, &error, sizeof error);
  ::_exit(127);
}

std::string describe_wait_status(int status) {
  if (WIFSIGNALED(status)) {
    return fmt::format("killed by signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  }
  return fmt::format("exit status {}", WEXITSTATUS(status));
}

}  // namespace

Result<std::unique_ptr<RcloneServer>> RcloneServer::start(const RcloneSettings& settings) {
  auto cannot_run = [&](int error) {
    return fail(fmt::format("cannot run {}: start: {}", settings.rclone_exe, std::strerror(error)));
  };
  auto program = program_path(settings.rclone_exe);
  if (!program) return cannot_run(ENOENT);
  const std::string user = "hk-" + to_hex(random_bytes(8));
  const std::string password = to_hex(random_bytes(24));

  Launch launch;
  launch.program = *program;
  launch.argv = {settings.rclone_exe, "rcd", "--rc-addr", "127.0.0.1:0", "--rc-serve"};
  std::vector<std::pair<std::string, std::string>> set{{"RCLONE_RC_USER", user},
                                                       {"RCLONE_RC_PASS", password}};
  const char* env_config = std::getenv("RCLONE_CONFIG");
  if ((!env_config || !*env_config) && settings.rclone_config) {
    set.emplace_back("RCLONE_CONFIG", *settings.rclone_config);
  }
  // Its address is read from its log on standard error: settings that would send the log
  // elsewhere or silence the notice are not passed on.
  constexpr std::string_view kLogSettings[] = {"RCLONE_LOG_FILE", "RCLONE_LOG_LEVEL",
                                               "RCLONE_QUIET", "RCLONE_SYSLOG"};
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(set.begin(), set.end(), [&](auto& kv) { return kv.first == name; });
    bool log_setting =
        std::find(std::begin(kLogSettings), std::end(kLogSettings), name) != std::end(kLogSettings);
    if (!replaced && !log_setting) launch.env.emplace_back(entry);
  }
  for (const auto& [key, value] : set) launch.env.push_back(key + "=" + value);

  int log_pipe[2], status_pipe[2];
  if (::pipe2(log_pipe, O_CLOEXEC) != 0) return cannot_run(errno);
  launch.log_read = lifted(log_pipe[0]);
  launch.log_write = lifted(log_pipe[1]);
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return cannot_run(errno);
  launch.status_read = lifted(status_pipe[0]);
  launch.status_write = lifted(status_pipe[1]);
  launch.null = lifted(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (launch.null.get() < 0 || launch.log_read.get() < 0 || launch.log_write.get() < 0 ||
      launch.status_read.get() < 0 || launch.status_write.get() < 0) {
    return cannot_run(errno ? errno : EMFILE);
  }

  std::unique_ptr<RcloneServer> server(new RcloneServer);
  server->keeper_ = std::thread(&RcloneServer::keep, server.get(), std::move(launch));
  int port = 0;
  {
    std::unique_lock guard(server->mutex_);
    bool settled = server->changed_.wait_for(guard, kServerStartLimit,
                                             [&] { return server->ended_ || server->port_ != 0; });
    if (server->start_errno_ != 0) return cannot_run(server->start_errno_);
    if (server->ended_) {
      return fail(fmt::format("rclone rcd stopped at once ({})", server->ending_locked()));
    }
    if (!settled) return fail("rclone rcd did not report its address within 30 seconds");
    port = server->port_;
  }
  server->http_ =
      std::make_unique<HttpClient>(fmt::format("http://127.0.0.1:{}", port), user, password);
  // The address is logged once the port listens; one answered call also proves the login.
  HttpRequest probe;
  probe.method = "POST";
  probe.target = "/rc/noopauth";
  probe.headers = {"Content-Type: application/json"};
  probe.body = "{}";
  auto answer = server->http_->send(probe);
  if (!answer) return fail(server->why_unanswered(answer.error()));
  if (answer->status != 200) {
    return fail(fmt::format("rclone rcd refused this run's login (HTTP {})", answer->status));
  }
  return server;
}

void RcloneServer::keep(Launch launch) {
  std::vector<char*> argv = pointers(launch.argv);
  std::vector<char*> envp = pointers(launch.env);
  ChildSetup setup{launch.program.c_str(),
                   argv.data(),
                   envp.data(),
                   launch.null.get(),
                   launch.log_write.get(),
                   launch.status_write.get(),
                   ::getpid(),
                   {}};
  sigemptyset(&setup.no_signals);
  pid_t pid = ::fork();
  if (pid == 0) exec_child(setup);
  int fork_errno = errno;
  launch.null.reset();
  launch.log_write.reset();
  launch.status_write.reset();
  if (pid < 0) {
    std::lock_guard guard(mutex_);
    start_errno_ = fork_errno;
    ended_ = true;
    changed_.notify_all();
    return;
  }
  {
    std::lock_guard guard(mutex_);
    pid_ = pid;
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(launch.status_read.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  launch.status_read.reset();
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard guard(mutex_);
    start_errno_ = exec_errno;
    wait_status_ = status;
    ended_ = true;
    changed_.notify_all();
    return;
  }

  // Its log, line by line: the address it listens on, then whatever explains an end.
  std::string pending;
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(launch.log_read.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      std::lock_guard guard(mutex_);
      constexpr std::string_view kAddress = "http://127.0.0.1:";
      if (auto at = line.find(kAddress); port_ == 0 && at != std::string::npos) {
        const char* digits = line.data() + at + kAddress.size();
        std::from_chars(digits, line.data() + line.size(), port_);
        changed_.notify_all();
      }
      log_.push_back(std::move(line));
      if (log_.size() > kServerLogLines) log_.pop_front();
    }
    if (pending.size() > 64 << 10) pending.clear();  // a runaway line is of no use
  }
  launch.log_read.reset();
  // Marked as ended before it is reaped, so that its pid is never signalled once reused.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard guard(mutex_);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  wait_status_ = status;
  ended_ = true;
  changed_.notify_all();
}

RcloneServer::~RcloneServer() {
  {
    std::lock_guard guard(mutex_);
    if (pid_ > 0 && !ended_) ::kill(pid_, SIGKILL);
  }
  if (keeper_.joinable()) keeper_.join();
}

std::string RcloneServer::ending_locked() const {
  std::string why = describe_wait_status(wait_status_);
  // A line that says what went wrong, if rclone printed one.
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (it->find("ERROR") != std::string::npos || it->find("CRITICAL") != std::string::npos ||
        it->find("Fatal") != std::string::npos || it->starts_with("panic:")) {
      return fmt::format("{}: {}", why, log_message(*it));
    }
  }
  return why;
}

std::string RcloneServer::why_unanswered(const std::string& transport_error) {
  std::unique_lock guard(mutex_);
  // A lost connection is usually seen a moment before the end of the process's log.
  changed_.wait_for(guard, std::chrono::seconds(1), [&] { return ended_; });
  if (ended_) return fmt::format("rclone stopped during the run ({})", ending_locked());
  return fmt::format("no answer from rclone: {}", transport_error);
}

namespace {

// Whether rclone's object server, which takes the remote path inside the address
// ("/[remote:path]/p3a/p3a…"), would see it unchanged: its router first turns "//", "."
// and ".." parts into a redirect, and the remote path ends at the first ']'.
bool servable_remote_path(std::string_view remote) {
  if (remote.find(']') != std::string_view::npos) return false;
  std::string full = "[" + std::string(remote) + "]/x";
  std::string_view rest = full;
  while (true) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Runs `job(i)` for i in [0, count), `width` at a time, on this thread and helpers.
template <class Job>
void run_parallel(std::size_t count, std::size_t width, const Job& job) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < count; i = next++) job(i);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < std::min(width, count); ++t) helpers.emplace_back(worker);
  worker();
}

}  // namespace

// rclone's answer to a call: its HTTP status and its JSON body (null when it sent none).
struct RcloneBackend::Answer {
  long status = 0;
  nlohmann::json body;

  bool ok() const { return status == 200; }
  std::string error() const {
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
      return body["error"].get<std::string>();
    }
    return fmt::format("rclone answered HTTP {}", status);
  }
};

Result<> check_rclone_settings(const RcloneSettings& settings) {
  if (settings.remote_path.empty()) return fail("--remote-path is required");
  if (settings.remote_path.starts_with('-')) {
    return fail(fmt::format("invalid remote path \"{}\"", settings.remote_path));
  }
  if (settings.rclone_exe.empty()) return fail("--rclone-exe is required");
  return {};
}

RcloneBackend::RcloneBackend(RcloneSettings settings)
    : settings_(std::move(settings)), serve_reads_(servable_remote_path(settings_.remote_path)) {}

RcloneBackend::~RcloneBackend() = default;

std::string RcloneBackend::location() const {
  return settings_.remote_path;
}

std::string RcloneBackend::relative_path(const std::string& name) const {
  return is_sharded(name) ? name.substr(0, kShardLength) + "/" + name : name;
}

std::string RcloneBackend::blob_path(const std::string& name) const {
  std::string relative = relative_path(name);
  const std::string& root = settings_.remote_path;
  if (root.ends_with('/') || root.ends_with(':')) return root + relative;
  return root + "/" + relative;
}

std::string RcloneBackend::serve_target(const std::string& name) const {
  return fmt::format("/[{}]/{}", url_escape(settings_.remote_path, false),
                     url_escape(relative_path(name), true));
}

Result<RcloneServer*> RcloneBackend::server() {
  std::lock_guard guard(server_mutex_);
  if (server_) return server_.get();
  // A server that could not start is not tried again within the run: each blob operation
  // would wait for the same failure.
  if (server_error_) return fail(*server_error_);
  auto started = RcloneServer::start(settings_);
  if (!started) {
    server_error_ = fmt::format("cannot reach {}: {}", location(), started.error());
    return fail(*server_error_);
  }
  server_ = std::move(*started);
  return server_.get();
}

Result<RcloneBackend::Answer> RcloneBackend::call(const std::string& method,
                                                  const nlohmann::json& input) {
  auto s = server();
  if (!s) return std::unexpected(s.error());
  std::string text;
  try {
    text = input.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(fmt::format("the remote path {} is not valid UTF-8", location()));
  }
  HttpRequest request;
  request.method = "POST";
  request.target = "/" + method;
  request.headers = {"Content-Type: application/json"};
  request.body = text;
  auto response = (*s)->http().send(request);
  if (!response) return fail((*s)->why_unanswered(response.error()));
  Answer answer{response->status, nlohmann::json::parse(response->body.begin(),
                                                        response->body.end(), nullptr, false)};
  if (answer.body.is_discarded()) answer.body = nullptr;
  return answer;
}

Result<> RcloneBackend::put_raw(const std::string& name, ByteView data) {
  const std::string final_path = blob_path(name);
  const std::string relative = relative_path(name);
  const std::string temp = fmt::format("{}{}{}", relative, kTempMarker, to_hex(random_bytes(6)));
  auto slash = temp.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : temp.substr(0, slash);
  auto s = server();
  if (!s) return std::unexpected(s.error());
  HttpRequest upload;
  upload.method = "POST";
  upload.target = fmt::format("/operations/uploadfile?fs={}&remote={}",
                              url_escape(settings_.remote_path, false), url_escape(folder, false));
  upload.file = HttpFilePart{"file", base_name(temp), data};
  auto uploaded = (*s)->http().send(upload);
  if (!uploaded) {
    return fail(fmt::format("cannot store blob {}: {}", final_path,
                            (*s)->why_unanswered(uploaded.error())));
  }
  if (uploaded->status != 200) {
    Answer answer{uploaded->status, nlohmann::json::parse(uploaded->body.begin(),
                                                          uploaded->body.end(), nullptr, false)};
    return fail(fmt::format("cannot store blob {}: {}", final_path, answer.error()));
  }
  // The real name is fresh (or was checked for), so rclone's own look for an object under
  // it would only cost the remote one more request per blob.
  auto moved = call("operations/movefile", {{"srcFs", settings_.remote_path},
                                            {"srcRemote", temp},
                                            {"dstFs", settings_.remote_path},
                                            {"dstRemote", relative},
                                            {"_config", {{"NoCheckDest", true}}}});
  if (!moved || !moved->ok()) {
    (void)call("operations/deletefile", {{"fs", settings_.remote_path}, {"remote", temp}});
    return fail(fmt::format("cannot store blob {}: {}", final_path,
                            moved ? moved->error() : moved.error()));
  }
  return {};
}

Result<> RcloneBackend::put(const std::string& name, ByteView data) {
  if (!is_random_name(name)) {
    // Only a name chosen by the caller can already exist; a move would replace it.
    auto existing = get(name);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
      return fail(fmt::format("cannot store blob {}: it already exists", blob_path(name)));
    }
  }
  return put_raw(name, data);
}

Result<std::optional<Bytes>> RcloneBackend::get(const std::string& name) {
  const std::string path = blob_path(name);
  if (!serve_reads_) {
    auto r = rclone(settings_, {"cat", "--", path});
    if (!r) return std::unexpected(r.error());
    if (r->exit_code == kNotFound || r->exit_code == kFileNotFound) return std::optional<Bytes>{};
    if (r->exit_code != 0) {
      return fail(fmt::format("cannot read blob {}: {}", path, rclone_error(*r)));
    }
    return std::optional<Bytes>{std::move(r->out)};
  }
  auto s = server();
  if (!s) return std::unexpected(s.error());
  HttpRequest request;
  request.target = serve_target(name);
  auto response = (*s)->http().send(request);
  if (!response) {
    return fail(
        fmt::format("cannot read blob {}: {}", path, (*s)->why_unanswered(response.error())));
  }
  if (response->status == 200) return std::optional<Bytes>{std::move(response->body)};
  Answer answer{response->status, nlohmann::json::parse(response->body.begin(),
                                                        response->body.end(), nullptr, false)};
  if (answer.status == 404) {
    // The object server answers 404 for any failure to find the object, an unreachable
    // remote included; only a stat tells a missing blob from a failing remote.
    auto stat = call("operations/stat",
                     {{"fs", settings_.remote_path},
                      {"remote", relative_path(name)},
                      {"opt", {{"filesOnly", true}, {"noModTime", true}, {"noMimeType", true}}}});
    if (!stat) return fail(fmt::format("cannot read blob {}: {}", path, stat.error()));
    if (!stat->ok()) return fail(fmt::format("cannot read blob {}: {}", path, stat->error()));
    if (stat->body.is_object() && stat->body.contains("item") && stat->body["item"].is_null()) {
      return std::optional<Bytes>{};
    }
  }
  return fail(fmt::format("cannot read blob {}: {}", path, answer.error()));
}

Result<> RcloneBackend::fetch(const std::string& name, CachedBlob& entry) {
  const std::string path = blob_path(name);
  const int fd = entry.file->get();
  if (serve_reads_) {
    auto s = server();
    if (!s) return std::unexpected(s.error());
    HttpRequest request;
    request.target = serve_target(name);
    request.output_fd = fd;
    request.on_written = [&entry](std::uint64_t written) {
      std::lock_guard guard(entry.mutex);
      entry.available = written;
      entry.progress.notify_all();
    };
    auto response = (*s)->http().send(request);
    if (!response) {
      return fail(
          fmt::format("cannot read blob {}: {}", path, (*s)->why_unanswered(response.error())));
    }
    if (response->status != 200) {
      Answer answer{response->status, nlohmann::json::parse(response->body.begin(),
                                                            response->body.end(), nullptr, false)};
      std::string why = answer.error();
      if (answer.status == 404 && why.find("object not found") != std::string::npos) {
        why = "it is missing";
      }
      return fail(fmt::format("cannot read blob {}: {}", path, why));
    }
  } else {
    auto r = rclone(settings_, {"cat", "--", path}, std::nullopt, fd);
    if (!r) return std::unexpected(r.error());
    if (r->exit_code != 0) {
      std::string why = r->exit_code == kNotFound ? "it is missing" : rclone_error(*r);
      return fail(fmt::format("cannot read blob {}: {}", path, why));
    }
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(fmt::format("cannot read blob {}: {}", path, std::strerror(errno)));
  }
  std::lock_guard guard(entry.mutex);
  entry.available = static_cast<std::uint64_t>(st.st_size);
  return {};
}

Result<Bytes> RcloneBackend::get_range(const std::string& name, std::uint64_t offset,
                                       std::uint64_t length) {
  std::shared_ptr<CachedBlob> entry;
  {
    std::lock_guard guard(cache_mutex_);
    auto& slot = cache_[name];
    if (!slot) slot = std::make_shared<CachedBlob>();
    entry = slot;
    entry->last_use = ++cache_clock_;
  }
  const std::uint64_t end = offset + length;
  std::unique_lock lock(entry->mutex);
  if (entry->state == CachedBlob::State::kNew) {
    int fd = unnamed_temp_file();
    if (fd < 0) {
      std::string why = fmt::format("cannot read blob {}: no temporary file: {}", blob_path(name),
                                    std::strerror(errno));
      entry->state = CachedBlob::State::kFailed;
      entry->error = why;
    } else {
      entry->file = std::make_unique<Fd>(fd);
      entry->state = CachedBlob::State::kFetching;
      lock.unlock();
      auto fetched = fetch(name, *entry);
      lock.lock();
      entry->state = fetched ? CachedBlob::State::kDone : CachedBlob::State::kFailed;
      if (!fetched) entry->error = fetched.error();
    }
    entry->progress.notify_all();
    const bool done = entry->state == CachedBlob::State::kDone;
    const std::uint64_t size = entry->available;
    lock.unlock();
    std::lock_guard guard(cache_mutex_);
    if (!done) {
      auto it = cache_.find(name);
      if (it != cache_.end() && it->second == entry) cache_.erase(it);  // a later call tries again
    } else {
      cache_bytes_ += size;
      while (cache_bytes_ > kCacheLimit && cache_.size() > 1) {
        // Dropping an entry another thread still reads is fine: it holds the shared pointer.
        auto oldest = cache_.end();
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
          if (it->second != entry && it->second->state == CachedBlob::State::kDone &&
              (oldest == cache_.end() || it->second->last_use < oldest->second->last_use)) {
            oldest = it;
          }
        }
        if (oldest == cache_.end()) break;
        cache_bytes_ -= oldest->second->available;
        cache_.erase(oldest);
      }
    }
    lock = std::unique_lock(entry->mutex);
  }
  entry->progress.wait(lock, [&] {
    return entry->state == CachedBlob::State::kDone || entry->state == CachedBlob::State::kFailed ||
           entry->available >= end;
  });
  if (entry->available < end) {
    if (entry->state == CachedBlob::State::kFailed) return fail(entry->error);
    return fail(fmt::format("blob {} is truncated", blob_path(name)));
  }
  const int fd = entry->file->get();
  lock.unlock();
  Bytes data(length);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("cannot read blob {}: local copy unreadable", name));
    done += static_cast<std::size_t>(n);
  }
  return data;
}

// Files and folders of one folder (relative to the remote path), or of all below it.
Result<std::vector<RcloneBackend::Listed>> RcloneBackend::list_folder(const std::string& folder,
                                                                      bool recurse) {
  nlohmann::json opt = {{"noModTime", true}, {"noMimeType", true}};
  if (recurse) {
    opt["recurse"] = true;
    opt["filesOnly"] = true;
  }
  auto answer =
      call("operations/list", {{"fs", settings_.remote_path}, {"remote", folder}, {"opt", opt}});
  if (!answer) return fail(fmt::format("cannot list {}: {}", location(), answer.error()));
  std::vector<Listed> out;
  if (answer->status == 404) return out;  // nothing stored there (yet, or any more)
  if (!answer->ok()) return fail(fmt::format("cannot list {}: {}", location(), answer->error()));
  try {
    for (const auto& item : answer->body.at("list")) {
      Listed listed;
      listed.path = item.at("Path").get<std::string>();
      listed.is_dir = item.value("IsDir", false);
      std::int64_t size = item.value("Size", std::int64_t{0});
      listed.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
      out.push_back(std::move(listed));
    }
  } catch (const nlohmann::json::exception&) {
    return fail(fmt::format("cannot list {}: rclone sent an unreadable listing", location()));
  }
  return out;
}

Result<std::vector<RcloneBackend::Listed>> RcloneBackend::list_all() {
  return list_folder("", true);
}

Result<std::vector<BlobInfo>> RcloneBackend::list(std::string_view prefix) {
  std::vector<Listed> found;
  if (prefix.empty()) {
    auto all = list_all();
    if (!all) return std::unexpected(all.error());
    found = std::move(*all);
  } else {
    // Only the shard folders that can hold such names: on a remote that lists folder by
    // folder, the others would cost a request each. They are listed side by side.
    auto top = list_folder("", false);
    if (!top) return std::unexpected(top.error());
    std::vector<std::string> folders;
    for (Listed& item : *top) {
      if (!item.is_dir) {
        found.push_back(std::move(item));
        continue;
      }
      const std::string& folder = item.path;
      bool may_hold =
          folder.size() == kShardLength &&
          (prefix.size() <= kShardLength ? folder.starts_with(prefix) : prefix.starts_with(folder));
      if (may_hold) folders.push_back(folder);
    }
    std::vector<Result<std::vector<Listed>>> listings(folders.size());
    run_parallel(folders.size(), kListingWidth,
                 [&](std::size_t i) { listings[i] = list_folder(folders[i], false); });
    for (auto& listing : listings) {
      if (!listing) return std::unexpected(listing.error());
      for (Listed& item : *listing) {
        if (!item.is_dir) found.push_back(std::move(item));
      }
    }
  }
  std::vector<BlobInfo> out;
  for (const Listed& item : found) {
    std::string name = base_name(item.path);
    if (!name.starts_with(prefix) || name.find(kTempMarker) != std::string::npos) continue;
    // Only where this backend puts blobs: the top or the shard folder of the name.
    if (item.path != relative_path(name)) continue;
    out.push_back({name, item.size});
  }
  return out;
}

Result<std::optional<std::uint64_t>> RcloneBackend::size(const std::string& name) {
  // Asked of the run's one server, like every other operation: a process per blob would cost
  // what the server exists to save.
  auto stat = call("operations/stat",
                   {{"fs", settings_.remote_path},
                    {"remote", relative_path(name)},
                    {"opt", {{"filesOnly", true}, {"noModTime", true}, {"noMimeType", true}}}});
  if (!stat) return fail(fmt::format("cannot read blob {}: {}", blob_path(name), stat.error()));
  if (!stat->ok()) {
    return fail(fmt::format("cannot read blob {}: {}", blob_path(name), stat->error()));
  }
  const nlohmann::json& item =
      stat->body.is_object() && stat->body.contains("item") ? stat->body["item"] : nullptr;
  if (!item.is_object() || !item.contains("Size") || !item["Size"].is_number_integer()) {
    return std::optional<std::uint64_t>{};
  }
  return std::optional<std::uint64_t>{item["Size"].get<std::uint64_t>()};
}

Result<> RcloneBackend::remove(const std::string& name) {
  auto answer = call("operations/deletefile",
                     {{"fs", settings_.remote_path}, {"remote", relative_path(name)}});
  if (!answer)
    return fail(fmt::format("cannot delete blob {}: {}", blob_path(name), answer.error()));
  if (answer->ok() || answer->status == 404) return {};  // 404: already gone
  return fail(fmt::format("cannot delete blob {}: {}", blob_path(name), answer->error()));
}

Result<std::size_t> RcloneBackend::remove_leftovers() {
  auto all = list_all();
  if (!all) return std::unexpected(all.error());
  std::size_t removed = 0;
  std::set<std::string> holding;  // top folders with a file left in them
  for (const Listed& item : *all) {
    auto slash = item.path.find('/');
    bool temporary = base_name(item.path).find(kTempMarker) != std::string::npos;
    if (temporary) {
      auto answer =
          call("operations/deletefile", {{"fs", settings_.remote_path}, {"remote", item.path}});
      if (!answer) return std::unexpected(answer.error());
      if (answer->ok()) {
        ++removed;
        continue;
      }
    }
    if (slash != std::string::npos) holding.insert(item.path.substr(0, slash));
  }
  // Empty shard folders too (deleted blobs leave them): on a remote listed folder by folder
  // each costs a request in every listing of its prefix. Nothing else writes while this
  // exclusive holder runs, except lock takers, and a taker's blob this may take with its
  // folder only makes it back off a little later, as it would anyway; the folder this
  // engine's lock blobs go to stays.
  auto top = list_folder("", false);
  if (!top) return std::unexpected(top.error());
  for (const Listed& item : *top) {
    if (!item.is_dir || item.path.size() != kShardLength || item.path == kLockShard ||
        holding.contains(item.path)) {
      continue;
    }
    (void)call("operations/rmdir", {{"fs", settings_.remote_path}, {"remote", item.path}});
  }
  return removed;
}

Result<std::unique_ptr<RepositoryLock>> RcloneBackend::lock(LockMode mode) {
  const auto deadline = std::chrono::steady_clock::now() + settings_.lock_wait;
  std::mt19937 rng(std::random_device{}());
  while (true) {
    std::string mine = new_lock_name();
    std::string text = lock_text(mode, unix_now());
    if (auto stored = put_raw(mine, as_bytes(text)); !stored) {
      return fail(fmt::format("cannot lock the repository {}: {}", location(), stored.error()));
    }
    auto others = list(std::string(1, kLockPrefix));
    if (!others) {
      (void)remove(mine);
      return std::unexpected(others.error());
    }
    std::optional<LockRecord> conflict;
    const std::int64_t now = unix_now();
    for (const BlobInfo& blob : *others) {
      if (blob.name == mine) continue;
      auto data = get(blob.name);
      if (!data) {
        (void)remove(mine);
        return std::unexpected(data.error());
      }
      if (!*data) continue;  // released meanwhile
      LockRecord record = parse_lock(blob.name, **data);
      if (is_stale(record, now)) {
        (void)remove(blob.name);
        continue;
      }
      if (mode == LockMode::kExclusive || !record.readable || record.mode == "exclusive") {
        conflict = record;
      }
    }
    if (!conflict) return std::unique_ptr<RepositoryLock>(new RemoteLock(*this, mode, mine));
    (void)remove(mine);
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!conflict->readable) {
        return fail(fmt::format("the repository {} is locked: unreadable lock blob {}", location(),
                                blob_path(conflict->blob)));
      }
      return fail(fmt::format(
          "the repository {} is locked ({} lock of process {} on {}, written at unix time {})",
          location(), conflict->mode, conflict->pid, conflict->host, conflict->time));
    }
    auto pause = std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 1500)(rng));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::max(std::chrono::milliseconds(0), std::min(pause, left)));
  }
}

}  // namespace hk::standin
