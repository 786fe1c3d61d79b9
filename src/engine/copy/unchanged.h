// Telling the files a plain-copy version can take from the one before it. Each version keeps,
// beside its "files" folder, a list "sources" of the source files it stored as they were when
// they were read: device, inode, size, modification and change times. A file whose five
// values are all the same the next time is the same file with the same contents and metadata
// (any write or change of metadata moves the change time, which only the system clock sets),
// so the next version hard-links the stored copy instead of copying the file again.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "versions/record.h"
#include "versions/version_paths.h"

namespace hk {

inline constexpr std::string_view kSourcesFileName = "sources";

// A file's times within this long before a version started are not trusted: a write in the
// same clock tick as the read would leave them unchanged.
inline constexpr std::chrono::seconds kUntrustedWindow{2};

struct SourceState {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  struct timespec modified {};
  struct timespec changed {};
};

// A version's list, by real relative path.
class SourceStates {
 public:
  // The state remembered for `raw_path`, or none. One thread at a time.
  const SourceState* find(std::string_view raw_path) const;
  // The state remembered for each `raw_paths(i)` (i below `count`, in the order a scan lists
  // them; each path needs to stay valid only until the next call), null where
  // the list has none. The list is written in that order, so nearly every path is found right
  // after the one before it, and the paths are hashed only once one is not.
  template <class RawPaths>
  std::vector<const SourceState*> find_in_order(size_t count, RawPaths raw_paths) const {
    std::vector<const SourceState*> found(count, nullptr);
    size_t next = 0;
    for (size_t i = 0; i < count; ++i) found[i] = find_from(raw_paths(i), next);
    return found;
  }
  bool empty() const { return entries_.empty(); }

 private:
  friend SourceStates read_sources(const std::filesystem::path& file);
  struct Entry {
    std::string_view path;
    SourceState state;
  };
  // The entry at `next` when it is the one, else looked up; `next` moves past what was found.
  const SourceState* find_from(std::string_view raw_path, size_t& next) const;
  // The paths point into the text, or into `decoded_` for a path the text holds escaped.
  std::unique_ptr<std::string> text_;
  std::deque<std::string> decoded_;
  std::vector<Entry> entries_;  // in the list's order
  // Every path's last entry, made when first needed.
  mutable std::optional<std::unordered_map<std::string_view, size_t>> by_path_;
};

// True when `facts` describe the file `state` remembers, unchanged.
bool is_unchanged(const SourceState& state, const FileFacts& facts);

// Writes a version's list as its files are stored. Errors only cost the next version the
// links it could have made, so they are kept to themselves: a list that could not be written
// whole is removed.
class SourcesWriter {
 public:
  // `started`: when the version started (files changed since then are left out).
  SourcesWriter(std::filesystem::path file, struct timespec started);
  SourcesWriter(const SourcesWriter&) = delete;
  SourcesWriter& operator=(const SourcesWriter&) = delete;
  ~SourcesWriter();

  void add(std::string_view raw_path, const FileFacts& facts);
  void finish();

 private:
  void flush();
  std::filesystem::path file_;
  struct timespec trusted_before_;
  int fd_ = -1;
  bool failed_ = false;
  std::string buffer_;
};

// A version's list; empty when it has none or it cannot be read. Lines that do not parse are
// left out.
SourceStates read_sources(const std::filesystem::path& file);

// What a new version of the profile may take from its newest version: that version's list
// and, with `open_files`, its files folder, opened without following a link. Empty when the
// profile has no version, or its newest has no list (made by the engine, or before lists).
struct PreviousVersion {
  std::optional<FolderHandle> files;
  SourceStates states;
};
PreviousVersion previous_version(const std::filesystem::path& data_dir, std::string_view profile_id,
                                 bool open_files = true);

}  // namespace hk
