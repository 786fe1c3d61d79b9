// The plain-copy engine used when no engine program is installed: each scanned file copied
// into the data directory, under a temporary folder name until the version is complete.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine/copy/copy_engine.h"
#include "support/text.h"
#include "versions/index.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kPausedPoll{150};

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

bool unsupported(int error) {
  return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP ||
         error == EBADF || error == EPERM;
}

// Copies the rest of `in` to `out` with copy_file_range (in-kernel, no user-space buffer);
// falls back to read and write where the kernel or file system cannot.
std::error_code copy_contents(int in, int out) {
#ifdef __linux__
  if (::ioctl(out, FICLONE, in) == 0) return {};
  bool first = true;
  while (true) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, SSIZE_MAX >> 1, 0);
    if (n > 0) {
      first = false;
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (!first || !unsupported(errno)) return last_error();
    break;  // nothing copied yet: use the portable loop
  }
#endif
  std::vector<char> buffer(1 << 20);
  while (true) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    for (ssize_t written = 0; written < n;) {
      ssize_t w = ::write(out, buffer.data() + written, static_cast<size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      written += w;
    }
  }
}

}  // namespace

std::error_code copy_file_fast(const fs::path& source, const fs::path& destination) {
  // O_NOFOLLOW and O_NONBLOCK: a file swapped for a link or a pipe since the scan is refused
  // rather than followed or waited on.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return last_error();
  struct stat info;
  std::error_code refused;
  if (::fstat(in, &info) != 0)
    refused = last_error();
  else if (!S_ISREG(info.st_mode))
    refused = std::make_error_code(std::errc::invalid_argument);
  if (refused) {
    ::close(in);
    return refused;
  }
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    std::error_code error = last_error();
    ::close(in);
    return error;
  }
  std::error_code error = copy_contents(in, out);
  if (!error && ::fchmod(out, info.st_mode & 07777) != 0) error = last_error();
  if (::close(out) != 0 && !error) error = last_error();
  ::close(in);
  if (error) ::unlink(destination.c_str());
  return error;
}

// ---------------------------------------------------------------------------------------------

Result<EngineRun> make_copy_version(const EngineInput& in) {
  const SnapshotRequest& request = in.request;
  fs::path versions_folder = snapshots_dir(request.data_dir, request.profile_id);
  std::optional<PartialVersion> partial;
  {
    auto cycle = lock_snapshot_index(request.data_dir, request.profile_id);
    if (!cycle) return std::unexpected(cycle.error());
    auto created = PartialVersion::create(versions_folder, in.name.id);
    if (!created) return std::unexpected(created.error());
    partial.emplace(std::move(*created));
  }
  fs::path files_folder = partial->files_folder();
  std::error_code error;
  fs::create_directories(files_folder, error);
  if (error) return fail("建立快照儲存目錄失敗：" + error.message());

  SnapshotRecord record{
      .id = in.name.id,
      .profile_id = request.profile_id,
      .created_at = in.name.created_at,
      .engine = std::string(kCopyEngineName),
      .storage_dir = path_text(versions_folder / in.name.id / "files"),
      .note = std::string(kFallbackNoteBase),
  };
  record.files.reserve(in.scanned.size());  // no growth slack on a list as long as the scan
  std::uint64_t handled = 0;
  std::uint64_t copied_bytes = 0;
  const OperationControl& control = in.control;
  for (ScannedFile& file : in.scanned) {
    const std::string& relative = file.entry.relative_path;
    if (control.paused.load()) {
      std::uint8_t percent =
          in.totals.bytes > 0 ? copy_percent(copied_bytes, in.totals.bytes, 0, 0) : 0;
      in.sink(progress(in.totals, "已暫停：" + relative, percent, handled, copied_bytes, true));
      while (control.paused.load() && !control.cancel_requested.load())
        std::this_thread::sleep_for(kPausedPoll);
    }
    if (control.cancel_requested.load())
      return fail("已取消本次備份，並自動清理未完成的暫存檔案");  // `partial` removes the folder

    ++handled;
    fs::path destination = files_folder / fs::path(relative);
    fs::create_directories(destination.parent_path(), error);
    if (error || copy_file_fast(file.path, destination)) {
      in.skipped.push_back(relative);
      continue;
    }
    copied_bytes += file.entry.size_bytes;
    in.sink(progress(in.totals, relative,
                     copy_percent(copied_bytes, in.totals.bytes, handled, in.totals.files), handled,
                     copied_bytes));
    record.files.push_back(std::move(file.entry));
  }
  record.file_count = record.files.size();
  record.total_bytes = copied_bytes;
  return EngineRun{std::move(record), std::move(partial)};
}

}  // namespace hk
