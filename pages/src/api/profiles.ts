// Profile commands: list, add, change, switch on or off, remove.
import { invoke } from "../lib/bridge";
import type { BackupProfile, NewProfileInput, UpdateProfileInput } from "../lib/types";

export const getProfiles = () => invoke<BackupProfile[]>("get_profiles");
export const addProfile = (input: NewProfileInput) => invoke<BackupProfile>("add_profile", { input });
export const updateProfile = (input: UpdateProfileInput) => invoke<BackupProfile>("update_profile", { input });
export const toggleProfile = (profileId: string) => invoke<unknown>("toggle_profile", { profileId });
export const deleteProfile = (profileId: string, purgeBackups: boolean) =>
  invoke<unknown>("delete_profile", { profileId, purgeBackups });
