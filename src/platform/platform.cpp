#include "platform/platform.h"

#include <cstdlib>

namespace hk::platform {

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::filesystem::path lexically_clean(const std::filesystem::path& path) {
  std::filesystem::path out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

const Platform& host_platform() {
#if defined(__APPLE__)
  static const std::unique_ptr<Platform> host = make_macos_platform();
#else
  static const std::unique_ptr<Platform> host =
      make_linux_platform(default_linux_roots(process_environment()));
#endif
  return *host;
}

}  // namespace hk::platform
