// The commands of the protection list.
import { invoke } from "../../lib/bridge";
import type { BackupProfile, SnapshotRecord } from "../../lib/types";

export type NewProfile = {
  name: string;
  source_path: string;
  target_type: string;
  target_path: string;
  schedule_mode: string;
  interval_minutes: number;
};

export const getProfiles = () => invoke<BackupProfile[]>("get_profiles");
export const addProfile = (input: NewProfile) => invoke<BackupProfile>("add_profile", { input: { ...input, enabled: true } });
export const toggleProfile = (profileId: string) => invoke<BackupProfile>("toggle_profile", { profileId });
export const deleteProfile = (profileId: string, purgeBackups: boolean) =>
  invoke<null>("delete_profile", { profileId, purgeBackups });
export const triggerSnapshot = (profileId: string) => invoke<SnapshotRecord>("trigger_snapshot", { profileId });
export const pauseOperation = () => invoke<null>("pause_operation");
export const resumeOperation = () => invoke<null>("resume_operation");
export const cancelOperation = () => invoke<null>("cancel_operation");
