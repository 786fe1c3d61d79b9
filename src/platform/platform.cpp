/*
 * Supplies the host-neutral parts of the platform layer: reading the environment, cleaning paths,
 * parsing mountinfo text, and the home-folder and share-form rules. Apart from the environment
 * reader, the home-folder check and `host_platform()`, the functions work on their arguments
 * alone. `host_platform()` joins the pieces by building one host object from the real environment
 * on its first call.
 */
#include "platform/platform.h"

#include <cstdlib>
#include <system_error>

namespace hk::platform {

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    // A variable set to "" gives an empty string, not an empty optional; `home_folder_from`
    // depends on that difference.
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::filesystem::path lexically_clean(const std::filesystem::path& path) {
  std::filesystem::path out;
  // Iterating "/Volumes/" yields "/", "Volumes" and "", and the last is dropped. ".." is kept,
  // since resolving it by text alone could be wrong across a symlink.
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

namespace {

// The kernel writes space, tab, newline and backslash in mountinfo paths as "\ooo".
std::string decode_octal_escapes(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    auto is_octal = [&](std::size_t at) {
      return at < field.size() && field[at] >= '0' && field[at] <= '7';
    };
    if (field[i] == '\\' && is_octal(i + 1) && is_octal(i + 2) && is_octal(i + 3)) {
      // "\040" gives 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits after it
      // is copied as it stands.
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out.push_back(static_cast<char>(value));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::vector<std::filesystem::path> parse_mountinfo_mount_points(std::string_view text) {
  std::vector<std::filesystem::path> points;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Fields: mount id, parent id, major:minor, root, mount point, … ; separated by spaces.
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // `start` may equal the line length after a trailing space; `substr` accepts that and would
    // throw beyond it.
    while (fields.size() < 5 && start <= line.size()) {
      std::size_t space = line.find(' ', start);
      std::string_view field = line.substr(start, space - start);
      if (!field.empty()) fields.push_back(field);
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
    // The mount point is the fifth field, index 4. Empty fields were never pushed, so `front()`
    // has a character to read.
    if (fields.size() < 5 || fields[4].front() != '/') continue;
    points.emplace_back(decode_octal_escapes(fields[4]));
  }
  return points;
}

std::optional<std::filesystem::path> home_folder_from(const Environment& env) {
  auto home = env("HOME");
  // Only an unset HOME falls through; an empty or wrong HOME gives nothing even when USERPROFILE
  // is good.
  if (!home) home = env("USERPROFILE");
  if (!home || home->empty()) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::is_directory(*home, error)) return std::nullopt;
  return std::filesystem::path(*home);
}

bool is_common_nas_path_form(std::string_view path) {
  if (path.size() <= 1) return false;
  return starts_with(path, "\\\\") || starts_with(path, "//") ||
         (starts_with(path, "/Volumes/") && path.size() > 8) ||
         (starts_with(path, "/mnt/") && path.size() > 4);
}

const Platform& host_platform() {
#if defined(__APPLE__)
  static const std::unique_ptr<Platform> host = make_macos_platform();
#else
  // Built once, so later changes to the environment do not move the volume roots.
  static const std::unique_ptr<Platform> host =
      make_linux_platform(default_linux_roots(process_environment()));
#endif
  return *host;
}

}  // namespace hk::platform
