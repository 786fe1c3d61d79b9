/*
 * Turns what the platform layer reports about volumes and the home folder into display records,
 * and those records into JSON objects. Neither query keeps state: the host comes in as a
 * parameter, so a caller can substitute its own.
 */
#include "targets/local_disks.h"

#include <fmt/format.h>

#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

void to_json(Json& json, const SystemDiskInfo& disk) {
  json = Json::object();
  json["name"] = disk.name;
  json["path"] = disk.path;
  json["kind"] = disk.kind;
}

void to_json(Json& json, const UserHomeInfo& home) {
  json = Json::object();
  json["label"] = home.label;
  json["path"] = home.path;
  json["os"] = home.os;
  json["included_summary"] = home.included_summary;
}

std::vector<SystemDiskInfo> list_system_disks(const platform::Platform& host) {
  std::vector<SystemDiskInfo> disks;
  for (const platform::Volume& volume : host.mounted_volumes()) {
    std::string name = path_text(volume.path.filename());
    disks.push_back({fmt::format("{}{}", name, volume.system ? "（系統磁碟）" : "（外接／資料碟）"),
                     path_text(volume.path), volume.system ? "system" : "external"});
  }
  return disks;
}

std::optional<UserHomeInfo> get_user_home_info(const platform::Environment& env,
                                               const platform::Platform& host) {
  auto home = host.home_folder(env);
  if (!home) return std::nullopt;
  // Only the label uses the cleaned path. For "/home/alice/" the raw filename would be empty,
  // while the cleaned one is "alice"; the path field keeps the slash.
  std::string name = path_text(platform::lexically_clean(*home).filename());
  // A home of "/" has no last component.
  if (name.empty()) name = "我的電腦";
  return UserHomeInfo{fmt::format("我的電腦（{}）", name), path_text(*home), host.os_name(),
                      "涵蓋桌面、文件、圖片、影片、音樂與下載（已自動排除系統快取與暫存垃圾）"};
}

}  // namespace hk
