// Content-addressed storage of chunks. A chunk is named by the keyed hash of its
// plaintext, compressed, sealed, and appended to a pack blob of several megabytes; index
// blobs say which pack holds which chunk. A pack is always stored before the index blob
// that names it, so an index never points at data that a crash could have lost.
//
// File data and metadata (listings, chunk lists) fill separate packs, so reading a
// snapshot's tree touches only the small metadata packs. An index blob names the chunks of
// several stored packs at once, so a remote sees few objects.
//
// The index is only believed where the storage agrees: loading it lists the packs and
// leaves out every entry whose pack is missing or too short to hold it, and a chunk found
// damaged when read leaves the index too. Such a chunk is then simply not stored, so the
// next put of the same content stores it again; drop records ("d" blobs) remember what was
// left out, so that later runs neither use nor report it again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend.h"
#include "crypto.h"

namespace hk::standin {

struct ContentIdHash {
  std::size_t operator()(const ContentId& id) const {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(h); ++i) h = h << 8 | id[i];
    return h;
  }
};

// Where one chunk's sealed record lives.
struct ContentLocation {
  std::string pack;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;

  bool operator==(const ContentLocation&) const = default;
};

using ContentIndex = std::unordered_map<ContentId, ContentLocation, ContentIdHash>;
using ContentSet = std::unordered_set<ContentId, ContentIdHash>;

inline constexpr char kPackPrefix = 'p';
inline constexpr char kIndexPrefix = 'x';
inline constexpr char kDropPrefix = 'd';

std::string content_id_hex(const ContentId& id);
std::optional<ContentId> content_id_from_hex(std::string_view hex);

struct ContentStats {
  std::uint64_t chunks_stored = 0;
  std::uint64_t chunks_reused = 0;
  std::uint64_t bytes_stored = 0;  // sealed bytes written to packs
};

enum class ContentKind { kData, kMetadata };

// Why entries left the index.
enum class DropReason { kPackMissing, kPackShort, kDamaged };
std::string_view drop_reason_name(DropReason reason);  // "missing", "truncated", "damaged"

// Entries of one blob found unusable in this run: a pack missing or short (found when the
// index was loaded or when a chunk was read) or holding damaged records, or an index blob
// that does not open (its entries are lost; `chunks` is then empty).
struct Repair {
  std::string blob;
  std::string problem;  // "missing", "truncated", "damaged", "unreadable index"
  std::string detail;
  std::vector<ContentId> chunks;
};

// One store per process. load_index, relocate, forget, write_full_index and index are for
// one thread; put, get, contains and flush may be called from many threads at once. A put
// whose pack fills stores that pack on the calling thread; at most a few packs are stored
// at once, so writers slow down rather than pile up packs in memory.
//
// A failure to write to the backend is final: the pack's entries leave the index, and every
// later put or flush fails with the same error, which names the repository's location.
class ContentStore {
 public:
  ContentStore(Backend& backend, const RepositoryKeys& keys, std::size_t pack_size);

  // Lists the repository, reads the drop records and every index blob, and keeps the
  // entries the listed packs can hold. An index blob or drop record that does not open is
  // skipped (see repairs() and warnings()); a failure to list or read is an error. Must be
  // called before put or get.
  Result<> load_index();

  // Stores `plaintext` unless a chunk with the same content is already stored (in this
  // repository or earlier in this run), compressing it at `level` (0: not at all) when
  // that makes it smaller. Data reaches the backend only on flush or when a pack fills.
  Result<ContentId> put(ByteView plaintext, int level, ContentKind kind = ContentKind::kData);

  // The plaintext of a stored chunk, checked against its id. Errors name the pack blob. A
  // chunk whose record is damaged, or whose pack is gone or short, leaves the index
  // (contains() is false afterwards, was_dropped() true); an error of the storage itself
  // (a blob that exists but cannot be read) leaves it in place.
  Result<Bytes> get(const ContentId& id);

  bool contains(const ContentId& id) const;

  // True when some entry of the repository is known unusable: left out by a drop record
  // or by this run, or lost with an index blob that does not open. Reusing an old object
  // then needs every chunk of it checked, not only its first.
  bool has_drops() const;
  // True when this run dropped `id` (at load or when reading it).
  bool was_dropped(const ContentId& id) const;
  // Why `id` is not in the index, when this run knows ("its pack p… is missing").
  std::optional<std::string> why_missing(const ContentId& id) const;

  // What this run found unusable, for the run's report.
  std::vector<Repair> repairs() const;
  // Index blobs or drop records skipped because they do not open.
  const std::vector<std::string>& warnings() const { return warnings_; }
  // Index blobs that did not open.
  const std::vector<std::string>& damaged_index_blobs() const { return damaged_index_blobs_; }

  // Stores a drop record naming the entries this run dropped and no record names yet, so
  // later runs leave them out silently. Does nothing when there are none.
  Result<> record_drops();

  // Stores the pending packs and then an index blob naming every stored pack not yet
  // named by one. Call when no put is running.
  Result<> flush();

  // Lists the packs again and checks that every pack the index relies on is still there
  // and long enough, including the packs this run stored. Call after flush.
  Result<> check_packs();

  // Deletes the index blobs, then the packs, this store wrote: what a failed run leaves.
  // Best effort; returns how many blobs were deleted.
  std::size_t discard_written();

