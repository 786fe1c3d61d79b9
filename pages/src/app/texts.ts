import type { TextPair } from "../lib/i18n";

export const texts = {
  tagline: { zh: "自動增量備份與時光軸還原", en: "Automatic incremental backup and timeline restore" },
  language: { zh: "English", en: "中文" },
  events: { zh: "收到的事件", en: "Received events" },
  noEvents: { zh: "尚未收到事件", en: "No events yet" },
} satisfies Record<string, TextPair>;
