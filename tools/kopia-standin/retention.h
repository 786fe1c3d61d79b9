// Which snapshots of one source a retention policy lets go.
#pragma once

#include <string>
#include <vector>

#include "manifest.h"
#include "policy.h"

namespace hk::standin {

// A snapshot is kept when any rule keeps it: the `keep_latest` newest, and for each time
// rule the newest snapshot of each of the most recent N hours, days, ISO weeks, months or
// years (local time) that hold one. Returns the ids of the others.
std::vector<std::string> expired_snapshots(const std::vector<SnapshotManifest>& snapshots,
                                           const RetentionPolicy& policy);

}  // namespace hk::standin
