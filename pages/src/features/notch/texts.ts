import type { TextPair } from "../../lib/i18n";

export const texts = {
  preparing: { zh: "準備中...", en: "Preparing..." },
  openMain: { zh: "點擊打開 Harborkeep 主視窗", en: "Click to open Harborkeep" },
  pause: { zh: "暫停備份", en: "Pause backup" },
  resume: { zh: "繼續備份", en: "Resume backup" },
} satisfies Record<string, TextPair>;
