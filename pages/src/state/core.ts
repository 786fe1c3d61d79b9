// What the core tells the main page (profiles, logs, engine, login item, device), the persisted
// choices, and navigation: the current view and the one overlay shown over it.
import type { StateCreator } from "zustand";

import { getLogs } from "../api/logs";
import { getProfiles } from "../api/profiles";
import { text } from "../lib/i18n";
import { readLanguage, readNotchMode, readThemeMode, type Language, type NotchMode, type ThemeMode } from "../lib/storage";
import type { BackupProfile, DeviceIdentity, EngineStatus, LogEntry } from "../lib/types";
import type { MainStore } from "./store";
import { texts } from "./texts";

export type View = "home" | "tidewatch";

// Every dialog and drawer of the main page; at most one is shown, so opening one closes the
// other. The data each needs lives in its own slice (removal, editor, restore, report).
export type OverlayKind =
  | "editor"
  | "passphrase"
  | "removal"
  | "restore"
  | "restoreResult"
  | "preferences"
  | "update"
  | "report"
  | "logs";

export type CoreSlice = {
  language: Language;
  themeMode: ThemeMode;
  notchMode: NotchMode;
  profiles: BackupProfile[];
  // The first get_profiles has answered (either way): until then an empty list means "not yet
  // known", not "nothing protected".
  profilesLoaded: boolean;
  logs: LogEntry[];
  engineStatus: EngineStatus | null;
  autostartEnabled: boolean;
  deviceIdentity: DeviceIdentity | null;
  view: View;
  selectedProfileId: string | null;
  overlay: OverlayKind | null;

  // The text of a pair in the language of this moment.
  t: (pair: { zh: string; en: string }, values?: Record<string, string | number>) => string;
  // The start hook stores and applies the three choices, and tells the core the notch mode.
  setLanguage: (language: Language) => void;
  setThemeMode: (mode: ThemeMode) => void;
  setNotchMode: (mode: NotchMode) => void;
  // A failure shows the profiles banner and keeps the list as it was.
  reloadProfiles: () => Promise<void>;
  // A failure is silent.
  reloadLogs: () => Promise<void>;
  openTimeline: (profileId: string) => void;
  goHome: () => void;
  openOverlay: (kind: OverlayKind) => void;
  closeOverlay: () => void;
};

export const createCoreSlice: StateCreator<MainStore, [], [], CoreSlice> = (set, get) => ({
  language: readLanguage(),
  themeMode: readThemeMode(),
  notchMode: readNotchMode(),
  profiles: [],
  profilesLoaded: false,
  logs: [],
  engineStatus: null,
  autostartEnabled: false,
  deviceIdentity: null,
  view: "home",
  selectedProfileId: null,
  overlay: null,

  t: (pair, values) => text(pair, get().language, values),
  setLanguage: (language) => set({ language }),
  setThemeMode: (themeMode) => set({ themeMode }),
  setNotchMode: (notchMode) => set({ notchMode }),
  reloadProfiles: async () => {
    try {
      set({ profiles: await getProfiles(), profilesLoaded: true });
    } catch (error) {
      set({ profilesLoaded: true });
      get().showBanner("error", get().t(texts.loadProfilesFailed, { error: String(error) }));
    }
  },
  reloadLogs: async () => {
    try {
      set({ logs: await getLogs() });
    } catch {
      // the log keeps its last content; the next poll tries again
    }
  },
  openTimeline: (profileId) =>
    set({ selectedProfileId: profileId, fileSearchText: "", changedOnly: false, view: "tidewatch" }),
  goHome: () => set({ view: "home" }),
  openOverlay: (overlay) => set({ overlay }),
  closeOverlay: () => set({ overlay: null }),
});
