// A manual backup and the controls of the running one.
import { invoke } from "../lib/bridge";
import type { SnapshotRecord } from "../lib/types";

export const triggerSnapshot = (profileId: string) => invoke<SnapshotRecord>("trigger_snapshot", { profileId });
export const pauseOperation = () => invoke<unknown>("pause_operation");
export const resumeOperation = () => invoke<unknown>("resume_operation");
export const cancelOperation = () => invoke<unknown>("cancel_operation");
