// Opening a folder in the file manager and a web link in the browser through the host's
// opener program (`open` on macOS, `xdg-open` on Linux), found on the search path. The opener
// always gets exactly one argument that it cannot take for an option: an absolute path or a
// link that begins with "https://".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.h"
#include "support/process.h"
#include "support/result.h"

namespace hk {

// The first absolute folder of PATH holding an executable regular file `name`. Relative and
// empty entries are skipped, so the working directory never decides what runs.
std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  const platform::Environment& env);

// Runs the host's opener with `target` as its only argument and waits for it. The error is
// the system's (a missing opener is "No such file or directory").
std::expected<ExitStatus, std::error_code> run_opener(const platform::Platform& host,
                                                      const platform::Environment& env,
                                                      const std::string& target);

// An exit status in words: the exit code, or the signal that ended the program.
std::string describe_exit_status(const ExitStatus& status);

// True for a link the browser may be asked to open: it begins with exactly "https://".
bool is_allowed_link(std::string_view trimmed_url);

// The folder `path` names (a file's own folder for a file), opened in the file manager.
Result<void> open_folder(const platform::Platform& host, const platform::Environment& env,
                         const std::string& path);
// The trimmed `url`, opened in the browser; anything but an HTTPS link is refused before
// anything runs.
Result<void> open_link(const platform::Platform& host, const platform::Environment& env,
                       const std::string& url);

// The commands, on this host with this process's environment. Main thread; never log.
Result<void> open_in_folder(const std::string& path);
Result<void> open_external_url(const std::string& url);

}  // namespace hk
