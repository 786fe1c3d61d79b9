// Content-addressed storage of chunks. A chunk is named by the keyed hash of its
// plaintext, compressed, sealed, and appended to a pack blob of several megabytes; index
// blobs say which pack holds which chunk. A pack is always stored before the index blob
// that names it, so an index never points at data that a crash could have lost.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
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

// One writer per process. Not thread-safe.
class ContentStore {
 public:
  ContentStore(Backend& backend, const RepositoryKeys& keys, std::size_t pack_size);

  // Reads every index blob. Must be called before put or get.
  Result<> load_index();

  // Stores `plaintext` unless a chunk with the same content is already stored (in this
  // repository or earlier in this run), compressing it at `level` (0: not at all) when
  // that makes it smaller. Data reaches the backend only on flush or when a pack fills.
  Result<ContentId> put(ByteView plaintext, int level);

  // The plaintext of a stored chunk, checked against its id. Errors name the pack blob.
  Result<Bytes> get(const ContentId& id);

  bool contains(const ContentId& id) const;

  // Stores the pending pack and then the index blob that names it.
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
  const ContentStats& stats() const { return stats_; }

 private:
  Result<Bytes> read_sealed(const ContentLocation& where);
  Result<Bytes> open_record(const ContentId& id, const std::string& pack, ByteView sealed);
  Result<std::string> store_index(
      const std::vector<std::pair<ContentId, ContentLocation>>& entries);

  Backend& backend_;
  RepositoryKeys keys_;
  std::size_t pack_size_;
  ContentIndex index_;
  std::vector<std::string> loaded_index_blobs_;
  std::vector<std::string> written_index_blobs_;
  // The pack being filled: its future name, its bytes, and the chunks in it.
  std::string pending_name_;
  Bytes pending_pack_;
  std::vector<std::pair<ContentId, ContentLocation>> pending_entries_;
  ContentStats stats_;
};

}  // namespace hk::standin
