#include "operations/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "support/files.h"
#include "support/text.h"
#include "versions/index.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

// Lower-cased: the engine's repository folder name is one of them.
constexpr std::array<std::string_view, 31> kExcludedNames = {
    ".git",
    ".npm",
    "venv",
    ".venv",
    ".trash",
    ".cache",
    ".cargo",
    "target",
    "library",
    "appdata",
    ".rustup",
    ".docker",
    ".gemini",
    ".trashes",
    ".ds_store",
    "thumbs.db",
    ".fseventsd",
    ".pnpm-store",
    "__pycache__",
    "node_modules",
    "$recycle.bin",
    "pagefile.sys",
    "hiberfil.sys",
    "swapfile.sys",
    "local settings",
    ".spotlight-v100",
    ".temporaryitems",
    "tidewatchrepo",
    "application data",
    ".documentrevisions-v100",
    "system volume information",
};

constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // U+212A, lower-cases to "k"

// Full Unicode lower-casing, as far as it can change the outcome of matching against the
// ASCII patterns above: every other character that is not ASCII lower-cases to characters
// that are not ASCII either (U+0130 gains a combining mark), so such characters can never
// complete a match and are kept as they are.
std::string_view fold_case(std::string_view name, std::string& buffer) {
  buffer.clear();
  for (size_t i = 0; i < name.size();) {
    if (name.substr(i, kKelvinSign.size()) == kKelvinSign) {
      buffer += 'k';
      i += kKelvinSign.size();
      continue;
    }
    char c = name[i++];
    buffer += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return buffer;
}

// Path text for comparisons: lexically normal, no trailing separator.
std::string clean_path_text(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? std::string(".") : text;
}

std::string join_path(const std::string& folder, std::string_view name) {
  std::string full;
  full.reserve(folder.size() + 1 + name.size());
  full += folder;
  if (full.empty() || full.back() != '/') full += '/';
  full += name;
  return full;
}

bool at_or_below(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// What the walk found in one folder, in walk order: its files, the links and folders among
// them, and what could not be read. Each folder below has its own, so that folders can be
// listed on several threads and the whole put together in the order one thread would find it.
struct Found {
  enum class Kind : std::uint8_t { file, link, folder, skipped };
  struct Piece {
    Kind kind;
    std::uint32_t index;  // into the list of its kind
  };
  std::vector<Piece> pieces;
  std::vector<ScannedFile> files;
  std::vector<ScannedItem> links;
  std::vector<ScannedItem> folder_items;  // with `folders` below, one each
  std::vector<std::unique_ptr<Found>> folders;
  std::vector<std::string> skipped;

  void skip(std::string text) {
    pieces.push_back({Kind::skipped, static_cast<std::uint32_t>(skipped.size())});
    skipped.push_back(std::move(text));
  }
};

// One folder to list: its open descriptor (the task's own), its path text, and its relative
// path below the root, with a trailing "/" unless empty, as shown and in its real bytes.
struct FolderTask {
  int fd = -1;
  std::string folder;
  std::string relative;
  std::string raw;
  Found* into = nullptr;
};

class Walk {
 public:
  Walk(const std::vector<fs::path>& excluded_roots, const ExclusionRules* exclusions,
       bool want_items)
      : exclusions_(exclusions), want_items_(want_items) {
    for (const fs::path& root : excluded_roots) {
      excluded_.push_back(clean_path_text(root));
      // The same folder may be reached under another name: a source given through a link
      // walks paths that never begin with the excluded root's text.
      struct stat info;
      if (::stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        excluded_folders_.insert({info.st_dev, info.st_ino});
    }
  }

  // Lists the whole tree below `first` on up to `threads` threads (this one among them).
  void run(FolderTask first, unsigned threads) {
    pending_.push_back(std::move(first));
    std::vector<std::thread> helpers;
    try {
      for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No more threads to be had: the ones there are (this one at least) list it all.
    }
    work();
    for (std::thread& helper : helpers) helper.join();
  }

  // Puts the folders' findings together in walk order.
  void collect(Found& found, std::vector<ScannedFile>& files, std::vector<std::string>& skipped,
               std::vector<ScannedItem>* items) const {
    for (const Found::Piece& piece : found.pieces) {
      switch (piece.kind) {
        case Found::Kind::file:
          files.push_back(std::move(found.files[piece.index]));
          break;
        case Found::Kind::link:
          found.links[piece.index].files_before = files.size();
          items->push_back(std::move(found.links[piece.index]));
          break;
        case Found::Kind::folder:
          if (items != nullptr) {
            found.folder_items[piece.index].files_before = files.size();
            items->push_back(std::move(found.folder_items[piece.index]));
          }
          collect(*found.folders[piece.index], files, skipped, items);
          break;
        case Found::Kind::skipped:
          skipped.push_back(std::move(found.skipped[piece.index]));
          break;
      }
    }
  }

 private:
  // Listing and stat calls wait for the file system one at a time; a few threads, each on a
  // folder of its own, keep several in flight. Beyond this many waiting folders, a thread lists
  // the next one itself, so that the open folders stay bounded.
  static constexpr size_t kMaxPending = 256;

  // Files of one folder often share their second; the conversion to local time is the
  // costly part of listing a file. One a thread.
  struct TimeText {
    std::optional<std::time_t> seconds;
    std::string text;
    const std::string& of(std::time_t at) {
      if (!seconds || *seconds != at) {
        seconds = at;
        text = modified_at_text(at);
      }
      return text;
    }
  };

  void work() {
    TimeText times;
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return !pending_.empty() || busy_ == 0; });
      if (pending_.empty()) return;  // nothing waiting and nobody listing: the walk is over
      FolderTask task = std::move(pending_.back());
      pending_.pop_back();
      ++busy_;
      lock.unlock();
      folder(std::move(task), times);
      lock.lock();
      if (--busy_ == 0 && pending_.empty()) changed_.notify_all();
    }
  }

  void add(FolderTask task, TimeText& times) {
    {
      std::lock_guard lock(mutex_);
      if (pending_.size() < kMaxPending) {
        pending_.push_back(std::move(task));
        changed_.notify_one();
        return;
      }
    }
    folder(std::move(task), times);
  }

  // Lists one folder (its descriptor taken over and closed) into `task.into`, handing the
  // folders below on as tasks of their own.
  void folder(FolderTask task, TimeText& times) {
    Found& found = *task.into;
    DIR* dir = ::fdopendir(task.fd);
    if (dir == nullptr) {
      ::close(task.fd);
      found.skip(lossy_utf8(task.folder));
      return;
    }
    // Each folder's entries go out in the order of their relative paths ("/" after a folder's
    // name), so that a whole walk comes out already sorted and the sort after it has nothing
    // to move; ties keep the order the folder listed them in.
    struct Item {
      std::string key;  // lossy name, with "/" for a folder
      std::string name;
      struct stat info;
    };
    std::vector<Item> items;
    while (true) {
      errno = 0;
      dirent* item = ::readdir(dir);
      if (item == nullptr) break;  // the end, or an entry that cannot be read: nothing more
      std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      if (should_exclude(name)) continue;
      std::string full = join_path(task.folder, name);
      if (is_excluded(full)) continue;
      struct stat info;
      if (::fstatat(::dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        found.skip(lossy_utf8(full));
        continue;
      }
      // A plain copy keeps links as links; nothing else but files and folders is kept.
      if (S_ISLNK(info.st_mode) && !want_items_) continue;
      if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
      if (exclusions_ != nullptr &&
          exclusions_->excludes(task.relative + std::string(name), S_ISDIR(info.st_mode)))
        continue;
      std::string key = lossy_utf8(name);
      if (S_ISDIR(info.st_mode)) key += '/';
      items.push_back({std::move(key), std::string(name), info});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.key < b.key; });
    auto piece = [](Found::Kind kind, size_t index) {
      return Found::Piece{kind, static_cast<std::uint32_t>(index)};
    };
    for (Item& item : items) {
      std::string full = join_path(task.folder, item.name);
      std::string raw_path = task.raw + item.name;
      if (S_ISLNK(item.info.st_mode)) {
        found.pieces.push_back(piece(Found::Kind::link, found.links.size()));
        found.links.push_back({std::move(raw_path), facts_of(item.info), 0});
      } else if (S_ISDIR(item.info.st_mode)) {
        if (excluded_folders_.contains({item.info.st_dev, item.info.st_ino})) continue;
        // O_NOFOLLOW: a folder swapped for a link after the check is refused, not entered.
        int child = ::openat(::dirfd(dir), item.name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          found.skip(lossy_utf8(full));
          continue;
        }
        found.pieces.push_back(piece(Found::Kind::folder, found.folders.size()));
        found.folder_items.push_back({raw_path, facts_of(item.info), 0});
        Found* below = found.folders.emplace_back(std::make_unique<Found>()).get();
        add({child, std::move(full), task.relative + item.key, raw_path + '/', below}, times);
      } else {
        std::string shown = task.relative + item.key;
        std::optional<std::string> bytes;
        if (raw_path != shown) bytes = path_bytes_for(raw_path);
        SnapshotFileEntry entry{std::move(shown), static_cast<std::uint64_t>(item.info.st_size),
                                times.of(item.info.st_mtim.tv_sec), std::move(bytes)};
        found.pieces.push_back(piece(Found::Kind::file, found.files.size()));
        found.files.push_back({fs::path(std::move(full)), std::move(entry), facts_of(item.info)});
      }
    }
    ::closedir(dir);
  }

  bool is_excluded(const std::string& path) const {
    for (const std::string& root : excluded_)
      if (at_or_below(path, root)) return true;
    return false;
  }

  std::vector<std::string> excluded_;
  std::set<std::pair<dev_t, ino_t>> excluded_folders_;  // the same roots, by identity
  const ExclusionRules* exclusions_;
  const bool want_items_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FolderTask> pending_;  // guarded by mutex_; the newest first, as a walk goes
  size_t busy_ = 0;                  // guarded by mutex_: threads listing a folder
};

}  // namespace

