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

 private:
  fs::path volumes_dir_;
};

}  // namespace

std::unique_ptr<Platform> make_macos_platform(fs::path volumes_dir) {
  return std::make_unique<MacPlatform>(std::move(volumes_dir));
}

}  // namespace hk::platform
