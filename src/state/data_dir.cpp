/*
 * Picks the data directory by trying three places in order: "data" in a development checkout, the
 * host's place for an installed application, and "data" under the working directory. The overload
 * without arguments only feeds the process's own surroundings into the other one.
 */
#include "state/data_dir.h"

#include <system_error>

namespace hk {

namespace fs = std::filesystem;

namespace {

bool is_checkout_root(const fs::path& folder) {
  std::error_code error;
  return fs::is_directory(folder / kDesktopFolderName, error) &&
         fs::is_regular_file(folder / "package.json", error);
}

}  // namespace

std::optional<fs::path> development_checkout(const fs::path& cwd) {
  // Cleaned first because filename() of "/x/desktop/" is empty, which would hide the native-shell
  // folder.
  fs::path clean = platform::lexically_clean(cwd);
  // The native-shell folder counts only inside a checkout: a user's own folder that happens
  // to be called "desktop" must never move the data.
  if (clean.filename() == kDesktopFolderName) {
    fs::path parent = clean.has_relative_path() ? clean.parent_path() : clean;
    if (is_checkout_root(parent)) return parent;
  }
  if (is_checkout_root(cwd)) return cwd;
  return std::nullopt;
}

fs::path resolve_data_dir(const std::optional<fs::path>& cwd, const platform::Environment& env,
                          const platform::Platform& host) {
  // An unreadable working directory becomes ".", so the last resort is the relative "./data".
  fs::path dir = cwd.value_or(".");
  if (auto checkout = development_checkout(dir)) return *checkout / "data";
  if (auto installed = host.installed_data_dir(env)) return *installed;
  return dir / "data";
}

fs::path resolve_data_dir() {
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  return resolve_data_dir(error ? std::nullopt : std::optional<fs::path>(cwd),
                          platform::process_environment(), platform::host_platform());
}

}  // namespace hk
