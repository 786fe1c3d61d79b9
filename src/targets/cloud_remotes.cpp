/*
 * Drives rclone to list and create the cloud remotes kept in one configuration file in the data
 * folder. A sign-in maps the provider word to an rclone type and its options, chooses a free
 * remote name, adds a client pair if there is one, then runs rclone and waits for it to end.
 * Listing runs rclone on the same file and parses what it prints. The choices of name, client and
 * command take their inputs as parameters; host_sign_in_setup is where the real environment,
 * program and built-in client come in.
 */
#include "targets/cloud_remotes.h"

#include <exception>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "state/activity_log.h"
#include "state/data_dir.h"
#include "support/text.h"
#include "targets/binaries.h"

// The build's Google client, from the CMake cache; empty when the build was given none.
#ifndef HARBORKEEP_GOOGLE_CLIENT_ID
#define HARBORKEEP_GOOGLE_CLIENT_ID ""
#endif
#ifndef HARBORKEEP_GOOGLE_CLIENT_SECRET
#define HARBORKEEP_GOOGLE_CLIENT_SECRET ""
#endif

namespace hk {

namespace fs = std::filesystem;

namespace {

// Listing and sign-in both take the path from here, so they work on the same file.
fs::path config_file(const fs::path& data_dir) {
  return data_dir / "rclone.conf";
}

// Spelled out as ASCII ranges so that the locale has no say; the bytes of a multi-byte UTF-8
// character all fail the test.
bool is_ascii_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The remotes the configuration file holds: the names of its sections.
std::set<std::string> configured_remote_names(const fs::path& config) {
  std::set<std::string> names;
  // A file that does not exist yet gives no lines, and so an empty set: no name is taken.
  std::ifstream in(config, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    std::string_view text = trim(line);
    // The size test keeps a lone "[" from reaching substr with a wrapped-around length. "[work]"
    // gives "work".
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
      names.emplace(text.substr(1, text.size() - 2));
  }
  return names;
}

// A setting counts as unset when absent or not valid UTF-8.
std::optional<std::string> text_setting(const platform::Environment& env, const char* name) {
  auto value = env(name);
  // Text that the conversion would alter was not valid UTF-8, so comparing with the original
  // detects it.
  if (!value || lossy_utf8(*value) != *value) return std::nullopt;
  return value;
}

}  // namespace

void to_json(Json& json, const CloudRemoteInfo& remote) {
  json = Json::object();
  json["name"] = remote.name;
  json["provider"] = remote.provider;
}

Command rclone_list_remotes_command(const fs::path& rclone, const fs::path& config) {
  Command command(rclone);
  command.arg("listremotes").arg("--long").arg("--config").arg(path_text(config));
  return command;
}

Command rclone_create_remote_command(const fs::path& rclone, const std::string& name,
                                     const std::string& rclone_type,
                                     const std::vector<std::string>& options,
                                     const fs::path& config, const fs::path& ca_cert) {
  Command command(rclone);
  // The name is a positional argument, so it must not begin with "-"; cloud_remote_name removes
  // leading dashes for that reason.
  command.arg("config").arg("create").arg(name).arg(rclone_type);
  for (const std::string& option : options) command.arg(option);
  command.arg("--config").arg(path_text(config));
  std::error_code error;
  // The variable is set only for a file that exists; an empty path does not, so a setup without a
  // certificate adds nothing.
  if (fs::exists(ca_cert, error)) command.set_env("RCLONE_CA_CERT", ca_cert.string());
  return command;
}

std::vector<CloudRemoteInfo> parse_remote_list(std::string_view output) {
  std::vector<CloudRemoteInfo> remotes;
  // rest and line are views into this string, so it has to outlive the loop.
  std::string text = lossy_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = trim(rest.substr(0, end));
    // A last line without a newline is still parsed, because the remainder becomes empty only
    // after the line has been taken.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    // Splits at the first colon and trims both sides: "work:   drive" gives the name "work" and
    // the provider "drive". Lines without a colon are skipped.
    remotes.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return remotes;
}

Result<std::vector<CloudRemoteInfo>> read_cloud_remotes(const std::optional<fs::path>& rclone,
                                                        const fs::path& data_dir) {
  // No rclone, no configuration file or a run that ends unsuccessfully all give an empty list;
  // only a program that cannot be started is an error.
  if (!rclone) return std::vector<CloudRemoteInfo>{};
  std::error_code error;
  fs::path config = config_file(data_dir);
  if (!fs::exists(config, error)) return std::vector<CloudRemoteInfo>{};
  auto output = run_command(rclone_list_remotes_command(*rclone, config));
  if (!output) return fail(fmt::format("查詢雲端帳號失敗：{}", output.error().message()));
  if (!output->success()) return std::vector<CloudRemoteInfo>{};
  return parse_remote_list(output->out);
}

// Matches lower-case words only, so the caller converts first. The result also says which client
// settings apply; Dropbox has none and passes no client pair.
std::optional<CloudProvider> find_cloud_provider(std::string_view provider_lower) {
  if (provider_lower == "drive" || provider_lower == "gdrive" || provider_lower == "google")
    return CloudProvider{"drive", {"scope=drive.file"}, ClientSettings::google_drive};
  if (provider_lower == "onedrive")
    return CloudProvider{"onedrive", {"config_type=onedrive"}, ClientSettings::onedrive};
  if (provider_lower == "dropbox") return CloudProvider{"dropbox", {}, ClientSettings::none};
  return std::nullopt;
}

// Keeps ASCII letters, digits, "_" and "-", but no dash at the start: "--my drive-2!" becomes
// "mydrive-2". A name with nothing left, such as one written wholly in Chinese, falls back to the
// rclone type.
std::string cloud_remote_name(std::string_view requested, std::string_view rclone_type) {
  std::string name;
  for (char c : trim(requested))
    if (is_ascii_name_char(c) && !(c == '-' && name.empty())) name += c;
  return name.empty() ? std::string(rclone_type) : name;
}

std::string free_remote_name(const std::string& name, const std::set<std::string>& taken) {
  if (!taken.contains(name)) return name;
  // With "drive" and "drive-2" taken this returns "drive-3". It must end, since the set of taken
  // names is finite.
  for (int n = 2;; ++n)
    if (std::string numbered = fmt::format("{}-{}", name, n); !taken.contains(numbered))
      return numbered;
}

std::optional<ClientPair> cloud_client_pair(ClientSettings settings,
                                            const platform::Environment& env,
                                            const std::optional<ClientPair>& built_in_google) {
  const char* id_name = nullptr;
  const char* secret_name = nullptr;
  switch (settings) {
    case ClientSettings::google_drive:
      id_name = "HARBORKEEP_GDRIVE_CLIENT_ID";
      secret_name = "HARBORKEEP_GDRIVE_CLIENT_SECRET";
      break;
    case ClientSettings::onedrive:
      id_name = "HARBORKEEP_ONEDRIVE_CLIENT_ID";
      secret_name = "HARBORKEEP_ONEDRIVE_CLIENT_SECRET";
      break;
    case ClientSettings::none:
      // Returns before the lookups below, which need both variable names to be set.
      return std::nullopt;
  }
  auto id = text_setting(env, id_name);
  auto secret = text_setting(env, secret_name);
  if (!id && !secret) {
    // The built-in pair belongs to Google, so it is offered only there and only when neither
    // variable is set.
    if (settings == ClientSettings::google_drive) return built_in_google;
    return std::nullopt;
  }
  // A setting that is present takes the built-in client out of play: a blank or half-given
  // pair passes none (rclone's own client), and an id is never paired with another's secret.
  std::string clean_id(trim(id.value_or("")));
  // An absent half is folded into a blank one, so a single test covers both.
  std::string clean_secret(trim(secret.value_or("")));
  if (clean_id.empty() || clean_secret.empty()) return std::nullopt;
  return ClientPair{std::move(clean_id), std::move(clean_secret)};
}

std::optional<ClientPair> built_in_google_client() {
  // The views point into string literals, which live as long as the program; the returned pair
  // holds copies.
  std::string_view id = trim(HARBORKEEP_GOOGLE_CLIENT_ID);
  std::string_view secret = trim(HARBORKEEP_GOOGLE_CLIENT_SECRET);
  if (id.empty() || secret.empty()) return std::nullopt;
  return ClientPair{std::string(id), std::string(secret)};
}

// Looks everything up afresh on each call, so a sign-in sees an rclone that was installed since
// the last one.
CloudSignInSetup host_sign_in_setup() {
  return CloudSignInSetup{
      .rclone = find_binary("rclone"),
      .env = platform::process_environment(),
      .built_in_google = built_in_google_client(),
  };
}

Result<std::string> sign_in_cloud_remote(const CloudSignInSetup& setup, const fs::path& data_dir,
                                         std::string_view provider, std::string_view remote_name) {
  // Checked before anything is written, as is the provider below, so a refused request leaves no
  // folder behind.
  if (!setup.rclone)
    return fail(fmt::format("找不到 rclone 執行檔，請先確認 {}/binaries/rclone 已安裝",
                            kDesktopFolderName));
  std::string provider_lower = to_lower_ascii(provider);
  auto found = find_cloud_provider(provider_lower);
  if (!found) return fail(fmt::format("目前不支援一鍵授權此雲端類型：{}", provider_lower));
  fs::path config = config_file(data_dir);
  // rclone replaces a remote of the same name without a word, and the profiles that use it
  // would then reach the other account: a name that is taken gets the next free number.
  std::string name = free_remote_name(cloud_remote_name(remote_name, found->rclone_type),
                                      configured_remote_names(config));

  std::error_code ignored;
  // A failure here is not reported by itself; the rclone run that follows decides the outcome.
  fs::create_directories(config.parent_path(), ignored);

  std::vector<std::string> options = found->options;
  if (auto pair = cloud_client_pair(found->client, setup.env, setup.built_in_google)) {
    // Both halves are added together or not at all, because cloud_client_pair never returns a
    // blank one.
    options.push_back("client_id=" + pair->id);
    options.push_back("client_secret=" + pair->secret);
  }
  auto output = run_command(rclone_create_remote_command(*setup.rclone, name, found->rclone_type,
                                                         options, config, setup.ca_cert));
  if (!output) return fail(fmt::format("啟動雲端授權程序失敗：{}", output.error().message()));
  // The caller gets the name in use, not the one requested: asking for "work" when it exists
  // returns "work-2".
  if (output->success()) return name;
  // rclone's error output may not be valid UTF-8, so it is converted before it goes into the
  // message; blank output is replaced by a general text.
  std::string detail(trim(lossy_utf8(output->err)));
  return fail(fmt::format("雲端授權未完成：{}", detail.empty() ? "使用者取消或連線逾時" : detail));
}

// The same sign-in for callers that hold a log and a data folder. The log gets a line before the
// browser opens, since the call then blocks until rclone ends, and another with the result.
Result<std::string> connect_cloud_provider_with(ActivityLog& log,
                                                const std::filesystem::path& data_dir,
                                                const CloudSignInSetup& setup,
                                                const std::string& provider,
                                                const std::string& remote_name) {
  push_log(log, LogLevel::info, fmt::format("正在開啟瀏覽器進行雲端授權（{}）...", provider));
  Result<std::string> created;
  // Exceptions end here as a failed Result, so none passes on to the caller from the sign-in.
  try {
    created = sign_in_cloud_remote(setup, data_dir, provider, remote_name);
  } catch (const std::exception& e) {
    return fail(fmt::format("背景授權程序異常：{}", e.what()));
  }
  if (!created) {
    push_log(log, LogLevel::warn, fmt::format("雲端授權未完成：{}", created.error()));
    return created;
  }
  push_log(log, LogLevel::success, fmt::format("雲端帳號「{}」授權連線成功！", *created));
  return created;
}

}  // namespace hk
