#include "operations/preview_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace hk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCacheName = "tidewatch-preview";

std::optional<fs::path> absolute_setting(const platform::Environment& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty() || !fs::path(*value).is_absolute()) return std::nullopt;
  return fs::path(*value);
}

std::unexpected<std::string> cannot_create(std::string_view why) {
  return fail(fmt::format("建立預覽暫存目錄失敗：{}", why));
}

// Makes `folder` 0700 unless it exists, then opens it without following a link and checks
// that it is a folder of this user's own that nobody else may enter.
Result<void> own_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return cannot_create(std::error_code(errno, std::generic_category()).message());
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return cannot_create(fmt::format("{} 不是資料夾", folder.string()));
    return cannot_create(std::error_code(errno, std::generic_category()).message());
  }
  struct stat info;
  Result<void> checked;
  if (::fstat(fd, &info) != 0)
    checked = cannot_create(std::error_code(errno, std::generic_category()).message());
  else if (info.st_uid != ::geteuid())
    checked = cannot_create(fmt::format("{} 屬於其他使用者", folder.string()));
  else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    checked = cannot_create(std::error_code(errno, std::generic_category()).message());
  ::close(fd);
  return checked;
}

}  // namespace

fs::path preview_cache_dir(const platform::Environment& env) {
  if (auto runtime = absolute_setting(env, "XDG_RUNTIME_DIR")) return *runtime / kCacheName;
  fs::path temporary = absolute_setting(env, "TMPDIR").value_or("/tmp");
  return temporary / fmt::format("harborkeep-{}", ::geteuid()) / kCacheName;
}

Result<fs::path> prepare_preview_cache(const platform::Environment& env) {
  fs::path cache = preview_cache_dir(env);
  // The runtime folder is the user's by definition; the temporary folder is everyone's, so
  // the folder made in it is checked as well.
  if (!absolute_setting(env, "XDG_RUNTIME_DIR"))
    HK_RETURN_IF_ERROR(own_private_folder(cache.parent_path()));
  HK_RETURN_IF_ERROR(own_private_folder(cache));
  return cache;
}

void cleanup_preview_cache(const platform::Environment& env) {
  std::error_code ignored;
  fs::remove_all(preview_cache_dir(env), ignored);
}

}  // namespace hk
