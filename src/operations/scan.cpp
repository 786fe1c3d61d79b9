#include "operations/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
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

class Walk {
 public:
  Walk(const std::vector<fs::path>& excluded_roots, std::vector<ScannedFile>& files,
       std::vector<std::string>& skipped, const ExclusionRules* exclusions,
       std::vector<ScannedItem>* items)
      : files_(files), skipped_(skipped), exclusions_(exclusions), items_(items) {
    for (const fs::path& root : excluded_roots) {
      excluded_.push_back(clean_path_text(root));
      // The same folder may be reached under another name: a source given through a link
      // walks paths that never begin with the excluded root's text.
      struct stat info;
      if (::stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        excluded_folders_.insert({info.st_dev, info.st_ino});
    }
  }

  // Lists the open folder `fd` (taken over and closed) whose path text is `folder` and whose
  // relative path below the root, with a trailing "/" unless empty, is `relative` as shown
  // and `raw` in its real bytes.
  void folder(int fd, const std::string& folder, const std::string& relative,
              const std::string& raw) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      skipped_.push_back(lossy_utf8(folder));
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
      std::string full = join_path(folder, name);
      if (is_excluded(full)) continue;
      struct stat info;
      if (::fstatat(::dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        skipped_.push_back(lossy_utf8(full));
        continue;
      }
      // A plain copy keeps links as links; nothing else but files and folders is kept.
      if (S_ISLNK(info.st_mode) && items_ == nullptr) continue;
      if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
      if (exclusions_ != nullptr &&
          exclusions_->excludes(relative + std::string(name), S_ISDIR(info.st_mode)))
        continue;
      std::string key = lossy_utf8(name);
      if (S_ISDIR(info.st_mode)) key += '/';
      items.push_back({std::move(key), std::string(name), info});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.key < b.key; });
    for (Item& item : items) {
      std::string full = join_path(folder, item.name);
      std::string raw_path = raw + item.name;
      if (S_ISLNK(item.info.st_mode)) {
        items_->push_back({std::move(raw_path), facts_of(item.info), files_.size()});
      } else if (S_ISDIR(item.info.st_mode)) {
        if (excluded_folders_.contains({item.info.st_dev, item.info.st_ino})) continue;
        // O_NOFOLLOW: a folder swapped for a link after the check is refused, not entered.
        int child = ::openat(::dirfd(dir), item.name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          skipped_.push_back(lossy_utf8(full));
          continue;
        }
        if (items_ != nullptr) items_->push_back({raw_path, facts_of(item.info), files_.size()});
        this->folder(child, full, relative + item.key, raw_path + '/');
      } else {
        std::string shown = relative + item.key;
        std::optional<std::string> bytes;
        if (raw_path != shown) bytes = path_bytes_for(raw_path);
        SnapshotFileEntry entry{std::move(shown), static_cast<std::uint64_t>(item.info.st_size),
                                time_text(item.info.st_mtim.tv_sec), std::move(bytes)};
        files_.push_back({fs::path(std::move(full)), std::move(entry), facts_of(item.info)});
      }
    }
    ::closedir(dir);
  }

 private:
  bool is_excluded(const std::string& path) const {
    for (const std::string& root : excluded_)
      if (at_or_below(path, root)) return true;
    return false;
  }

  // Files of one folder often share their second; the conversion to local time is the
  // costly part of listing a file.
  const std::string& time_text(std::time_t seconds) {
    if (!last_time_ || *last_time_ != seconds) {
      last_time_ = seconds;
      last_text_ = modified_at_text(seconds);
    }
    return last_text_;
  }

  std::vector<std::string> excluded_;
  std::set<std::pair<dev_t, ino_t>> excluded_folders_;  // the same roots, by identity
  std::vector<ScannedFile>& files_;
  std::vector<std::string>& skipped_;
  const ExclusionRules* exclusions_;
  std::vector<ScannedItem>* items_;
  std::optional<std::time_t> last_time_;
  std::string last_text_;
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
  Walk(excluded_roots, files, skipped, exclusions, items).folder(fd, folder_text, relative, raw);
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
