/*
 * Gathers the device name, system, architecture and version into one record and turns it into
 * JSON. The platform object reads the host's sources below a given root, while the architecture
 * and application version are fixed at build time.
 */
#include "system/device_identity.h"

namespace hk {

void to_json(Json& json, const DeviceIdentity& identity) {
  // Starting from a fresh object drops whatever the target held before.
  json = Json::object();
  json["device_name"] = identity.device_name;
  json["os"] = identity.os;
  json["arch"] = identity.arch;
  json["os_version"] = identity.os_version;
  json["app_version"] = identity.app_version;
}

// The compiler's target decides, not the running processor: a 32-bit x86 build reports "x86" on a
// 64-bit machine too.
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

DeviceIdentity device_identity(const platform::Platform& host, const std::filesystem::path& root) {
  platform::Platform::DeviceDescription description = host.describe_device(root);
  return DeviceIdentity{
      .device_name = std::move(description.device_name),
      .os = host.os_name(),
      .arch = std::string(build_arch()),
      .os_version = std::move(description.os_version),
      .app_version = HARBORKEEP_VERSION,
  };
}

DeviceIdentity get_device_identity() {
  return device_identity(platform::host_platform(), "/");
}

}  // namespace hk
