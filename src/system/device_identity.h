// The device and application description the pages show and send with update checks and
// problem reports.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "support/json.h"

namespace hk {

struct DeviceIdentity {
  std::string device_name;
  std::string os;  // "macos" or "linux"
  std::string arch;
  std::string os_version;
  std::string app_version;
};

void to_json(Json& json, const DeviceIdentity& identity);

// The processor architecture this program is built for ("x86_64", "aarch64", …).
std::string_view build_arch();

// The description from the host's sources under `root`. Never fails: missing sources give
// the host's fallback words.
DeviceIdentity device_identity(const platform::Platform& host, const std::filesystem::path& root);

// The command: this host, its real root. Waits for the system tools it runs.
DeviceIdentity get_device_identity();

}  // namespace hk
