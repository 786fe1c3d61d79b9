// Linux host facts: data under the XDG data home, volumes mounted under /media/$USER,
// /run/media/$USER, /media or /mnt (as /proc/self/mountinfo lists them), the system disk
// told apart by device number, start at login through an XDG autostart entry, and the
// device described by /etc/machine-info, the host name and /etc/os-release.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "platform/platform.h"
#include "support/text.h"

namespace hk::platform {
namespace {

namespace fs = std::filesystem;

std::optional<dev_t> device_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_dev;
}

// The device of the nearest existing folder at or above `path`.
std::optional<dev_t> device_of_nearest(fs::path path) {
  while (true) {
    if (auto device = device_of(path)) return device;
    if (!path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
  }
}

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto [p, q] = std::mismatch(path.begin(), path.end(), prefix.begin(), prefix.end());
  return q == prefix.end();
}

// One argument of a desktop entry's Exec key. Quoted when it holds a reserved character (and
// "=", which an unquoted program path may not hold); "%" is doubled so that it is never taken
// for a field code; then the general escapes of a string value apply, which is why a literal
// backslash ends up as four.
std::string exec_argument(std::string_view argument) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`=";
  std::string quoted;
  if (argument.find_first_of(kReserved) == std::string_view::npos) {
    quoted = argument;
  } else {
    quoted = "\"";
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The value of `key` in a file of shell-style assignments (os-release, machine-info): quoted
// values lose their quotes and backslash escapes. Nothing when the file or the key is absent.
std::optional<std::string> assignment_value(const fs::path& file, std::string_view key) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view text = trim(line);
    if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != '=') continue;
    std::string_view raw = text.substr(key.size() + 1);
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      char quote = raw.front();
      for (size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = raw;
    }
    found = std::move(value);  // the last assignment wins, as in a shell
  }
  return found;
}

std::string non_blank_or(std::optional<std::string> text, std::string fallback) {
  if (!text) return fallback;
  std::string clean(trim(lossy_utf8(*text)));
  return clean.empty() ? fallback : clean;
}

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(LinuxRoots roots)
      : system_root_(roots.system_root), mountinfo_(roots.mountinfo) {
    for (auto& root : roots.volume_roots) volume_roots_.push_back(lexically_clean(root));
    // The longest root names the volume: /media/alice/Disk is the volume "Disk" of
    // /media/alice, not the volume "alice" of /media.
    std::sort(volume_roots_.begin(), volume_roots_.end(), [](const fs::path& a, const fs::path& b) {
      return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
  }

  std::string os_name() const override { return "linux"; }

  std::optional<fs::path> installed_data_dir(const Environment& env) const override {
    // XDG: a relative XDG_DATA_HOME is invalid and must be ignored.
    if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
      return fs::path(*xdg) / "Harborkeep";
    if (auto home = env("HOME")) return fs::path(*home) / ".local" / "share" / "Harborkeep";
    return std::nullopt;
  }

  bool is_volumes_root(const fs::path& folder) const override {
    fs::path clean = lexically_clean(folder);
    return std::find(volume_roots_.begin(), volume_roots_.end(), clean) != volume_roots_.end();
  }

  bool is_on_system_disk(const fs::path& path) const override {
    auto system_device = device_of(system_root_);
    if (!system_device) return false;
    fs::path clean = lexically_clean(path);
    for (const auto& root : volume_roots_) {
      if (!starts_with_components(clean, root) || clean == root) continue;
      // A volume that is not mounted leaves its folder on the root file system or absent: only
      // a present folder on the system device means the destination really is that disk.
      auto relative = clean.lexically_relative(root);
      fs::path volume = root / *relative.begin();
      auto device = device_of(volume);
      return device && *device == *system_device;
    }
    auto device = device_of_nearest(clean);
    return device && *device == *system_device;
  }

  bool is_below_unmounted_volume(const fs::path& path) const override {
    fs::path clean = lexically_clean(path);
    if (!is_under_volumes_root(clean)) return false;
    std::ifstream in(mountinfo_, std::ios::binary);
    if (!in) return false;  // nothing to tell by: the folders decide, as elsewhere
    std::string text(std::istreambuf_iterator<char>(in), {});
    for (const fs::path& point : parse_mountinfo_mount_points(text)) {
      fs::path mounted = lexically_clean(point);
      if (is_under_volumes_root(mounted) && starts_with_components(clean, mounted)) return false;
    }
    return true;
  }

  std::vector<Volume> mounted_volumes() const override {
    std::ifstream in(mountinfo_, std::ios::binary);
    if (!in) return {};
    std::string text(std::istreambuf_iterator<char>(in), {});
    auto system_device = device_of(system_root_);
    std::vector<Volume> volumes;
    for (const fs::path& point : parse_mountinfo_mount_points(text)) {
      fs::path clean = lexically_clean(point);
      if (!is_under_volumes_root(clean)) continue;
      // A mount point mounted over twice is one volume.
      if (std::any_of(volumes.begin(), volumes.end(),
                      [&](const Volume& v) { return v.path == clean; }))
        continue;
      std::error_code error;
      if (!fs::is_directory(clean, error)) continue;
      auto device = device_of(clean);
      volumes.push_back({clean, device && system_device && *device == *system_device});
    }
    return volumes;
  }

  std::optional<fs::path> home_folder(const Environment& env) const override {
    return home_folder_from(env);
  }

  bool is_nas_path_form(std::string_view path) const override {
    if (is_common_nas_path_form(path)) return true;
    fs::path clean = lexically_clean(fs::path(path));
    return is_under_volumes_root(clean) || is_gvfs_mount(clean);
  }

  // System integration

  std::optional<fs::path> autostart_entry_path(const Environment& env) const override {
    // XDG: a relative XDG_CONFIG_HOME is invalid and must be ignored.
    std::optional<fs::path> config;
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute())
      config = fs::path(*xdg);
    else if (auto home = env("HOME"))
      config = fs::path(*home) / ".config";
    if (!config) return std::nullopt;
    return *config / "autostart" / "com.harborkeep.app.desktop";
  }

  std::string autostart_entry(const std::string& program) const override {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Harborkeep\n"
        "Exec={} --minimized\n"
        "Icon=com.harborkeep.app\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec_argument(program));
  }

  std::string autostart_dir_unknown_text() const override {
    return "無法取得 Linux autostart 目錄";
  }

  std::string autostart_dir_create_failed_text(const std::string& error) const override {
    return fmt::format("建立 autostart 目錄失敗：{}", error);
  }

  std::string opener_program() const override { return "xdg-open"; }

  DeviceDescription describe_device(const fs::path& root) const override {
    DeviceDescription description;
    // The pretty name is the one the user chose ("Alice's Laptop"); the kernel's host name is
    // the fallback.
    std::optional<std::string> name =
        assignment_value(root / "etc/machine-info", "PRETTY_HOSTNAME");
    if (!name || trim(*name).empty()) {
      char host[HOST_NAME_MAX + 1] = {};
      if (::gethostname(host, sizeof host - 1) == 0) name = std::string(host);
    }
    description.device_name = non_blank_or(name, "Linux");
    description.os_version =
        non_blank_or(assignment_value(root / "etc/os-release", "PRETTY_NAME"), "Linux");
    return description;
  }

 private:
  // Strictly below one of the roots; a root is no volume, even below another root
  // (/media/alice under /media).
  bool is_under_volumes_root(const fs::path& clean) const {
    if (is_volumes_root(clean)) return false;
    return std::any_of(volume_roots_.begin(), volume_roots_.end(),
                       [&](const fs::path& root) { return starts_with_components(clean, root); });
  }

  // "/run/user/<uid>/gvfs/<mount>…": where GVfs exposes the shares the desktop mounted.
  static bool is_gvfs_mount(const fs::path& clean) {
    std::vector<std::string> parts;
    for (const auto& part : clean) parts.push_back(part.string());
    if (parts.size() < 6 || parts[0] != "/" || parts[1] != "run" || parts[2] != "user" ||
        parts[4] != "gvfs")
      return false;
    return !parts[3].empty() && std::all_of(parts[3].begin(), parts[3].end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
  }

  std::vector<fs::path> volume_roots_;  // longest first
  fs::path system_root_;
  fs::path mountinfo_;
};

}  // namespace

LinuxRoots default_linux_roots(const Environment& env) {
  LinuxRoots roots;
  if (auto user = env("USER"); user && !user->empty()) {
    roots.volume_roots.push_back(fs::path("/media") / *user);
    roots.volume_roots.push_back(fs::path("/run/media") / *user);
  }
  roots.volume_roots.push_back("/media");
  roots.volume_roots.push_back("/mnt");
  return roots;
}

std::unique_ptr<Platform> make_linux_platform(LinuxRoots roots) {
  return std::make_unique<LinuxPlatform>(std::move(roots));
}

}  // namespace hk::platform
