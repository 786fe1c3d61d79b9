// Writing an index text: the exact bytes the generic JSON printer would give, without building
// a document first.
#include <charconv>

#include <simdjson.h>

#include "support/files.h"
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
