// The host services the space guard and the version deletion rely on, gathered in one seam
// so that tests can substitute a free-space reading or a recording engine: finding the engine
// program, measuring free space, and the platform's system-disk rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/platform.h"

namespace hk {

struct StorageTools {
  std::function<std::optional<std::filesystem::path>()> find_kopia;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> available_space;
  const platform::Platform* host = nullptr;
};

// The real ones: find_binary("kopia"), query_available_space, host_platform().
const StorageTools& host_storage_tools();

}  // namespace hk
