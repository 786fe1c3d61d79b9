// The labels of a profile's schedule and destination type, with the destination's icon.
import { Cloud, HardDrive, Network, type LucideIcon } from "lucide-react";

import { text, type Language, type TextPair } from "./i18n";

const scheduleTexts = {
  smart: { zh: "智慧自動", en: "Smart Auto" },
  manual: { zh: "僅手動", en: "Manual" },
  daily: { zh: "每天一次", en: "Daily" },
  hourly: { zh: "每小時", en: "Hourly" },
  every: { zh: "每 {n} 分鐘", en: "Every {n}m" },
} satisfies Record<string, TextPair>;

export function scheduleLabel(profile: { schedule_mode: string; interval_minutes: number }, language: Language): string {
  if (profile.schedule_mode === "smart") return text(scheduleTexts.smart, language);
  if (profile.schedule_mode === "manual") return text(scheduleTexts.manual, language);
  if (profile.interval_minutes >= 1440) return text(scheduleTexts.daily, language);
  if (profile.interval_minutes === 60) return text(scheduleTexts.hourly, language);
  return text(scheduleTexts.every, language, { n: profile.interval_minutes });
}

const targetTexts = {
  nas: { zh: "NAS", en: "NAS" },
  cloud: { zh: "雲端", en: "Cloud" },
  local: { zh: "硬碟", en: "Drive" },
  nasLong: { zh: "區網 NAS", en: "Local NAS" },
  cloudLong: { zh: "雲端硬碟", en: "Cloud Drive" },
  localLong: { zh: "外接／本機硬碟", en: "External / Local Drive" },
} satisfies Record<string, TextPair>;

export function targetLabel(type: string, language: Language): string {
  return text(type === "nas" ? targetTexts.nas : type === "cloud" ? targetTexts.cloud : targetTexts.local, language);
}

export function targetLongLabel(type: string, language: Language): string {
  return text(type === "nas" ? targetTexts.nasLong : type === "cloud" ? targetTexts.cloudLong : targetTexts.localLong, language);
}

export function targetIcon(type: string): LucideIcon {
  return type === "nas" ? Network : type === "cloud" ? Cloud : HardDrive;
}
