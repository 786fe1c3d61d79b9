// Verification: a version read back from its destination and checked, so that damage is
// found before a restore needs the data. The times of the last verification of each profile
// are kept in the data directory's verifications.json, apart from the profile records.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"
#include "support/time.h"
#include "targets/binaries.h"

namespace hk {

// How long a profile's newest version goes unverified before the scheduler verifies it.
inline constexpr std::chrono::days kVerifyInterval{30};

struct VerifyRequest {
  std::filesystem::path data_dir;
  std::string profile_id;
  std::optional<std::string> snapshot_id;  // none: the newest version
};

struct VerifyResult {
  bool ok = true;  // always true in a returned result
  std::string snapshot_id;
  std::string message;  // what was checked, also logged
};

void to_json(Json& json, const VerifyResult& result);

// Verifies the version through the engine that made it. The error is the user-facing text:
// the damage found, or why the version could not be verified ("此設定檔尚無任何版本" when
// there is none).
Result<VerifyResult> verify_snapshot(const VerifyRequest& request,
                                     const BinaryFinder& find = find_binary);

// data dir / "verifications.json": { profile id: RFC 3339 time of its last verification }.
std::filesystem::path verifications_path(const std::filesystem::path& data_dir);

// When the profile was last verified; none when never, or when the file cannot be read.
std::optional<Clock::time_point> last_verification(const std::filesystem::path& data_dir,
                                                   std::string_view profile_id);

// Records `when` as the profile's last verification; the file is replaced atomically and
// the other profiles' times are kept. Safe from any thread of this process.
Result<void> record_verification(const std::filesystem::path& data_dir,
                                 std::string_view profile_id, Clock::time_point when);

// Whether a profile last verified at `last` is due at `now`: never verified, or at least
// kVerifyInterval ago. A time in the future (a clock set back) counts as due.
bool verification_due(std::optional<Clock::time_point> last, Clock::time_point now);

}  // namespace hk
