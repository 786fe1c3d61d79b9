// macOS host facts: data under ~/Library/Application Support, volumes under /Volumes with
// the startup disk present there as a symbolic link to "/", start at login through a
// per-user launch agent, and the device described by `scutil` and `sw_vers`.
#include <system_error>

#include <fmt/format.h>

#include "platform/platform.h"
#include "support/process.h"
#include "support/text.h"

namespace hk::platform {
namespace {

namespace fs = std::filesystem;

// Character data of a property list: a program path may hold "&" or "<" and the file must
// stay a valid property list.
std::string xml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The trimmed standard output of a system tool, or nothing when it cannot be run.
std::optional<std::string> tool_output(const fs::path& program, std::vector<std::string> args) {
  Command command(program);
  command.args = std::move(args);
  command.streams(Stdio::capture, Stdio::discard);
  auto output = run_command(command);
  if (!output) return std::nullopt;
  return std::string(trim(lossy_utf8(output->out)));
}

class MacPlatform final : public Platform {
 public:
  explicit MacPlatform(fs::path volumes_dir) : volumes_dir_(lexically_clean(volumes_dir)) {}

  std::string os_name() const override { return "macos"; }

  std::optional<fs::path> installed_data_dir(const Environment& env) const override {
    auto home = env("HOME");
    if (!home) return std::nullopt;
    return fs::path(*home) / "Library" / "Application Support" / "Harborkeep";
  }

  bool is_volumes_root(const fs::path& folder) const override {
    return lexically_clean(folder) == volumes_dir_;
  }

  bool is_on_system_disk(const fs::path& path) const override {
    // Only the text after "<volumes>/" decides: a path elsewhere is on the startup disk; a
    // volume entry is the startup disk only when it is a link to "/" itself.
    std::string prefix = volumes_dir_.native() + "/";
    const std::string& text = path.native();
    if (text.compare(0, prefix.size(), prefix) != 0) return true;
    std::string name = text.substr(prefix.size());
    name = name.substr(0, name.find('/'));
    if (name.empty()) return true;
    std::error_code error;
    fs::path entry = volumes_dir_ / name;
    if (!fs::is_symlink(fs::symlink_status(entry, error))) return false;
    return fs::read_symlink(entry, error) == fs::path("/") && !error;
  }

  // Entries of the volumes folder come and go with their volumes.
  bool is_below_unmounted_volume(const fs::path&) const override { return false; }

  std::vector<Volume> mounted_volumes() const override {
    std::vector<Volume> volumes;
    std::error_code error;
    fs::directory_iterator it(volumes_dir_, error), end;
    for (; !error && it != end; it.increment(error)) {
      std::error_code entry_error;
      const fs::path& entry = it->path();
      if (!fs::is_directory(entry, entry_error)) continue;
      bool startup = fs::is_symlink(fs::symlink_status(entry, entry_error)) &&
                     fs::read_symlink(entry, entry_error) == fs::path("/") && !entry_error;
      volumes.push_back({entry, startup});
    }
    return volumes;
  }

  std::optional<fs::path> home_folder(const Environment& env) const override {
    return home_folder_from(env);
  }

  bool is_nas_path_form(std::string_view path) const override {
    return is_common_nas_path_form(path);
  }

  // System integration

  std::optional<fs::path> autostart_entry_path(const Environment& env) const override {
    auto home = env("HOME");
    if (!home) return std::nullopt;
    return fs::path(*home) / "Library" / "LaunchAgents" / "com.harborkeep.app.plist";
  }

  std::string autostart_entry(const std::string& program) const override {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "    <key>Label</key>\n"
        "    <string>com.harborkeep.app</string>\n"
        "    <key>ProgramArguments</key>\n"
        "    <array>\n"
        "        <string>{}</string>\n"
        "        <string>--minimized</string>\n"
        "    </array>\n"
        "    <key>RunAtLoad</key>\n"
        "    <true/>\n"
        "</dict>\n"
        "</plist>\n",
        xml_text(program));
  }

  std::string autostart_dir_unknown_text() const override {
    return "無法取得 macOS LaunchAgents 目錄";
  }

  std::string autostart_dir_create_failed_text(const std::string& error) const override {
    return fmt::format("建立 LaunchAgents 目錄失敗：{}", error);
  }

  std::string opener_program() const override { return "open"; }

  DeviceDescription describe_device(const fs::path& root) const override {
    DeviceDescription description;
    auto name = tool_output(root / "usr/sbin/scutil", {"--get", "ComputerName"});
    description.device_name = name && !name->empty() ? *name : "Mac";
    // A tool that runs but prints nothing gives "macOS" too, not "macOS " with a dangling space.
    auto version = tool_output(root / "usr/bin/sw_vers", {"-productVersion"});
    description.os_version = version && !version->empty() ? "macOS " + *version : "macOS";
    return description;
  }

 private:
  fs::path volumes_dir_;
};

}  // namespace

std::unique_ptr<Platform> make_macos_platform(fs::path volumes_dir) {
  return std::make_unique<MacPlatform>(std::move(volumes_dir));
}

}  // namespace hk::platform
