// Versions of a profile: the list, a file's preview, and restores of a file or a whole version.
import { commandAddress, invoke, invokeText } from "../lib/bridge";
import type { RestoreMode, RestoreResult, SnapshotRecord, SnapshotSummary } from "../lib/types";

// Every version with every file list: for scripts; the timeline reads the two below.
export const listSnapshots = (profileId: string) => invoke<SnapshotRecord[]>("list_snapshots", { profileId });

// The versions, oldest first, without their file lists.
export const listSnapshotSummaries = (profileId: string) => invoke<SnapshotSummary[]>("list_snapshot_summaries", { profileId });

// One version's files (a SnapshotFileEntry list in path order) as the core's JSON text.
export const listSnapshotFilesText = (profileId: string, snapshotId: string) =>
  invokeText("list_snapshot_files", { profileId, snapshotId });

// The same list's address for a worker's fetch; null where the page cannot fetch from the core.
export const snapshotFilesAddress = (profileId: string, snapshotId: string) =>
  commandAddress("list_snapshot_files", { profileId, snapshotId });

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
