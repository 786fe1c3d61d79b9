#include "rclone_backend.h"
#include "fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runner.h"

namespace hk::standin {

namespace {

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kShardLength = 3;
constexpr char kLockPrefix = 'l';
constexpr std::uint64_t kCacheLimit = 1ull << 30;
constexpr auto kLockRefresh = std::chrono::minutes(5);
constexpr std::int64_t kLockStaleSeconds = 30 * 60;
// rclone's exit status for a directory or file that does not exist.
constexpr int kNotFound = 3;
constexpr int kFileNotFound = 4;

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

// The last line rclone printed, without its date, time and level.
std::string rclone_error(const ProgramResult& r) {
  std::string_view text = r.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  auto newline = text.rfind('\n');
  std::string_view line = newline == std::string_view::npos ? text : text.substr(newline + 1);
  // "2026/12/20 02:39:23 ERROR : ..." or "2026/12/20 02:39:23 Failed to ..."
  if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') {
    line.remove_prefix(20);
  }
  for (std::string_view level : {"ERROR : ", "NOTICE: ", "CRITICAL: "}) {
    if (line.starts_with(level)) line.remove_prefix(level.size());
  }
  if (line.empty()) {
    if (r.signal != 0) return fmt::format("rclone was ended by signal {}", r.signal);
    return fmt::format("rclone exited with status {}", r.exit_code);
  }
  return std::string(line);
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

struct RcloneBackend::CachedBlob {
  std::mutex mutex;  // held while the blob is fetched
  bool fetched = false;
  std::unique_ptr<Fd> file;
  std::uint64_t size = 0;
  std::uint64_t last_use = 0;  // guarded by the backend's cache_mutex_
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
      std::string renewed = kLockPrefix + to_hex(random_bytes(16));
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

Result<> check_rclone_settings(const RcloneSettings& settings) {
  if (settings.remote_path.empty()) return fail("--remote-path is required");
  if (settings.remote_path.starts_with('-')) {
    return fail(fmt::format("invalid remote path \"{}\"", settings.remote_path));
  }
  if (settings.rclone_exe.empty()) return fail("--rclone-exe is required");
  return {};
}

RcloneBackend::RcloneBackend(RcloneSettings settings) : settings_(std::move(settings)) {}

RcloneBackend::~RcloneBackend() = default;

std::string RcloneBackend::location() const {
  return settings_.remote_path;
}

std::string RcloneBackend::blob_path(const std::string& name) const {
  std::string relative = is_sharded(name) ? name.substr(0, kShardLength) + "/" + name : name;
  const std::string& root = settings_.remote_path;
  if (root.ends_with('/') || root.ends_with(':')) return root + relative;
  return root + "/" + relative;
}

Result<> RcloneBackend::put_raw(const std::string& name, ByteView data) {
  const std::string final_path = blob_path(name);
  const std::string temp_path =
      fmt::format("{}{}{}", final_path, kTempMarker, to_hex(random_bytes(6)));
  auto uploaded = rclone(settings_, {"rcat", "--", temp_path}, data);
  if (!uploaded) return std::unexpected(uploaded.error());
  if (uploaded->exit_code != 0) {
    return fail(fmt::format("cannot store blob {}: {}", final_path, rclone_error(*uploaded)));
  }
  auto moved = rclone(settings_, {"moveto", "--", temp_path, final_path});
  if (!moved) return std::unexpected(moved.error());
  if (moved->exit_code != 0) {
    (void)rclone(settings_, {"deletefile", "--retries", "1", "--", temp_path});
    return fail(fmt::format("cannot store blob {}: {}", final_path, rclone_error(*moved)));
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
  auto r = rclone(settings_, {"cat", "--", path});
  if (!r) return std::unexpected(r.error());
  if (r->exit_code == kNotFound || r->exit_code == kFileNotFound) return std::optional<Bytes>{};
  if (r->exit_code != 0) {
    return fail(fmt::format("cannot read blob {}: {}", path, rclone_error(*r)));
  }
  return std::optional<Bytes>{std::move(r->out)};
}

Result<std::shared_ptr<RcloneBackend::CachedBlob>> RcloneBackend::cached(const std::string& name) {
  std::shared_ptr<CachedBlob> entry;
  {
    std::lock_guard guard(cache_mutex_);
    auto& slot = cache_[name];
    if (!slot) slot = std::make_shared<CachedBlob>();
    entry = slot;
    entry->last_use = ++cache_clock_;
  }
  std::lock_guard fetching(entry->mutex);
  if (entry->fetched) return entry;
  const std::string path = blob_path(name);
  int fd = unnamed_temp_file();
  if (fd < 0) {
    return fail(
        fmt::format("cannot read blob {}: no temporary file: {}", path, std::strerror(errno)));
  }
  auto file = std::make_unique<Fd>(fd);
  auto r = rclone(settings_, {"cat", "--", path}, std::nullopt, fd);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) {
    std::string why = r->exit_code == kNotFound ? "it is missing" : rclone_error(*r);
    return fail(fmt::format("cannot read blob {}: {}", path, why));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(fmt::format("cannot read blob {}: {}", path, std::strerror(errno)));
  }
  entry->file = std::move(file);
  entry->size = static_cast<std::uint64_t>(st.st_size);
  entry->fetched = true;

  std::lock_guard guard(cache_mutex_);
  cache_bytes_ += entry->size;
  while (cache_bytes_ > kCacheLimit && cache_.size() > 1) {
    // Dropping an entry another thread still reads is fine: it holds the shared pointer.
    auto oldest = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second != entry &&
          (oldest == cache_.end() || it->second->last_use < oldest->second->last_use)) {
        oldest = it;
      }
    }
    if (oldest == cache_.end()) break;
    cache_bytes_ -= oldest->second->size;
    cache_.erase(oldest);
  }
  return entry;
}

Result<Bytes> RcloneBackend::get_range(const std::string& name, std::uint64_t offset,
                                       std::uint64_t length) {
  auto entry = cached(name);
  if (!entry) {
    std::lock_guard guard(cache_mutex_);
    cache_.erase(name);  // a later call tries again
    return std::unexpected(entry.error());
  }
  if (offset + length > (*entry)->size) {
    return fail(fmt::format("blob {} is truncated", blob_path(name)));
  }
  Bytes data(length);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pread((*entry)->file->get(), data.data() + done, data.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("cannot read blob {}: local copy unreadable", name));
    done += static_cast<std::size_t>(n);
  }
  return data;
}

