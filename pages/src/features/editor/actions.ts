// What the editor's controls do: choosing the source and the destination, the step between
// them, the test of a destination, the cloud sign-in and the save. Every refusal is a banner;
// the form stays open with everything entered.
import { addProfile, changeProfilePassphrase, importRepositoryVersions, listDestinationRepositories, setProfilePassphrase, updateProfile } from "../../api/profiles";
import { checkTarget, chooseFolder, connectCloudProvider } from "../../api/targets";
import type { SystemDiskInfo } from "../../lib/types";
import { defaultTargetPath, exclusionLines, type SourceKind } from "../../state/editor";
import type { MainStoreApi } from "../../state/store";
import { chosenName, chosenSource, isProtected, minimumPassphraseLength, passphraseProblem } from "./rules";
import { texts } from "./texts";

export function chooseSourceKind(store: MainStoreApi, kind: SourceKind): void {
  const { sourceKind, homeInfo, setEditorFields } = store.getState();
  // Choosing the kind already chosen would throw away the drive or folder picked under it.
  if (kind === sourceKind) return;
  if (kind === "personal" && homeInfo) setEditorFields({ sourceKind: kind, sourcePath: homeInfo.path, editorName: homeInfo.label });
  else setEditorFields({ sourceKind: kind, sourcePath: "", editorName: "" });
}

export function chooseDisk(store: MainStoreApi, disk: SystemDiskInfo): void {
  store.getState().setEditorFields({ sourcePath: disk.path, editorName: disk.name });
}

export async function browseSourceFolder(store: MainStoreApi): Promise<void> {
  const { t } = store.getState();
  const folder = await chooseFolder(t(texts.sourceDialogTitle)).catch(() => null);
  if (folder) store.getState().setEditorFields({ sourcePath: folder, checkResult: null });
}

export function goToDestination(store: MainStoreApi): void {
  const state = store.getState();
  const source = chosenSource(state);
  if (!source) {
    state.showBanner("error", state.t(state.sourceKind === "disk" ? texts.selectDiskFirst : texts.selectFolderFirst));
    return;
  }
  if (isProtected(state.profiles, source)) {
    state.showBanner("info", state.t(texts.alreadyProtected));
    return;
  }
  state.setEditorFields({ editorStep: 2 });
}

export function chooseTargetType(store: MainStoreApi, type: string): void {
  const { homeInfo, disks, setEditorFields } = store.getState();
  setEditorFields({ targetType: type, targetPath: defaultTargetPath(type, homeInfo, disks), checkResult: null });
}

export function chooseRemote(store: MainStoreApi, remoteName: string): void {
  store.getState().setEditorFields({ targetPath: `${remoteName}:Harborkeep`, checkResult: null });
}

export async function browseTargetFolder(store: MainStoreApi): Promise<void> {
  const { t } = store.getState();
  const folder = await chooseFolder(t(texts.targetDialogTitle)).catch(() => null);
  if (folder) store.getState().setEditorFields({ targetPath: folder, checkResult: null });
}

// The path goes as typed: the core trims it itself, and its log line shows what was entered.
export async function testTarget(store: MainStoreApi): Promise<void> {
  const { targetType, targetPath, setEditorFields } = store.getState();
  setEditorFields({ checking: true });
  try {
    const result = await checkTarget(targetType, targetPath);
    setEditorFields({ checkResult: result });
    // Backups already there can be carried on (a reinstall, a new computer).
    if (store.getState().editorMode === "add") {
      const found = await listDestinationRepositories(targetType, targetPath).catch((): string[] => []);
      const { repositoryId } = store.getState();
      setEditorFields({ destinationRepositories: found, repositoryId: repositoryId !== null && found.includes(repositoryId) ? repositoryId : null });
    }
    void store.getState().reloadLogs();
  } catch (error) {
    setEditorFields({ checkResult: { ok: false, message: store.getState().t(texts.checkFailed, { error: String(error) }) } });
  } finally {
    store.getState().setEditorFields({ checking: false });
  }
}

// Answers when the sign-in in the browser has ended, which may take the user minutes.
export async function signIn(store: MainStoreApi, provider: string, remoteName: string): Promise<void> {
  const state = store.getState();
  state.setEditorFields({ authorizingProvider: provider, checkResult: null });
  state.showBanner("info", state.t(texts.browserOpened));
  try {
    const remote = await connectCloudProvider(provider, remoteName);
    await store.getState().reloadCloudRemotes();
    store.getState().setEditorFields({ targetPath: `${remote}:Harborkeep` });
    store.getState().showBanner("success", store.getState().t(texts.connected, { remote }));
    void store.getState().reloadLogs();
  } catch (error) {
    store.getState().showBanner("error", String(error));
  } finally {
    store.getState().setEditorFields({ authorizingProvider: null });
  }
}

// The core's words for a profile whose own passphrase is needed and cannot be had.
export const passphraseNeeded = "需要此設定檔的加密密碼";

