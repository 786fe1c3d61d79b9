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

std::string_view drop_reason_name(DropReason reason) {
  switch (reason) {
    case DropReason::kPackMissing:
      return "missing";
    case DropReason::kPackShort:
      return "truncated";
    case DropReason::kDamaged:
      return "damaged";
  }
  return "damaged";
}

ContentStore::ContentStore(Backend& backend, const RepositoryKeys& keys, std::size_t pack_size)
    : backend_(backend), keys_(keys), pack_size_(pack_size) {}

Result<> ContentStore::read_drop_record(const std::string& name) {
  auto data = backend_.get(name);
  if (!data) return std::unexpected(data.error());
  if (!*data) return {};  // deleted by a maintenance run since the listing
  auto doc = unseal_json(keys_.encryption, name, **data);
  try {
    if (!doc) throw std::runtime_error(doc.error());
    for (const auto& pack : doc->at("dropped")) {
      const std::string name = pack.at("pack").get<std::string>();
      ContentSet& ids = recorded_drops_[name];
      recorded_reasons_[name] = pack.value("reason", "unusable");
      for (const auto& chunk : pack.at("chunks")) {
        auto id = content_id_from_hex(chunk.at(0).get<std::string>());
        if (id) ids.insert(*id);
      }
    }
  } catch (const std::exception& e) {
    // Without it the entries it names are found unusable again, and dropped again.
    warnings_.push_back(fmt::format("skipped the damaged drop record {}: {}", name, e.what()));
    return {};
  }
  loaded_drop_records_.push_back(name);
  return {};
}

Result<> ContentStore::load_index() {
  // One listing first: every index blob in it names packs stored before it.
  auto blobs = backend_.list("");
  if (!blobs) return std::unexpected(blobs.error());
  std::vector<std::string> indexes;
  for (const BlobInfo& blob : *blobs) {
    if (blob.name.front() == kPackPrefix) {
      listed_packs_[blob.name] = blob.size;
    } else if (blob.name.front() == kIndexPrefix) {
      indexes.push_back(blob.name);
    } else if (blob.name.front() == kDropPrefix) {
      if (auto read = read_drop_record(blob.name); !read) return read;
    }
  }
  // Sorted so that when two indexes name the same chunk, every run picks the same one.
  std::sort(indexes.begin(), indexes.end());
  // Whether `id` now lives at `where` (the first valid entry of a chunk wins).
  auto insert = [&](const ContentId& id, ContentLocation where) {
    return index_.try_emplace(id, std::move(where)).second;
  };
  // Entries the listing cannot hold, asked of the storage again once every index is read:
  // the listing is not one moment in time, so a pack may have arrived after it.
  std::map<std::string, Entries> unconfirmed;
  // One index blob, parsed whole before any of it is used (a blob that does not open is
  // skipped whole); pack names once per pack, not per chunk.
  struct Parsed {
    ContentId id;
    std::uint32_t pack;
    std::uint32_t length;
    std::uint64_t offset;
  };
  std::vector<std::string> pack_names;
  std::vector<Parsed> parsed;
  for (const std::string& name : indexes) {
    auto data = backend_.get(name);
    if (!data) return std::unexpected(data.error());
    if (!*data) continue;  // deleted by a maintenance run since the listing
    pack_names.clear();
    parsed.clear();
    auto doc = unseal_json(keys_.encryption, name, **data);
    try {
      if (!doc) throw std::runtime_error(doc.error());
      for (const auto& pack : doc->at("packs")) {
        pack_names.push_back(pack.at("name").get<std::string>());
        const auto& chunks = pack.at("chunks");
        parsed.reserve(parsed.size() + chunks.size());
        for (const auto& chunk : chunks) {
          auto id = content_id_from_hex(chunk.at(0).get_ref<const std::string&>());
          if (!id) throw std::runtime_error("bad content id");
          parsed.push_back({*id, static_cast<std::uint32_t>(pack_names.size() - 1),
                            chunk.at(2).get<std::uint32_t>(), chunk.at(1).get<std::uint64_t>()});
        }
      }
    } catch (const std::exception& e) {
      // Its chunks are lost to this run; where the source still has them they are stored
      // again.
      warnings_.push_back(fmt::format("skipped the damaged index blob {}: {}", name, e.what()));
      damaged_index_blobs_.push_back(name);
      continue;
    }
    struct PackState {
      const ContentSet* recorded = nullptr;
      std::optional<std::uint64_t> listed;
      std::uint64_t need = 0;  // bytes the entries kept need
    };
    std::vector<PackState> states(pack_names.size());
    for (std::size_t i = 0; i < pack_names.size(); ++i) {
      if (auto rec = recorded_drops_.find(pack_names[i]); rec != recorded_drops_.end()) {
        states[i].recorded = &rec->second;
      }
      if (auto listed = listed_packs_.find(pack_names[i]); listed != listed_packs_.end()) {
        states[i].listed = listed->second;
      }
    }
    for (const Parsed& p : parsed) {
      const PackState& state = states[p.pack];
      const std::string& pack = pack_names[p.pack];
      if (state.recorded && state.recorded->contains(p.id)) {
        ++entries_left_out_;
        left_out_.try_emplace(p.id, fmt::format("left out as recorded: pack {} ({})", pack,
                                                recorded_reasons_[pack]));
        continue;
      }
      ContentLocation where{pack, p.offset, p.length};
      if (!state.listed || p.offset + p.length > *state.listed) {
        unconfirmed[pack].emplace_back(p.id, std::move(where));
        continue;
      }
      if (insert(p.id, std::move(where))) {
        states[p.pack].need = std::max(states[p.pack].need, p.offset + p.length);
      }
    }
    for (std::size_t i = 0; i < pack_names.size(); ++i) {
      if (states[i].need == 0) continue;
      std::uint64_t& need = extent_[pack_names[i]];
      need = std::max(need, states[i].need);
    }
    loaded_index_blobs_.push_back(name);
  }
  for (auto& [pack, entries] : unconfirmed) {
    auto size = backend_.size(pack);
    if (!size) return std::unexpected(size.error());
    if (*size) listed_packs_[pack] = **size;
    for (const auto& [id, where] : entries) {
      if (*size && where.offset + where.length <= **size) {
        if (insert(id, where)) {
          std::uint64_t& need = extent_[pack];
          need = std::max(need, where.offset + where.length);
        }
        continue;
      }
      std::lock_guard guard(mutex_);
      if (!*size) {
        drop_locked(id, where, DropReason::kPackMissing,
                    fmt::format("pack {} is missing from {}", pack, backend_.location()));
      } else {
        drop_locked(id, where, DropReason::kPackShort,
                    fmt::format("pack {} in {} is truncated ({} bytes, {} needed)", pack,
                                backend_.location(), **size, where.offset + where.length));
      }
    }
  }
  return {};
}

