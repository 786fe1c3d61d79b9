// Destinations and sources: the check of a destination, the disks and home folder offered as
// sources, cloud remotes with their sign-in, and the native folder dialog.
import { invoke, pickFolder } from "../lib/bridge";
import type { CloudRemoteInfo, SystemDiskInfo, TargetCheckResult, UserHomeInfo } from "../lib/types";

export const checkTarget = (targetType: string, targetPath: string) =>
  invoke<TargetCheckResult>("check_target", { targetType, targetPath });
export const listSystemDisks = () => invoke<SystemDiskInfo[]>("list_system_disks");
export const getUserHomeInfo = () => invoke<UserHomeInfo>("get_user_home_info");
export const listRcloneRemotes = () => invoke<CloudRemoteInfo[]>("list_rclone_remotes");
// Answers when the sign-in in the browser has ended, with the connected remote's name.
export const connectCloudProvider = (provider: string, remoteName: string) =>
  invoke<string>("connect_cloud_provider", { provider, remoteName });

// The chosen folder, or null when the user cancelled.
export const chooseFolder = (title: string) => pickFolder(title);
