// Text pairs: every visible text is written once as {zh, en}; English shows when the language
// is "en", Chinese otherwise. Dates follow the locale of the language.
import { createContext, useCallback, useContext } from "react";

import type { Language } from "./storage";

export type { Language } from "./storage";
export type TextPair = { zh: string; en: string };
export type TextValues = Record<string, string | number>;

export function text(pair: TextPair, language: Language, values: TextValues = {}): string {
  const template = language === "en" ? pair.en : pair.zh;
  return template.replace(/\{(\w+)\}/g, (whole, key: string) => (key in values ? String(values[key]) : whole));
}

export function locale(language: Language): "en-US" | "zh-TW" {
  return language === "en" ? "en-US" : "zh-TW";
}

export const LanguageContext = createContext<Language>("zh-Hant");

export function useLanguage(): Language {
  return useContext(LanguageContext);
}

// The text function of the current language.
export function useText(): (pair: TextPair, values?: TextValues) => string {
  const language = useContext(LanguageContext);
  return useCallback((pair: TextPair, values?: TextValues) => text(pair, language, values), [language]);
}
