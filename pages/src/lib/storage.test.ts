import { afterEach, describe, expect, it, vi } from "vitest";

import {
  defaultLanguage,
  languageKey,
  normaliseNotchMode,
  normaliseThemeMode,
  readLanguage,
  readLastUpdateCheck,
  storeLanguage,
} from "./storage";

describe("language", () => {
  it.each([
    ["zh-TW", "zh-Hant"],
    ["ZH-cn", "zh-Hant"],
    ["zh", "zh-Hant"],
    ["en-US", "en"],
    ["ja-JP", "en"],
    ["", "zh-Hant"],
    [undefined, "zh-Hant"],
  ])("the system language %s gives %s", (system, language) => expect(defaultLanguage(system)).toBe(language));

  afterEach(() => vi.restoreAllMocks());

  it.each([
    ["en", "en"],
    ["zh-Hant", "zh-Hant"],
    ["fr", "system"],
    ["zh-TW", "system"],
    [null, "system"],
  ])("the stored value %s reads as %s", (stored, expected) => {
    if (stored !== null) window.localStorage.setItem(languageKey, stored);
    expect(readLanguage()).toBe(expected === "system" ? defaultLanguage(navigator.language) : expected);
  });

  it("falls back to the default when the storage fails, and ignores failed writes", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(readLanguage()).toBe(defaultLanguage(navigator.language));
    expect(() => storeLanguage("en")).not.toThrow();
  });
});

describe("theme, notch mode and last update check", () => {
  it.each([
    ["light", "light", "smart"],
    ["dark", "dark", "smart"],
    ["system", "system", "smart"],
    ["always", "system", "always"],
    ["off", "system", "off"],
    ["", "system", "smart"],
    [null, "system", "smart"],
  ])("%s reads as theme %s and notch mode %s", (stored, theme, notch) => {
    expect(normaliseThemeMode(stored)).toBe(theme);
    expect(normaliseNotchMode(stored)).toBe(notch);
  });

  it.each([
    [null, 0],
    ["1766203200000", 1766203200000],
    ["soon", 0],
    ["-5", 0],
  ])("the last check %s reads as %d", (stored, value) => {
    if (stored !== null) window.localStorage.setItem("hk.updater.lastCheckTs", stored);
    expect(readLastUpdateCheck()).toBe(value);
  });
});
