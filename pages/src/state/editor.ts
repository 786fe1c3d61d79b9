// The profile editor's fields. The home info, disks and cloud remotes outlive the form: the
// next opening shows them until they are refreshed.
import type { StateCreator } from "zustand";

import type { BackupProfile, CloudRemoteInfo, SystemDiskInfo, TargetCheckResult, UserHomeInfo } from "../lib/types";
import type { MainStore } from "./store";

export type SourceKind = "personal" | "disk" | "folder";

export type EditorFields = {
  editorMode: "add" | "edit" | null;
  editorStep: 1 | 2;
  editingId: string | null;
  sourceKind: SourceKind;
  editorName: string;
  sourcePath: string;
  targetType: string;
  targetPath: string;
  scheduleMode: string;
  intervalMinutes: number;
  maxVersions: number | null;
  checkResult: TargetCheckResult | null;
  checking: boolean;
  saving: boolean;
  homeInfo: UserHomeInfo | null;
  disks: SystemDiskInfo[];
  cloudRemotes: CloudRemoteInfo[];
  authorizingProvider: string | null;
};

export type EditorSlice = EditorFields & {
  // Show the form at once with the fields of a new profile; the lookups that fill the source
  // and destination are the editor's.
  openAddFlow: () => void;
  openEditFlow: (profile: BackupProfile) => void;
  setEditorFields: (fields: Partial<EditorFields>) => void;
  closeEditor: () => void;
};

export const createEditorSlice: StateCreator<MainStore, [], [], EditorSlice> = (set) => ({
  editorMode: null,
  editorStep: 1,
  editingId: null,
  sourceKind: "personal",
  editorName: "",
  sourcePath: "",
  targetType: "local",
  targetPath: "",
  scheduleMode: "smart",
  intervalMinutes: 60,
  maxVersions: null,
  checkResult: null,
  checking: false,
  saving: false,
  homeInfo: null,
  disks: [],
  cloudRemotes: [],
  authorizingProvider: null,

  openAddFlow: () =>
    set({
      overlay: "editor", editorMode: "add", editorStep: 1, editingId: null, sourceKind: "personal", editorName: "",
      sourcePath: "", targetType: "local", scheduleMode: "smart", intervalMinutes: 60, checkResult: null,
    }),
  openEditFlow: (profile) =>
    set({
      overlay: "editor", editorMode: "edit", editingId: profile.id, editorName: profile.name,
      sourcePath: profile.source_path, targetType: profile.target_type, targetPath: profile.target_path,
      scheduleMode: profile.schedule_mode || "smart", intervalMinutes: profile.interval_minutes,
      maxVersions: profile.max_snapshots ?? null, checkResult: null,
    }),
  setEditorFields: (fields) => set(fields),
  closeEditor: () => set((s) => ({ editorMode: null, overlay: s.overlay === "editor" ? null : s.overlay })),
});
