// TEMPORARY, DELETE AT MERGE: stands in for snapshot creation until that branch lands, so
// that the scheduler links. Every backup fails with this text.
#include "kopia_bridge/snapshot_create.h"

namespace hk {

Result<SnapshotRecord> create_snapshot(const SnapshotRequest&) {
  return fail("尚未提供快照建立");
}

}  // namespace hk
