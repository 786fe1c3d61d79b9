// The dashboard's own commands: switching a profile on or off, and removing one.
import { deleteProfile, toggleProfile } from "../../api/profiles";
import type { MainStoreApi } from "../../state/store";
import { texts } from "./texts";

export async function switchProfile(store: MainStoreApi, profileId: string): Promise<void> {
  try {
    await toggleProfile(profileId);
    void store.getState().reloadProfiles();
    void store.getState().reloadLogs();
  } catch (error) {
    store.getState().showBanner("error", store.getState().t(texts.toggleFailed, { error: String(error) }));
  }
}

// On failure the dialog stays open with the choice as it was.
export async function removePendingProfile(store: MainStoreApi): Promise<void> {
  const { pendingRemoval: profile, purgeChosen: purge } = store.getState();
  if (!profile) return;
  try {
    await deleteProfile(profile.id, purge);
  } catch (error) {
    store.getState().showBanner("error", store.getState().t(texts.removeFailed, { error: String(error) }));
    return;
  }
  const state = store.getState();
  if (state.selectedProfileId === profile.id) store.setState({ view: "home", selectedProfileId: null });
  state.closeRemoval();
  await state.reloadProfiles();
  void state.reloadLogs();
  state.showBanner("info", state.t(purge ? texts.removedPurged : texts.removedKept, { name: profile.name }));
}
