// Content-addressed storage of chunks. A chunk is named by the keyed hash of its
// plaintext, compressed, sealed, and appended to a pack blob of several megabytes; index
// blobs say which pack holds which chunk. A pack is always stored before the index blob
// that names it, so an index never points at data that a crash could have lost.
//
// File data and metadata (listings, chunk lists) fill separate packs, so reading a
// snapshot's tree touches only the small metadata packs. An index blob names the chunks of
// several stored packs at once, so a remote sees few objects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
};

using ContentIndex = std::unordered_map<ContentId, ContentLocation, ContentIdHash>;

inline constexpr char kPackPrefix = 'p';
inline constexpr char kIndexPrefix = 'x';

std::string content_id_hex(const ContentId& id);
std::optional<ContentId> content_id_from_hex(std::string_view hex);

struct ContentStats {
  std::uint64_t chunks_stored = 0;
  std::uint64_t chunks_reused = 0;
  std::uint64_t bytes_stored = 0;  // sealed bytes written to packs
};

enum class ContentKind { kData, kMetadata };

// One store per process. load_index, relocate, forget, write_full_index and index are for
// one thread; put, get, contains and flush may be called from many threads at once. A put
// whose pack fills stores that pack on the calling thread; at most a few packs are stored
// at once, so writers slow down rather than pile up packs in memory.
class ContentStore {
 public:
  ContentStore(Backend& backend, const RepositoryKeys& keys, std::size_t pack_size);

  // Reads every index blob. Must be called before put or get.
  Result<> load_index();

  // Stores `plaintext` unless a chunk with the same content is already stored (in this
  // repository or earlier in this run), compressing it at `level` (0: not at all) when
  // that makes it smaller. Data reaches the backend only on flush or when a pack fills.
  Result<ContentId> put(ByteView plaintext, int level, ContentKind kind = ContentKind::kData);

  // The plaintext of a stored chunk, checked against its id. Errors name the pack blob.
  Result<Bytes> get(const ContentId& id);

  bool contains(const ContentId& id) const;

  // Stores the pending packs and then an index blob naming every stored pack not yet
  // named by one. Call when no put is running.
  Result<> flush();

  // Moves a stored chunk, sealed bytes unchanged, into the pending pack after checking
  // it. Used by maintenance to empty packs that hold mostly unreferenced chunks.
  Result<> relocate(const ContentId& id);

  // Drops a chunk from the in-memory index (maintenance: it is no longer referenced).
  void forget(const ContentId& id) { index_.erase(id); }

  // Writes one index blob naming every chunk in the in-memory index; returns its name.
  // Call after flush.
  Result<std::string> write_full_index();

  const ContentIndex& index() const { return index_; }
  // Index blobs read by load_index.
  const std::vector<std::string>& loaded_index_blobs() const { return loaded_index_blobs_; }
  // Index blobs this store wrote.
  const std::vector<std::string>& written_index_blobs() const { return written_index_blobs_; }
  ContentStats stats() const;

 private:
  using Entries = std::vector<std::pair<ContentId, ContentLocation>>;
  // A pack being filled: its future name, its bytes, and the chunks in it.
  struct PendingPack {
    std::string name;
    std::shared_ptr<Bytes> data = std::make_shared<Bytes>();
    Entries entries;
  };

  Result<Bytes> read_sealed(const ContentLocation& where);
  Result<Bytes> open_record(const ContentId& id, const std::string& pack, ByteView sealed);
  Result<std::string> store_index(const Entries& entries);
  // Appends a sealed record to the pending pack of `kind`; returns a full pack to store.
  // Requires mutex_.
  std::optional<PendingPack> append_locked(const ContentId& id, ByteView sealed, ContentKind kind);
  // Stores a pack taken out of the pending ones, then an index when enough packs wait for
  // one (or `final`).
  Result<> store_pack(std::optional<PendingPack> pack, bool final);

  Backend& backend_;
  RepositoryKeys keys_;
  std::size_t pack_size_;
  mutable std::mutex mutex_;
  std::condition_variable store_slot_;                     // a pack finished storing
  ContentIndex index_;                                     // guarded by mutex_
  std::unordered_set<ContentId, ContentIdHash> reserved_;  // being sealed; guarded by mutex_
  std::vector<std::string> loaded_index_blobs_;
  std::vector<std::string> written_index_blobs_;  // guarded by mutex_
  PendingPack pending_[2];                        // by ContentKind; guarded by mutex_
  // Packs being stored, readable meanwhile; guarded by mutex_.
  std::map<std::string, std::shared_ptr<Bytes>> storing_;
  std::size_t active_stores_ = 0;    // packs being written to the backend; guarded by mutex_
  Entries unindexed_;                // of stored packs; guarded by mutex_
  std::size_t unindexed_packs_ = 0;  // guarded by mutex_
  ContentStats stats_;               // guarded by mutex_
};

}  // namespace hk::standin
