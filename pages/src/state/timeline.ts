// The timeline's state: the versions of the selected profile, the chosen one, the file filter,
// the preview under way and the restore dialogs' fields.
import type { StateCreator } from "zustand";

import { listSnapshots } from "../api/snapshots";
import type { RestoreMode, RestoreResult, SnapshotRecord } from "../lib/types";
import type { MainStore } from "./store";
import { texts } from "./texts";

export type RestoreRequest = {
  kind: "snapshot" | "single_file";
  relativePath?: string;
  // The version to restore when it is not the current one (a deleted file's previous version).
  snapshotId?: string;
};

export type TimelineSlice = {
  snapshots: SnapshotRecord[];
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
};

export const createTimelineSlice: StateCreator<MainStore, [], [], TimelineSlice> = (set, get) => ({
  snapshots: [],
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
      const snapshots = await listSnapshots(profileId);
      set({ snapshots, selectedVersionIndex: Math.max(0, snapshots.length - 1), changedOnly: false });
    } catch (error) {
      get().showBanner("error", get().t(texts.loadSnapshotsFailed, { error: String(error) }));
    }
  },
});
