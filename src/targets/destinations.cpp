/*
 * Turns a typed destination into a yes or no with one message and an optional detail. check_target
 * normalises the type and path and hands them to the local, NAS or cloud check. The first two
 * finish by writing a real probe file through verify_writable_dir; the cloud check asks rclone to
 * list the remote. Each check stops at its first obstacle, so the message names that one, and
 * nothing is remembered between calls.
 */
#include "targets/destinations.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "state/data_dir.h"
#include "support/process.h"
#include "support/text.h"
#include "targets/rclone_commands.h"

namespace hk {

namespace fs = std::filesystem;

namespace {

// A fixed name means that a probe left behind by an interrupted check is truncated, reused and
// removed by the next one.
constexpr const char* kProbeName = ".tdw_write_probe";

TargetCheckResult verdict(bool ok, std::string message, std::optional<std::string> detail) {
  return {ok, std::move(message), std::move(detail)};
}

std::string system_error_text(int error) {
  return std::generic_category().message(error);
}

// An existing folder is probed, anything else that exists is refused, and a missing path is judged
// by its parent. The folder itself is never created here.
TargetCheckResult check_local(std::string_view path, const platform::Platform& host) {
  if (path.empty()) return verdict(false, "請輸入本機或外接硬碟備份路徑", std::nullopt);
  // The file system gets the original bytes; only the text shown to the user is made valid UTF-8.
  std::string shown = lossy_utf8(path);
  fs::path target(path);
  std::error_code error;
  // A missing path, or one below a plain file such as "/file/sub", has type not_found and goes on
  // to the parent check. Type none means the status could not be determined.
  fs::file_status status = fs::status(target, error);
  // A path we may not even look at (a parent without search permission) may well exist: let
  // the probe say why it cannot be used rather than promise to create it.
  if (status.type() == fs::file_type::none || fs::is_directory(status)) {
    if (auto probe = verify_writable_dir(target); !probe)
      return verdict(false, probe.error(), shown);
    return verdict(true, "本機／外接硬碟目標可用且具備寫入權限", shown);
  }
  if (fs::exists(status)) return verdict(false, "目標路徑存在但不是資料夾", shown);

  // Without cleaning, the parent of "/x/New Folder/" would be "/x/New Folder" itself, which does
  // not exist. A single relative name has an empty parent and is refused as invalid.
  fs::path clean = platform::lexically_clean(target);
  fs::path parent = clean.has_relative_path() ? clean.parent_path() : fs::path();
  if (parent.empty()) return verdict(false, "無效的本機路徑格式", shown);
  // A folder right under a volumes root is a volume: when it is missing, the disk is
  // unplugged, and making the folder there would write onto the wrong disk.
  if (fs::is_directory(parent, error) && !host.is_volumes_root(parent))
    return verdict(true, "目標資料夾尚未建立，首次備份時將自動建立",
                   fmt::format("上層目錄可用：{}", path_text(parent)));
  return verdict(false, "找不到目標磁碟或上層目錄，請確認外接硬碟已連接", shown);
}

// is_directory does not need read permission on the folder; opening the listing does, so that
// second step is the actual test.
bool is_readable_folder(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return false;
  fs::directory_iterator listing(folder, error);
  return !error;
}

TargetCheckResult check_nas(std::string_view path, const platform::Platform& host) {
  if (path.empty()) return verdict(false, "請輸入 NAS (SMB) 共享路徑", std::nullopt);
  std::string shown = lossy_utf8(path);
  if (!host.is_nas_path_form(path)) {
    // The example of a mounted share names the host's own place for it.
    std::string_view example =
        host.os_name() == "macos" ? "macOS 可用 /Volumes/共享名稱" : "Linux 可用 /mnt/共享名稱";
    return verdict(
        false,
        fmt::format("NAS 路徑格式不正確（Windows 請使用 \\\\主機\\共享資料夾，{}）", example),
        shown);
  }
  fs::path folder(path);
  if (!is_readable_folder(folder))
    return verdict(false, "無法存取指定的 NAS 路徑，請確認網路連線與 SMB 掛載權限", shown);
  if (auto probe = verify_writable_dir(folder); !probe)
    return verdict(false, fmt::format("NAS 路徑可讀取但無法寫入：{}", probe.error()), shown);
  return verdict(true, "區網 NAS 共享路徑連線成功且可寫入", shown);
}

TargetCheckResult check_cloud(std::string_view path, const fs::path& data_dir,
                              const BinaryFinder& find) {
  constexpr const char* kFormat = "雲端路徑須符合 rclone 格式（例如：gdrive:Harborkeep）";
  // The first colon ends the remote: "gdrive:a:b" gives "gdrive:". Keeping the colon also means
  // `remote` has at least one character, which front() relies on.
  std::size_t colon = path.find(':');
  if (path.empty() || colon == std::string_view::npos) return verdict(false, kFormat, std::nullopt);
  std::string_view remote = path.substr(0, colon + 1);
  // rclone would read a remote beginning with "-" as one of its options.
  if (remote.front() == '-') return verdict(false, kFormat, std::nullopt);
  std::string shown = lossy_utf8(path);

  auto rclone = find("rclone");
  if (!rclone)
    return verdict(false, fmt::format("尚未在 {}/binaries/ 放置 rclone 執行檔", kDesktopFolderName),
                   fmt::format("預期遠端路徑：{}", shown));
  // Only the remote's root is listed, not the folder after the colon, so a backup folder that does
  // not exist yet still passes.
  auto output = run_command(rclone_lsd_cmd(*rclone, remote, rclone_config_path(data_dir)));
  if (!output)
    return verdict(false, fmt::format("執行 rclone 失敗：{}", output.error().message()),
                   path_text(*rclone));
  // Here rclone ran but refused, unlike the start failure above. Its trimmed error text becomes
  // the detail, and blank text becomes none.
  if (!output->success()) {
    std::string err = lossy_utf8(trim(output->err));
    return verdict(false, "尚未授權或無法存取該雲端帳號，請點擊上方雲端按鈕完成登入授權",
                   err.empty() ? std::nullopt : std::optional<std::string>(err));
  }
  return verdict(true, "雲端硬碟連線驗證成功（將透過 Kopia 進行端對端 AES-256 加密備份）",
                 fmt::format("雲端路徑：{}", shown));
}

}  // namespace

void to_json(Json& json, const TargetCheckResult& result) {
  json = Json::object();
  json["ok"] = result.ok;
  json["message"] = result.message;
  // The key is written even without a detail, as null.
  json["detail"] = result.detail ? Json(*result.detail) : Json(nullptr);
}

Result<void> verify_writable_dir(const fs::path& folder) {
  fs::path probe = folder / kProbeName;
  // O_NOFOLLOW makes open fail on a symbolic link, and O_CLOEXEC keeps the descriptor out of
  // programs started meanwhile.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("目錄無法寫入：{}", system_error_text(errno)));
  int error = 0;
  // Opening alone does not prove that data fits, for instance on a full disk. EIO keeps a failed
  // write from ending with error 0, which would read as success.
  if (::write(fd, "ok", 2) != 2) error = errno != 0 ? errno : EIO;
  // Some file systems, network ones above all, report a write error only at close. An earlier
  // write error takes precedence.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(probe.c_str());
    return fail(fmt::format("目錄無法寫入：{}", system_error_text(error)));
  }
  ::unlink(probe.c_str());
  return {};
}

TargetCheckResult check_target(std::string_view target_type, std::string_view target_path,
                               const fs::path& data_dir, const platform::Platform& host,
                               const BinaryFinder& find) {
  // `path` is a view into the caller's text, valid for this call. The type is lower-cased but not
  // trimmed.
  std::string_view path = trim(target_path);
  std::string type = to_lower_ascii(target_type);
  if (type == "local") return check_local(path, host);
  if (type == "nas") return check_nas(path, host);
  if (type == "cloud") return check_cloud(path, data_dir, find);
  return verdict(false, fmt::format("不支援的目的地類型：{}", lossy_utf8(type)), std::nullopt);
}

}  // namespace hk
