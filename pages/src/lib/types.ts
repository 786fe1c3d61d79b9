// Records received from the core, with the fields the pages read.
export type TargetType = "local" | "nas" | "cloud";
export type ScheduleMode = "smart" | "interval" | "manual";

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
  last_snapshot_at?: string | null;
  target_online?: boolean;
  max_snapshots?: number | null;
};

export type NotchPayload = {
  status: "working" | "paused" | "done" | "error" | string;
  title: string;
  subtitle: string;
  percent: number | null;
};

export type ProgressEvent = {
  phase: "backup" | "restore" | string;
  percent: number;
  done_files: number;
  total_files: number;
  done_bytes: number;
  total_bytes: number;
  current_file: string;
  paused: boolean;
};

export type SnapshotRecord = {
  id: string;
  profile_id: string;
  created_at: string;
  engine: string;
  file_count: number;
  total_bytes: number;
  note: string;
};
