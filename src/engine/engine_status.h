// Which engine this installation runs: Kopia with its version, or the plain-copy fallback,
// and the version of rclone when it is present.
#pragma once

#include <optional>
#include <string>

#include "support/json.h"
#include "targets/binaries.h"

namespace hk {

struct EngineStatus {
  std::string engine;   // "kopia" or "fallback"
  std::string version;  // Kopia's version word, "已安裝" when it gives none, "本機備援"
  std::optional<std::string> binary_path;
  std::optional<std::string> rclone_version;
};
void to_json(Json& json, const EngineStatus& status);

// Runs the version probes of both programs (found through `find`) and waits for them on the
// calling thread. Never fails: a probe that cannot run gives the texts or nulls above.
EngineStatus get_engine_status(const BinaryFinder& find = find_binary);

}  // namespace hk
