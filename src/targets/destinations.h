// Destination checks: the one-sentence verdict of `check_target` for a destination typed in
// the profile editor, and the write probe that proves a folder accepts files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "support/json.h"
#include "support/result.h"
#include "targets/binaries.h"

namespace hk {

struct TargetCheckResult {
  bool ok = false;
  std::string message;
  std::optional<std::string> detail;
};
void to_json(Json& json, const TargetCheckResult& result);

// Writes ".tdw_write_probe" with "ok" directly inside `folder` and removes it again (a failed
// removal is ignored). Error: "目錄無法寫入：{system error}". An existing probe that is a
// symbolic link is refused rather than followed, so the probe never truncates another file.
Result<void> verify_writable_dir(const std::filesystem::path& folder);

// The verdict for a destination of `target_type` ("local", "nas", "cloud", any case) at
// `target_path` (trimmed here). Never fails: every problem is a result with `ok` false. A
// cloud check runs rclone (found through `find`) with the data directory's rclone.conf and
// waits for it on the calling thread.
TargetCheckResult check_target(std::string_view target_type, std::string_view target_path,
                               const std::filesystem::path& data_dir,
                               const platform::Platform& host = platform::host_platform(),
                               const BinaryFinder& find = find_binary);

}  // namespace hk
