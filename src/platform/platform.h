// Host facts behind one seam: where the installed application keeps its data, which folders
// are volume roots, what counts as the system disk, and how the host names itself. Each host
// has one implementation; both compile everywhere and take their roots as parameters so that
// tests point them at temporary folders. The running build uses `host_platform()`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hk::platform {

// Reads an environment variable; empty optional when unset. Injected so tests own the
// environment.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
Environment process_environment();

// A mounted volume offered as a destination: its folder, and whether it is the system disk.
struct Volume {
  std::filesystem::path path;
  bool system = false;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // "macos" or "linux", as reported to the pages.
  virtual std::string os_name() const = 0;

  // The data directory of an installed application, or nothing when the environment gives no
  // home for it.
  virtual std::optional<std::filesystem::path> installed_data_dir(const Environment& env) const = 0;

  // True for the folders under which removable and network volumes appear (their parent
  // being one of these means the volume itself is missing).
  virtual bool is_volumes_root(const std::filesystem::path& folder) const = 0;

  // True when `path` (absolute, trimmed, not necessarily existing) lies on the system disk.
  virtual bool is_on_system_disk(const std::filesystem::path& path) const = 0;

  // True when `path` lies below a volumes root but no volume is mounted on the way to it: a
  // share mounted at a lasting mount point leaves its empty folder behind when it goes away,
  // and what is found there then belongs to the system disk.
  virtual bool is_below_unmounted_volume(const std::filesystem::path& path) const = 0;

  // The volumes the destination picker offers, in the host's order. Swallows every error: an
  // unreadable listing gives an empty list, an unreadable entry is skipped.
  virtual std::vector<Volume> mounted_volumes() const = 0;

  // The user's home folder: HOME, else USERPROFILE when HOME is unset; nothing when neither is
  // set or the value is not an existing folder.
  virtual std::optional<std::filesystem::path> home_folder(const Environment& env) const = 0;

  // True for the path forms of a mounted network share (trimmed text): "\\host\share",
  // "//host/share", "/Volumes/…", "/mnt/…", and on Linux also the folders under the volumes
  // roots and GVfs mounts ("/run/user/<uid>/gvfs/…").
  virtual bool is_nas_path_form(std::string_view path) const = 0;

  // System integration

  // The per-user entry that starts the application at login, or nothing when the environment
  // gives no home for it.
  virtual std::optional<std::filesystem::path> autostart_entry_path(
      const Environment& env) const = 0;
  // The whole entry file that starts `program` (the running executable, as text) with
  // "--minimized" at the user's next login.
  virtual std::string autostart_entry(const std::string& program) const = 0;
  // The error texts that name the host's autostart folder: it is unknown; it cannot be made.
  virtual std::string autostart_dir_unknown_text() const = 0;
  virtual std::string autostart_dir_create_failed_text(const std::string& error) const = 0;

  // The program that opens a folder or a link with the user's default application; looked up
  // on the search path.
  virtual std::string opener_program() const = 0;

  struct DeviceDescription {
    std::string device_name;
    std::string os_version;
  };
  // The computer's name and the operating system's name and version, with the host's fallback
  // words when the sources give nothing. `root` is the file-system root the sources are found
  // under ("/" on a real host). May run short-lived system tools; never fails.
  virtual DeviceDescription describe_device(const std::filesystem::path& root) const = 0;
};

// macOS: volumes appear under `volumes_dir` ("/Volumes"); the startup disk is the entry there
// that links to "/".
std::unique_ptr<Platform> make_macos_platform(std::filesystem::path volumes_dir = "/Volumes");

// Linux: volumes are mounted under the given roots (by default /media/$USER, /run/media/$USER,
// /media and /mnt); the system disk is the device of `system_root`.
struct LinuxRoots {
  std::vector<std::filesystem::path> volume_roots;
  std::filesystem::path system_root = "/";
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
};
LinuxRoots default_linux_roots(const Environment& env);
std::unique_ptr<Platform> make_linux_platform(LinuxRoots roots);

// The mount points of a /proc/self/mountinfo text, in its order, with the kernel's octal
// escapes ("\040" for a space, …) decoded. Lines that do not parse are skipped.
std::vector<std::filesystem::path> parse_mountinfo_mount_points(std::string_view text);

// The home-folder rule shared by both hosts (see Platform::home_folder).
std::optional<std::filesystem::path> home_folder_from(const Environment& env);

// The share forms every host accepts (see Platform::is_nas_path_form).
bool is_common_nas_path_form(std::string_view path);

// The platform of the machine this build runs on.
const Platform& host_platform();

// Lexical form of `path` used for comparisons: "." and empty components dropped, so that
// "/Volumes/" equals "/Volumes" component by component.
std::filesystem::path lexically_clean(const std::filesystem::path& path);

}  // namespace hk::platform
