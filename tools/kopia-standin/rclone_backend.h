// Blobs on an rclone remote. One rclone process serves a whole engine run: `rclone rcd`,
// started at the first request on a free port of the loopback interface with a one-time
// login, and spoken to over HTTP with kept-alive connections, several requests at once. Its
// operations (list, uploadfile, movefile, deletefile, stat, and reads through --rc-serve)
// act on the remote directly, with no directory cache in between, so a listing shows what
// other processes stored a moment ago. The layout is the folder backend's: content blobs
// in sub-folders named by their first three characters.
//
// A blob is uploaded under a temporary name and moved to its real name once whole, so a
// killed upload leaves only a temporary object that listings skip and maintenance deletes.
// Blob names are fresh random names except the format blob, which is checked for first.
//
// The repository lock is a set of small lock blobs ("l00" + random) holding the holder's
// mode, host, process id and time. A taker writes its own lock blob first and only then
// lists the others, so of two processes that race, the later one always sees the earlier
// one and backs off (both may back off; they then retry after a random pause). A holder
// rewrites its lock blob every few minutes; a lock blob is stale when it was not rewritten
// for 30 minutes, or at once when it names a process of this host that no longer runs
// (a crash). Stale lock blobs are deleted by whoever finds them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "backend.h"

namespace hk::standin {

struct RcloneSettings {
  std::string rclone_exe;   // the rclone program
  std::string remote_path;  // "remote:path", ":local:/path", ...
  // RCLONE_CONFIG for the children when the environment has none.
  std::optional<std::string> rclone_config;
  // How long lock() waits for a conflicting holder before it fails.
  std::chrono::milliseconds lock_wait = std::chrono::minutes(35);
};

// Checks what the command line gave before anything runs: a remote path that rclone could
// read as an option (a leading "-") is refused, and so is an empty one.
Result<> check_rclone_settings(const RcloneSettings& settings);

class RcloneServer;

class RcloneBackend final : public Backend {
 public:
  explicit RcloneBackend(RcloneSettings settings);
  ~RcloneBackend() override;

  std::string location() const override;
  Result<> put(const std::string& name, ByteView data) override;
  Result<std::optional<Bytes>> get(const std::string& name) override;
  // Fetches the whole blob once into an unnamed local file and serves ranges from it, so a
  // restore reads each pack from the remote once (at most 1 GiB kept, oldest dropped); a
  // range is served as soon as it has arrived.
  Result<Bytes> get_range(const std::string& name, std::uint64_t offset,
                          std::uint64_t length) override;
  Result<std::vector<BlobInfo>> list(std::string_view prefix) override;
  Result<std::optional<std::uint64_t>> size(const std::string& name) override;
  Result<> remove(const std::string& name) override;
  Result<std::size_t> remove_leftovers() override;
  Result<std::unique_ptr<RepositoryLock>> lock(LockMode mode) override;

  // Where blob `name` lives on the remote.
  std::string blob_path(const std::string& name) const;

 private:
  struct CachedBlob;
  struct Listed {
    std::string path;  // relative to the remote path
    std::uint64_t size = 0;
    bool is_dir = false;
  };

  struct Answer;

  Result<RcloneServer*> server();
  Result<Answer> call(const std::string& method, const nlohmann::json& input);
  Result<std::vector<Listed>> list_folder(const std::string& folder, bool recurse);
  Result<std::vector<Listed>> list_all();
  Result<> put_raw(const std::string& name, ByteView data);
  Result<> fetch(const std::string& name, CachedBlob& entry);
  std::string relative_path(const std::string& name) const;
  std::string serve_target(const std::string& name) const;

  RcloneSettings settings_;
  // Whether rclone's object server can be given this remote path in an address; the few
  // it cannot take (with "//", "." or ".." parts, or a "]") are read with `rclone cat`.
  bool serve_reads_ = true;
  std::mutex server_mutex_;
  std::unique_ptr<RcloneServer> server_;  // guarded by server_mutex_
  std::optional<std::string> server_error_;  // a failed start; guarded by server_mutex_
  std::mutex cache_mutex_;
  std::map<std::string, std::shared_ptr<CachedBlob>> cache_;  // guarded by cache_mutex_
  std::uint64_t cache_bytes_ = 0;                             // guarded by cache_mutex_
  std::uint64_t cache_clock_ = 0;                             // guarded by cache_mutex_
};

}  // namespace hk::standin
