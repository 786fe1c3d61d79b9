// Making one new version of a profile's source folder: scan, space guard, the engine (or
// plain copies when no engine program is found), the index entry and the version limit,
// with progress reports and the pause and cancel checkpoints of a manual backup.
#pragma once

#include "engine/engine.h"
#include "engine/progress.h"
#include "state/operation_control.h"
#include "support/result.h"
#include "versions/record.h"

namespace hk {

// Makes the version. Blocking; runs on the calling worker thread, which also runs `sink`, in
// order. Reads `control` at its checkpoints and never writes it. The error is the user-facing
// text.
Result<SnapshotRecord> create_snapshot_with_progress(const SnapshotRequest& request,
                                                     const OperationControl& control,
                                                     const ProgressSink& sink);

// The scheduler's entry: no reports, and private flags that nothing sets.
Result<SnapshotRecord> create_snapshot(const SnapshotRequest& request);

}  // namespace hk
