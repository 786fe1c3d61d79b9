/*
 * Runs the version command of rclone and then of Kopia, where the finder has them, and gathers the
 * answers into a status that converts to JSON. The rclone probe comes first because a missing
 * Kopia returns early, and that fallback answer still has to carry the rclone version.
 */
#include "engine/engine_status.h"

#include "engine/kopia/commands.h"
#include "support/process.h"
#include "support/text.h"
#include "targets/rclone_commands.h"

namespace hk {

namespace {

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

void to_json(Json& json, const EngineStatus& status) {
  json = Json::object();
  json["engine"] = status.engine;
  json["version"] = status.version;
  json["binary_path"] = optional_text(status.binary_path);
  json["rclone_version"] = optional_text(status.rclone_version);
}

EngineStatus get_engine_status(const BinaryFinder& find) {
  EngineStatus status;
  if (auto rclone = find("rclone")) {
    if (auto output = run_command(rclone_version_cmd(*rclone)))
      status.rclone_version = parse_rclone_version(output->out);
  }
  auto kopia = find("kopia");
  if (!kopia) {
    status.engine = "fallback";
    status.version = "本機備援";
    return status;
  }
  status.engine = "kopia";
  status.binary_path = path_text(*kopia);
  auto output = run_command(kopia_version_cmd(*kopia));
  // A run that could not start and output without a version word both end as nullopt here; Kopia
  // still counts as the engine.
  std::optional<std::string> version = output ? parse_kopia_version(output->out) : std::nullopt;
  status.version = version.value_or("已安裝");
  return status;
}

}  // namespace hk
