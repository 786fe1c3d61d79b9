/*
 * Turns open files and directory listings into objects in a ContentStore and reads them back. File
 * data is cut into chunks that are stored as they are read, and a file with more than one chunk
 * gets a further JSON blob listing its chunks in order. Listings are JSON blobs whose entries name
 * the object ids of their files and subdirectories, so children have to be stored before the
 * listing that refers to them. Readers first check the id's kind and then turn JSON exceptions
 * into failed results, so damaged metadata comes back as an error naming the object.
 */
#include "objects.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace hk::standin {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Level passed to the store for chunk lists and directory listings, so they do not follow the
// level a caller picks for file data.
constexpr int kMetadataLevel = 3;

// Names and link targets go into JSON as text when they are UTF-8, else as base64.
void put_bytes_field(ordered_json& doc, const char* key, const std::string& value) {
  // The check is needed because dump() throws on a string that is not valid UTF-8. A name with
  // such bytes is written under "nameB64" and leaves "name" absent, so a reader can tell the two
  // forms apart by key alone.
  if (is_valid_utf8(value)) {
    doc[key] = value;
  } else {
    doc[std::string(key) + "B64"] = to_base64(as_bytes(value));
  }
}

// Tries the plain key first, then the "B64" one. Nullopt covers both a missing field and base64
// that does not decode; a value that is not a string throws instead, which read_directory_object
// catches.
std::optional<std::string> get_bytes_field(const json& doc, const char* key) {
  if (auto it = doc.find(key); it != doc.end()) return it->get<std::string>();
  if (auto it = doc.find(std::string(key) + "B64"); it != doc.end()) {
    auto bytes = from_base64(it->get<std::string>());
    if (!bytes) return std::nullopt;
    return as_string(*bytes);
  }
  return std::nullopt;
}

ordered_json xattrs_to_json(const Xattrs& xattrs) {
  ordered_json list = ordered_json::array();
  for (const Xattr& x : xattrs) {
    ordered_json item;
    put_bytes_field(item, "name", x.name);
    // Values are arbitrary bytes, so they are encoded in every case and need no second key.
    item["value"] = to_base64(as_bytes(x.value));
    list.push_back(std::move(item));
  }
  return list;
}

// Reports a bad item by throwing a json exception, so it must be called inside a try block such as
// the one in read_directory_object, which adds the directory's id to the message.
Xattrs xattrs_from_json(const json& list, const std::string& object) {
  Xattrs out;
  for (const auto& item : list) {
    auto name = get_bytes_field(item, "name");
    auto value = from_base64(item.at("value").get<std::string>());
    if (!name || !value) {
      throw json::other_error::create(
          501, fmt::format("an extended attribute in {} is not readable", object), nullptr);
    }
    out.push_back({std::move(*name), as_string(*value)});
  }
  return out;
}

const char* type_code(EntryType type) {
  switch (type) {
    case EntryType::kFile:
      return "f";
    case EntryType::kDirectory:
      return "d";
    case EntryType::kSymlink:
      return "s";
  }
  return "f";
}

ordered_json summary_to_json(const TreeSummary& s) {
  return {{"size", s.size},
          {"files", s.files},
          {"symlinks", s.symlinks},
          {"dirs", s.dirs},
          {"maxMtime", s.max_mtime_sec},
          {"maxMtimeNs", s.max_mtime_nsec},
          {"numFailed", s.failed}};
}

Result<Bytes> read_content(ContentStore& store, const ObjectRef& ref) {
  return store.get(ref.content);
}

}  // namespace

// Inverse of parse_object_id. Neither "I" nor "k" is a hex digit, so a prefix cannot be confused
// with the start of a bare content id.
std::string object_id_text(const ObjectRef& ref) {
  switch (ref.kind) {
    case ObjectKind::kFile:
      return content_id_hex(ref.content);
    case ObjectKind::kIndirectFile:
      return "I" + content_id_hex(ref.content);
    case ObjectKind::kDirectory:
      return "k" + content_id_hex(ref.content);
  }
  return {};
}

// Text without a known prefix keeps the default kind, kFile, and the whole of it must then parse
// as a content id. Only the form is checked here, not whether the store holds that content.
std::optional<ObjectRef> parse_object_id(std::string_view text) {
  ObjectRef ref;
  if (text.starts_with('I')) {
    ref.kind = ObjectKind::kIndirectFile;
    text.remove_prefix(1);
  } else if (text.starts_with('k')) {
    ref.kind = ObjectKind::kDirectory;
    text.remove_prefix(1);
  }
  auto id = content_id_from_hex(text);
  if (!id) return std::nullopt;
  ref.content = *id;
  return ref;
}