  // The error that ended writing, if any.
  std::optional<std::string> storage_error() const;
  // Lets writing be tried again after making room (maintenance on a full disk).
  void clear_storage_error();

  // Moves a stored chunk, sealed bytes unchanged, into the pending pack after checking
  // it. Used by maintenance to empty packs that hold mostly unreferenced chunks.
  Result<> relocate(const ContentId& id);

  // Drops a chunk from the in-memory index (maintenance: it is no longer referenced).
  void forget(const ContentId& id) { index_.erase(id); }

  // Writes one index blob naming every chunk in the in-memory index; returns its name.
  // Call after flush.
  Result<std::string> write_full_index();

  const ContentIndex& index() const { return index_; }
  // Packs the listing at load found, with their sizes.
  const std::map<std::string, std::uint64_t>& listed_packs() const { return listed_packs_; }
  // Index blobs and drop records read by load_index.
  const std::vector<std::string>& loaded_index_blobs() const { return loaded_index_blobs_; }
  const std::vector<std::string>& loaded_drop_records() const { return loaded_drop_records_; }
  // Index blobs this store wrote.
  std::vector<std::string> written_index_blobs() const;
  ContentStats stats() const;

  // The location whose backend this is, for messages.
  std::string location() const { return backend_.location(); }

 private:
  using Entries = std::vector<std::pair<ContentId, ContentLocation>>;
  // A pack being filled: its future name, its bytes, and the chunks in it.
  struct PendingPack {
    std::string name;
    std::shared_ptr<Bytes> data = std::make_shared<Bytes>();
    Entries entries;
  };
  struct Dropped {
    ContentId id;
    ContentLocation where;
    DropReason reason;
    std::string detail;
    bool recorded = false;  // named by a drop record this store wrote
  };

  Result<Bytes> read_sealed(const ContentLocation& where);
  Result<Bytes> open_record(const ContentId& id, const std::string& pack, ByteView sealed);
  Result<std::string> store_index(const Entries& entries);
  Result<> read_drop_record(const std::string& name);
  // Appends a sealed record to the pending pack of `kind`; returns a full pack to store.
  // Requires mutex_.
  std::optional<PendingPack> append_locked(const ContentId& id, ByteView sealed, ContentKind kind);
  // Stores a pack taken out of the pending ones, then an index when enough packs wait for
  // one (or `final`).
  Result<> store_pack(std::optional<PendingPack> pack, bool final);
  // Records the first write failure; returns the error every writer gets from now on.
  std::unexpected<std::string> storage_failed(const std::string& what);
  std::optional<std::string> why_missing_locked(const ContentId& id) const;
  // Takes `id` at `where` out of the index for `reason`. Requires mutex_.
  void drop_locked(const ContentId& id, const ContentLocation& where, DropReason reason,
                   std::string detail);
  // After a read of `where` failed: whether the pack is gone or short, asked of the
  // backend; nullopt when the pack looks whole (so the failure was the storage's).
  struct ReadFault {
    DropReason reason;
    std::string detail;
    std::uint64_t size;  // of the pack; 0 when it is gone
  };
  std::optional<ReadFault> explain_read_failure(const ContentLocation& where);

  Backend& backend_;
  RepositoryKeys keys_;
  std::size_t pack_size_;
  mutable std::mutex mutex_;
  std::condition_variable store_slot_;  // a pack finished storing
  ContentIndex index_;                  // guarded by mutex_
  ContentSet reserved_;                 // being sealed; guarded by mutex_
  // Bytes each pack must hold for the entries that name it; guarded by mutex_.
  std::unordered_map<std::string, std::uint64_t> extent_;
  std::map<std::string, std::uint64_t> listed_packs_;
  // Entries named by drop records: pack → chunks; read by load_index only.
  std::unordered_map<std::string, ContentSet> recorded_drops_;
  std::unordered_map<std::string, std::string> recorded_reasons_;  // pack → "damaged", …
  // Chunks left out at load because of them, and why, for messages; written by load_index.
  std::unordered_map<ContentId, std::string, ContentIdHash> left_out_;
  std::vector<Dropped> dropped_;      // by this run; guarded by mutex_
  ContentSet dropped_ids_;            // guarded by mutex_
  std::size_t entries_left_out_ = 0;  // by drop records at load
  std::vector<std::string> warnings_;
  std::vector<std::string> damaged_index_blobs_;
  std::vector<std::string> loaded_index_blobs_;
  std::vector<std::string> loaded_drop_records_;
  std::vector<std::string> written_index_blobs_;  // guarded by mutex_
  std::vector<std::string> written_packs_;        // guarded by mutex_
  std::optional<std::string> storage_error_;      // guarded by mutex_
  PendingPack pending_[2];                        // by ContentKind; guarded by mutex_
  // Packs being stored, readable meanwhile; guarded by mutex_.
  std::map<std::string, std::shared_ptr<Bytes>> storing_;
  std::size_t active_stores_ = 0;    // packs being written to the backend; guarded by mutex_
  Entries unindexed_;                // of stored packs; guarded by mutex_
  std::size_t unindexed_packs_ = 0;  // guarded by mutex_
  ContentStats stats_;               // guarded by mutex_
};

}  // namespace hk::standin