bool should_exclude(std::string_view name) {
  if (name.starts_with("~$")) return true;
  thread_local std::string buffer;
  std::string_view lower = fold_case(name, buffer);
  for (std::string_view excluded : kExcludedNames)
    if (lower == excluded) return true;
  return lower.starts_with("ntuser.dat") || lower.ends_with(".tmp");
}

std::string modified_at_text(std::optional<std::time_t> seconds) {
  if (!seconds) return "-";
  std::tm tm{};
  if (::localtime_r(&*seconds, &tm) == nullptr) return "-";
  char buffer[64];
  size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  if (length == 0) return "-";
  return std::string(buffer, length);
}

namespace {

unsigned scan_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

}  // namespace

Result<void> scan_source_files(const fs::path& root, const fs::path& folder,
                               const std::vector<fs::path>& excluded_roots,
                               std::vector<ScannedFile>& files, std::vector<std::string>& skipped,
                               const ExclusionRules* exclusions, std::vector<ScannedItem>* items) {
  raise_open_file_limit();
  if (exclusions != nullptr && exclusions->empty()) exclusions = nullptr;
  std::string root_text = clean_path_text(root);
  std::string folder_text = clean_path_text(folder);
  std::string relative, raw;
  if (folder_text != root_text) {
    if (!at_or_below(folder_text, root_text))
      return fail(fmt::format("計算相對路徑失敗：{} 不在 {} 之下", lossy_utf8(folder_text),
                              lossy_utf8(root_text)));
    size_t start = root_text == "/" ? 1 : root_text.size() + 1;
    raw = folder_text.substr(start) + "/";
    relative = lossy_utf8(raw);
  }
  int fd = ::open(folder_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (folder_text == root_text)
      return fail(fmt::format("無法讀取目錄 {}：{}", path_text(folder), system_error_text(error)));
    skipped.push_back(path_text(folder));
    return {};
  }
  Walk walk(excluded_roots, exclusions, items != nullptr);
  Found found;
  walk.run({fd, folder_text, relative, raw, &found}, scan_threads());
  walk.collect(found, files, skipped, items);
  return {};
}