// `carryOnPassphrase`: the passphrase dialog's answer for the repository the add flow carries on.
export async function saveProfile(store: MainStoreApi, carryOnPassphrase?: string): Promise<boolean> {
  const state = store.getState();
  const { t, showBanner } = state;
  const targetPath = state.targetPath.trim();
  if (!targetPath) {
    showBanner("error", t(texts.enterDestination));
    return false;
  }
  const source = chosenSource(state);
  const name = chosenName(state);
  if (state.editorMode === "add" && !source) {
    showBanner("error", t(state.sourceKind === "disk" ? texts.selectDiskToProtect : texts.selectSourceFolder));
    return false;
  }
  const hadPassphrase = state.profiles.find((p) => p.id === state.editingId)?.own_passphrase ?? false;
  const problem = carryOnPassphrase === undefined ? passphraseProblem(state, state.editorMode === "edit" && hadPassphrase) : null;
  if (problem) {
    showBanner("error", t(problem, { count: minimumPassphraseLength }));
    return false;
  }
  state.setEditorFields({ saving: true });
  try {
    const { editorMode, editingId, targetType, scheduleMode, intervalMinutes, maxVersions } = state;
    const exclusions = exclusionLines(state.exclusionsText);
    // Sent only when they change, so that saving other settings never rewrites them.
    const before = state.profiles.find((p) => p.id === editingId)?.exclusions ?? [];
    const exclusionsChanged = exclusions.join("\n") !== before.join("\n");
    const { ownPassphrase, passphrase, repositoryId } = state;
    const ownGiven = carryOnPassphrase ?? (ownPassphrase ? passphrase : undefined);
    const saved =
      editorMode === "edit" && editingId !== null
        ? await updateProfile({
            profile_id: editingId, name, target_type: targetType, target_path: targetPath,
            schedule_mode: scheduleMode, interval_minutes: intervalMinutes, max_snapshots: maxVersions,
            ...(exclusionsChanged ? { exclusions } : {}),
          })
        : await addProfile({
            name, source_path: source, target_type: targetType, target_path: targetPath,
            schedule_mode: scheduleMode, interval_minutes: intervalMinutes, enabled: true,
            ...(exclusions.length > 0 ? { exclusions } : {}),
            ...(ownGiven !== undefined ? { passphrase: ownGiven } : {}),
            ...(repositoryId !== null ? { repository_id: repositoryId } : {}),
          });
    // A repository carried on: the versions made before are read from it in the background;
    // the list and the log show them once the engine has listed them all.
    if (editorMode !== "edit" && repositoryId !== null) {
      void importRepositoryVersions(saved.id)
        .catch(() => undefined)
        .finally(() => {
          void store.getState().reloadProfiles();
          void store.getState().reloadLogs();
        });
    }
    // The repository is re-keyed after the other settings are saved: a refusal leaves them saved.
    if (editorMode === "edit" && editingId !== null) {
      if (ownPassphrase && passphrase !== "") await changeProfilePassphrase(editingId, passphrase);
      else if (!ownPassphrase && hadPassphrase) await changeProfilePassphrase(editingId, null);
    }
    await store.getState().reloadProfiles();
    void store.getState().reloadLogs();
    store.getState().closeEditor();
    const after = store.getState();
    after.showBanner("success", after.t(editorMode === "edit" ? texts.updated : texts.added, { name: saved.name }));
    return true;
  } catch (error) {
    const now = store.getState();
    // A repository carried on that its built-in password cannot open: ask for the passphrase;
    // the dialog shows what went wrong with the one given.
    if (now.repositoryId !== null && (carryOnPassphrase !== undefined || String(error).includes(passphraseNeeded))) {
      now.askPassphrase({ purpose: "carryOn", profileId: now.repositoryId, name, error: carryOnPassphrase === undefined ? undefined : String(error) });
      return false;
    }
    now.showBanner("error", now.t(texts.saveFailed, { error: String(error) }));
    return false;
  } finally {
    store.getState().setEditorFields({ saving: false });
  }
}

// The passphrase dialog's answer. Carrying a repository on: the add is tried again with it
// (a wrong one keeps the dialog open with the core's words). Unlocking: checked and kept, then
// the backup that asked runs again.
export async function submitPassphrase(store: MainStoreApi, passphrase: string): Promise<string | null> {
  const ask = store.getState().passphraseAsk;
  if (!ask) return null;
  if (ask.purpose === "carryOn") {
    const saved = await saveProfile(store, passphrase);
    if (saved) store.getState().setEditorFields({ passphraseAsk: null });
    return saved ? null : (store.getState().passphraseAsk?.error ?? null);
  }
  try {
    await setProfilePassphrase(ask.profileId, passphrase);
  } catch (error) {
    return String(error);
  }
  store.getState().closePassphraseAsk();
  const state = store.getState();
  state.showBanner("success", state.t(texts.unlocked, { name: ask.name }));
  void state.reloadLogs();
  void state.backUpProfile({ id: ask.profileId });
  return null;
}
