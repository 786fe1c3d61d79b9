import { describe, expect, it } from "vitest";

import { locale, text } from "./i18n";

describe("text pairs", () => {
  it("fills placeholders in the member of the language and leaves unknown ones", () => {
    const pair = { zh: "備份失敗：{error}", en: "Backup failed: {error}" };
    expect(text(pair, "zh-Hant", { error: "磁碟已滿" })).toBe("備份失敗：磁碟已滿");
    expect(text(pair, "en", { error: "disk full" })).toBe("Backup failed: disk full");
    expect(text(pair, "en")).toBe("Backup failed: {error}");
    expect(text({ zh: "{a}{a}", en: "" }, "zh-Hant", { a: 0 })).toBe("00");
  });

  it("dates follow zh-TW or en-US", () => {
    expect([locale("zh-Hant"), locale("en")]).toEqual(["zh-TW", "en-US"]);
  });
});
