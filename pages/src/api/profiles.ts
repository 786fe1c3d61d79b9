// Profile commands: list, add, change, switch on or off, remove; a profile's own passphrase.
import { invoke } from "../lib/bridge";
import type { BackupProfile, NewProfileInput, UpdateProfileInput } from "../lib/types";

export const getProfiles = () => invoke<BackupProfile[]>("get_profiles");
export const addProfile = (input: NewProfileInput) => invoke<BackupProfile>("add_profile", { input });
export const updateProfile = (input: UpdateProfileInput) => invoke<BackupProfile>("update_profile", { input });
export const toggleProfile = (profileId: string) => invoke<unknown>("toggle_profile", { profileId });
export const deleteProfile = (profileId: string, purgeBackups: boolean) =>
  invoke<unknown>("delete_profile", { profileId, purgeBackups });
// The passphrase the keyring could not give, checked against the repository and kept there.
export const setProfilePassphrase = (profileId: string, passphrase: string) =>
  invoke<unknown>("set_profile_passphrase", { profileId, passphrase });
// A new passphrase, or with none the built-in password again; the repository is re-keyed.
export const changeProfilePassphrase = (profileId: string, passphrase: string | null) =>
  invoke<BackupProfile>("change_profile_passphrase", passphrase === null ? { profileId } : { profileId, passphrase });
// Repositories at a destination that no profile in the list uses.
export const listDestinationRepositories = (targetType: string, targetPath: string) =>
  invoke<string[]>("list_destination_repositories", { targetType, targetPath });
// The versions a carried-on repository already holds, brought into the profile's history.
export const importRepositoryVersions = (profileId: string) =>
  invoke<{ imported: number; known: number; unlisted: number }>("import_repository_versions", { profileId });
