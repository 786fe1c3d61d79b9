/*
 * Builds the in-memory index from the stored index blobs, leaves out entries whose packs cannot
 * hold them, and reports and records the losses. load_index needs the pack sizes and drop records
 * first, because it checks each index entry against both. Drops made there or by later failing
 * reads gather in dropped_, which repairs and why_missing report from and record_drops writes out
 * for later runs. load_index fills index_ without taking mutex_, so it must finish before other
 * threads use the store.
 */
#include "content_store.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "sealed_json.h"

// The index as the storage backs it: loading it against a listing of the packs, dropping
// what cannot be used, recording the drops, and checking the packs again at the end.
namespace hk::standin {

// These words are stored in drop records and read back as reasons, so after a change to one, older
// records still show the old word.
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

Result<> ContentStore::read_drop_record(const std::string& name) {
  auto data = backend_.get(name);
  if (!data) return std::unexpected(data.error());
  if (!*data) return {};  // deleted by a maintenance run since the listing
  auto doc = unseal_json(keys_.encryption, name, **data);
  try {
    if (!doc) throw std::runtime_error(doc.error());
    for (const auto& pack : doc->at("dropped")) {
      // This name is the pack's and hides the parameter, which is the drop record's own name and
      // is needed again after the loop.
      const std::string name = pack.at("pack").get<std::string>();
      // Several records, or several reasons in one record, may name the same pack. Their chunk ids
      // add up in one set, while the last one read decides the reason shown.
      ContentSet& ids = recorded_drops_[name];
      recorded_reasons_[name] = pack.value("reason", "unusable");
      for (const auto& chunk : pack.at("chunks")) {
        auto id = content_id_from_hex(chunk.at(0).get<std::string>());
        // An id that is not valid hex is passed over, and the rest of the record still counts.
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
      // Only gathered here: an entry can be judged only when the pack sizes and drop records are
      // complete, and those may come later in the listing.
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
    // A position in pack_names, which holds only until the next blob clears that vector.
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
          // Thrown rather than skipped, so one bad id rejects the blob before a single entry of it
          // reaches index_.
          if (!id) throw std::runtime_error("bad content id");
          // A chunk is stored as [id, offset, length], but Parsed takes the length before the
          // offset, hence at(2) ahead of at(1).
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
    // Both lookups are done once per pack; the chunk loop below then finds their results by
    // position, without hashing a name for each chunk.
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
      // A drop record covers a chunk only in the pack it names. The same id in another pack is
      // still taken, so a chunk that was stored again after the loss is found.
      if (state.recorded && state.recorded->contains(p.id)) {
        ++entries_left_out_;
        left_out_.try_emplace(
            p.id, fmt::format("left out as recorded: pack {} ({})", pack, recorded_reasons_[pack]));
        continue;
      }
      ContentLocation where{pack, p.offset, p.length};
      // An entry at offset 900 with length 150 needs 1,050 bytes: a pack listed with 1,000 puts it
      // aside, one listed with exactly 1,050 holds it.
      if (!state.listed || p.offset + p.length > *state.listed) {
        unconfirmed[pack].emplace_back(p.id, std::move(where));
        continue;
      }
      // Only entries that win their id count towards need. A pack whose chunks were all taken from
      // elsewhere is then not required by check_packs.
      if (insert(p.id, std::move(where))) {
        states[p.pack].need = std::max(states[p.pack].need, p.offset + p.length);
      }
    }
    for (std::size_t i = 0; i < pack_names.size(); ++i) {
      // Zero means that no entry of this blob was kept in that pack. Giving it an extent would
      // make check_packs insist on a pack nobody relies on.
      if (states[i].need == 0) continue;
      std::uint64_t& need = extent_[pack_names[i]];
      need = std::max(need, states[i].need);
    }
    loaded_index_blobs_.push_back(name);
  }
  // The storage is asked once per pack, not per entry. These entries come after the listed ones,
  // so they fill only ids that still have no location.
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
      // drop_locked expects mutex_ to be held. It is taken per entry, so the size request above
      // runs without it.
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

// Entries left out because of earlier drop records count too, so this stays true on later runs for
// as long as an index blob names chunks recorded as lost.
bool ContentStore::has_drops() const {
  std::lock_guard guard(mutex_);
  return entries_left_out_ > 0 || !dropped_.empty() || !damaged_index_blobs_.empty();
}

// Knows this run's drops only, not those recorded earlier. An id counts as dropped even when
// index_ holds another copy of it, so combine it with contains() to learn whether the chunk can be
// read.
bool ContentStore::was_dropped(const ContentId& id) const {
  std::lock_guard guard(mutex_);
  return dropped_ids_.contains(id);
}

std::optional<std::string> ContentStore::why_missing(const ContentId& id) const {
  std::lock_guard guard(mutex_);
  return why_missing_locked(id);
}

std::optional<std::string> ContentStore::why_missing_locked(const ContentId& id) const {
  // This run's drops are searched before the reasons kept from earlier records, and for an id
  // dropped twice the first detail is returned.
  for (const Dropped& d : dropped_) {
    if (d.id == id) return d.detail;
  }
  if (auto it = left_out_.find(id); it != left_out_.end()) return it->second;
  return std::nullopt;
}

std::vector<Repair> ContentStore::repairs() const {
  std::lock_guard guard(mutex_);
  std::vector<Repair> out;
  // Maps a pack and reason to its position in out, so repairs keep the order of their first drop.
  // Three chunks of one pack dropped as missing and one as damaged give two repairs, with three
  // chunks and one.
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

void ContentStore::drop_locked(const ContentId& id, const ContentLocation& where, DropReason reason,
                               std::string detail) {
  // Erased only if the index still points at this location. The chunk may have another copy, from
  // another index blob or written since, and that one stays usable.
  if (auto it = index_.find(id); it != index_.end() && it->second == where) index_.erase(it);
  dropped_.push_back({id, where, reason, std::move(detail)});
  dropped_ids_.insert(id);
}

Result<> ContentStore::record_drops() {
  std::map<std::pair<std::string, DropReason>, nlohmann::ordered_json> by_pack;
  std::vector<std::size_t> naming;
  {
    std::lock_guard guard(mutex_);
    for (std::size_t i = 0; i < dropped_.size(); ++i) {
      const Dropped& d = dropped_[i];
      // Drops already written out are passed over, so a second call after further drops records
      // just the new ones.
      if (d.recorded) continue;
      auto [it, added] =
          by_pack.try_emplace({d.where.pack, d.reason}, nlohmann::ordered_json::array());
      it->second.push_back({content_id_hex(d.id), d.where.offset, d.where.length});
      // Positions, not pointers: the lock is released during the upload, and drop_locked may then
      // grow dropped_ and move its elements. Appending leaves the positions valid.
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
  std::string name = kDropPrefix + to_hex(random_bytes(16));
  if (auto stored = backend_.put(name, seal_json(keys_.encryption, name, doc)); !stored) {
    return fail(fmt::format("cannot write to the repository in {}: {}", backend_.location(),
                            stored.error()));
  }
  std::lock_guard guard(mutex_);
  // Marked only after the put has succeeded, so a failed upload leaves the drops to be recorded by
  // the next call.
  for (std::size_t i : naming) dropped_[i].recorded = true;
  return {};
}

// Call this after flush(): append_locked gives a pack an extent while it exists only in memory,
// and such a pack would be reported as gone.
Result<> ContentStore::check_packs() {
  auto listed = backend_.list(std::string(1, kPackPrefix));
  if (!listed) return std::unexpected(listed.error());
  std::unordered_map<std::string, std::uint64_t> sizes;
  for (const BlobInfo& blob : *listed) sizes.emplace(blob.name, blob.size);
  std::lock_guard guard(mutex_);
  // extent_ holds the end of the furthest entry relied on in each pack. With 1,050 needed, a pack
  // of 1,050 bytes or more passes and one of 1,000 fails the check.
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

}  // namespace hk::standin
