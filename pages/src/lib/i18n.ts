// Languages and text pairs: every visible text is written once as {zh, en}; the language is
// kept in local storage under "hk.language.v1" and shared by both windows.
import { createContext, useContext } from "react";

export type Language = "zh-Hant" | "en";
export type TextPair = { zh: string; en: string };

export const languageKey = "hk.language.v1";

export function defaultLanguage(systemLanguage: string | undefined): Language {
  const tag = (systemLanguage || "zh-TW").toLowerCase();
  return tag.startsWith("zh") ? "zh-Hant" : "en";
}

function isLanguage(value: unknown): value is Language {
  return value === "zh-Hant" || value === "en";
}

// The stored language, or the system's; failures of the storage count as "nothing stored".
export function readLanguage(): Language {
  try {
    const stored = window.localStorage.getItem(languageKey);
    if (isLanguage(stored)) return stored;
  } catch {
    // storage unavailable: the default applies
  }
  return defaultLanguage(navigator.language);
}

export function storeLanguage(language: Language): void {
  try {
    window.localStorage.setItem(languageKey, language);
  } catch {
    // ignored: the choice then lasts only for this page load
  }
  document.documentElement.lang = language;
}

export function text(pair: TextPair, language: Language, values: Record<string, string | number> = {}): string {
  const template = language === "en" ? pair.en : pair.zh;
  return template.replace(/\{(\w+)\}/g, (whole, key: string) => (key in values ? String(values[key]) : whole));
}

export const LanguageContext = createContext<Language>("zh-Hant");

// The text function of the current language.
export function useText(): (pair: TextPair, values?: Record<string, string | number>) => string {
  const language = useContext(LanguageContext);
  return (pair, values) => text(pair, language, values);
}