// Repeats three steps: fill the window from the file, let the chunker choose a cut at its front,
// store that piece and move the rest down. The error kind tells a failed read from a failed put.
// On failure `size` holds the bytes read so far, and chunks already put stay in the store without
// an object that names them.
std::expected<std::string, FileStoreError> write_file_object(ContentStore& store,
                                                             const Chunker& chunker, int fd,
                                                             int level, std::uint64_t& size,
                                                             const std::function<bool()>& stop) {
  auto source_error = [](std::string text) {
    return std::unexpected(FileStoreError{FileStoreError::kSource, std::move(text)});
  };
  auto storage_error = [](std::string text) {
    return std::unexpected(FileStoreError{FileStoreError::kStorage, std::move(text)});
  };
  const std::size_t window = chunker.params().max_size;
  // One window per thread for its whole life: a fresh one per file would cost more, in
  // page faults, than reading a small file. Left uninitialised, so only the pages a file
  // fills take memory.
  thread_local std::unique_ptr<std::uint8_t[]> storage;
  thread_local std::size_t storage_size = 0;
  // The buffer only grows. A later call on this thread with a smaller window reuses it, and the
  // span below limits that call to its own window.
  if (storage_size < window) {
    storage.reset(new std::uint8_t[window]);
    storage_size = window;
  }
  std::span<std::uint8_t> buffer(storage.get(), window);
  std::size_t filled = 0;
  bool eof = false;
  size = 0;
  std::vector<std::pair<ContentId, std::uint64_t>> chunks;
  while (true) {
    if (stop && stop()) return std::unexpected(FileStoreError{FileStoreError::kStopped, ""});
    // read() may return fewer bytes than asked for, so this goes on until the window is full or
    // the file ends. The chunker thus sees a full window or the file's tail, and cuts do not
    // depend on how the reads were split.
    while (!eof && filled < window) {
      ssize_t n = ::read(fd, buffer.data() + filled, window - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return source_error(std::strerror(errno));
      if (n == 0) eof = true;
      filled += static_cast<std::size_t>(n);
      size += static_cast<std::uint64_t>(n);
    }
    // Reached when the last cut used up the buffer before end of file had been seen: the next read
    // returns 0 and there is nothing left to store. An empty file has no chunks yet, so it passes
    // this test and is stored as one empty chunk.
    if (filled == 0 && !chunks.empty()) break;
    // The cut must be at least 1 for a non-empty view, or `filled` would never shrink and the loop
    // would not end.
    std::size_t cut = chunker.next_cut(ByteView(buffer.data(), filled));
    auto id = store.put(ByteView(buffer.data(), cut), level);
    if (!id) return storage_error(id.error());
    chunks.emplace_back(*id, cut);
    // The uncut bytes become the start of the next chunk. Source and destination can overlap,
    // hence memmove. With 100 bytes filled and a cut at 60, 40 bytes move to the front and reading
    // resumes at offset 40.
    std::memmove(buffer.data(), buffer.data() + cut, filled - cut);
    filled -= cut;
    if (filled == 0 && eof) break;
  }
  // A single chunk needs no list: its content id is the object id. The loop stores at least one
  // chunk before it ends, so `chunks` is not empty here.
  if (chunks.size() == 1) return object_id_text({ObjectKind::kFile, chunks[0].first});
  ordered_json list = ordered_json::array();
  // Each item is a two-element array, [content id in hex, length], in file order. read_file_object
  // and file_object_chunks read them by position.
  for (const auto& [id, length] : chunks) list.push_back({content_id_hex(id), length});
  std::string text = list.dump();
  auto id = store.put(as_bytes(text), kMetadataLevel, ContentKind::kMetadata);
  if (!id) return storage_error(id.error());
  return object_id_text({ObjectKind::kIndirectFile, *id});
}

// The sink may already have received earlier chunks when a later one fails, so a caller must not
// take its output as complete until this returns success. An error from the sink stops the reading
// and is returned unchanged.
Result<> read_file_object(ContentStore& store, const std::string& object,
                          const std::function<Result<>(ByteView)>& sink) {
  auto ref = parse_object_id(object);
  if (!ref || ref->kind == ObjectKind::kDirectory) {
    return fail(fmt::format("{} is not a file object", object));
  }
  if (ref->kind == ObjectKind::kFile) {
    auto data = read_content(store, *ref);
    if (!data) return std::unexpected(data.error());
    return sink(*data);
  }
  auto list_bytes = read_content(store, *ref);
  if (!list_bytes) return std::unexpected(list_bytes.error());
  std::vector<std::pair<ContentId, std::uint64_t>> chunks;
  try {
    // The whole list is parsed before any data is fetched, so a malformed list fails before the
    // sink sees a byte.
    for (const auto& item : json::parse(list_bytes->begin(), list_bytes->end())) {
      auto id = content_id_from_hex(item.at(0).get<std::string>());
      if (!id) return fail(fmt::format("object {} lists a bad content id", object));
      chunks.emplace_back(*id, item.at(1).get<std::uint64_t>());
    }
  } catch (const json::exception& e) {
    return fail(fmt::format("object {} is damaged: {}", object, e.what()));
  }
  for (const auto& [id, length] : chunks) {
    auto data = store.get(id);
    if (!data) return std::unexpected(data.error());
    // Checked before the sink is called, so a chunk of the wrong length is not passed on and
    // cannot shift the bytes that follow it.
    if (data->size() != length) return fail(fmt::format("object {} is damaged", object));
    if (auto sent = sink(*data); !sent) return sent;
  }
  return {};
}

// For a file of one chunk this does not touch the store and takes `size` on trust from the caller.
// For an indirect file `size` is ignored and the lengths come from the list.
Result<FileChunks> file_object_chunks(ContentStore& store, const std::string& object,
                                      std::uint64_t size) {
  auto ref = parse_object_id(object);
  if (!ref || ref->kind == ObjectKind::kDirectory) {
    return fail(fmt::format("{} is not a file object", object));
  }
  FileChunks out;
  if (ref->kind == ObjectKind::kFile) {
    out.data.emplace_back(ref->content, size);
    return out;
  }
  out.list = ref->content;
  auto list_bytes = read_content(store, *ref);
  if (!list_bytes) return std::unexpected(list_bytes.error());
  try {
    for (const auto& item : json::parse(list_bytes->begin(), list_bytes->end())) {
      auto id = content_id_from_hex(item.at(0).get<std::string>());
      if (!id) return fail(fmt::format("object {} lists a bad content id", object));
      out.data.emplace_back(*id, item.at(1).get<std::uint64_t>());
    }
  } catch (const json::exception& e) {
    return fail(fmt::format("object {} is damaged: {}", object, e.what()));
  }
  return out;
}

Result<std::vector<ContentId>> file_object_contents(ContentStore& store,
                                                    const std::string& object) {
  // The lengths are dropped below, so 0 will do as the size. A content id that occurs several
  // times in the file is returned as many times.
  auto chunks = file_object_chunks(store, object, 0);
  if (!chunks) return std::unexpected(chunks.error());
  std::vector<ContentId> ids;
  if (chunks->list) ids.push_back(*chunks->list);
  for (const auto& [id, length] : chunks->data) ids.push_back(id);
  return ids;
}

// Entries are written in the order given, without sorting. Fields that do not apply to an entry's
// type are left out, and read_directory_object fills in defaults for them, so a new optional field
// needs a default there too.
Result<std::string> write_directory_object(ContentStore& store, const Directory& dir) {
  ordered_json entries = ordered_json::array();
  for (const DirEntry& e : dir.entries) {
    ordered_json item;
    put_bytes_field(item, "name", e.name);
    item["type"] = type_code(e.type);
    item["mode"] = e.mode;
    item["mtime"] = e.mtime_sec;
    item["mtimeNs"] = e.mtime_nsec;
    item["size"] = e.size;
    item["uid"] = e.uid;
    item["gid"] = e.gid;
    if (e.type == EntryType::kFile) {
      item["ino"] = e.ino;
      item["ctime"] = e.ctime_sec;
      item["ctimeNs"] = e.ctime_nsec;
      // A file with a single name gets neither key, so `links` and `dev` read back as 0.
      if (e.links > 1) {
        item["links"] = e.links;
        item["dev"] = e.dev;
      }
      if (!e.xattrs.empty()) item["xattrs"] = xattrs_to_json(e.xattrs);
    }
    // A link carries its target in the listing and has no object; files and directories are the
    // reverse.
    if (e.type == EntryType::kSymlink) {
      put_bytes_field(item, "target", e.target);
    } else {
      item["obj"] = e.object;
    }
    entries.push_back(std::move(item));
  }
  ordered_json doc;
  doc["stream"] = "standin:directory";
  doc["entries"] = std::move(entries);
  doc["summary"] = summary_to_json(dir.summary);
  doc["self"] = {{"mode", dir.self_mode},
                 {"mtime", dir.self_mtime_sec},
                 {"mtimeNs", dir.self_mtime_nsec},
                 {"uid", dir.self_uid},
                 {"gid", dir.self_gid}};
  if (!dir.self_xattrs.empty()) doc["self"]["xattrs"] = xattrs_to_json(dir.self_xattrs);
  doc["xattrs"] = true;  // entries without "xattrs" have none
  std::string text = doc.dump();
  auto id = store.put(as_bytes(text), kMetadataLevel, ContentKind::kMetadata);
  if (!id) return std::unexpected(id.error());
  return object_id_text({ObjectKind::kDirectory, *id});
}

// Any missing required key, wrong type or parse error fails the whole listing; a partly filled
// Directory is not returned.
Result<Directory> read_directory_object(ContentStore& store, const std::string& object) {
  auto ref = parse_object_id(object);
  if (!ref || ref->kind != ObjectKind::kDirectory) {
    return fail(fmt::format("{} is not a directory object", object));
  }
  auto bytes = read_content(store, *ref);
  if (!bytes) return std::unexpected(bytes.error());
  Directory dir;
  try {
    auto doc = json::parse(bytes->begin(), bytes->end());
    if (doc.at("stream").get<std::string>() != "standin:directory") {
      return fail(fmt::format("object {} is not a directory listing", object));
    }
    for (const auto& item : doc.at("entries")) {
      DirEntry e;
      auto name = get_bytes_field(item, "name");
      if (!name) return fail(fmt::format("directory {} holds an entry without a name", object));
      e.name = std::move(*name);
      std::string type = item.at("type").get<std::string>();
      if (type == "f") {
        e.type = EntryType::kFile;
      } else if (type == "d") {
        e.type = EntryType::kDirectory;
      } else if (type == "s") {
        e.type = EntryType::kSymlink;
      } else {
        return fail(fmt::format("directory {} holds an entry of unknown type", object));
      }
      // Keeps the permission, set-id and sticky bits and drops file type bits: 0100644 becomes
      // 0644.
      e.mode = item.at("mode").get<std::uint32_t>() & 07777;
      e.mtime_sec = item.at("mtime").get<std::int64_t>();
      e.mtime_nsec = item.at("mtimeNs").get<std::uint32_t>();
      e.size = item.at("size").get<std::uint64_t>();
      // Read with defaults because these keys can be absent: listings may lack them, and the inode
      // and ctime are written for files only.
      e.uid = item.value("uid", 0u);
      e.gid = item.value("gid", 0u);
      e.ino = item.value("ino", std::uint64_t{0});
      e.ctime_sec = item.value("ctime", std::int64_t{0});
      e.ctime_nsec = item.value("ctimeNs", 0u);
      if (auto links = item.find("links"); links != item.end()) {
        e.links = links->get<std::uint64_t>();
        e.dev = item.value("dev", std::uint64_t{0});
      }
      if (auto x = item.find("xattrs"); x != item.end()) e.xattrs = xattrs_from_json(*x, object);
      if (e.type == EntryType::kSymlink) {
        auto target = get_bytes_field(item, "target");
        if (!target) return fail(fmt::format("directory {} holds a link without target", object));
        e.target = std::move(*target);
      } else {
        e.object = item.at("obj").get<std::string>();
      }
      dir.entries.push_back(std::move(e));
    }
    const auto& s = doc.at("summary");
    dir.summary.size = s.at("size").get<std::uint64_t>();
    dir.summary.files = s.at("files").get<std::uint64_t>();
    dir.summary.symlinks = s.at("symlinks").get<std::uint64_t>();
    dir.summary.dirs = s.at("dirs").get<std::uint64_t>();
    dir.summary.max_mtime_sec = s.at("maxMtime").get<std::int64_t>();
    dir.summary.max_mtime_nsec = s.at("maxMtimeNs").get<std::uint32_t>();
    dir.summary.failed = s.at("numFailed").get<std::uint64_t>();
    const auto& self = doc.at("self");
    dir.self_mode = self.at("mode").get<std::uint32_t>() & 07777;
    dir.self_mtime_sec = self.at("mtime").get<std::int64_t>();
    dir.self_mtime_nsec = self.at("mtimeNs").get<std::uint32_t>();
    // Presence of the key is recorded because a uid of 0 is also a real owner, so the value alone
    // cannot say whether it was stored.
    dir.self_owner_known = self.contains("uid");
    dir.self_uid = self.value("uid", 0u);
    dir.self_gid = self.value("gid", 0u);
    if (auto x = self.find("xattrs"); x != self.end()) {
      dir.self_xattrs = xattrs_from_json(*x, object);
    }
    // A listing without the marker yields false, although the struct's own default is true.
    dir.records_xattrs = doc.value("xattrs", false);
  } catch (const json::exception& e) {
    return fail(fmt::format("directory {} is damaged: {}", object, e.what()));
  }
  return dir;
}

}  // namespace hk::standin
