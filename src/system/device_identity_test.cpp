/*
 * Checks the device description against small imitation file systems: text files under etc for
 * Linux and shell scripts in place of the system tools for macOS. The root folder passed to
 * device_identity leads the platform object to these instead of the real ones. Besides the normal
 * readings, the tests fix the fallback words for missing, blank or failing sources.
 */
#include "system/device_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "testing/script.h"
#include "testing/temp_dir.h"

namespace hk {
namespace {

using testing::TempDir;
using testing::write_script;
using testing::write_text;

std::string kernel_host_name() {
  // One byte more than is offered to gethostname, and zeroed, so the name stays terminated even if
  // it is cut. If the call fails the result is the empty string.
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

TEST(DeviceIdentity, LinuxFromMachineInfoAndOsRelease) {
  TempDir root;
  // The value contains escaped quotes, so the file holds \" where the expected name has a plain
  // quote; the JSON below escapes them once more.
  write_text(root / "etc/machine-info",
             "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Alice's \\\"Laptop\\\"\"\n");
  write_text(
      root / "etc/os-release",
      "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  auto host = platform::make_linux_platform({});
  DeviceIdentity identity = device_identity(*host, root.path());
  EXPECT_EQ(identity.device_name, "Alice's \"Laptop\"");
  EXPECT_EQ(identity.os, "linux");
  EXPECT_EQ(identity.arch, build_arch());
  EXPECT_EQ(identity.os_version, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(identity.app_version, "0.1.0");
  Json json = identity;
  // The dumped text is compared exactly, so the order of the keys matters as well as their values.
  EXPECT_EQ(json.dump(),
            R"({"device_name":"Alice's \"Laptop\"","os":"linux","arch":")" +
                std::string(build_arch()) +
                R"j(","os_version":"Debian GNU/Linux 12 (bookworm)","app_version":"0.1.0"})j");
}

TEST(DeviceIdentity, LinuxFallbacks) {
  auto host = platform::make_linux_platform({});
  // Without machine-info the kernel's host name is expected, and "Linux" when that is empty too,
  // so the test does not depend on how the machine is named.
  std::string host_name = kernel_host_name().empty() ? "Linux" : kernel_host_name();
  struct Case {
    const char* name;
    const char* machine_info;  // nullptr: no file
    const char* os_release;
    const char* device_name;  // nullptr: the kernel's host name
    const char* os_version;
  } cases[] = {
      {"no files", nullptr, nullptr, nullptr, "Linux"},
      {"blank values", "PRETTY_HOSTNAME=\"  \"\n", "PRETTY_NAME=\n", nullptr, "Linux"},
      {"single quotes, unquoted", "PRETTY_HOSTNAME='Büro PC'\n", "PRETTY_NAME=Arch\n", "Büro PC",
       "Arch"},
      {"key only as a prefix", "PRETTY_HOSTNAME_X=no\n", "XPRETTY_NAME=\"no\"\n", nullptr, "Linux"},
  };
  // Each case gets a new root, so a file from one case cannot stand in for a missing one in the
  // next. A value of two spaces counts as blank, and a key must match in full, not just at its
  // start or end.
  for (const Case& c : cases) {
    TempDir root;
    if (c.machine_info) write_text(root / "etc/machine-info", c.machine_info);
    if (c.os_release) write_text(root / "etc/os-release", c.os_release);
    DeviceIdentity identity = device_identity(*host, root.path());
    EXPECT_EQ(identity.device_name, c.device_name ? c.device_name : host_name) << c.name;
    EXPECT_EQ(identity.os_version, c.os_version) << c.name;
  }
}

TEST(DeviceIdentity, MacFromScutilAndSwVers) {
  auto host = platform::make_macos_platform();
  TempDir root;
  // The stand-ins answer only when asked exactly as the real tools are.
  write_script(root / "usr/sbin/scutil",
               "[ \"$*\" = '--get ComputerName' ] && printf '  Studio Mac \\n' || echo wrong\n");
  write_script(root / "usr/bin/sw_vers",
               "[ \"$*\" = '-productVersion' ] && printf '14.5\\n' || echo wrong\n");
  // The name is printed with spaces around it and expected without them; the version gains the
  // "macOS " prefix.
  DeviceIdentity identity = device_identity(*host, root.path());
  EXPECT_EQ(identity.device_name, "Studio Mac");
  EXPECT_EQ(identity.os, "macos");
  EXPECT_EQ(identity.os_version, "macOS 14.5");

  // Two ways of giving no answer: one tool fails with a message on the error stream, the other
  // succeeds but prints nothing. Neither the message nor a bare prefix with a trailing space may
  // show up.
  TempDir silent;
  write_script(silent / "usr/sbin/scutil", "echo 'no such key' >&2; exit 1\n");
  write_script(silent / "usr/bin/sw_vers", "exit 0\n");
  identity = device_identity(*host, silent.path());
  EXPECT_EQ(identity.device_name, "Mac");
  EXPECT_EQ(identity.os_version, "macOS");

  // Here the tools do not exist at all, which must give the same words as tools without an answer.
  TempDir empty;
  identity = device_identity(*host, empty.path());
  EXPECT_EQ(identity.device_name, "Mac");
  EXPECT_EQ(identity.os_version, "macOS");
}

TEST(DeviceIdentity, ArchIsTheBuildsArchitecture) {
#if defined(__x86_64__)
  EXPECT_EQ(build_arch(), "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(build_arch(), "aarch64");
#endif
  // This goes through the real host rather than a temporary root, so the test expects to run on
  // Linux.
  EXPECT_EQ(get_device_identity().os, "linux");
}

}  // namespace
}  // namespace hk
