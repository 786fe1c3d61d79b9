/*
 * Stores snapshot manifests as sealed JSON blobs, one per snapshot, and reads them back. Saving
 * goes through manifest_to_json and seal_json; loading unseals the blob and rebuilds the struct in
 * manifest_from_json. A blob is named by a prefix letter plus the snapshot id, which lets a single
 * snapshot be found without a listing. Storage errors are passed on as errors, while
 * load_manifests collects unreadable manifests separately.
 */
#include "manifest.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "sealed_json.h"

namespace hk::standin {

namespace {

constexpr char kSnapshotPrefix = 's';

std::string blob_name(const std::string& id) {
  return kSnapshotPrefix + id;
}

// Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives sec 0 and rest
// -1, which become sec -1 and rest 999999999.
std::string rfc3339_from_ns(std::int64_t ns) {
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --sec;
  }
  return rfc3339_utc(sec, static_cast<std::uint32_t>(rest));
}

// maxTime is only for display; manifest_from_json takes the exact value from the "standin"
// section.
nlohmann::ordered_json summary_json(const TreeSummary& s) {
  return {{"size", s.size},
          {"files", s.files},
          {"symlinks", s.symlinks},
          {"dirs", s.dirs},
          {"maxTime", rfc3339_utc(s.max_mtime_sec, s.max_mtime_nsec)},
          {"numFailed", s.failed}};
}

// Text as JSON: as it is when UTF-8, else lossily under `key` and exactly under key + "B64".
template <class Json>
void put_text(Json& doc, const std::string& key, const std::string& value) {
  if (is_valid_utf8(value)) {
    doc[key] = value;
  } else {
    // The lossy text alone could not restore the original bytes, which is why the base64 copy goes
    // beside it.
    doc[key] = to_lossy_utf8(value);
    doc[key + "B64"] = to_base64(as_bytes(value));
  }
}

std::string get_text(const nlohmann::json& doc, const std::string& key) {
  // The exact copy wins over the readable text, which is lossy whenever a B64 field was written.
  if (auto exact = doc.find(key + "B64"); exact != doc.end()) {
    auto bytes = from_base64(exact->get<std::string>());
    // Thrown rather than returned, so that the catch in manifest_from_json reports it with the
    // blob's name.
    if (!bytes) throw std::runtime_error(fmt::format("{}B64 is not base64", key));
    return as_string(*bytes);
  }
  // A missing key reads as empty text, not as an error.
  return doc.value(key, "");
}

Result<SnapshotManifest> manifest_from_json(const nlohmann::json& doc, const std::string& blob) {
  // Missing fields, wrong types and bad numbers all throw, and the catch below turns them into one
  // "corrupt" error.
  try {
    SnapshotManifest m;
    m.id = doc.at("id").get<std::string>();
    const auto& source = doc.at("source");
    m.source = {source.at("host").get<std::string>(), source.at("userName").get<std::string>(),
                get_text(source, "path")};
    m.description = get_text(doc, "description");
    // The exact values are kept in their own fields; the text forms are for people.
    const auto& exact = doc.at("standin");
    m.start_ns = exact.at("startNs").get<std::int64_t>();
    m.end_ns = exact.at("endNs").get<std::int64_t>();
    m.root_mtime_sec = exact.at("rootMtime").get<std::int64_t>();
    m.root_mtime_nsec = exact.at("rootMtimeNs").get<std::uint32_t>();
    m.summary.max_mtime_sec = exact.at("maxMtime").get<std::int64_t>();
    m.summary.max_mtime_nsec = exact.at("maxMtimeNs").get<std::uint32_t>();
    const auto& root = doc.at("rootEntry");
    m.root_name = get_text(root, "name");
    // The mode is octal text, matching the "{:04o}" used for writing: "0755" becomes 493.
    m.root_mode =
        static_cast<std::uint32_t>(std::stoul(root.at("mode").get<std::string>(), nullptr, 8));
    m.root_object = root.at("obj").get<std::string>();
    const auto& summ = root.at("summ");
    m.summary.size = summ.at("size").get<std::uint64_t>();
    m.summary.files = summ.at("files").get<std::uint64_t>();
    m.summary.symlinks = summ.at("symlinks").get<std::uint64_t>();
    m.summary.dirs = summ.at("dirs").get<std::uint64_t>();
    m.summary.failed = summ.at("numFailed").get<std::uint64_t>();
    return m;
  } catch (const std::exception& e) {
    return fail(fmt::format("blob {} is corrupt: {}", blob, e.what()));
  }
}

}  // namespace

std::string rfc3339_utc(std::int64_t sec, std::uint32_t nsec) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Whole seconds get no fraction. Otherwise nine digits are written and trailing zeros dropped:
  // 500000000 gives ".5" and 120000 gives ".00012". A nonzero value guarantees a digit that stops
  // the trimming.
  if (nsec != 0) {
    std::string fraction = fmt::format("{:09}", nsec);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + "Z";
}

