// Preferences, the update check and the report form: what outlives their dialogs.
import type { StateCreator } from "zustand";

import type { AvailableUpdate } from "../lib/types";
import type { MainStore } from "./store";

export type ReportCategory = "backup_sync" | "core_feature" | "crash_bug" | "ui_locale" | "feature_request";

export type SettingsSlice = {
  updateChecking: boolean;
  // Once found, kept for the page's life; the header shows its pill.
  availableUpdate: AvailableUpdate | null;
  reportCategory: ReportCategory;
  reportText: string;
  reportSending: boolean;
  setSettingsFields: (fields: Partial<Omit<SettingsSlice, "setSettingsFields">>) => void;
};

export const createSettingsSlice: StateCreator<MainStore, [], [], SettingsSlice> = (set) => ({
  updateChecking: false,
  availableUpdate: null,
  reportCategory: "backup_sync",
  reportText: "",
  reportSending: false,
  setSettingsFields: (fields) => set(fields),
});
