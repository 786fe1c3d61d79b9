// Cloud remotes: the rclone remotes kept in the application's own "rclone.conf", listed
// through rclone and added by rclone's browser sign-in for Google Drive, OneDrive and
// Dropbox. Tokens and remotes live only in that file; nothing is kept in memory.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "support/json.h"
#include "support/process.h"
#include "support/result.h"

namespace hk {

class ActivityLog;

struct CloudRemoteInfo {
  std::string name;
  std::string provider;  // the remote's type as rclone reports it, e.g. "drive"
};

void to_json(Json& json, const CloudRemoteInfo& remote);

// The rclone command lines of this module (not yet started; output captured).
Command rclone_list_remotes_command(const std::filesystem::path& rclone,
                                    const std::filesystem::path& config);
// `config create NAME TYPE OPTIONS… --config FILE`, with RCLONE_CA_CERT = `ca_cert` only
// while that file exists.
Command rclone_create_remote_command(const std::filesystem::path& rclone, const std::string& name,
                                     const std::string& rclone_type,
                                     const std::vector<std::string>& options,
                                     const std::filesystem::path& config,
                                     const std::filesystem::path& ca_cert);

// `listremotes --long` output: one remote per line with a colon, in the lines' order.
std::vector<CloudRemoteInfo> parse_remote_list(std::string_view output);

// The remotes of data dir / "rclone.conf". No rclone, no file, or a failing rclone: an empty
// list; an rclone that cannot be started: "查詢雲端帳號失敗：{error}". Blocks until rclone exits.
Result<std::vector<CloudRemoteInfo>> read_cloud_remotes(
    const std::optional<std::filesystem::path>& rclone, const std::filesystem::path& data_dir);

enum class ClientSettings { google_drive, onedrive, none };

struct CloudProvider {
  std::string rclone_type;
  std::vector<std::string> options;  // before the client pair
  ClientSettings client;
};

// The provider of a lower-cased provider text, or nothing when sign-in does not support it.
std::optional<CloudProvider> find_cloud_provider(std::string_view provider_lower);

// The name a new remote gets: the request trimmed, with only ASCII letters, digits, "_" and
// "-" kept and leading hyphens dropped (rclone would read them as an option); the rclone
// type when nothing is left.
std::string cloud_remote_name(std::string_view requested, std::string_view rclone_type);

// `name` when no remote in `taken` has it, else the first of "{name}-2", "{name}-3", … that is
// free.
std::string free_remote_name(const std::string& name, const std::set<std::string>& taken);

struct ClientPair {
  std::string id;
  std::string secret;
};

// The OAuth client for `settings`. From the environment when either of its two variables is
// set (a value that is not UTF-8 counts as unset), and then only when both are non-blank;
// otherwise the built-in pair for Google Drive (when the build has one) and none for OneDrive.
std::optional<ClientPair> cloud_client_pair(ClientSettings settings,
                                            const platform::Environment& env,
                                            const std::optional<ClientPair>& built_in_google);

// The Google client configured for this build, or nothing when the build has none.
std::optional<ClientPair> built_in_google_client();

// What a sign-in needs from its surroundings; the host's by default.
struct CloudSignInSetup {
  std::optional<std::filesystem::path> rclone;
  platform::Environment env;
  std::optional<ClientPair> built_in_google;
  std::filesystem::path ca_cert = "/etc/ssl/cert.pem";
};
CloudSignInSetup host_sign_in_setup();

// Creates the remote through rclone's browser sign-in and answers its name: the filtered
// request, or the next free name when a remote of data dir / "rclone.conf" has it already
// (an existing remote is never replaced). Blocks until
// rclone exits, which takes as long as the user needs in the browser. No lock is held.
Result<std::string> sign_in_cloud_remote(const CloudSignInSetup& setup,
                                         const std::filesystem::path& data_dir,
                                         std::string_view provider, std::string_view remote_name);

// The one-click sign-in as the command runs it: logs the start (INFO) and the outcome (SUCCESS
// or WARN) to `log` and answers the new remote's name. Blocks until the sign-in ends.
Result<std::string> connect_cloud_provider_with(ActivityLog& log,
                                                const std::filesystem::path& data_dir,
                                                const CloudSignInSetup& setup,
                                                const std::string& provider,
                                                const std::string& remote_name);

}  // namespace hk
