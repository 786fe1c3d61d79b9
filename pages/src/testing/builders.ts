// Records as the core sends them, with plain defaults; each test states only what it is about.
import type { BackupProfile, DeviceIdentity, LogEntry, NotchPayload, ProgressEvent, SnapshotRecord } from "../lib/types";

let serial = 0;

export function aProfile(fields: Partial<BackupProfile> = {}): BackupProfile {
  serial += 1;
  const name = fields.name ?? `資料夾${serial}`;
  return {
    id: `prof-2026122010150${String(serial).padStart(4, "0")}`,
    name,
    source_path: `/home/amy/${name}`,
    target_type: "local",
    target_path: "/media/amy/Backup",
    schedule_mode: "smart",
    interval_minutes: 60,
    enabled: true,
    snapshot_count: 0,
    last_snapshot_at: null,
    target_online: true,
    max_snapshots: null,
    ...fields,
  };
}

export function aSnapshot(fields: Partial<SnapshotRecord> = {}): SnapshotRecord {
  serial += 1;
  return {
    id: `snap-${serial}`,
    created_at: "2026-12-20T10:15:00+08:00",
    file_count: 3,
    total_bytes: 1536,
    engine: "kopia",
    files: [],
    ...fields,
  };
}

export function aProgress(fields: Partial<ProgressEvent> = {}): ProgressEvent {
  return {
    phase: "backup", percent: 0, done_files: 0, total_files: 0, done_bytes: 0, total_bytes: 0,
    current_file: "", paused: false, ...fields,
  };
}

export function aLogEntry(fields: Partial<LogEntry> = {}): LogEntry {
  return { timestamp: "10:15:00", level: "INFO", message: "Harborkeep 已啟動，已載入本機保護設定", ...fields };
}

export function anIdentity(fields: Partial<DeviceIdentity> = {}): DeviceIdentity {
  return { app_version: "0.1.0", os: "linux", arch: "x86_64", os_version: "Debian GNU/Linux 12", device_name: "amy-laptop", ...fields };
}

export function aNotchPayload(fields: Partial<NotchPayload> = {}): NotchPayload {
  return { status: "working", title: "正在備份「照片」", subtitle: "a.jpg", percent: 42, ...fields };
}

// The date-time text the core writes for a moment `minutesAgo` before `now`.
export function minutesAgo(minutes: number, now = Date.now()): string {
  return new Date(now - minutes * 60_000).toISOString();
}
