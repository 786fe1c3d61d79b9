// The profile waiting for the removal dialog's answer, and the purge choice (off at every
// opening). The profile is kept as it was when asked, so the dialog keeps its name even if a
// poll no longer lists it.
import type { StateCreator } from "zustand";

import type { BackupProfile } from "../lib/types";
import type { MainStore } from "./store";

export type RemovalSlice = {
  pendingRemoval: BackupProfile | null;
  purgeChosen: boolean;
  askRemoval: (profile: BackupProfile) => void;
  setPurgeChosen: (purge: boolean) => void;
  closeRemoval: () => void;
};

export const createRemovalSlice: StateCreator<MainStore, [], [], RemovalSlice> = (set) => ({
  pendingRemoval: null,
  purgeChosen: false,
  askRemoval: (profile) => set({ overlay: "removal", pendingRemoval: profile, purgeChosen: false }),
  setPurgeChosen: (purgeChosen) => set({ purgeChosen }),
  closeRemoval: () =>
    set((s) => ({ pendingRemoval: null, purgeChosen: false, overlay: s.overlay === "removal" ? null : s.overlay })),
});
