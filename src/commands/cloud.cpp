/*
 * Forwards the cloud commands to the rclone helpers, supplying the data directory from the state
 * and, for a sign-in, its activity log and the host's sign-in setup.
 */
#include "commands/cloud.h"

#include "state/app_state.h"
#include "targets/binaries.h"

namespace hk {

Result<std::vector<CloudRemoteInfo>> list_rclone_remotes(AppState& state) {
  return read_cloud_remotes(find_binary("rclone"), state.data_dir);
}

Result<std::string> connect_cloud_provider(AppState& state, const std::string& provider,
                                           const std::string& remote_name) {
  return connect_cloud_provider_with(state.logs, state.data_dir, host_sign_in_setup(), provider,
                                     remote_name);
}

}  // namespace hk
