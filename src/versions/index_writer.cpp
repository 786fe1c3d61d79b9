// Writing an index text: the exact bytes the generic JSON printer would give, without building
// a document first.
#include <charconv>

#include <simdjson.h>

#include "support/files.h"
#include "support/json.h"
#include "support/text.h"
#include "versions/index_format.h"

namespace hk {

// ---------------------------------------------------------------------------------------------
// Writing. One writer for the exact bytes the generic JSON printer would give (two-space
// indentation, ": " after keys, the same escapes), without building a document first: an
// index holds the file list of every version and is rewritten on every backup.

namespace {

void append_escaped_valid(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain_from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  if (simdjson::validate_utf8(text.data(), text.size()))
    append_escaped_valid(out, text);
  else
    append_escaped_valid(out, lossy_utf8(text));
  out += '"';
}

void append_number(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void append_key(std::string& out, std::string_view indent, std::string_view key) {
  out += indent;
  out += '"';
  out += key;
  out += "\": ";
}

void append_optional(std::string& out, const std::optional<std::string>& value) {
  if (value)
    append_string(out, *value);
  else
    out += "null";
}

}  // namespace

namespace index_format {

// Output past this size goes to `sink` (when there is one) between two file entries, so that a
// streamed write never holds a whole file list as text.
constexpr size_t kFlushAt = 1 << 20;

void append_record(std::string& out, const SnapshotRecord& r, AtomicFileWriter* sink,
                   size_t* flushed) {
  constexpr std::string_view k2 = "    ", k4 = "        ";
  out += "  {\n";
  append_key(out, k2, "id"), append_string(out, r.id), out += ",\n";
  append_key(out, k2, "profile_id"), append_string(out, r.profile_id), out += ",\n";
  append_key(out, k2, "created_at"), append_string(out, r.created_at), out += ",\n";
  append_key(out, k2, "engine"), append_string(out, r.engine), out += ",\n";
  append_key(out, k2, "file_count"), append_number(out, r.file_count), out += ",\n";
  append_key(out, k2, "total_bytes"), append_number(out, r.total_bytes), out += ",\n";
  append_key(out, k2, "files");
  if (r.files.empty()) {
    out += "[],\n";
  } else {
    out += "[\n";
    for (size_t i = 0; i < r.files.size(); ++i) {
      const SnapshotFileEntry& f = r.files[i];
      out += "      {\n";
      append_key(out, k4, "relative_path"), append_string(out, f.relative_path), out += ",\n";
      append_key(out, k4, "size_bytes"), append_number(out, f.size_bytes), out += ",\n";
      append_key(out, k4, "modified_at"), append_string(out, f.modified_at);
      if (f.path_bytes)
        out += ",\n", append_key(out, k4, "path_bytes"), append_string(out, *f.path_bytes);
      out += "\n";
      out += i + 1 < r.files.size() ? "      },\n" : "      }\n";
      if (sink != nullptr && out.size() >= kFlushAt) {
        sink->write(out);
        if (flushed != nullptr) *flushed += out.size();
        out.clear();
      }
    }
    out += "    ],\n";
  }
  append_key(out, k2, "storage_dir"), append_string(out, r.storage_dir), out += ",\n";
  append_key(out, k2, "note"), append_string(out, r.note), out += ",\n";
  append_key(out, k2, "kopia_snapshot_id"), append_optional(out, r.kopia_snapshot_id), out += ",\n";
  append_key(out, k2, "kopia_root_oid"), append_optional(out, r.kopia_root_oid), out += "\n";
  out += "  }";
}

}  // namespace index_format

namespace {

size_t estimated_size(const std::vector<SnapshotRecord>& records) {
  size_t size = 2;
  for (const SnapshotRecord& r : records) {
    size += 400 + r.note.size() + r.storage_dir.size();
    for (const SnapshotFileEntry& f : r.files) size += 110 + f.relative_path.size();
  }
  return size;
}

}  // namespace

namespace {

// The compact form, as the generic printer gives it; false once a text is not valid UTF-8
// (the printer's own replacement then decides the bytes).
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}
  bool valid() const { return valid_; }

  void key(std::string_view name) {
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  void string(std::string_view text) {
    valid_ = valid_ && simdjson::validate_utf8(text.data(), text.size());
    out_ += '"';
    append_escaped_valid(out_, text);
    out_ += '"';
  }
  void number(std::uint64_t value) { append_number(out_, value); }
  void optional(const std::optional<std::string>& value) {
    if (value)
      string(*value);
    else
      out_ += "null";
  }

 private:
  std::string& out_;
  bool valid_ = true;
};

}  // namespace

std::string snapshot_record_compact_text(const SnapshotRecord& r) {
  std::string out;
  size_t estimate = 400 + r.note.size() + r.storage_dir.size();
  for (const SnapshotFileEntry& f : r.files) estimate += 80 + f.relative_path.size();
  out.reserve(estimate);
  CompactWriter w(out);
  out += '{';
  w.key("id"), w.string(r.id), out += ',';
  w.key("profile_id"), w.string(r.profile_id), out += ',';
  w.key("created_at"), w.string(r.created_at), out += ',';
  w.key("engine"), w.string(r.engine), out += ',';
  w.key("file_count"), w.number(r.file_count), out += ',';
  w.key("total_bytes"), w.number(r.total_bytes), out += ',';
  w.key("files"), out += '[';
  for (size_t i = 0; i < r.files.size(); ++i) {
    const SnapshotFileEntry& f = r.files[i];
    out += i == 0 ? "{" : ",{";
    w.key("relative_path"), w.string(f.relative_path), out += ',';
    w.key("size_bytes"), w.number(f.size_bytes), out += ',';
    w.key("modified_at"), w.string(f.modified_at);
    if (f.path_bytes) out += ',', w.key("path_bytes"), w.string(*f.path_bytes);
    out += '}';
  }
  out += "],";
  w.key("storage_dir"), w.string(r.storage_dir), out += ',';
  w.key("note"), w.string(r.note), out += ',';
  w.key("kopia_snapshot_id"), w.optional(r.kopia_snapshot_id), out += ',';
  w.key("kopia_root_oid"), w.optional(r.kopia_root_oid);
  out += '}';
  if (!w.valid()) return dump_compact(Json(r));
  return out;
}

std::string snapshot_index_to_text(const std::vector<SnapshotRecord>& records,
                                   std::vector<std::pair<size_t, size_t>>* spans) {
  if (spans != nullptr) spans->clear();
  if (records.empty()) return "[]";
  std::string out;
  out.reserve(estimated_size(records));
  out += "[\n";
  for (size_t i = 0; i < records.size(); ++i) {
    size_t start = out.size() + 2;  // past the indentation before its "{"
    index_format::append_record(out, records[i]);
    bool last = i + 1 == records.size();
    // A record's text runs up to the next token, as the reader finds it: the last one's takes
    // the line feed before the "]".
    if (spans != nullptr) spans->emplace_back(start, out.size() - start + (last ? 1 : 0));
    out += last ? "\n" : ",\n";
  }
  out += "]";
  return out;
}

}  // namespace hk
