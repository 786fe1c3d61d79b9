// The main page's client state: one store, built of one slice per concern, created afresh at
// every page load (and in every test).
import { createStore, type StoreApi } from "zustand/vanilla";

import { createBackupSlice, type BackupSlice } from "./backup";
import { createBannerSlice, type BannerSlice } from "./banner";
import { createCoreSlice, type CoreSlice } from "./core";
import { createEditorSlice, type EditorSlice } from "./editor";
import { createRemovalSlice, type RemovalSlice } from "./removal";
import { createSettingsSlice, type SettingsSlice } from "./settings";
import { createTimelineSlice, type TimelineSlice } from "./timeline";

export type MainStore = CoreSlice & BannerSlice & BackupSlice & TimelineSlice & EditorSlice & RemovalSlice & SettingsSlice;
export type MainStoreApi = StoreApi<MainStore>;

export function createMainStore(): MainStoreApi {
  return createStore<MainStore>()((...a) => ({
    ...createCoreSlice(...a),
    ...createBannerSlice(...a),
    ...createBackupSlice(...a),
    ...createTimelineSlice(...a),
    ...createEditorSlice(...a),
    ...createRemovalSlice(...a),
    ...createSettingsSlice(...a),
  }));
}
