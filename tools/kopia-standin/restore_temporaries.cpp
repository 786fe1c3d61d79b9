/*
 * Builds the names restores write under before renaming, and sweeps a folder for such names left
 * behind. The process id put into each new name is what the sweep reads back: a name whose process
 * still exists is spared.
 */
#include "restore_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bytes.h"

namespace hk::standin {

namespace {

constexpr std::string_view kTempPrefix = ".standin-restore-";

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True for a temporary of a restore that no longer runs: "<prefix><pid>-<16 hex>" whose
// process is gone, or "<prefix><16 hex>" as earlier versions named them.
bool is_stale_temporary(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  std::string_view rest = name.substr(kTempPrefix.size());
  if (rest.size() == 16 && is_hex(rest)) return true;
  auto dash = rest.find('-');
  if (dash == std::string_view::npos || rest.size() - dash - 1 != 16 ||
      !is_hex(rest.substr(dash + 1))) {
    return false;
  }
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  // The digits must fill everything before the dash, so "12x-" is rejected; zero or a negative id
  // would make kill address a process group.
  if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return false;
  // Signal 0 only probes. EPERM means the process exists under another user, so only ESRCH counts
  // as gone.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::string restore_temporary_name() {
  return fmt::format("{}{}-{}", kTempPrefix, ::getpid(), to_hex(random_bytes(8)));
}

void remove_stale_restore_temporaries(int fd) {
  // closedir closes the descriptor it was given, so a duplicate keeps the caller's `fd` open.
  int copy = ::dup(fd);
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!dir) {
    if (copy >= 0) ::close(copy);
    return;
  }
  // Names are collected first, so nothing is deleted while the folder is being read.
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir)) {
    if (is_stale_temporary(e->d_name)) stale.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ::unlinkat(fd, name.c_str(), 0);
  }
}

}  // namespace hk::standin
