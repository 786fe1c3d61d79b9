// What the destination picker offers besides typing: the mounted volumes, each marked as the
// system disk or an external one, and the user's home folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/json.h"

namespace hk {

struct SystemDiskInfo {
  std::string name;  // "{volume}（系統磁碟）" or "{volume}（外接／資料碟）"
  std::string path;
  std::string kind;  // "system" or "external"
};
void to_json(Json& json, const SystemDiskInfo& disk);

struct UserHomeInfo {
  std::string label;  // "我的電腦（{home folder name}）"
  std::string path;
  std::string os;  // "macos" or "linux"
  std::string included_summary;
};
void to_json(Json& json, const UserHomeInfo& home);

// The host's mounted volumes in its order; possibly empty, never an error.
std::vector<SystemDiskInfo> list_system_disks(
    const platform::Platform& host = platform::host_platform());

// The home folder of `env` on `host`, or nothing when there is none.
std::optional<UserHomeInfo> get_user_home_info(
    const platform::Environment& env = platform::process_environment(),
    const platform::Platform& host = platform::host_platform());

}  // namespace hk
