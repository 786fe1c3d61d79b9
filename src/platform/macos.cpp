// macOS host facts: data under ~/Library/Application Support, volumes under /Volumes with
// the startup disk present there as a symbolic link to "/".
#include <system_error>

#include "platform/platform.h"

namespace hk::platform {
namespace {

namespace fs = std::filesystem;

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

 private:
  fs::path volumes_dir_;
};

}  // namespace

std::unique_ptr<Platform> make_macos_platform(fs::path volumes_dir) {
  return std::make_unique<MacPlatform>(std::move(volumes_dir));
}

}  // namespace hk::platform
