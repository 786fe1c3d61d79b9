import { describe, expect, it } from "vitest";

import type { UserHomeInfo } from "../../lib/types";
import type { EditorFields } from "../../state/editor";
import { chosenName, chosenSource, highlightedSchedule, isRetentionChosen, retentionChoices, selectedLabel } from "./rules";

describe("highlighted schedule", () => {
  it.each([
    ["smart", 60, "smart"],
    ["smart", 1440, "smart"],
    ["manual", 60, "manual"],
    ["interval", 15, "15m"],
    // An hourly profile shows "Every 15 min": only a day or more reads as daily.
    ["interval", 60, "15m"],
    ["interval", 1439, "15m"],
    ["interval", 1440, "daily"],
    ["interval", 10080, "daily"],
  ])("%s every %i minutes highlights %s", (mode, minutes, id) => {
    expect(highlightedSchedule(mode, minutes)).toBe(id);
  });
});

describe("highlighted retention", () => {
  it.each([
    [null, "智慧預設"],
    [undefined, "智慧預設"],
    [15, "最多 15 版"],
    [30, "最多 30 版"],
    [0, "不限數量"],
    [20, null],
  ])("a stored %s highlights %s", (stored, label) => {
    const chosen = retentionChoices.filter((c) => isRetentionChosen(c.value, stored));
    expect(chosen.map((c) => c.label.zh)).toEqual(label ? [label] : []);
  });
});

describe("the chosen source", () => {
  const home: UserHomeInfo = { path: "/home/amy", label: "我的電腦（amy）", os: "linux", included_summary: "" };
  const form = (fields: Partial<EditorFields>) => ({
    editorMode: "add" as const, sourceKind: "personal" as const, sourcePath: "", editorName: "", homeInfo: home, ...fields,
  });
  it.each([
    // fields, source sent, name sent, label of the strip
    ["personal data with home info", form({ sourcePath: "/elsewhere", editorName: "別名" }), "/home/amy", "我的電腦（amy）", "我的電腦（amy）"],
    ["personal data without home info", form({ homeInfo: null }), "", "", ""],
    ["a drive", form({ sourceKind: "disk", sourcePath: "/media/amy/USB", editorName: "USB（外接／資料碟）" }), "/media/amy/USB", "USB（外接／資料碟）", "USB（外接／資料碟）"],
    ["a typed folder with spaces", form({ sourceKind: "folder", sourcePath: "  /home/amy/照片 ", editorName: "  " }), "/home/amy/照片", "", "  /home/amy/照片 "],
    ["a folder with a name", form({ sourceKind: "folder", sourcePath: "/srv/a", editorName: " 專案 " }), "/srv/a", "專案", "專案"],
    ["the edit form, whatever the kind", form({ editorMode: "edit", sourcePath: "/srv/b", editorName: " 舊名 " }), "/srv/b", "舊名", "舊名"],
  ])("%s", (_case, fields, source, name, label) => {
    expect(chosenSource(fields)).toBe(source);
    expect(chosenName(fields)).toBe(name);
    expect(selectedLabel(fields)).toBe(label);
  });
});
