/*
 * Builds the set of host services on the first call and returns a reference to that same object
 * from then on.
 */
#include "kopia_bridge/storage_tools.h"

#include "kopia_bridge/space.h"
#include "targets/binaries.h"

namespace hk {

const StorageTools& host_storage_tools() {
  static const StorageTools tools{
      .find_kopia = [] { return find_binary("kopia"); },
      .available_space =
          [](const std::filesystem::path& path) { return query_available_space(path); },
      .host = &platform::host_platform(),
  };
  return tools;
}

}  // namespace hk
