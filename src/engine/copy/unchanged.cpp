/*
 * Keeps the list of source files as they were when stored, and reads it back for the next version.
 * SourcesWriter creates the list, buffers a line per file and writes the rest in finish, which
 * must be called: the destructor only closes the descriptor. previous_version loads the newest
 * version's list through read_sources, and the resulting SourceStates looks up entries that
 * is_unchanged can hold against a file's present facts.
 */
#include "engine/copy/unchanged.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "support/files.h"
#include "support/text.h"
#include "versions/index.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

// read_sources takes a list only if it starts with exactly these bytes, so a new line format needs
// a new header.
constexpr std::string_view kHeader = "harborkeep sources 1\n";
constexpr size_t kFlushAt = 1 << 20;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Paths go on one line: spaces, control bytes, DEL and "%" itself as %XX.
void append_escaped(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : raw) {
    // A signed char would make bytes from 0x80 up negative and escape them; as unsigned they pass
    // unchanged. "a b%" becomes "a%20b%25".
    auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte != 0x7F && byte != '%') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    if (i + 3 > text.size()) return std::nullopt;
    auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // A partial parse such as "%2g" stops after one digit, so the end is checked too.
    if (error != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Takes the number up to the next space and drops both from `line`; on an empty, partly numeric or
// overflowing field it leaves `line` as it was.
template <class Number>
bool take_number(std::string_view& line, Number& value) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  auto [end, error] = std::from_chars(line.data(), line.data() + space, value);
  if (error != std::errc() || end != line.data() + space) return false;
  line.remove_prefix(space + 1);
  return true;
}

}  // namespace

bool is_unchanged(const SourceState& state, const FileFacts& facts) {
  return state.device == facts.device && state.inode == facts.inode && state.size == facts.size &&
         same_time(state.modified, facts.modified) && same_time(state.changed, facts.changed);
}

SourcesWriter::SourcesWriter(fs::path file, struct timespec started)
    : file_(std::move(file)), trusted_before_(started) {
  // With a start at 1000 s the limit is 998 s: a time of 997.9 is listed, one of exactly 998 is
  // not, as before() is strict.
  trusted_before_.tv_sec -= kUntrustedWindow.count();
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  failed_ = fd_ < 0;
  buffer_ = kHeader;
}

SourcesWriter::~SourcesWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void SourcesWriter::add(std::string_view raw_path, const FileFacts& facts) {
  if (failed_ || !before(facts.changed, trusted_before_) ||
      !before(facts.modified, trusted_before_))
    return;
  fmt::format_to(std::back_inserter(buffer_), "{} {} {} {} {} {} {} ", facts.device, facts.inode,
                 facts.size, facts.modified.tv_sec, facts.modified.tv_nsec, facts.changed.tv_sec,
                 facts.changed.tv_nsec);
  append_escaped(buffer_, raw_path);
  buffer_ += '\n';
  if (buffer_.size() >= kFlushAt) flush();
}

// One write may take only part of the buffer, so it loops, retrying when a signal interrupts.
// After a failure the rest is dropped, as finish removes the file anyway.
void SourcesWriter::flush() {
  std::string_view rest = buffer_;
  while (!failed_ && !rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failed_ = true;
    if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
  }
  buffer_.clear();
}

void SourcesWriter::finish() {
  flush();
  // A close can still report a failed write. Clearing fd_ afterwards keeps the destructor from
  // closing it again.
  if (fd_ >= 0 && ::close(fd_) != 0) failed_ = true;
  fd_ = -1;
  if (failed_) ::unlink(file_.c_str());
}

SourceStates read_sources(const fs::path& file) {
  SourceStates states;
  auto text = read_file(file);
  if (!text || !std::string_view(*text).starts_with(kHeader)) return states;
  // Entries hold views into this text, so it sits on the heap, where its address survives a move
  // of SourceStates.
  states.text_ = std::make_unique<std::string>(std::move(*text));
  std::string_view rest = std::string_view(*states.text_).substr(kHeader.size());
  states.entries_.reserve(static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')));
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // a line cut short
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    SourceState state;
    if (!take_number(line, state.device) || !take_number(line, state.inode) ||
        !take_number(line, state.size) || !take_number(line, state.modified.tv_sec) ||
        !take_number(line, state.modified.tv_nsec) || !take_number(line, state.changed.tv_sec) ||
        !take_number(line, state.changed.tv_nsec))
      continue;
    std::string_view path = line;
    if (line.find('%') != std::string_view::npos) {
      std::optional<std::string> decoded = unescaped(line);
      if (!decoded) continue;
      // A deque keeps its elements in place as it grows at the end, so earlier views stay valid.
      path = states.decoded_.emplace_back(std::move(*decoded));
    }
    states.entries_.push_back({path, state});
  }
  return states;
}

const SourceState* SourceStates::find(std::string_view raw_path) const {
  size_t next = 0;
  return find_from(raw_path, next);
}

// With a, b, c, d listed and a, c, d asked for, c misses at b and goes through the map, which sets
// `next` to 3, where d matches at once. A path not found leaves `next` alone.
const SourceState* SourceStates::find_from(std::string_view raw_path, size_t& next) const {
  // The last entry of a path counts, as the list's own order has it.
  if (next < entries_.size() && entries_[next].path == raw_path &&
      (next + 1 == entries_.size() || entries_[next + 1].path != raw_path))
    return &entries_[next++].state;
  if (!by_path_) {
    by_path_.emplace();
    by_path_->reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) by_path_->insert_or_assign(entries_[i].path, i);
  }
  auto found = by_path_->find(raw_path);
  if (found == by_path_->end()) return nullptr;
  next = found->second + 1;
  return &entries_[found->second].state;
}

PreviousVersion previous_version(const fs::path& data_dir, std::string_view profile_id,
                                 bool open_files) {
  PreviousVersion previous;
  auto versions = list_snapshot_summaries(data_dir, profile_id);
  if (!versions || versions->empty() || !is_single_path_component(versions->back().id))
    return previous;
  fs::path folder = snapshots_dir(data_dir, profile_id) / versions->back().id;
  previous.states = read_sources(folder / kSourcesFileName);
  if (previous.states.empty() || !open_files) return previous;
  int fd = ::open((folder / "files").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // When the folder was asked for but cannot be opened, the states are dropped too, so the caller
  // gets no state without copies to link.
  if (fd >= 0)
    previous.files.emplace(fd);
  else
    previous.states = SourceStates();
  return previous;
}

}  // namespace hk