Result<std::vector<RcloneBackend::Listed>> RcloneBackend::list_all() {
  auto r = rclone(settings_, {"lsf", "-R", "--files-only", "--format", "sp", "--separator", ";",
                              "--", settings_.remote_path});
  if (!r) return std::unexpected(r.error());
  std::vector<Listed> out;
  if (r->exit_code == kNotFound) return out;  // nothing stored there yet
  if (r->exit_code != 0) {
    return fail(fmt::format("cannot list {}: {}", settings_.remote_path, rclone_error(*r)));
  }
  std::string_view text(reinterpret_cast<const char*>(r->out.data()), r->out.size());
  while (!text.empty()) {
    auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    auto separator = line.find(';');
    if (separator == std::string_view::npos) continue;
    Listed item;
    std::from_chars(line.data(), line.data() + separator, item.size);
    item.path = std::string(line.substr(separator + 1));
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<BlobInfo>> RcloneBackend::list(std::string_view prefix) {
  auto all = list_all();
  if (!all) return std::unexpected(all.error());
  std::vector<BlobInfo> out;
  for (const Listed& item : *all) {
    std::string name = base_name(item.path);
    if (!name.starts_with(prefix) || name.find(kTempMarker) != std::string::npos) continue;
    // Only where this backend puts blobs: the top or the shard folder of the name.
    std::string expected = is_sharded(name) ? name.substr(0, kShardLength) + "/" + name : name;
    if (item.path != expected) continue;
    out.push_back({name, item.size});
  }
  return out;
}

Result<std::optional<std::uint64_t>> RcloneBackend::size(const std::string& name) {
  const std::string path = blob_path(name);
  auto r =
      rclone(settings_, {"lsf", "--files-only", "--format", "sp", "--separator", ";", "--", path});
  if (!r) return std::unexpected(r.error());
  // A file path is listed as its own one entry; a missing one as a missing directory.
  if (r->exit_code == kNotFound || r->exit_code == kFileNotFound) {
    return std::optional<std::uint64_t>{};
  }
  if (r->exit_code != 0) {
    return fail(fmt::format("cannot read blob {}: {}", path, rclone_error(*r)));
  }
  std::string_view text(reinterpret_cast<const char*>(r->out.data()), r->out.size());
  auto separator = text.find(';');
  if (separator == std::string_view::npos) return std::optional<std::uint64_t>{};
  std::uint64_t bytes = 0;
  std::from_chars(text.data(), text.data() + separator, bytes);
  return std::optional<std::uint64_t>{bytes};
}

Result<> RcloneBackend::remove(const std::string& name) {
  const std::string path = blob_path(name);
  auto r = rclone(settings_, {"deletefile", "--retries", "1", "--", path});
  if (!r) return std::unexpected(r.error());
  if (r->exit_code == 0) return {};
  std::string why = rclone_error(*r);
  if (r->exit_code == kNotFound || r->exit_code == kFileNotFound ||
      why.find("doesn't exist") != std::string::npos) {
    return {};  // already gone
  }
  return fail(fmt::format("cannot delete blob {}: {}", path, why));
}

Result<std::size_t> RcloneBackend::remove_leftovers() {
  auto all = list_all();
  if (!all) return std::unexpected(all.error());
  std::size_t removed = 0;
  for (const Listed& item : *all) {
    if (base_name(item.path).find(kTempMarker) == std::string::npos) continue;
    std::string path = settings_.remote_path;
    if (!path.ends_with('/') && !path.ends_with(':')) path += '/';
    auto r = rclone(settings_, {"deletefile", "--retries", "1", "--", path + item.path});
    if (!r) return std::unexpected(r.error());
    if (r->exit_code == 0) ++removed;
  }
  return removed;
}

Result<std::unique_ptr<RepositoryLock>> RcloneBackend::lock(LockMode mode) {
  const auto deadline = std::chrono::steady_clock::now() + settings_.lock_wait;
  std::mt19937 rng(std::random_device{}());
  while (true) {
    std::string mine = kLockPrefix + to_hex(random_bytes(16));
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
