/*
 * Decides from the trimmed path text, the file system and the host's volume facts whether a
 * destination is reachable and whether it is on the system disk.
 */
#include "profiles/destination_rules.h"

#include <filesystem>
#include <system_error>

#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

bool is_target_available(std::string_view target_type, std::string_view target_path,
                         const platform::Platform& host) {
  std::string_view trimmed = trim(target_path);
  if (trimmed.empty()) return false;
  if (target_type == "cloud") return true;
  std::error_code error;
  fs::path path(trimmed);
  // Must come before the folder check: an unmounted share's leftover folder exists and would pass
  // it.
  if (host.is_below_unmounted_volume(path)) return false;
  if (fs::is_directory(path, error)) return true;
  // Without cleaning, the parent of "/Volumes/Unplugged/" would be "/Volumes/Unplugged" rather
  // than "/Volumes", and the volumes-root test would miss it.
  fs::path clean = platform::lexically_clean(path);
  if (!clean.has_relative_path()) return false;  // "/" itself has no parent
  fs::path parent = clean.parent_path();
  if (parent.empty() || !fs::is_directory(parent, error)) return false;
  return parent != fs::path("/") && !host.is_volumes_root(parent);
}

bool is_system_disk_target(std::string_view target_type, std::string_view target_path,
                           const platform::Platform& host) {
  if (target_type != "local") return false;
  return host.is_on_system_disk(fs::path(trim(target_path)));
}

}  // namespace hk
