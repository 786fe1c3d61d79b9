/*
 * Turns the results of snapshot and verification runs into JSON lists and single lines of text.
 * The JSON lists keep the order in which keys are inserted, and paths of skipped items go through
 * put_path_json so that names with odd bytes can be recovered exactly. The functions share no
 * state and change nothing but the document handed to put_path_json.
 */
#include "reports.h"

#include <algorithm>

#include <fmt/format.h>

namespace hk::standin {

void put_path_json(nlohmann::ordered_json& doc, const std::string& key, const std::string& value) {
  doc[key] = to_lossy_utf8(value);
  // The presence of the second key tells a reader that the text is lossy: for "path" it is
  // "pathB64".
  if (!is_valid_utf8(value)) doc[key + "B64"] = to_base64(as_bytes(value));
}

nlohmann::ordered_json skipped_json(const std::vector<SkippedItem>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SkippedItem& item : items) {
    nlohmann::ordered_json entry;
    put_path_json(entry, "path", item.path);
    entry["type"] = item.type;
    // The key is left out when there is no error text, so readers have to treat it as optional.
    if (!item.error.empty()) entry["error"] = to_lossy_utf8(item.error);
    list.push_back(std::move(entry));
  }
  return list;
}

nlohmann::ordered_json repairs_json(const std::vector<RepairReport>& repairs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const RepairReport& r : repairs) {
    list.push_back({{"blob", r.blob},
                    {"problem", r.problem},
                    {"chunks", r.chunks},
                    {"storedAgain", r.stored_again}});
  }
  return list;
}

std::string repair_line(const RepairReport& r) {
  if (r.problem == "unreadable index") {
    return fmt::format(
        "repaired the repository: skipped the damaged index blob {}; what it "
        "named was stored again where the source still has it",
        r.blob);
  }
  // With 5 chunks gone and 3 stored again, 3 < 5 adds the warning about older snapshots; with 5 of
  // 5 it is left off.
  return fmt::format(
      "repaired the repository: {}: {} chunks left the index, {} of them are "
      "stored again{}",
      r.detail, r.chunks, r.stored_again,
      r.stored_again < r.chunks ? "; older snapshots that hold the others no longer restore whole"
                                : "");
}

std::string verify_failure_line(const std::vector<VerifyProblem>& problems,
                                const std::string& location) {
  std::string line =
      fmt::format("verification found {} problem{} in the repository in {}:", problems.size(),
                  problems.size() == 1 ? "" : "s", location);
  constexpr std::size_t kNamed = 3;
  // Five problems give three named ones joined by ";" and then "; and 2 more".
  for (std::size_t i = 0; i < std::min(problems.size(), kNamed); ++i) {
    const VerifyProblem& p = problems[i];
    line += fmt::format("{} snapshot {}{}: {}", i == 0 ? "" : ";", p.snapshot,
                        p.path.empty() ? "" : fmt::format(" \"{}\"", p.path), p.what);
  }
  if (problems.size() > kNamed) line += fmt::format("; and {} more", problems.size() - kNamed);
  line +=
      " (damaged data left the index: the next snapshot stores it again where the source "
      "still has it)";
  return line;
}

}  // namespace hk::standin
