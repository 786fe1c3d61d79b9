import { describe, expect, it } from "vitest";

import { formatDuration, formatLongDateTime, formatRelativeTime, formatShortDateTime, formatSize } from "./format";
import { scheduleLabel, targetIcon, targetLabel, targetLongLabel } from "./labels";
import { Cloud, HardDrive, Network } from "lucide-react";

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [900, "900 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10 * 1024 * 1024, "10 MB"],
    [12.75 * 1024 ** 3, "12 GB"],
    [5 * 1024 ** 5, "5120 TB"],
  ])("%d bytes read %s", (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

describe("formatRelativeTime", () => {
  const now = Date.parse("2026-12-20T12:00:00+08:00");
  const ago = (ms: number) => new Date(now - ms).toISOString();
  it.each([
    [null, "zh-Hant", "尚未備份"],
    ["", "en", "Never"],
    ["昨天", "en", "昨天"],
    [ago(59_000), "zh-Hant", "剛剛"],
    [ago(59_000), "en", "Just now"],
    [ago(5 * 60_000 + 59_000), "zh-Hant", "5 分鐘前"],
    [ago(59 * 60_000), "en", "59m ago"],
    [ago(90 * 60_000), "zh-Hant", "1 小時前"],
    [ago(90 * 60_000), "en", "1h ago"],
    [ago(23 * 3600_000 + 59 * 60_000), "en", "23h ago"],
    ["2026-12-17T12:00:00+08:00", "zh-Hant", "12/17"],
    ["2026-12-17T12:00:00+08:00", "en", "12/17"],
    // the core's nine fractional digits
    ["2026-12-20T11:29:00.123456789+08:00", "en", "30m ago"],
  ] as const)("%s in %s reads %s", (value, language, text) => expect(formatRelativeTime(value, language, now)).toBe(text));
});

describe("formatDuration", () => {
  it.each([
    [0, "5 秒", "5 sec"],
    [42, "45 秒", "45 sec"],
    [55, "55 秒", "55 sec"],
    [56, "1 分鐘", "1 min"],
    [61, "2 分鐘", "2 min"],
    [3599, "1 小時 0 分鐘", "1 h 0 min"],
    [3700, "1 小時 2 分鐘", "1 h 2 min"],
  ])("%d seconds read %s", (seconds, zh, en) => {
    expect(formatDuration(seconds, "zh-Hant")).toBe(zh);
    expect(formatDuration(seconds, "en")).toBe(en);
  });
});

describe("dates", () => {
  it("gives the long date and a 24-hour time in the language's locale", () => {
    const at = "2026-03-05T21:07:09+08:00";
    const local = new Date(at);
    const en = formatLongDateTime(at, "en");
    expect(en.date).toBe(local.toLocaleDateString("en-US", { year: "numeric", month: "long", day: "numeric" }));
    expect(en.time).toMatch(/^\d{2}:\d{2}:\d{2}$/);
    expect(formatLongDateTime(at, "zh-Hant").date).toMatch(/年.*月.*日/);
    expect(formatLongDateTime("不是日期", "en")).toEqual({ date: "不是日期", time: "" });
  });

  it("gives the short form with two-digit figures, and unparseable text as it stands", () => {
    expect(formatShortDateTime("2026-03-05T01:07:09Z", "en")).toMatch(/^\d{2}\/\d{2}, \d{2}:\d{2}$/);
    expect(formatShortDateTime("?", "zh-Hant")).toBe("?");
  });
});

describe("labels", () => {
  it.each([
    ["smart", 60, "智慧自動", "Smart Auto"],
    ["manual", 60, "僅手動", "Manual"],
    ["interval", 1440, "每天一次", "Daily"],
    ["interval", 2880, "每天一次", "Daily"],
    ["interval", 60, "每小時", "Hourly"],
    ["interval", 15, "每 15 分鐘", "Every 15m"],
  ])("schedule %s with %d minutes reads %s / %s", (mode, minutes, zh, en) => {
    expect(scheduleLabel({ schedule_mode: mode, interval_minutes: minutes }, "zh-Hant")).toBe(zh);
    expect(scheduleLabel({ schedule_mode: mode, interval_minutes: minutes }, "en")).toBe(en);
  });

  it.each([
    ["nas", "NAS", "Local NAS", Network],
    ["cloud", "Cloud", "Cloud Drive", Cloud],
    ["local", "Drive", "External / Local Drive", HardDrive],
    ["other", "Drive", "External / Local Drive", HardDrive],
  ])("target %s reads %s / %s with its icon", (type, short, long, icon) => {
    expect(targetLabel(type, "en")).toBe(short);
    expect(targetLongLabel(type, "en")).toBe(long);
    expect(targetIcon(type)).toBe(icon);
  });

  it("has the Chinese target labels", () => {
    expect(["nas", "cloud", "local"].map((t) => targetLabel(t, "zh-Hant"))).toEqual(["NAS", "雲端", "硬碟"]);
    expect(["nas", "cloud", "local"].map((t) => targetLongLabel(t, "zh-Hant"))).toEqual(["區網 NAS", "雲端硬碟", "外接／本機硬碟"]);
  });
});
