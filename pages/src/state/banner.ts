// The notification banner: one at a time, gone 5 s after it was set; a new banner replaces the
// shown one and restarts the 5 s.
import type { StateCreator } from "zustand";

import type { MainStore } from "./store";

export const bannerMilliseconds = 5000;

export type BannerKind = "success" | "error" | "info";
// `id` tells two banners with the same text apart, so the shown one restarts its entrance.
export type Banner = { kind: BannerKind; text: string; id: number };

export type BannerSlice = {
  banner: Banner | null;
  showBanner: (kind: BannerKind, text: string) => void;
};

export const createBannerSlice: StateCreator<MainStore, [], [], BannerSlice> = (set) => {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let shown = 0;
  return {
    banner: null,
    showBanner: (kind, text) => {
      clearTimeout(timer);
      const id = ++shown;
      set({ banner: { kind, text, id } });
      timer = setTimeout(() => set((s) => (s.banner?.id === id ? { banner: null } : s)), bannerMilliseconds);
    },
  };
};
