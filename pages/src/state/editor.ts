// The profile editor's fields, and the lookups that fill a new form: opening the add flow
// asks for the disks and the home folder (which choose the source and the destination's
// example path), opening either flow refreshes the cloud remotes. The home info, disks and
// cloud remotes outlive the form: the next opening shows them until they are refreshed.
import type { StateCreator } from "zustand";

import { getUserHomeInfo, listRcloneRemotes, listSystemDisks } from "../api/targets";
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
  // The exclusion patterns as typed, one a line.
  exclusionsText: string;
  checkResult: TargetCheckResult | null;
  checking: boolean;
  saving: boolean;
  homeInfo: UserHomeInfo | null;
  disks: SystemDiskInfo[];
  cloudRemotes: CloudRemoteInfo[];
  authorizingProvider: string | null;
};

export type EditorSlice = EditorFields & {
  // Shows the form at once with the fields of a new profile; the source and the destination
  // follow when the disks and the home folder have answered.
  openAddFlow: () => void;
  openEditFlow: (profile: BackupProfile) => void;
  setEditorFields: (fields: Partial<EditorFields>) => void;
  // A failure keeps the remotes listed before.
  reloadCloudRemotes: () => Promise<void>;
  closeEditor: () => void;
};

// The example destination of a type, written into the path field when the type is chosen and
// shown as its placeholder. The system comes from the home info ("windows" without one); on
// Linux a local destination goes onto the first mounted disk, else under the user's own
// mount folder.
export function defaultTargetPath(type: string, home: UserHomeInfo | null, disks: SystemDiskInfo[]): string {
  const os = home?.os ?? "windows";
  if (type === "cloud") return "gdrive:Harborkeep";
  if (os === "macos") return type === "nas" ? "/Volumes/Backups/Harborkeep" : "/Volumes/Harborkeep";
  if (os === "linux") {
    if (type === "nas") return "/mnt/Backups/Harborkeep";
    if (disks.length > 0) return `${disks[0].path.replace(/\/+$/, "")}/Harborkeep`;
    const user = home?.path.split("/").filter(Boolean).pop();
    return user ? `/media/${user}/Harborkeep` : "/media/Harborkeep";
  }
  return type === "nas" ? "\\\\192.168.1.100\\Backups\\Harborkeep" : "E:\\Harborkeep";
}

// The typed lines as patterns: surrounding white space trimmed, blank lines dropped.
export function exclusionLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

export const createEditorSlice: StateCreator<MainStore, [], [], EditorSlice> = (set, get) => {
  // Each opening has its number: the lookups of an add flow fill only the form they were
  // started for, never an edit form opened while they were under way.
  let opening = 0;
  const stillOpen = (id: number) => id === opening && get().editorMode === "add";

  return {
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
    exclusionsText: "",
    checkResult: null,
    checking: false,
    saving: false,
    homeInfo: null,
    disks: [],
    cloudRemotes: [],
    authorizingProvider: null,

    openAddFlow: () => {
      const id = ++opening;
      set({
        overlay: "editor", editorMode: "add", editorStep: 1, editingId: null, sourceKind: "personal", editorName: "",
        sourcePath: "", targetType: "local", scheduleMode: "smart", intervalMinutes: 60, exclusionsText: "",
        checkResult: null,
      });
      Promise.all([listSystemDisks(), getUserHomeInfo()]).then(
        ([disks, home]) => {
          void get().reloadCloudRemotes();
          const homeInfo = home ?? null;
          set({ disks, homeInfo });
          if (!stillOpen(id)) return;
          set({ targetPath: defaultTargetPath("local", homeInfo, disks) });
          // Someone who already went for another kind of source keeps what they chose.
          if (homeInfo && get().sourceKind === "personal") set({ sourcePath: homeInfo.path, editorName: homeInfo.label });
        },
        () => {
          if (stillOpen(id)) set({ targetPath: defaultTargetPath("local", null, []) });
        },
      );
    },
    openEditFlow: (profile) => {
      ++opening;
      set({
        overlay: "editor", editorMode: "edit", editingId: profile.id, editorName: profile.name,
        sourcePath: profile.source_path, targetType: profile.target_type, targetPath: profile.target_path,
        scheduleMode: profile.schedule_mode || "smart", intervalMinutes: profile.interval_minutes,
        maxVersions: profile.max_snapshots ?? null, exclusionsText: (profile.exclusions ?? []).join("\n"),
        checkResult: null,
      });
      void get().reloadCloudRemotes();
    },
    setEditorFields: (fields) => set(fields),
    reloadCloudRemotes: async () => {
      try {
        set({ cloudRemotes: await listRcloneRemotes() });
      } catch {
        // the list stays as it was
      }
    },
    closeEditor: () => set((s) => ({ editorMode: null, overlay: s.overlay === "editor" ? null : s.overlay })),
  };
};
