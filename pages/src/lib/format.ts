// Formatting rules shared by every view: sizes, relative times and dates in the locale of the
// language ("zh-TW" or "en-US").
import { locale, text, type Language, type TextPair } from "./i18n";

const sizeUnits = ["B", "KB", "MB", "GB", "TB"] as const;

// 0 → "0 B"; 900 → "900 B"; 1536 → "1.5 KB"; 10,485,760 → "10 MB" (no decimal from 10 up).
export function formatSize(bytes: number): string {
  if (!(bytes > 0)) return "0 B";
  const index = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), sizeUnits.length - 1);
  const value = bytes / 1024 ** index;
  const shown = index === 0 || value >= 10 ? Math.floor(value).toString() : (Math.floor(value * 10) / 10).toFixed(1);
  return `${shown} ${sizeUnits[index]}`;
}

// The core writes RFC 3339 with up to nine fractional digits; not every engine's Date accepts
// more than three, so the rest is dropped before parsing.
export function parseDateTime(value: string): Date | null {
  const date = new Date(value.replace(/(\.\d{3})\d+/, "$1"));
  return Number.isNaN(date.getTime()) ? null : date;
}

const relativeTexts = {
  never: { zh: "尚未備份", en: "Never" },
  justNow: { zh: "剛剛", en: "Just now" },
  minutes: { zh: "{m} 分鐘前", en: "{m}m ago" },
  hours: { zh: "{h} 小時前", en: "{h}h ago" },
} satisfies Record<string, TextPair>;

export function formatRelativeTime(value: string | null | undefined, language: Language, now = Date.now()): string {
  if (!value) return text(relativeTexts.never, language);
  const date = parseDateTime(value);
  if (!date) return value;
  const seconds = (now - date.getTime()) / 1000;
  if (seconds < 60) return text(relativeTexts.justNow, language);
  if (seconds < 3600) return text(relativeTexts.minutes, language, { m: Math.floor(seconds / 60) });
  if (seconds < 86400) return text(relativeTexts.hours, language, { h: Math.floor(seconds / 3600) });
  return date.toLocaleDateString(locale(language), { month: "numeric", day: "numeric" });
}

// The timeline card's date ("2026年12月20日" / "December 20, 2026") and 24-hour time.
export function formatLongDateTime(value: string, language: Language): { date: string; time: string } {
  const date = parseDateTime(value);
  if (!date) return { date: value, time: "" };
  return {
    date: date.toLocaleDateString(locale(language), { year: "numeric", month: "long", day: "numeric" }),
    time: date.toLocaleTimeString(locale(language), { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" }),
  };
}

// Version chips and dialogs: two-digit month, day, hour and minute in the locale's order.
export function formatShortDateTime(value: string, language: Language): string {
  const date = parseDateTime(value);
  if (!date) return value;
  return date.toLocaleString(locale(language), {
    month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hourCycle: "h23",
  });
}

const durationTexts = {
  seconds: { zh: "{s} 秒", en: "{s} sec" },
  minutes: { zh: "{m} 分鐘", en: "{m} min" },
  hours: { zh: "{h} 小時 {m} 分鐘", en: "{h} h {m} min" },
} satisfies Record<string, TextPair>;

// A time left, rounded up so that it never promises less: 42 s → "45 秒" (steps of 5 under a
// minute), 61 s → "2 分鐘", 3700 s → "1 小時 2 分鐘".
export function formatDuration(seconds: number, language: Language): string {
  const whole = Math.max(0, Math.ceil(seconds));
  if (whole <= 55) return text(durationTexts.seconds, language, { s: Math.max(5, Math.ceil(whole / 5) * 5) });
  const minutes = Math.ceil(whole / 60);
  if (minutes < 60) return text(durationTexts.minutes, language, { m: minutes });
  return text(durationTexts.hours, language, { h: Math.floor(minutes / 60), m: minutes % 60 });
}
