// The progress panel's content and the backup flow shared by the cards, "Back Up All Now" and
// the timeline: one profile at a time, each with its own banner, and pause, resume and cancel
// of the running one.
import type { StateCreator } from "zustand";

import { cancelOperation, pauseOperation, resumeOperation, triggerSnapshot } from "../api/operations";
import { formatSize } from "../lib/format";
import type { BackupProfile, ProgressEvent } from "../lib/types";
import type { MainStore } from "./store";
import { texts } from "./texts";

export const progressClearMilliseconds = 500;

export type BackupSlice = {
  // The panel's content: every "operation-progress" payload, or the placeholder of an operation
  // this page started.
  progress: ProgressEvent | null;
  runningBackupProfileId: string | null;
  // Raised after each successful page-started backup; the summary's ripple follows it.
  completedBackups: number;

  receiveProgress: (progress: ProgressEvent) => void;
  // An operation started by this page (a backup or a restore) shows `placeholder` at once and
  // gets the function to call when it has ended.
  beginOperation: (placeholder: ProgressEvent) => () => void;
  backUpProfile: (profile: Pick<BackupProfile, "id">) => Promise<void>;
  backUpAllEnabled: () => Promise<void>;
  pauseOrResume: () => Promise<void>;
  cancelRunning: () => Promise<void>;
};

export function placeholderProgress(phase: string, status: string): ProgressEvent {
  return { phase, percent: 0, done_files: 0, total_files: 0, done_bytes: 0, total_bytes: 0, current_file: status, paused: false };
}

export const createBackupSlice: StateCreator<MainStore, [], [], BackupSlice> = (set, get) => {
  // Page-started operations still under way. The panel is cleared 500 ms after one ends only if
  // none is running by then: "Back Up All Now" starts the next backup at once, and its panel must
  // not vanish under it.
  let running = 0;
  return {
    progress: null,
    runningBackupProfileId: null,
    completedBackups: 0,

    receiveProgress: (progress) => set({ progress }),
    beginOperation: (placeholder) => {
      running += 1;
      set({ progress: placeholder });
      let ended = false;
      return () => {
        if (ended) return;
        ended = true;
        running -= 1;
        setTimeout(() => {
          if (running === 0) set({ progress: null });
        }, progressClearMilliseconds);
      };
    },

    backUpProfile: async (profile) => {
      const { t, beginOperation } = get();
      set({ runningBackupProfileId: profile.id });
      const end = beginOperation(placeholderProgress("backup", t(texts.preparingBackup)));
      try {
        const record = await triggerSnapshot(profile.id);
        await get().reloadProfiles();
        const { view, selectedProfileId } = get();
        if (view === "tidewatch" && selectedProfileId === profile.id) await get().loadSnapshots(profile.id);
        void get().reloadLogs();
        set((s) => ({ completedBackups: s.completedBackups + 1 }));
        get().showBanner("success", get().t(texts.backupDone, { files: record.file_count, size: formatSize(record.total_bytes) }));
      } catch (error) {
        // A profile whose own passphrase the keyring cannot give: the user is asked for it.
        const named = get().profiles.find((p) => p.id === profile.id);
        if (named?.own_passphrase && String(error).includes("需要此設定檔的加密密碼"))
          get().askPassphrase({ purpose: "unlock", profileId: profile.id, name: named.name });
        else get().showBanner("error", get().t(texts.backupFailed, { error: String(error) }));
      } finally {
        set({ runningBackupProfileId: null });
        end();
      }
    },

    backUpAllEnabled: async () => {
      const enabled = get().profiles.filter((p) => p.enabled);
      if (enabled.length === 0) {
        get().showBanner("info", get().t(texts.noEnabledProfiles));
        return;
      }
      // One after the other: the next starts only when the previous has ended, either way.
      for (const profile of enabled) await get().backUpProfile(profile);
    },

    pauseOrResume: async () => {
      const paused = get().progress?.paused ?? false;
      try {
        await (paused ? resumeOperation() : pauseOperation());
        set((s) => (s.progress ? { progress: { ...s.progress, paused: !paused } } : s));
        void get().reloadLogs();
      } catch (error) {
        get().showBanner("error", get().t(texts.actionFailed, { error: String(error) }));
      }
    },

    // The panel stays until the backup command itself answers (with the core's words for the
    // cancellation).
    cancelRunning: async () => {
      try {
        await cancelOperation();
        void get().reloadLogs();
      } catch (error) {
        get().showBanner("error", get().t(texts.cancelFailed, { error: String(error) }));
      }
    },
  };
};
