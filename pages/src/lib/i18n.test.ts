import { describe, expect, it } from "vitest";

import { defaultLanguage, languageKey, readLanguage, text } from "./i18n";

describe("i18n", () => {
  it("derives the default from the system language", () => {
    const cases: [string | undefined, string][] = [
      ["zh-TW", "zh-Hant"],
      ["ZH-cn", "zh-Hant"],
      ["en-US", "en"],
      ["ja", "en"],
      ["", "zh-Hant"],
      [undefined, "zh-Hant"],
    ];
    for (const [system, language] of cases) expect(defaultLanguage(system)).toBe(language);
  });

  it("replaces an invalid stored language by the default", () => {
    window.localStorage.setItem(languageKey, "fr");
    expect(readLanguage()).toBe(defaultLanguage(navigator.language));
    window.localStorage.setItem(languageKey, "en");
    expect(readLanguage()).toBe("en");
  });

  it("fills placeholders in the chosen member of a pair", () => {
    const pair = { zh: "備份失敗：{error}", en: "Backup failed: {error}" };
    expect(text(pair, "zh-Hant", { error: "磁碟已滿" })).toBe("備份失敗：磁碟已滿");
    expect(text(pair, "en", {})).toBe("Backup failed: {error}");
  });
});
