// The editor's choices and the rules that read the form: which schedule and retention choice
// shows as chosen, and which source a step or a save goes with.
import { FolderOpen, HardDrive, Laptop, type LucideIcon } from "lucide-react";

import type { TextPair } from "../../lib/i18n";
import type { BackupProfile } from "../../lib/types";
import type { EditorFields, SourceKind } from "../../state/editor";
import { texts } from "./texts";

export const sourceKinds: { id: SourceKind; title: TextPair; sub: TextPair; icon: LucideIcon }[] = [
  { id: "personal", title: texts.personal, sub: texts.personalSub, icon: Laptop },
  { id: "disk", title: texts.disk, sub: texts.diskSub, icon: HardDrive },
  { id: "folder", title: texts.folder, sub: texts.folderSub, icon: FolderOpen },
];

export const targetTypes = ["local", "nas", "cloud"] as const;

export type ScheduleId = "smart" | "15m" | "daily" | "manual";

export const scheduleChoices: { id: ScheduleId; label: TextPair; sub: TextPair; mode: string; minutes: number }[] = [
  { id: "smart", label: texts.smart, sub: texts.smartSub, mode: "smart", minutes: 60 },
  { id: "15m", label: texts.every15, sub: texts.every15Sub, mode: "interval", minutes: 15 },
  { id: "daily", label: texts.daily, sub: texts.dailySub, mode: "interval", minutes: 1440 },
  { id: "manual", label: texts.manual, sub: texts.manualSub, mode: "manual", minutes: 60 },
];

// Read from the fields rather than stored: a profile on an interval other than 15 minutes or a
// day (an hourly one, say) shows "Every 15 min" chosen, and keeps its own minutes unless the
// user clicks a choice.
export function highlightedSchedule(mode: string, minutes: number): ScheduleId {
  if (mode === "smart") return "smart";
  if (mode === "manual") return "manual";
  return minutes >= 1440 ? "daily" : "15m";
}

// null: the smart default; 0: unlimited.
export const retentionChoices: { value: number | null; label: TextPair }[] = [
  { value: null, label: texts.retentionSmart },
  { value: 15, label: texts.retention15 },
  { value: 30, label: texts.retention30 },
  { value: 0, label: texts.retentionUnlimited },
];

// Only an exact match is chosen: a stored count of 20 shows none of the four.
export function isRetentionChosen(choice: number | null, maxVersions: number | null | undefined): boolean {
  return choice === (maxVersions ?? null);
}

export const cloudProviders = [
  { id: "drive", name: "Google Drive", remote: "gdrive" },
  { id: "onedrive", name: "OneDrive", remote: "onedrive" },
  { id: "dropbox", name: "Dropbox", remote: "dropbox" },
] as const;

type SourceFields = Pick<EditorFields, "editorMode" | "sourceKind" | "sourcePath" | "editorName" | "homeInfo">;

const fromHome = (f: SourceFields) => f.editorMode !== "edit" && f.sourceKind === "personal" && f.homeInfo !== null;

// The source "Next" and the save go with: the home folder itself for personal data, else what
// was typed or picked, trimmed.
export function chosenSource(f: SourceFields): string {
  return fromHome(f) ? f.homeInfo!.path : f.sourcePath.trim();
}

// The name a save sends; empty lets the core name the profile after its folder.
export function chosenName(f: SourceFields): string {
  return fromHome(f) ? f.homeInfo!.label : f.editorName.trim();
}

// What the strip over step 2 calls the source.
export function selectedLabel(f: SourceFields): string {
  if (fromHome(f)) return f.homeInfo!.label;
  return f.editorName.trim() || f.sourcePath;
}

export function isProtected(profiles: BackupProfile[], source: string): boolean {
  return profiles.some((p) => p.source_path === source);
}
