// Versions of a profile: the list, a file's preview, and restores of a file or a whole version.
import { invoke } from "../lib/bridge";
import type { RestoreMode, RestoreResult, SnapshotRecord } from "../lib/types";

export const listSnapshots = (profileId: string) => invoke<SnapshotRecord[]>("list_snapshots", { profileId });

export const previewSnapshotFile = (profileId: string, snapshotId: string, relativePath: string) =>
  invoke<unknown>("preview_snapshot_file", { profileId, snapshotId, relativePath });

// `customDestination` null: the core's own place for the mode.
export const restoreSnapshot = (profileId: string, snapshotId: string, mode: RestoreMode, customDestination: string | null) =>
  invoke<RestoreResult>("restore_snapshot", { profileId, snapshotId, mode, customDestination });

export const restoreSingleFile = (
  profileId: string,
  snapshotId: string,
  relativePath: string,
  mode: RestoreMode,
  customDestination: string | null,
) => invoke<RestoreResult>("restore_single_file", { profileId, snapshotId, relativePath, mode, customDestination });
