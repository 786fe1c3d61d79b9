// The timeline's state: the versions of the selected profile, the chosen one, the file filter,
// the preview under way and the restore dialogs' fields.
import type { StateCreator } from "zustand";

import { listSnapshotSummaries } from "../api/snapshots";
import type { RestoreMode, RestoreResult, SnapshotSummary } from "../lib/types";
import type { MainStore } from "./store";
import { texts } from "./texts";

export type RestoreRequest = {
  kind: "snapshot" | "single_file";
  relativePath?: string;
  // The file's size, for the progress placeholder of a single file.
  sizeBytes?: number;
  // The version to restore when it is not the current one (a deleted file's previous version).
  snapshotId?: string;
};

export type TimelineSlice = {
  // Oldest first, without their file lists: the timeline fetches those one version at a time.
  snapshots: SnapshotSummary[];
  // Whose versions `snapshots` are: until the answer for a newly opened profile arrives, they
  // are still the last profile's.
  snapshotsProfileId: string | null;
  selectedVersionIndex: number;
  cardDirection: "prev" | "next";
  fileSearchText: string;
  changedOnly: boolean;
  previewingPath: string | null;
  restoreRequest: RestoreRequest | null;
  restoreMode: RestoreMode;
  overwriteConfirmed: boolean;
  restoreRunning: boolean;
  restoreResult: RestoreResult | null;

  // Keeps the list with the newest version chosen and the changed-only filter off; a failure
  // shows the snapshots banner and keeps the previous list.
  loadSnapshots: (profileId: string) => Promise<void>;
  // Clamped into the list; the card comes in from the side of the way moved.
  selectVersion: (index: number) => void;
  setFileSearchText: (text: string) => void;
  setChangedOnly: (changedOnly: boolean) => void;
  // Opens the restore dialog in the safe mode, with no overwrite confirmation given.
  openRestore: (request: RestoreRequest) => void;
  // Either choice takes back a first overwrite confirmation.
  chooseRestoreMode: (mode: RestoreMode) => void;
  // Not while a restore runs.
  closeRestore: () => void;
  closeRestoreResult: () => void;
};

export const createTimelineSlice: StateCreator<MainStore, [], [], TimelineSlice> = (set, get) => ({
  snapshots: [],
  snapshotsProfileId: null,
  selectedVersionIndex: 0,
  cardDirection: "next",
  fileSearchText: "",
  changedOnly: false,
  previewingPath: null,
  restoreRequest: null,
  restoreMode: "new_folder",
  overwriteConfirmed: false,
  restoreRunning: false,
  restoreResult: null,

  loadSnapshots: async (profileId) => {
    try {
      const snapshots = await listSnapshotSummaries(profileId);
      set({ snapshots, snapshotsProfileId: profileId, selectedVersionIndex: Math.max(0, snapshots.length - 1), changedOnly: false });
    } catch (error) {
      get().showBanner("error", get().t(texts.loadSnapshotsFailed, { error: String(error) }));
    }
  },

  selectVersion: (index) =>
    set((s) => {
      const wanted = Math.min(Math.max(Math.round(index), 0), Math.max(0, s.snapshots.length - 1));
      return { selectedVersionIndex: wanted, cardDirection: wanted < s.selectedVersionIndex ? "prev" : "next" };
    }),
  setFileSearchText: (fileSearchText) => set({ fileSearchText }),
  setChangedOnly: (changedOnly) => set({ changedOnly }),

  openRestore: (request) => set({ restoreRequest: request, restoreMode: "new_folder", overwriteConfirmed: false, overlay: "restore" }),
  chooseRestoreMode: (restoreMode) => set({ restoreMode, overwriteConfirmed: false }),
  closeRestore: () =>
    set((s) => (s.restoreRunning ? s : { restoreRequest: null, overwriteConfirmed: false, overlay: s.overlay === "restore" ? null : s.overlay })),
  closeRestoreResult: () => set((s) => ({ restoreResult: null, overlay: s.overlay === "restoreResult" ? null : s.overlay })),
});
