/*
 * Stores chunks under ids derived from their content. put compresses, seals and appends a new
 * chunk to a pack in memory; get finds it through index_, reads it and checks it. Full packs are
 * uploaded by store_pack, and an index blob naming them follows only once they are stored, so
 * later runs find nothing until that index is out and writing must end with flush. mutex_ guards
 * the shared state, while sealing and uploads run outside it. The first write failure stays in
 * storage_error_ and fails later writes until it is cleared.
 */
#include "content_store.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "compression.h"
#include "sealed_json.h"

namespace hk::standin {

namespace {

// The flag is the first byte of each record before sealing, so these values are part of the stored
// format and must keep their meaning.
enum RecordFlag : std::uint8_t { kRaw = 0, kZstd = 1 };

// Chunks are at most a few MiB; listings and chunk lists somewhat more. Anything claiming
// to expand past this is damaged.
constexpr std::size_t kMaxPlaintext = 1ull << 30;

std::string new_blob_name(char prefix) {
  return prefix + to_hex(random_bytes(16));
}

}  // namespace

std::string content_id_hex(const ContentId& id) {
  return to_hex(id);
}

std::optional<ContentId> content_id_from_hex(std::string_view hex) {
  // Two hex digits stand for one byte, so a text of this length decodes to just the bytes that id
  // has room for and the copy below cannot overrun it.
  if (hex.size() != 2 * sizeof(ContentId)) return std::nullopt;
  auto bytes = from_hex(hex);
  if (!bytes) return std::nullopt;
  ContentId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

ContentStore::ContentStore(Backend& backend, const RepositoryKeys& keys, std::size_t pack_size)
    : backend_(backend), keys_(keys), pack_size_(pack_size) {}

bool ContentStore::contains(const ContentId& id) const {
  std::lock_guard guard(mutex_);
  return index_.contains(id);
}

std::optional<std::string> ContentStore::storage_error() const {
  std::lock_guard guard(mutex_);
  return storage_error_;
}

void ContentStore::clear_storage_error() {
  std::lock_guard guard(mutex_);
  storage_error_.reset();
}

std::vector<std::string> ContentStore::written_index_blobs() const {
  std::lock_guard guard(mutex_);
  return written_index_blobs_;
}

// The caller must hold mutex_. The first failure is kept and returned for later ones too, so all
// threads report the same cause.
std::unexpected<std::string> ContentStore::storage_failed(const std::string& what) {
  if (!storage_error_) {
    storage_error_ =
        fmt::format("cannot write to the repository in {}: {}", backend_.location(), what);
  }
  return fail(*storage_error_);
}

std::optional<ContentStore::PendingPack> ContentStore::append_locked(const ContentId& id,
                                                                     ByteView sealed,
                                                                     ContentKind kind) {
  PendingPack& pack = pending_[kind == ContentKind::kData ? 0 : 1];
  // An empty name marks a slot with no pack begun. The name is drawn now, before the pack is full,
  // because each entry's location carries it.
  if (pack.name.empty()) {
    pack.name = new_blob_name(kPackPrefix);
    // Room for the record that fills it, so the buffer is never copied into one twice its
    // size; pages not written to cost no memory.
    pack.data->reserve(pack_size_ + sealed.size() + (4 << 20));
  }
  ContentLocation location{pack.name, pack.data->size(), static_cast<std::uint32_t>(sealed.size())};
  pack.data->insert(pack.data->end(), sealed.begin(), sealed.end());
  pack.entries.emplace_back(id, location);
  // Indexed while the pack is still in memory, so duplicates are recognised at once and get() can
  // already read the chunk. Assigning over an existing entry is what lets relocate move a chunk.
  index_.insert_or_assign(id, location);
  extent_[pack.name] = pack.data->size();
  // Tested after the append, so a record is never split: with a limit of 1,000 and 990 bytes held,
  // a record of 50 makes a pack of 1,040.
  if (pack.data->size() < pack_size_) return std::nullopt;
  PendingPack full = std::move(pack);
  pack = PendingPack{};
  // The buffer is shared with storing_ under the same lock that empties the slot, so a reader
  // finds the pack in one place or the other.
  storing_.emplace(full.name, full.data);
  return full;
}

Result<> ContentStore::store_pack(std::optional<PendingPack> pack, bool final) {
  if (pack) {
    constexpr std::size_t kPacksStoredAtOnce = 3;
    {
      // storing_ holds this pack too: wait until it is among the first few.
      std::unique_lock guard(mutex_);
      store_slot_.wait(guard, [&] { return active_stores_ < kPacksStoredAtOnce; });
      ++active_stores_;
    }
    Result<> stored = {};
    // Asked after the wait, as another upload may have failed meanwhile. This pack is then not
    // sent, but it goes through the same cleanup as one whose put failed.
    if (auto failed = storage_error()) {
      stored = fail(*failed);
    } else {
      stored = backend_.put(pack->name, *pack->data);
    }
    std::lock_guard guard(mutex_);
    --active_stores_;
    store_slot_.notify_one();
    // Removed only after the put has returned, so reads pass from the buffer to the backend
    // without a gap.
    storing_.erase(pack->name);
    if (!stored) {
      // Other files' chunks went into this pack too: none of them is stored.
      for (const auto& [id, where] : pack->entries) {
        // A chunk that has been moved to another pack since keeps its newer location.
        if (auto it = index_.find(id); it != index_.end() && it->second == where) index_.erase(it);
      }
      extent_.erase(pack->name);
      return storage_failed(stored.error());
    }
    written_packs_.push_back(pack->name);
    unindexed_.insert(unindexed_.end(), pack->entries.begin(), pack->entries.end());
    ++unindexed_packs_;
  }
  // Enough packs for one index, or the end: the index goes out after its packs.
  constexpr std::size_t kPacksPerIndex = 8;
  Entries batch;
  {
    std::lock_guard guard(mutex_);
    if (storage_error_) return fail(*storage_error_);
    // The eighth stored pack triggers an index, while seven wait for more or for the final call.
    // Swapping under the lock puts each entry into one batch only, even when several threads get
    // here together.
    if (unindexed_.empty() || (!final && unindexed_packs_ < kPacksPerIndex)) return {};
    batch.swap(unindexed_);
    unindexed_packs_ = 0;
  }
  auto indexed = store_index(batch);
  if (!indexed) return std::unexpected(indexed.error());
  return {};
}

Result<ContentId> ContentStore::put(ByteView plaintext, int level, ContentKind kind) {
  // The id is taken from the plaintext, so the same chunk put at another compression level is
  // still recognised and keeps the record it already has.
  ContentId id = content_id(keys_.content_hash, plaintext);
  {
    std::lock_guard guard(mutex_);
    if (storage_error_) return fail(*storage_error_);
    // A chunk another thread is sealing right now counts as stored: its put fails the
    // whole run if storing it fails.
    if (index_.contains(id) || reserved_.contains(id)) {
      ++stats_.chunks_reused;
      return id;
    }
    // Marks the id while compressing and sealing run without the lock, so another thread with the
    // same chunk does not store a second copy.
    reserved_.insert(id);
  }
  Bytes record;
  record.reserve(plaintext.size() + 1);
  Bytes compressed;
  if (level > 0) compressed = zstd_compress(plaintext, level);
  // The compressed form is used only when it is smaller: 1,000 bytes that come out as 1,000 or
  // more are stored raw. Level 0 goes straight to raw.
  if (level > 0 && compressed.size() < plaintext.size()) {
    record.push_back(kZstd);
    record.insert(record.end(), compressed.begin(), compressed.end());
  } else {
    record.push_back(kRaw);
    record.insert(record.end(), plaintext.begin(), plaintext.end());
  }
  // Sealed with the id as context and not the pack name. open_record must pass the same id, and
  // relocate can move the sealed bytes to another pack.
  Bytes sealed = seal(keys_.encryption, record, id);

  std::optional<PendingPack> full;
  {
    std::lock_guard guard(mutex_);
    // Leaves reserved_ under the same lock that enters it in index_, so no other put finds the id
    // in neither.
    reserved_.erase(id);
    if (storage_error_) return fail(*storage_error_);
    full = append_locked(id, sealed, kind);
    ++stats_.chunks_stored;
    stats_.bytes_stored += sealed.size();
  }
  if (full) {
    if (auto stored = store_pack(std::move(full), false); !stored) {
      return std::unexpected(stored.error());
    }
  }
  return id;
}

Result<Bytes> ContentStore::read_sealed(const ContentLocation& where) {
  {
    std::lock_guard guard(mutex_);
    // Memory is searched first, because a pack that is being filled or uploaded may not be
    // readable from the backend yet.
    const Bytes* source = nullptr;
    for (const PendingPack& pack : pending_) {
      if (where.pack == pack.name) source = pack.data.get();
    }
    if (auto it = storing_.find(where.pack); it != storing_.end()) source = it->second.get();
    if (source) {
      if (where.offset + where.length > source->size()) {
        return fail(fmt::format("blob {} is truncated", where.pack));
      }
      auto begin = source->begin() + static_cast<std::ptrdiff_t>(where.offset);
      // Copied out while the lock is held, since a later append changes the pending buffer.
      return Bytes(begin, begin + where.length);
    }
  }
  return backend_.get_range(where.pack, where.offset, where.length);
}

// nullopt means that the size could not be asked for or that the pack is long enough. get() then
// returns the read error as it is and drops nothing, so a passing storage failure costs no
// entries.
std::optional<ContentStore::ReadFault> ContentStore::explain_read_failure(
    const ContentLocation& where) {
  auto size = backend_.size(where.pack);
  if (!size) return std::nullopt;
  if (!*size) {
    return ReadFault{DropReason::kPackMissing,
                     fmt::format("pack {} is missing from {}", where.pack, backend_.location()), 0};
  }
  if (**size < where.offset + where.length) {
    return ReadFault{DropReason::kPackShort,
                     fmt::format("pack {} in {} is truncated ({} bytes, {} needed)", where.pack,
                                 backend_.location(), **size, where.offset + where.length),
                     **size};
  }
  return std::nullopt;
}

Result<Bytes> ContentStore::open_record(const ContentId& id, const std::string& pack,
                                        ByteView sealed) {
  auto corrupt = [&](std::string_view why) {
    return fail(fmt::format("corrupt blob {}: content {} {}", pack, content_id_hex(id), why));
  };
  // Authentication comes first, so the flag byte and the zstd frame are read only from data that
  // was sealed with the key under this id.
  auto record = unseal(keys_.encryption, sealed, id);
  if (!record) return corrupt("failed authentication");
  if (record->empty()) return corrupt("is empty");
  Bytes plaintext;
  if ((*record)[0] == kZstd) {
    auto expanded = zstd_decompress(ByteView(*record).subspan(1), kMaxPlaintext);
    if (!expanded) return corrupt("does not decompress");
    plaintext = std::move(*expanded);
  } else if ((*record)[0] == kRaw) {
    plaintext.assign(record->begin() + 1, record->end());
  } else {
    return corrupt("has an unknown encoding");
  }
  // Hashing the result again ties the returned bytes to the id, whichever encoding the record
  // used.
  if (content_id(keys_.content_hash, plaintext) != id) return corrupt("does not match its id");
  return plaintext;
}

Result<Bytes> ContentStore::get(const ContentId& id) {
  ContentLocation where;
  {
    std::lock_guard guard(mutex_);
    auto it = index_.find(id);
    if (it == index_.end()) {
      std::string text =
          fmt::format("content {} is missing from the repository", content_id_hex(id));
      if (auto why = why_missing_locked(id)) return fail(fmt::format("{} ({})", text, *why));
      return fail(text);
    }
    where = it->second;
  }
  auto sealed = read_sealed(where);
  if (!sealed) {
    auto why = explain_read_failure(where);
    if (!why) return std::unexpected(sealed.error());
    std::lock_guard guard(mutex_);
    // Every entry of a pack that is gone, or that lies past the end of a short one.
    std::vector<std::pair<ContentId, ContentLocation>> doomed;
    // Gathered first and dropped afterwards, because drop_locked erases from index_ and would
    // upset this loop. A missing pack has size 0, which takes in all its entries; one cut to 1,000
    // bytes loses an entry ending at 1,050 and keeps one ending at 1,000.
    for (const auto& [other, at] : index_) {
      if (at.pack == where.pack && at.offset + at.length > why->size)
        doomed.emplace_back(other, at);
    }
    for (const auto& [other, at] : doomed) drop_locked(other, at, why->reason, why->detail);
    return fail(fmt::format("content {} is unreadable: {}", content_id_hex(id), why->detail));
  }
  auto plain = open_record(id, where.pack, *sealed);
  if (!plain) {
    // Damage in one record says nothing about its neighbours, so only this entry is dropped,
    // unlike with a missing or short pack.
    std::lock_guard guard(mutex_);
    drop_locked(id, where, DropReason::kDamaged, plain.error());
  }
  return plain;
}

Result<> ContentStore::relocate(const ContentId& id) {
  ContentLocation where;
  {
    std::lock_guard guard(mutex_);
    auto it = index_.find(id);
    if (it == index_.end()) {
      return fail(fmt::format("content {} is missing from the repository", content_id_hex(id)));
    }
    where = it->second;
  }
  // get() checks the record (dropping it when damaged); the sealed bytes move unchanged.
  if (auto checked = get(id); !checked) return std::unexpected(checked.error());
  // Read a second time, as get() returns plaintext and the move needs the sealed bytes.
  auto sealed = read_sealed(where);
  if (!sealed) return std::unexpected(sealed.error());
  std::optional<PendingPack> full;
  {
    std::lock_guard guard(mutex_);
    full = append_locked(id, *sealed, ContentKind::kData);
  }
  // Called even when no pack was filled: with nullopt it skips the upload and only checks whether
  // an index is due.
  return store_pack(std::move(full), false);
}

Result<std::string> ContentStore::store_index(const Entries& entries) {
  // Grouped so that each pack name is written once, followed by its [id, offset, length] chunks in
  // the order load_index reads them.
  std::map<std::string, nlohmann::ordered_json> by_pack;
  for (const auto& [id, location] : entries) {
    auto [it, added] = by_pack.try_emplace(location.pack, nlohmann::ordered_json::array());
    it->second.push_back({content_id_hex(id), location.offset, location.length});
  }
  nlohmann::ordered_json packs = nlohmann::ordered_json::array();
  for (auto& [name, chunks] : by_pack) {
    packs.push_back({{"name", name}, {"chunks", std::move(chunks)}});
  }
  nlohmann::ordered_json doc;
  doc["packs"] = std::move(packs);
  std::string index_name = new_blob_name(kIndexPrefix);
  auto stored = backend_.put(index_name, seal_json(keys_.encryption, index_name, doc));
  // Taken after the upload, because storage_failed and written_index_blobs_ both need it.
  std::lock_guard guard(mutex_);
  if (!stored) return storage_failed(stored.error());
  written_index_blobs_.push_back(index_name);
  return index_name;
}

// Call this after flush() and while no other thread uses the store. It copies index_ without the
// lock, and entries of packs still in memory would be copied too, giving an index that names packs
// not yet stored.
Result<std::string> ContentStore::write_full_index() {
  Entries entries(index_.begin(), index_.end());
  return store_index(entries);
}

// Call this once the puts have returned, since a chunk still being sealed reaches its slot only
// later.
Result<> ContentStore::flush() {
  for (PendingPack& slot : pending_) {
    std::optional<PendingPack> pack;
    {
      std::lock_guard guard(mutex_);
      if (storage_error_) return fail(*storage_error_);
      if (slot.entries.empty()) continue;
      pack = std::move(slot);
      slot = PendingPack{};
      storing_.emplace(pack->name, pack->data);
    }
    // Not final yet, so that the packs of both slots can share one index.
    if (auto stored = store_pack(std::move(pack), false); !stored) return stored;
  }
  // With no pack and final set, this writes the index for the packs still waiting, even if there
  // are fewer than eight.
  return store_pack(std::nullopt, true);
}

std::size_t ContentStore::discard_written() {
  std::vector<std::string> indexes;
  std::vector<std::string> packs;
  {
    std::lock_guard guard(mutex_);
    // Only blobs this store wrote itself are listed, so what earlier runs stored is not touched.
    indexes = written_index_blobs_;
    packs = written_packs_;
  }
  // Indexes first: a pack no index names is garbage to every later run, an index naming a
  // deleted pack would need repairing.
  std::size_t removed = 0;
  for (const auto& name : indexes) removed += backend_.remove(name) ? 1 : 0;
  for (const auto& name : packs) removed += backend_.remove(name) ? 1 : 0;
  std::lock_guard guard(mutex_);
  written_index_blobs_.clear();
  written_packs_.clear();
  return removed;
}

}  // namespace hk::standin