bool ContentStore::contains(const ContentId& id) const {
  std::lock_guard guard(mutex_);
  return index_.contains(id);
}

bool ContentStore::has_drops() const {
  std::lock_guard guard(mutex_);
  return entries_left_out_ > 0 || !dropped_.empty() || !damaged_index_blobs_.empty();
}

bool ContentStore::was_dropped(const ContentId& id) const {
  std::lock_guard guard(mutex_);
  return dropped_ids_.contains(id);
}

std::optional<std::string> ContentStore::why_missing(const ContentId& id) const {
  std::lock_guard guard(mutex_);
  return why_missing_locked(id);
}

std::optional<std::string> ContentStore::why_missing_locked(const ContentId& id) const {
  for (const Dropped& d : dropped_) {
    if (d.id == id) return d.detail;
  }
  if (auto it = left_out_.find(id); it != left_out_.end()) return it->second;
  return std::nullopt;
}

std::vector<Repair> ContentStore::repairs() const {
  std::lock_guard guard(mutex_);
  std::vector<Repair> out;
  std::map<std::pair<std::string, DropReason>, std::size_t> at;
  for (const Dropped& d : dropped_) {
    auto [it, added] = at.try_emplace({d.where.pack, d.reason}, out.size());
    if (added) {
      out.push_back({d.where.pack, std::string(drop_reason_name(d.reason)), d.detail, {}});
    }
    out[it->second].chunks.push_back(d.id);
  }
  for (const std::string& name : damaged_index_blobs_) {
    out.push_back({name, "unreadable index", "", {}});
  }
  return out;
}

