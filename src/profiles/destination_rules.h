// The two rules that fill a profile's computed fields. Both only look at the file system and
// never start a process: the scheduler asks them for every profile every 20 seconds.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace hk {

// Whether the destination can be written now: cloud destinations always; otherwise the
// folder exists, or can still be created inside an existing folder that is not a volumes
// root or "/" (a missing volume does not count as reachable), and below a volumes root only
// on a mounted volume.
bool is_target_available(std::string_view target_type, std::string_view target_path,
                         const platform::Platform& host = platform::host_platform());

// Whether a "local" destination lies on the system disk; every other type never does.
bool is_system_disk_target(std::string_view target_type, std::string_view target_path,
                           const platform::Platform& host = platform::host_platform());

}  // namespace hk
