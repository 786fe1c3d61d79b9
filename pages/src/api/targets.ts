// Destinations and sources: the check of a destination, the disks and home folder offered as
// sources, cloud remotes with their sign-in, and the native folder dialog.
import { invoke, pickFolder } from "../lib/bridge";
import { text, type TextPair } from "../lib/i18n";
import { readLanguage } from "../lib/storage";
import type { CloudRemoteInfo, SystemDiskInfo, TargetCheckResult, UserHomeInfo } from "../lib/types";

export const checkTarget = (targetType: string, targetPath: string) =>
  invoke<TargetCheckResult>("check_target", { targetType, targetPath });
export const listSystemDisks = () => invoke<SystemDiskInfo[]>("list_system_disks");
export const getUserHomeInfo = () => invoke<UserHomeInfo>("get_user_home_info");
export const listRcloneRemotes = () => invoke<CloudRemoteInfo[]>("list_rclone_remotes");
// Answers when the sign-in in the browser has ended, with the connected remote's name.
export const connectCloudProvider = (provider: string, remoteName: string) =>
  invoke<string>("connect_cloud_provider", { provider, remoteName });

const dialogButtons = {
  accept: { zh: "選擇", en: "Select" },
  cancel: { zh: "取消", en: "Cancel" },
} satisfies Record<string, TextPair>;

// The chosen folder, or null when the user cancelled. The buttons follow the stored language.
export const chooseFolder = (title: string) => {
  const language = readLanguage();
  return pickFolder(title, { accept: text(dialogButtons.accept, language), cancel: text(dialogButtons.cancel, language) });
};
