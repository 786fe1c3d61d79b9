// What the snapshot commands print about a run beyond the manifest: the skipped entries and
// repairs of `snapshot create --json` and their warning lines, and the one error line of a
// verification that found damage.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "snapshot.h"
#include "verify.h"

namespace hk::standin {

// `key` as text (lossy when the bytes are not UTF-8) and, only then, the exact bytes in
// base64 under key + "B64".
void put_path_json(nlohmann::ordered_json& doc, const std::string& key, const std::string& value);

nlohmann::ordered_json skipped_json(const std::vector<SkippedItem>& items);
nlohmann::ordered_json repairs_json(const std::vector<RepairReport>& repairs);
std::string repair_line(const RepairReport& repair);

// "verification found N problems in the repository in <location>: …", naming the first few.
std::string verify_failure_line(const std::vector<VerifyProblem>& problems,
                                const std::string& location);

}  // namespace hk::standin