void sort_by_relative_path(std::vector<ScannedFile>& files) {
  auto by_path = [](const ScannedFile& a, const ScannedFile& b) {
    return a.entry.relative_path < b.entry.relative_path;
  };
  // A walk's own order is nearly always this one already; a stable sort would leave it as is.
  if (std::is_sorted(files.begin(), files.end(), by_path)) return;
  std::stable_sort(files.begin(), files.end(), [](const ScannedFile& a, const ScannedFile& b) {
    return a.entry.relative_path < b.entry.relative_path;
  });
}

Result<bool> has_source_changed(const fs::path& data_dir, std::string_view profile_id,
                                const fs::path& source_path,
                                const std::vector<std::string>& exclusions) {
  std::optional<SnapshotRecord> newest_version;  // only the newest version's list is compared
  HK_ASSIGN_OR_RETURN(newest_version, newest_snapshot(data_dir, profile_id));
  if (!newest_version) return true;
  std::error_code error;
  if (!fs::is_directory(source_path, error))
    return fail("來源資料夾不存在或無法存取：" + path_text(source_path));
  std::vector<fs::path> excluded = {data_dir};
  if (fs::path canonical = fs::canonical(data_dir, error); !error) excluded.push_back(canonical);
  std::vector<ScannedFile> files;
  std::vector<std::string> skipped;
  ExclusionRules rules(exclusions);
  HK_RETURN_IF_ERROR(scan_source_files(source_path, source_path, excluded, files, skipped, &rules));
  sort_by_relative_path(files);
  const std::vector<SnapshotFileEntry>& newest = newest_version->files;
  if (files.size() != newest.size()) return true;
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i].entry != newest[i]) return true;
  return false;
}

}  // namespace hk
