// File helpers with the guarantees the product's state files need.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/result.h"

namespace hk {

// Replaces `path` with `contents` so that a crash at any moment leaves either the old file or
// the new one: writes a temporary file in the same folder, flushes it to disk, renames it over
// `path` and flushes the folder. On failure the temporary file is removed, `path` is untouched,
// and the error is the system's.
std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view contents);

// The same replacement, for contents too large to build in memory first: `open`, any number of
// `write`s, then `commit` (flush, rename, flush the folder). The first error sticks and is
// returned by `commit`; a writer destroyed without a successful commit removes its temporary
// file and leaves `path` untouched. One thread at a time.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::filesystem::path path);
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  std::error_code open();
  void write(std::string_view data);
  std::error_code commit();

 private:
  std::filesystem::path path_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  std::error_code error_;
};

// Removes the temporary files that replacements of `path` by the two above left behind when
// their process died before the rename ("." + file name + ".tmp-…" beside it). Only for a
// caller that knows no other process is replacing `path`. Errors are ignored.
void remove_abandoned_replacements(const std::filesystem::path& path);

// Reads a whole file. The error is the system's description.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Removes `path` with everything below it, never following a link, at any depth. A folder
// that denies its owner writing (a stored copy keeps a read-only folder's mode) is made
// writable first. Goes on past errors; returns the first one, none when nothing is left.
std::error_code remove_tree(const std::filesystem::path& path);

// The names in the open folder `fd` (which stays the caller's; "." and ".." left out), in byte
// order, so that walks over them always go the same way. The error is errno's.
std::expected<std::vector<std::string>, int> folder_names(int fd);

// Raises this process's limit of open descriptors to the most it is allowed, once: a walk
// holds one open folder per level, and a tree may be deeper than the default 1024.
void raise_open_file_limit();

}  // namespace hk
