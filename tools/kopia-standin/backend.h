// Backend: where repository blobs live. The repository only ever creates blobs under new
// names, reads them and deletes them; it never changes one in place. That keeps every
// storage that can do those four things (a folder, an rclone remote) equally crash-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "result.h"

namespace hk::standin {

struct BlobInfo {
  std::string name;
  std::uint64_t size = 0;
};

enum class LockMode {
  kShared,     // snapshots, restores, deletions: may run side by side
  kExclusive,  // maintenance: nothing else may touch the repository meanwhile
};

// Held for as long as the object lives; released on destruction or when the process dies.
class RepositoryLock {
 public:
  virtual ~RepositoryLock() = default;

  // Turns a shared lock into an exclusive one when no other process holds the repository,
  // without waiting. After false the lock may have been given up altogether: only a holder
  // that is about to finish asks (a failed snapshot, before deleting what it stored).
  virtual bool try_exclusive() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Where the blobs are, for messages ("/mnt/disk/repo").
  virtual std::string location() const = 0;

  // Stores a new blob durably and atomically: after a crash it is either absent or whole.
  // Fails when a blob of that name already exists, so no blob is ever rewritten.
  virtual Result<> put(const std::string& name, ByteView data) = 0;

  // The whole blob; nullopt when no blob has that name.
  virtual Result<std::optional<Bytes>> get(const std::string& name) = 0;

  // `length` bytes from `offset`; a missing blob or a short read is an error.
  virtual Result<Bytes> get_range(const std::string& name, std::uint64_t offset,
                                  std::uint64_t length) = 0;

  // Every finished blob whose name starts with `prefix` (unordered).
  virtual Result<std::vector<BlobInfo>> list(std::string_view prefix) = 0;

  // The size of blob `name`; nullopt when there is none.
  virtual Result<std::optional<std::uint64_t>> size(const std::string& name) = 0;

  // Deletes a blob; deleting one that is already gone succeeds.
  virtual Result<> remove(const std::string& name) = 0;

  // Deletes what interrupted writers left behind. Only safe under an exclusive lock.
  virtual Result<std::size_t> remove_leftovers() = 0;

  // Waits for and takes the repository lock in `mode`.
  virtual Result<std::unique_ptr<RepositoryLock>> lock(LockMode mode) = 0;
};

}  // namespace hk::standin