ContentStats ContentStore::stats() const {
  std::lock_guard guard(mutex_);
  return stats_;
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

std::unexpected<std::string> ContentStore::storage_failed(const std::string& what) {
  if (!storage_error_) {
    storage_error_ = fmt::format("cannot write to the repository in {}: {}", backend_.location(),
                                 what);
  }
  return fail(*storage_error_);
}

void ContentStore::drop_locked(const ContentId& id, const ContentLocation& where,
                               DropReason reason, std::string detail) {
  if (auto it = index_.find(id); it != index_.end() && it->second == where) index_.erase(it);
  dropped_.push_back({id, where, reason, std::move(detail)});
  dropped_ids_.insert(id);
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
  extent_[pack.name] = pack.data->size();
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
    Result<> stored = {};
    if (auto failed = storage_error()) {
      stored = fail(*failed);
    } else {
      stored = backend_.put(pack->name, *pack->data);
    }
    std::lock_guard guard(mutex_);
    --active_stores_;
    store_slot_.notify_one();
    storing_.erase(pack->name);
    if (!stored) {
      // Other files' chunks went into this pack too: none of them is stored.
      for (const auto& [id, where] : pack->entries) {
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
    if (storage_error_) return fail(*storage_error_);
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
      std::string text = fmt::format("content {} is missing from the repository", content_id_hex(id));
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
    for (const auto& [other, at] : index_) {
      if (at.pack == where.pack && at.offset + at.length > why->size) doomed.emplace_back(other, at);
    }
    for (const auto& [other, at] : doomed) drop_locked(other, at, why->reason, why->detail);
    return fail(fmt::format("content {} is unreadable: {}", content_id_hex(id), why->detail));
  }
  auto plain = open_record(id, where.pack, *sealed);
  if (!plain) {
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
  auto sealed = read_sealed(where);
  if (!sealed) return std::unexpected(sealed.error());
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
  auto stored = backend_.put(index_name, seal_json(keys_.encryption, index_name, doc));
  std::lock_guard guard(mutex_);
  if (!stored) return storage_failed(stored.error());
  written_index_blobs_.push_back(index_name);
  return index_name;
}

Result<> ContentStore::record_drops() {
  std::map<std::pair<std::string, DropReason>, nlohmann::ordered_json> by_pack;
  std::vector<std::size_t> naming;
  {
    std::lock_guard guard(mutex_);
    for (std::size_t i = 0; i < dropped_.size(); ++i) {
      const Dropped& d = dropped_[i];
      if (d.recorded) continue;
      auto [it, added] =
          by_pack.try_emplace({d.where.pack, d.reason}, nlohmann::ordered_json::array());
      it->second.push_back({content_id_hex(d.id), d.where.offset, d.where.length});
      naming.push_back(i);
    }
  }
  if (naming.empty()) return {};
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& [key, chunks] : by_pack) {
    list.push_back(
        {{"pack", key.first}, {"reason", drop_reason_name(key.second)}, {"chunks", chunks}});
  }
  nlohmann::ordered_json doc;
  doc["dropped"] = std::move(list);
  std::string name = new_blob_name(kDropPrefix);
  if (auto stored = backend_.put(name, seal_json(keys_.encryption, name, doc)); !stored) {
    return fail(fmt::format("cannot write to the repository in {}: {}", backend_.location(),
                            stored.error()));
  }
  std::lock_guard guard(mutex_);
  for (std::size_t i : naming) dropped_[i].recorded = true;
  return {};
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
      if (storage_error_) return fail(*storage_error_);
      if (slot.entries.empty()) continue;
      pack = std::move(slot);
      slot = PendingPack{};
      storing_.emplace(pack->name, pack->data);
    }
    if (auto stored = store_pack(std::move(pack), false); !stored) return stored;
  }
  return store_pack(std::nullopt, true);
}

Result<> ContentStore::check_packs() {
  auto listed = backend_.list(std::string(1, kPackPrefix));
  if (!listed) return std::unexpected(listed.error());
  std::unordered_map<std::string, std::uint64_t> sizes;
  for (const BlobInfo& blob : *listed) sizes.emplace(blob.name, blob.size);
  std::lock_guard guard(mutex_);
  for (const auto& [pack, need] : extent_) {
    auto it = sizes.find(pack);
    if (it != sizes.end() && it->second >= need) continue;
    std::string state = it == sizes.end()
                            ? "is gone"
                            : fmt::format("holds {} bytes of the {} needed", it->second, need);
    return fail(fmt::format("the repository in {} changed while the snapshot ran: pack {} {}",
                            backend_.location(), pack, state));
  }
  return {};
}

std::size_t ContentStore::discard_written() {
  std::vector<std::string> indexes;
  std::vector<std::string> packs;
  {
    std::lock_guard guard(mutex_);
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
