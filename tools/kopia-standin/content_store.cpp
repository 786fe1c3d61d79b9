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
  return index_.contains(id);
}

Result<ContentId> ContentStore::put(ByteView plaintext, int level) {
  ContentId id = content_id(keys_.content_hash, plaintext);
  if (index_.contains(id)) {
    ++stats_.chunks_reused;
    return id;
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

  if (pending_name_.empty()) pending_name_ = new_blob_name(kPackPrefix);
  ContentLocation location{pending_name_, pending_pack_.size(),
                           static_cast<std::uint32_t>(sealed.size())};
  pending_pack_.insert(pending_pack_.end(), sealed.begin(), sealed.end());
  pending_entries_.emplace_back(id, location);
  index_.emplace(id, location);
  ++stats_.chunks_stored;
  stats_.bytes_stored += sealed.size();
  if (pending_pack_.size() >= pack_size_) {
    if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
  }
  return id;
}

Result<Bytes> ContentStore::read_sealed(const ContentLocation& where) {
  if (where.pack == pending_name_) {
    auto begin = pending_pack_.begin() + static_cast<std::ptrdiff_t>(where.offset);
    return Bytes(begin, begin + where.length);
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
  auto it = index_.find(id);
  if (it == index_.end()) {
    return fail(fmt::format("content {} is missing from the repository", content_id_hex(id)));
  }
  auto sealed = read_sealed(it->second);
  if (!sealed) return std::unexpected(sealed.error());
  return open_record(id, it->second.pack, *sealed);
}

Result<> ContentStore::relocate(const ContentId& id) {
  auto it = index_.find(id);
  if (it == index_.end()) {
    return fail(fmt::format("content {} is missing from the repository", content_id_hex(id)));
  }
  auto sealed = read_sealed(it->second);
  if (!sealed) return std::unexpected(sealed.error());
  if (auto checked = open_record(id, it->second.pack, *sealed); !checked) {
    return std::unexpected(checked.error());
  }
  if (pending_name_.empty()) pending_name_ = new_blob_name(kPackPrefix);
  ContentLocation location{pending_name_, pending_pack_.size(),
                           static_cast<std::uint32_t>(sealed->size())};
  pending_pack_.insert(pending_pack_.end(), sealed->begin(), sealed->end());
  pending_entries_.emplace_back(id, location);
  it->second = location;
  if (pending_pack_.size() >= pack_size_) return flush();
  return {};
}

Result<std::string> ContentStore::store_index(
    const std::vector<std::pair<ContentId, ContentLocation>>& entries) {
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
  written_index_blobs_.push_back(index_name);
  return index_name;
}

Result<std::string> ContentStore::write_full_index() {
  std::vector<std::pair<ContentId, ContentLocation>> entries(index_.begin(), index_.end());
  return store_index(entries);
}

Result<> ContentStore::flush() {
  if (pending_entries_.empty()) return {};
  if (auto stored = backend_.put(pending_name_, pending_pack_); !stored) return stored;
  if (auto indexed = store_index(pending_entries_); !indexed) {
    return std::unexpected(indexed.error());
  }
  pending_name_.clear();
  pending_pack_.clear();
  pending_entries_.clear();
  return {};
}

}  // namespace hk::standin
