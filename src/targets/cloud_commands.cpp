/*
 * Connects the application state to the cloud remote functions: it supplies the data folder and
 * the host's rclone, and records the course of a sign-in in the activity log.
 */
#include "targets/cloud_commands.h"

#include <exception>

#include <fmt/format.h>

#include "core/app_state.h"
#include "profiles/activity_log.h"
#include "targets/binaries.h"

namespace hk {

Result<std::vector<CloudRemoteInfo>> list_rclone_remotes(AppState& state) {
  // When no rclone is found this yields an empty list, not an error.
  return read_cloud_remotes(find_binary("rclone"), state.data_dir);
}

Result<std::string> connect_cloud_provider(AppState& state, const std::string& provider,
                                           const std::string& remote_name) {
  return connect_cloud_provider_with(state, host_sign_in_setup(), provider, remote_name);
}

Result<std::string> connect_cloud_provider_with(AppState& state, const CloudSignInSetup& setup,
                                                const std::string& provider,
                                                const std::string& remote_name) {
  push_log(state, LogLevel::info, fmt::format("正在開啟瀏覽器進行雲端授權（{}）...", provider));
  Result<std::string> created;
  // A throw becomes a failed Result, so callers have a single kind of failure to handle.
  try {
    created =
        sign_in_cloud_remote(setup, std::filesystem::path(state.data_dir), provider, remote_name);
  } catch (const std::exception& e) {
    return fail(fmt::format("背景授權程序異常：{}", e.what()));
  }
  if (!created) {
    push_log(state, LogLevel::warn, fmt::format("雲端授權未完成：{}", created.error()));
    return created;
  }
  // Logs the name actually created, which can differ from remote_name when that was taken or held
  // characters that were dropped.
  push_log(state, LogLevel::success, fmt::format("雲端帳號「{}」授權連線成功！", *created));
  return created;
}

}  // namespace hk