// Field names and number formats here must stay in step with manifest_from_json, or stored
// snapshots would read as corrupt.
nlohmann::ordered_json manifest_to_json(const SnapshotManifest& m) {
  nlohmann::ordered_json doc;
  doc["id"] = m.id;
  nlohmann::ordered_json source;
  put_text(source, "host", m.source.host);
  put_text(source, "userName", m.source.user_name);
  put_text(source, "path", m.source.path);
  doc["source"] = std::move(source);
  put_text(doc, "description", m.description);
  doc["startTime"] = rfc3339_from_ns(m.start_ns);
  doc["endTime"] = rfc3339_from_ns(m.end_ns);
  nlohmann::ordered_json root;
  put_text(root, "name", m.root_name);
  root["type"] = "d";
  root["mode"] = fmt::format("{:04o}", m.root_mode);
  root["mtime"] = rfc3339_utc(m.root_mtime_sec, m.root_mtime_nsec);
  root["obj"] = m.root_object;
  root["summ"] = summary_json(m.summary);
  doc["rootEntry"] = std::move(root);
  // Times are repeated as plain integers because the text forms above are not parsed back.
  doc["standin"] = {{"startNs", m.start_ns},
                    {"endNs", m.end_ns},
                    {"rootMtime", m.root_mtime_sec},
                    {"rootMtimeNs", m.root_mtime_nsec},
                    {"maxMtime", m.summary.max_mtime_sec},
                    {"maxMtimeNs", m.summary.max_mtime_nsec}};
  return doc;
}

Result<> save_manifest(const Repository& repo, const SnapshotManifest& m) {
  std::string name = blob_name(m.id);
  // The blob name goes into sealing, and the loaders pass the same name when unsealing.
  return repo.backend().put(name, seal_json(repo.keys().encryption, name, manifest_to_json(m)));
}

// A storage failure fails the whole load, while a blob that cannot be unsealed or parsed is only
// recorded as damaged. Maintenance relies on that list to keep every chunk while one exists.
Result<ManifestList> load_manifests(const Repository& repo) {
  auto blobs = repo.backend().list(std::string(1, kSnapshotPrefix));
  if (!blobs) return std::unexpected(blobs.error());
  ManifestList out;
  for (const BlobInfo& blob : *blobs) {
    auto data = repo.backend().get(blob.name);
    if (!data) return std::unexpected(data.error());
    if (!*data) continue;  // deleted since the listing
    auto doc = unseal_json(repo.keys().encryption, blob.name, **data);
    Result<SnapshotManifest> m = doc ? manifest_from_json(*doc, blob.name) : fail(doc.error());
    // The id inside must agree with the blob's name, since finding and deleting a snapshot build
    // the name from the id.
    if (m && blob_name(m->id) != blob.name) m = fail(fmt::format("blob {} is corrupt", blob.name));
    if (!m) {
      out.damaged.push_back(m.error());
      // Dropping the prefix letter recovers the id from the name, as the contents cannot be relied
      // on here.
      out.damaged_ids.push_back(blob.name.substr(1));
      continue;
    }
    out.snapshots.push_back(std::move(*m));
  }
  // Oldest first; the id breaks ties, so equal start times still give a fixed order.
  std::sort(out.snapshots.begin(), out.snapshots.end(),
            [](const SnapshotManifest& a, const SnapshotManifest& b) {
              return std::tie(a.start_ns, a.id) < std::tie(b.start_ns, b.id);
            });
  return out;
}

Result<bool> manifest_exists(const Repository& repo, const std::string& id) {
  // Text that cannot be an id is answered without asking the storage.
  if (!looks_like_snapshot_id(id)) return false;
  auto size = repo.backend().size(blob_name(id));
  if (!size) return std::unexpected(size.error());
  return size->has_value();
}

Result<std::optional<SnapshotManifest>> find_manifest(const Repository& repo,
                                                      const std::string& id) {
  // An empty optional means "no such snapshot" and is not an error, which lets list_directory go
  // on to try the same text as an object id.
  if (!looks_like_snapshot_id(id)) return std::optional<SnapshotManifest>{};
  std::string name = blob_name(id);
  auto data = repo.backend().get(name);
  if (!data) return std::unexpected(data.error());
  if (!*data) return std::optional<SnapshotManifest>{};
  auto doc = unseal_json(repo.keys().encryption, name, **data);
  if (!doc) return std::unexpected(doc.error());
  auto m = manifest_from_json(*doc, name);
  if (!m) return std::unexpected(m.error());
  return std::optional<SnapshotManifest>{std::move(*m)};
}

Result<> delete_manifest(const Repository& repo, const std::string& id) {
  return repo.backend().remove(blob_name(id));
}

// Exactly 32 lowercase hex digits; uppercase is refused.
bool looks_like_snapshot_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace hk::standin
