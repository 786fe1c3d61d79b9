#include "content_store.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "compression.h"
#include "sealed_json.h"

namespace hk::standin {

namespace {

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
  if (hex.size() != 2 * sizeof(ContentId)) return std::nullopt;
  auto bytes = from_hex(hex);
  if (!bytes) return std::nullopt;
  ContentId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

ContentStore::ContentStore(Backend& backend, const RepositoryKeys& keys, std::size_t pack_size)
    : backend_(backend), keys_(keys), pack_size_(pack_size) {}

Result<> ContentStore::load_index() {
  auto blobs = backend_.list(std::string(1, kIndexPrefix));
  if (!blobs) return std::unexpected(blobs.error());
  // Sorted so that when two indexes name the same chunk, every run picks the same one.
  std::sort(blobs->begin(), blobs->end(),
            [](const BlobInfo& a, const BlobInfo& b) { return a.name < b.name; });
  for (const BlobInfo& blob : *blobs) {
    auto data = backend_.get(blob.name);
    if (!data) return std::unexpected(data.error());
    if (!*data) continue;  // deleted by a maintenance run since the listing
    auto doc = unseal_json(keys_.encryption, blob.name, **data);
    if (!doc) return std::unexpected(doc.error());
    try {
      for (const auto& pack : doc->at("packs")) {
        std::string pack_name = pack.at("name").get<std::string>();
        for (const auto& chunk : pack.at("chunks")) {
          auto id = content_id_from_hex(chunk.at(0).get<std::string>());
          if (!id) return fail(fmt::format("blob {} is corrupt: bad content id", blob.name));
          index_.try_emplace(*id, ContentLocation{pack_name, chunk.at(1).get<std::uint64_t>(),
                                                  chunk.at(2).get<std::uint32_t>()});
        }
      }
    } catch (const nlohmann::json::exception& e) {
      return fail(fmt::format("blob {} is corrupt: {}", blob.name, e.what()));
    }
    loaded_index_blobs_.push_back(blob.name);
  }
  return {};
}

bool ContentStore::contains(const ContentId& id) const {
  std::lock_guard guard(mutex_);
  return index_.contains(id);
}

ContentStats ContentStore::stats() const {
  std::lock_guard guard(mutex_);
  return stats_;
}

std::optional<ContentStore::PendingPack> ContentStore::append_locked(const ContentId& id,
                                                                     ByteView sealed,
                                                                     ContentKind kind) {
  PendingPack& pack = pending_[kind == ContentKind::kData ? 0 : 1];
  if (pack.name.empty()) {
    pack.name = new_blob_name(kPackPrefix);
    // Room for the record that fills it, so the buffer is never copied into one twice its
    // size; pages not written to cost no memory.
    pack.data->reserve(pack_size_ + sealed.size() + (4 << 20));
  }
  ContentLocation location{pack.name, pack.data->size(), static_cast<std::uint32_t>(sealed.size())};
  pack.data->insert(pack.data->end(), sealed.begin(), sealed.end());
  pack.entries.emplace_back(id, location);
  index_.insert_or_assign(id, location);
  if (pack.data->size() < pack_size_) return std::nullopt;
  PendingPack full = std::move(pack);
  pack = PendingPack{};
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
    auto stored = backend_.put(pack->name, *pack->data);
    std::lock_guard guard(mutex_);
    --active_stores_;
    store_slot_.notify_one();
    storing_.erase(pack->name);
    if (!stored) return stored;
    unindexed_.insert(unindexed_.end(), pack->entries.begin(), pack->entries.end());
    ++unindexed_packs_;
  }
  // Enough packs for one index, or the end: the index goes out after its packs.
  constexpr std::size_t kPacksPerIndex = 8;
  Entries batch;
  {
    std::lock_guard guard(mutex_);
    if (unindexed_.empty() || (!final && unindexed_packs_ < kPacksPerIndex)) return {};
    batch.swap(unindexed_);
    unindexed_packs_ = 0;
  }
  auto indexed = store_index(batch);
  if (!indexed) return std::unexpected(indexed.error());
  return {};
}

Result<ContentId> ContentStore::put(ByteView plaintext, int level, ContentKind kind) {
  ContentId id = content_id(keys_.content_hash, plaintext);
  {
    std::lock_guard guard(mutex_);
    // A chunk another thread is sealing right now counts as stored: its put fails the
    // whole run if storing it fails.
    if (index_.contains(id) || reserved_.contains(id)) {
      ++stats_.chunks_reused;
      return id;
    }
    reserved_.insert(id);
  }
  Bytes record;
  record.reserve(plaintext.size() + 1);
  Bytes compressed;
  if (level > 0) compressed = zstd_compress(plaintext, level);
  if (level > 0 && compressed.size() < plaintext.size()) {
    record.push_back(kZstd);
    record.insert(record.end(), compressed.begin(), compressed.end());
  } else {
    record.push_back(kRaw);
    record.insert(record.end(), plaintext.begin(), plaintext.end());
  }
  Bytes sealed = seal(keys_.encryption, record, id);

  std::optional<PendingPack> full;
  {
    std::lock_guard guard(mutex_);
    reserved_.erase(id);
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
      return Bytes(begin, begin + where.length);
    }
  }
  return backend_.get_range(where.pack, where.offset, where.length);
}

Result<Bytes> ContentStore::open_record(const ContentId& id, const std::string& pack,
                                        ByteView sealed) {
  auto corrupt = [&](std::string_view why) {
    return fail(fmt::format("corrupt blob {}: content {} {}", pack, content_id_hex(id), why));
  };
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
  if (content_id(keys_.content_hash, plaintext) != id) return corrupt("does not match its id");
  return plaintext;
}

Result<Bytes> ContentStore::get(const ContentId& id) {
  ContentLocation where;
  {
    std::lock_guard guard(mutex_);
    auto it = index_.find(id);
    if (it == index_.end()) {
      return fail(fmt::format("content {} is missing from the repository", content_id_hex(id)));
    }
    where = it->second;
  }
  auto sealed = read_sealed(where);
  if (!sealed) return std::unexpected(sealed.error());
  return open_record(id, where.pack, *sealed);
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
  auto sealed = read_sealed(where);
  if (!sealed) return std::unexpected(sealed.error());
  if (auto checked = open_record(id, where.pack, *sealed); !checked) {
    return std::unexpected(checked.error());
  }
  std::optional<PendingPack> full;
  {
    std::lock_guard guard(mutex_);
    full = append_locked(id, *sealed, ContentKind::kData);
  }
  return store_pack(std::move(full), false);
}

Result<std::string> ContentStore::store_index(const Entries& entries) {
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
  if (auto stored = backend_.put(index_name, seal_json(keys_.encryption, index_name, doc));
      !stored) {
    return std::unexpected(stored.error());
  }
  std::lock_guard guard(mutex_);
  written_index_blobs_.push_back(index_name);
  return index_name;
}

Result<std::string> ContentStore::write_full_index() {
  Entries entries(index_.begin(), index_.end());
  return store_index(entries);
}

Result<> ContentStore::flush() {
  for (PendingPack& slot : pending_) {
    std::optional<PendingPack> pack;
    {
      std::lock_guard guard(mutex_);
      if (slot.entries.empty()) continue;
      pack = std::move(slot);
      slot = PendingPack{};
      storing_.emplace(pack->name, pack->data);
    }
    if (auto stored = store_pack(std::move(pack), false); !stored) return stored;
  }
  return store_pack(std::nullopt, true);
}

}  // namespace hk::standin
