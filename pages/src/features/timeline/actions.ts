// The timeline's commands: a file's preview, a restore of one file or a whole version, and
// opening the folder a restore went to.
import { previewSnapshotFile, restoreSingleFile, restoreSnapshot } from "../../api/snapshots";
import { openInFolder } from "../../api/system";
import { chooseFolder } from "../../api/targets";
import { placeholderProgress } from "../../state/backup";
import { currentVersion, selectedProfile } from "../../state/selectors";
import type { MainStoreApi } from "../../state/store";
import { texts } from "./texts";

function shownVersion(store: MainStoreApi) {
  const s = store.getState();
  const profile = selectedProfile(s.profiles, s.selectedProfileId);
  const version = s.snapshotsProfileId === s.selectedProfileId ? currentVersion(s.snapshots, s.selectedVersionIndex) : null;
  return profile && version ? { profile, version } : null;
}

// Opens the file with the desktop's own viewer; the row stays busy until the core answers.
export async function previewFile(store: MainStoreApi, relativePath: string, snapshotId?: string): Promise<void> {
  const shown = shownVersion(store);
  if (!shown) return;
  store.setState({ previewingPath: relativePath });
  try {
    await previewSnapshotFile(shown.profile.id, snapshotId ?? shown.version.id, relativePath);
  } catch (error) {
    store.getState().showBanner("error", store.getState().t(texts.previewFailed, { error: String(error) }));
  } finally {
    // A preview of another file asked for meanwhile keeps its own busy state.
    store.setState((s) => (s.previewingPath === relativePath ? { previewingPath: null } : s));
  }
}

// The dialog's main button. Overwriting asks twice; a new folder comes from the folder dialog,
// whose cancel leaves the choice of a new folder to the core.
export async function runRestore(store: MainStoreApi): Promise<void> {
  const shown = shownVersion(store);
  const { restoreRequest: request, restoreMode: mode, overwriteConfirmed, restoreRunning, t } = store.getState();
  if (!shown || !request || restoreRunning) return;
  if (mode === "overwrite" && !overwriteConfirmed) {
    store.setState({ overwriteConfirmed: true });
    return;
  }
  const single = request.kind === "single_file" && request.relativePath !== undefined;
  let destination: string | null = null;
  if (mode === "new_folder") {
    try {
      destination = await chooseFolder(t(single ? texts.chooseFileFolder : texts.chooseVersionFolder));
    } catch {
      destination = null;
    }
  }
  const snapshotId = request.snapshotId ?? shown.version.id;
  store.setState({ restoreRunning: true });
  const end = store.getState().beginOperation({
    ...placeholderProgress("restore", t(texts.preparingRestore)),
    total_files: single ? 1 : shown.version.file_count,
    total_bytes: single ? (request.sizeBytes ?? 0) : shown.version.total_bytes,
  });
  try {
    const result = single
      ? await restoreSingleFile(shown.profile.id, snapshotId, request.relativePath!, mode, destination)
      : await restoreSnapshot(shown.profile.id, snapshotId, mode, destination);
    store.setState({ restoreRequest: null, overwriteConfirmed: false, restoreResult: result, overlay: "restoreResult" });
    void store.getState().reloadLogs();
  } catch (error) {
    store.getState().showBanner("error", store.getState().t(texts.restoreFailed, { error: String(error) }));
  } finally {
    store.setState({ restoreRunning: false });
    end();
  }
}

// The dialog stays open either way.
export async function openRestoredFolder(store: MainStoreApi): Promise<void> {
  const result = store.getState().restoreResult;
  if (!result) return;
  try {
    await openInFolder(result.destination);
  } catch (error) {
    store.getState().showBanner("error", store.getState().t(texts.openFolderFailed, { error: String(error) }));
  }
}
