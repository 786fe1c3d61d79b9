// Storing one source tree: walking its folders without following symbolic links, reading
// the files that changed since the previous snapshot on worker threads, and storing the
// listings bottom-up. What it could not read, and the special files, it names as skipped.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "objects.h"
#include "policy.h"
#include "work_pool.h"

namespace hk::standin {

// Receives each tolerated error (a file or folder that could not be read) as one line.
using WarningSink = std::function<void(const std::string&)>;

// An entry of the source that the snapshot does not hold: one that could not be read (a
// policy tolerated it), or a device, socket or pipe, which hold no data to restore.
struct SkippedItem {
  std::string path;   // relative to the source, raw bytes
  std::string type;   // "file", "directory", "symlink", "fifo", "socket", "block device",
                      // "character device", "unknown"
  std::string error;  // why it could not be read; empty for the special files
};

inline constexpr const char* kStoppedMessage =
    "the snapshot was stopped by a signal; nothing was recorded";

class TreeWriter {
 public:
  // `source` is shown in messages; `previous_start_ns` is when the previous snapshot of the
  // source began (0: none), whose recent times are not trusted.
  TreeWriter(ContentStore& store, const Chunker& chunker, const EffectivePolicy& policy,
             const std::filesystem::path& source, const WarningSink& warn, WorkPool& walk_pool,
             WorkPool& pool, std::int64_t previous_start_ns);
  ~TreeWriter();

  // Stores the tree of the open folder `fd`, using `previous` (its listing in the previous
  // snapshot, if any) to skip unchanged files. Returns the root listing's object id and
  // the listing. The first failure the policy does not tolerate, a failure to write to the
  // store, or a stop request (interrupt.h) ends the walk with that error.
  Result<std::pair<std::string, Directory>> write_tree(int fd, const struct stat& self,
                                                       const Directory* previous);

  // Stops files not yet started after a failure; waits for those running.
  void abandon();

  std::uint64_t files_read() const;
  std::uint64_t files_unchanged() const;    // reused from the previous snapshot without reading
  std::vector<SkippedItem> take_skipped();  // in no particular order

 private:
  class Walk;
  std::unique_ptr<Walk> walk_;
};

}  // namespace hk::standin
