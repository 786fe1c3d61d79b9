// Objects: files and directory listings built from chunks. An object id is a content id
// with a prefix saying how to read it: none for a file of one chunk, "I" for a file whose
// chunk is a list of its chunks, "k" for a directory listing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chunker.h"
#include "content_store.h"
#include "file_attrs.h"

namespace hk::standin {

enum class ObjectKind { kFile, kIndirectFile, kDirectory };

struct ObjectRef {
  ObjectKind kind = ObjectKind::kFile;
  ContentId content{};
};

std::string object_id_text(const ObjectRef& ref);
// Nullopt for text that is not an object id.
std::optional<ObjectRef> parse_object_id(std::string_view text);

enum class EntryType { kFile, kDirectory, kSymlink };

// One entry of a directory listing. Names and link targets are raw bytes: they may be
// anything the source file system allowed, so restore must validate them.
struct DirEntry {
  std::string name;
  EntryType type = EntryType::kFile;
  std::uint32_t mode = 0;  // permission bits, including set-id and sticky bits
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::uint64_t size = 0;  // file: its length; directory: the size of its whole tree
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // Files: what the next snapshot of the same source compares to reuse `object` without
  // reading the file (0 in listings that predate them, which never match).
  std::uint64_t ino = 0;
  std::int64_t ctime_sec = 0;
  std::uint32_t ctime_nsec = 0;
  // Files with more than one name: the link count and device, so that a restore makes the
  // entries of one inode (same `dev` and `ino`) hard links of each other again. 0 otherwise.
  std::uint64_t links = 0;
  std::uint64_t dev = 0;
  Xattrs xattrs;       // files; a folder's own are in its listing
  std::string object;  // files and directories
  std::string target;  // symbolic links
};

// Totals of a tree, stored with its listing so the root's can be reported cheaply.
struct TreeSummary {
  std::uint64_t size = 0;
  std::uint64_t files = 0;
  std::uint64_t symlinks = 0;
  std::uint64_t dirs = 0;
  std::int64_t max_mtime_sec = 0;
  std::uint32_t max_mtime_nsec = 0;
  std::uint64_t failed = 0;  // entries left out because reading them failed
};

struct Directory {
  std::vector<DirEntry> entries;  // sorted by name bytes
  TreeSummary summary;
  // The folder's own permission bits and time, so that restoring a listing by its object
  // id alone (without the entry that names it) still restores them.
  std::uint32_t self_mode = 0755;
  std::int64_t self_mtime_sec = 0;
  std::uint32_t self_mtime_nsec = 0;
  std::uint32_t self_uid = 0;
  std::uint32_t self_gid = 0;
  bool self_owner_known = false;  // listings of format 1 did not record it
  Xattrs self_xattrs;
  // Listings written before extended attributes were kept say nothing about them: an
  // unchanged file listed there has its attributes read again rather than taken over.
  bool records_xattrs = true;
};

// Why storing a file failed: reading the source (which a policy may tolerate), writing to
// the repository (which always ends the snapshot), or the run being stopped.
struct FileStoreError {
  enum Kind { kSource, kStorage, kStopped } kind = kSource;
  std::string text;
};

// Streams `fd` to its end through the chunker into the store; returns the object id.
// `size` receives the number of bytes read. Only one chunker buffer is held in memory.
// Asks `stop` (when given) before each chunk whether to give up.
std::expected<std::string, FileStoreError> write_file_object(
    ContentStore& store, const Chunker& chunker, int fd, int level, std::uint64_t& size,
    const std::function<bool()>& stop = {});

// Hands the file's bytes to `sink` chunk by chunk, in order. Fails on a directory id.
Result<> read_file_object(ContentStore& store, const std::string& object,
                          const std::function<Result<>(ByteView)>& sink);

// The chunks of a file object: its chunk list (none for a file of one chunk) and its data
// chunks with their lengths. `size`, the file's length, is the one chunk's length then.
struct FileChunks {
  std::optional<ContentId> list;
  std::vector<std::pair<ContentId, std::uint64_t>> data;
};
Result<FileChunks> file_object_chunks(ContentStore& store, const std::string& object,
                                      std::uint64_t size);

// Every content id a file object is made of, its chunk list included.
Result<std::vector<ContentId>> file_object_contents(ContentStore& store, const std::string& object);

Result<std::string> write_directory_object(ContentStore& store, const Directory& dir);
Result<Directory> read_directory_object(ContentStore& store, const std::string& object);

}  // namespace hk::standin
