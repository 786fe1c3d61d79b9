/*
 * Hands a folder or a link to the host's opener program and turns the outcome into a Result with a
 * message for the user. open_folder and open_link first check their input, then go through
 * run_opener, which finds the program with find_on_path and waits for it to end. A program that
 * could not be started and one that ended badly get different messages. The last two functions
 * supply the real host and process environment, which the others take as parameters.
 */
#include "system/opener.h"

#include <string.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/text.h"

namespace hk {

namespace fs = std::filesystem;

std::optional<fs::path> find_on_path(std::string_view name, const platform::Environment& env) {
  // The default applies only when PATH is unset. A PATH set to "" is one empty entry, which is
  // skipped, so nothing is found.
  std::string search = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::string_view rest = search;
  while (true) {
    size_t colon = rest.find(':');
    // Without a colon, substr(0, npos) takes the whole remainder, so the last entry needs no
    // special case.
    fs::path folder(std::string(rest.substr(0, colon)));
    if (folder.is_absolute()) {
      fs::path candidate = folder / name;
      std::error_code error;
      // Folders usually carry execute permission too, so access() alone would accept a folder of
      // that name.
      if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::expected<ExitStatus, std::error_code> run_opener(const platform::Platform& host,
                                                      const platform::Environment& env,
                                                      const std::string& target) {
  auto opener = find_on_path(host.opener_program(), env);
  if (!opener) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  Command command(*opener);
  command.arg(target).streams(Stdio::discard, Stdio::discard);
  auto output = run_command(command);
  if (!output) return std::unexpected(output.error());
  return output->status;
}

std::string describe_exit_status(const ExitStatus& status) {
  // The signal is tested first, because a program ended by a signal has no exit code of its own.
  // An exit with code 4 gives "4"; SIGKILL gives "signal 9 (Killed)".
  if (status.signal != 0) {
    const char* description = ::sigdescr_np(status.signal);
    return description ? fmt::format("signal {} ({})", status.signal, description)
                       : fmt::format("signal {}", status.signal);
  }
  return fmt::format("{}", status.code);
}

bool is_allowed_link(std::string_view trimmed_url) {
  return trimmed_url.starts_with("https://");
}

Result<void> open_folder(const platform::Platform& host, const platform::Environment& env,
                         const std::string& path) {
  auto not_found = [](const fs::path& folder) {
    return fail(fmt::format("找不到路徑：{}", path_text(folder)));
  };
  // No real path holds a NUL; the system calls would see only the text before it.
  if (path.empty() || path.find('\0') != std::string::npos) return not_found(path);
  // Made absolute first: a file's folder is then always its parent, and the opener can never
  // read a name such as "-h" as an option.
  std::error_code error;
  // absolute() only puts the working directory in front; it neither resolves ".." nor requires the
  // path to exist.
  fs::path target = fs::absolute(path, error);
  if (error) return not_found(path);
  // Keeps the caller's spelling for the error message, while target is what gets opened.
  fs::path folder = path;
  if (fs::is_regular_file(target, error)) folder = target = target.parent_path();
  // A status that cannot be determined may come back as "unknown", which exists() counts as
  // existing; the error, read after status() has set it, catches that case.
  if (!fs::exists(fs::status(target, error)) || error) return not_found(folder);
  auto status = run_opener(host, env, target.string());
  if (!status) return fail(fmt::format("無法啟動檔案總管：{}", status.error().message()));
  if (!status->success())
    return fail(fmt::format("開啟資料夾失敗（結束碼：{}）", describe_exit_status(*status)));
  return {};
}

Result<void> open_link(const platform::Platform& host, const platform::Environment& env,
                       const std::string& url) {
  // The check and the opener both see this trimmed copy, so what was checked is exactly what is
  // passed on.
  std::string link(trim(url));
  if (!is_allowed_link(link)) return fail("僅允許開啟安全的 HTTPS 連結");
  auto status = run_opener(host, env, link);
  if (!status) return fail(fmt::format("無法啟動系統瀏覽器：{}", status.error().message()));
  if (!status->success())
    return fail(fmt::format("開啟連結失敗（結束碼：{}）", describe_exit_status(*status)));
  return {};
}

Result<void> open_in_folder(const std::string& path) {
  return open_folder(platform::host_platform(), platform::process_environment(), path);
}

Result<void> open_external_url(const std::string& url) {
  return open_link(platform::host_platform(), platform::process_environment(), url);
}

}  // namespace hk
