// The problem report: its categories, the check of the description, the body the support
// function receives, and what its answer means.
import type { TextPair } from "../../lib/i18n";
import type { Language } from "../../lib/storage";
import type { DeviceIdentity, LogEntry } from "../../lib/types";
import type { ReportCategory } from "../../state/settings";
import type { Message } from "./updateCheck";
import { texts } from "./texts";

export const reportCategories: { value: ReportCategory; label: TextPair }[] = [
  { value: "backup_sync", label: texts.categoryBackupSync },
  { value: "core_feature", label: texts.categoryCoreFeature },
  { value: "crash_bug", label: texts.categoryCrashBug },
  { value: "ui_locale", label: texts.categoryUiLocale },
  { value: "feature_request", label: texts.categoryFeatureRequest },
];

export const minimumDescriptionLength = 6;
export const attachedLogLines = 20;

// Counted in characters as people count them, so that six Chinese characters are six.
export function descriptionLongEnough(text: string): boolean {
  return [...text.trim()].length >= minimumDescriptionLength;
}

export type ReportBody = {
  product_slug: "harborkeep";
  source: "app";
  category: ReportCategory;
  description: string;
  locale: Language;
  app_version: string;
  distribution_track: "direct";
  os_version: string;
  diagnostics: { device_name: string; recent_logs: string[] };
};

// `logs` oldest first, as the core keeps them; the last lines go along, oldest first.
export function reportBody(
  report: { category: ReportCategory; text: string; language: Language },
  identity: DeviceIdentity,
  logs: LogEntry[],
): ReportBody {
  return {
    product_slug: "harborkeep",
    source: "app",
    category: report.category,
    description: report.text.trim(),
    locale: report.language,
    app_version: identity.app_version,
    distribution_track: "direct",
    os_version: `${identity.os_version} (${identity.arch})`,
    diagnostics: {
      device_name: identity.device_name,
      recent_logs: logs.slice(-attachedLogLines).map((entry) => `[${entry.timestamp}] ${entry.level} ${entry.message}`),
    },
  };
}

// The reason a refused report names: the reply's `error` text, else its HTTP status.
export function refusalMessage(status: number, replyText: string): Message {
  let reason = `HTTP ${status}`;
  try {
    const reply: unknown = JSON.parse(replyText);
    const error = reply !== null && typeof reply === "object" ? (reply as { error?: unknown }).error : undefined;
    if (typeof error === "string" && error.trim() !== "") reason = error.trim();
  } catch {
    // not JSON: the status says it
  }
  return { pair: texts.submitFailed, values: { reason } };
}
