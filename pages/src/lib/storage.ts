// The four choices the pages keep in the web view's local storage, shared by both windows.
// Each reader answers a valid value whatever is stored; the main page writes its values back at
// start, which replaces an invalid stored value by the default.

export type Language = "zh-Hant" | "en";
export type ThemeMode = "light" | "dark" | "system";
export type NotchMode = "smart" | "always" | "off";

export const languageKey = "hk.language.v1";
export const themeKey = "tdw_theme_mode";
export const notchModeKey = "tdw_notch_mode";
export const lastUpdateCheckKey = "hk.updater.lastCheckTs";

// "zh…" in any case gives Chinese, any other tag English; without a system language the
// product's home locale "zh-TW" is assumed.
export function defaultLanguage(systemLanguage: string | undefined): Language {
  const tag = (systemLanguage || "zh-TW").toLowerCase();
  return tag.startsWith("zh") ? "zh-Hant" : "en";
}

export function normaliseLanguage(value: unknown, systemLanguage: string | undefined): Language {
  return value === "zh-Hant" || value === "en" ? value : defaultLanguage(systemLanguage);
}

// Storage failures of the language key count as "nothing stored"; the other keys are read and
// written without a guard, as a failing storage would fail the page anyway.
export function readLanguage(): Language {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(languageKey);
  } catch {
    // unreadable storage: the default applies
  }
  return normaliseLanguage(stored, navigator.language);
}

export function storeLanguage(language: Language): void {
  try {
    window.localStorage.setItem(languageKey, language);
  } catch {
    // ignored: the choice then lasts for this page load only
  }
}

export function normaliseThemeMode(value: unknown): ThemeMode {
  return value === "light" || value === "dark" || value === "system" ? value : "system";
}

export const readThemeMode = (): ThemeMode => normaliseThemeMode(window.localStorage.getItem(themeKey));
export const storeThemeMode = (mode: ThemeMode): void => window.localStorage.setItem(themeKey, mode);

export function normaliseNotchMode(value: unknown): NotchMode {
  return value === "smart" || value === "always" || value === "off" ? value : "smart";
}

export const readNotchMode = (): NotchMode => normaliseNotchMode(window.localStorage.getItem(notchModeKey));
export const storeNotchMode = (mode: NotchMode): void => window.localStorage.setItem(notchModeKey, mode);

// Milliseconds since 1970 of the last release manifest fetched and parsed; 0 when unknown.
export function readLastUpdateCheck(): number {
  const value = Number(window.localStorage.getItem(lastUpdateCheckKey) ?? "0");
  return Number.isFinite(value) && value > 0 ? value : 0;
}

export const storeLastUpdateCheck = (milliseconds: number): void =>
  window.localStorage.setItem(lastUpdateCheckKey, String(Math.trunc(milliseconds)));
