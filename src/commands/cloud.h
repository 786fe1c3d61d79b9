// The two cloud commands of the pages: the remotes already configured, and a new remote by
// one-click browser sign-in (logged at its start and its end).
#pragma once

#include <string>
#include <vector>

#include "support/result.h"
#include "targets/cloud_remotes.h"

namespace hk {

struct AppState;

// The remotes in the data directory's rclone.conf, read anew through rclone.
Result<std::vector<CloudRemoteInfo>> list_rclone_remotes(AppState& state);

// Asynchronous command: runs on the blocking-task pool and blocks until the sign-in ends.
// Logs the start (INFO), the outcome (SUCCESS or WARN) and answers the new remote's name.
Result<std::string> connect_cloud_provider(AppState& state, const std::string& provider,
                                           const std::string& remote_name);

}  // namespace hk
