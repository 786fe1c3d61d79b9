// Values derived from the client state, as pure functions of their inputs. Components select
// the inputs from the store and derive with these (objects made inside a store selector would
// re-render on every change).
import { parseDateTime } from "../lib/format";
import type { BackupProfile, LogEntry } from "../lib/types";

export function selectedProfile(profiles: BackupProfile[], selectedId: string | null): BackupProfile | null {
  return profiles.find((p) => p.id === selectedId) ?? null;
}

function clampIndex(snapshots: unknown[], index: number): number {
  return Math.min(Math.max(index, 0), snapshots.length - 1);
}

export function currentVersion<T>(snapshots: T[], index: number): T | null {
  return snapshots.length === 0 ? null : snapshots[clampIndex(snapshots, index)];
}

export function previousVersion<T>(snapshots: T[], index: number): T | null {
  if (snapshots.length <= 1 || index <= 0) return null;
  return snapshots[clampIndex(snapshots, index) - 1] ?? null;
}

export type Totals = { versions: number; enabled: number; latestBackupAt: string | null };

// The latest backup time is the greatest non-empty `last_snapshot_at` by text order, as the
// core writes them all in one format.
export function totals(profiles: BackupProfile[]): Totals {
  let versions = 0;
  let enabled = 0;
  let latestBackupAt: string | null = null;
  for (const p of profiles) {
    versions += p.snapshot_count;
    if (p.enabled) enabled += 1;
    if (p.last_snapshot_at && (latestBackupAt === null || p.last_snapshot_at > latestBackupAt)) latestBackupAt = p.last_snapshot_at;
  }
  return { versions, enabled, latestBackupAt };
}

export function errorsPresent(logs: LogEntry[]): boolean {
  return logs.some((entry) => entry.level === "ERROR");
}

export function sliderPosition(snapshots: unknown[], index: number): number {
  return snapshots.length <= 1 ? 1 : index / (snapshots.length - 1);
}

// The patterns that exclude something: comment lines ("#…") do not count.
export function exclusionCount(profile: BackupProfile): number {
  return (profile.exclusions ?? []).filter((pattern) => !pattern.trim().startsWith("#") && pattern.trim() !== "").length;
}

const dayMs = 24 * 60 * 60 * 1000;
export const overdueAfterMs = 7 * dayMs;
export const neverBackedUpAfterMs = dayMs;

// Whole days without a backup of an enabled profile once its protection has lapsed: its last
// backup is more than 7 days old, or it has none a day after it was added. null while it is
// protected, switched off, or when its times cannot be read.
export function overdueDays(profile: BackupProfile, now: number): number | null {
  if (!profile.enabled) return null;
  const last = profile.last_snapshot_at ? parseDateTime(profile.last_snapshot_at) : null;
  if (profile.last_snapshot_at && !last) return null;
  const since = last ?? (profile.created_at ? parseDateTime(profile.created_at) : null);
  if (!since) return null;
  const age = now - since.getTime();
  if (last ? age <= overdueAfterMs : age < neverBackedUpAfterMs) return null;
  return Math.max(1, Math.floor(age / dayMs));
}

export function overdueProfiles(profiles: BackupProfile[], now: number): { profile: BackupProfile; days: number }[] {
  return profiles.flatMap((profile) => {
    const days = overdueDays(profile, now);
    return days === null ? [] : [{ profile, days }];
  });
}
