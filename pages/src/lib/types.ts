// Records exchanged with the core, with the fields the pages read or send.
export type TargetType = "local" | "nas" | "cloud";
export type ScheduleMode = "smart" | "interval" | "manual";
export type RestoreMode = "new_folder" | "overwrite";

export type BackupProfile = {
  id: string;
  name: string;
  source_path: string;
  target_type: TargetType | string;
  target_path: string;
  schedule_mode: ScheduleMode | string;
  interval_minutes: number;
  enabled: boolean;
  snapshot_count: number;
  created_at?: string;
  last_snapshot_at?: string | null;
  // Only the value false counts as offline.
  target_online?: boolean;
  // Absent or null: the smart default; 0: unlimited.
  max_snapshots?: number | null;
  // The user's own exclusion patterns; absent when there are none.
  exclusions?: string[];
};

// The record of add_profile's `input`.
export type NewProfileInput = {
  name: string;
  source_path: string;
  target_type: string;
  target_path: string;
  schedule_mode: string;
  interval_minutes: number;
  enabled: true;
  exclusions?: string[];
};

// The record of update_profile's `input`.
export type UpdateProfileInput = {
  profile_id: string;
  name: string;
  target_type: string;
  target_path: string;
  schedule_mode: string;
  interval_minutes: number;
  max_snapshots: number | null;
  // Absent: the profile keeps the patterns it has.
  exclusions?: string[];
};

export type SnapshotFileEntry = { relative_path: string; size_bytes: number; modified_at: string };

export type SnapshotRecord = {
  id: string;
  created_at: string;
  file_count: number;
  total_bytes: number;
  engine: string;
  files?: SnapshotFileEntry[];
};

// A version without its file list, as list_snapshot_summaries answers it.
export type SnapshotSummary = Omit<SnapshotRecord, "files">;

export type ProgressEvent = {
  phase: "backup" | string;
  percent: number;
  done_files: number;
  total_files: number;
  done_bytes: number;
  total_bytes: number;
  current_file: string;
  paused: boolean;
};

export type LogLevel = "INFO" | "SUCCESS" | "WARN" | "ERROR";
export type LogEntry = { timestamp: string; level: LogLevel | string; message: string };

export type EngineStatus = { engine: string };

// The conditions automatic backups wait for; both on unless turned off.
export type BackupConditions = { wait_on_low_battery: boolean; wait_on_metered: boolean };

export type DeviceIdentity = { app_version: string; os: string; arch: string; os_version: string; device_name: string };

export type TargetCheckResult = { ok: boolean; message: string };
export type SystemDiskInfo = { name: string; path: string };
export type UserHomeInfo = { path: string; label: string; os: string; included_summary: string };
export type CloudRemoteInfo = { name: string; provider: string };
export type RestoreResult = { restored_files: number; destination: string };

export type NotchStatus = "working" | "paused" | "done" | "error";
export type NotchPayload = { status: NotchStatus | string; title: string; subtitle: string; percent: number | null };

// A newer release found by the update check.
export type AvailableUpdate = {
  version: string;
  tagName: string;
  releaseNotes: string;
  downloadUrl: string;
  publishedAt: string | null;
};
