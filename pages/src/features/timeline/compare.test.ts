import { describe, expect, it } from "vitest";

import type { SnapshotFileEntry } from "../../lib/types";
import { compareVersions, filterItems, fullOrder, pathCompare, type ComparedFile } from "./compare";
import { ComparisonSession } from "./session";
import { packRows, packedView } from "./view";

const at = "2026-12-20T10:15:00+08:00";
const later = "2026-12-21T09:00:00+08:00";
const file = (relative_path: string, size_bytes = 100, modified_at = at): SnapshotFileEntry => ({ relative_path, size_bytes, modified_at });
const zh = pathCompare("zh-TW");
const en = pathCompare("en-US");
const brief = (items: ComparedFile[]) => items.map((i) => [i.relative_path, i.status, i.previous_size]);

describe("comparing a version with the one before", () => {
  it("tells each file's status, keeps a modified file's previous size, and counts the changes", () => {
    const previous = [file("same.txt"), file("grew.txt", 100), file("touched.txt", 100, at), file("gone.txt", 7)];
    const current = [file("same.txt"), file("grew.txt", 250), file("touched.txt", 100, later), file("new.txt", 5)];
    const { items, counts } = compareVersions(current, previous, en);
    expect(brief(items)).toEqual([
      ["new.txt", "added", undefined],
      ["grew.txt", "modified", 100],
      ["touched.txt", "modified", 100], // same size, another time: modified, and the size reads plain
      ["gone.txt", "deleted", undefined],
      ["same.txt", "unchanged", undefined],
    ]);
    expect(items.find((i) => i.status === "deleted")).toMatchObject({ size_bytes: 7, modified_at: at });
    expect(counts).toEqual({ added: 1, modified: 2, deleted: 1 });
  });

  it("lists the first version's files as they come, all unchanged, and nothing without a version", () => {
    const only = [file("b.txt"), file("A.txt"), file("照片.jpg")];
    expect(compareVersions(only, null, zh)).toMatchObject({
      items: only.map((f) => ({ ...f, status: "unchanged" })),
      counts: { added: 0, modified: 0, deleted: 0 },
    });
    expect(compareVersions(null, only, zh)).toMatchObject({ items: [], counts: { added: 0, modified: 0, deleted: 0 } });
  });

  // The index lists paths in byte order; the page shows them in the language's order.
  it.each([
    ["zh-TW", zh, ["文件/報告.docx", "相片.png", "照片/一.jpg", "apple.txt", "Apple.txt", "banana.txt", "Zebra.txt"]],
    ["en-US", en, ["apple.txt", "Apple.txt", "banana.txt", "Zebra.txt", "文件/報告.docx", "照片/一.jpg", "相片.png"]],
  ])("sorts each status group by path in %s order, mixed case and Chinese names alike", (_locale, compare, expected) => {
    const names = ["Zebra.txt", "apple.txt", "Apple.txt", "banana.txt", "照片/一.jpg", "文件/報告.docx", "相片.png"];
    const previous = names.map((n) => file(n));
    const bytes = [...names].sort();
    // Every file in every group: added ones named "+…", modified, deleted "-…" and unchanged.
    const current = [...bytes.map((n) => file(n, 999)), ...bytes.map((n) => file(`+${n}`))];
    const added = compareVersions(current, previous, compare).items.filter((i) => i.status === "added").map((i) => i.relative_path.slice(1));
    const modified = compareVersions(current, previous, compare).items.filter((i) => i.status === "modified").map((i) => i.relative_path);
    const deleted = compareVersions([], previous, compare).items.map((i) => i.relative_path);
    const unchanged = compareVersions(previous, previous, compare).items.map((i) => i.relative_path);
    for (const group of [added, modified, deleted, unchanged]) expect(group).toEqual(expected);
  });

  it("finds the same order from a neighbour's order as from sorting afresh", () => {
    // Three versions of a tree where each step adds, changes and removes some files.
    const tree = (step: number) =>
      Array.from({ length: 400 }, (_, i) => i)
        .filter((i) => (i + step) % 7 !== 0)
        .map((i) => file(`${["Docs", "docs", "照片", "Zip"][i % 4]}/${String.fromCharCode(65 + (i % 26))}${i}_${step > 1 && i % 11 === 0 ? "v2" : ""}.txt`, i + (step === 2 && i % 5 === 0 ? 1 : 0)))
        .sort((a, b) => (a.relative_path < b.relative_path ? -1 : 1));
    const [v0, v1, v2] = [tree(0), tree(1), tree(2)];
    const first = compareVersions(v2, v1, zh);
    expect(first.orders.previous).toEqual(fullOrder(v1, zh));
    const stepBack = compareVersions(v1, v0, zh, { current: first.orders.previous });
    expect(stepBack.orders.previous).toEqual(fullOrder(v0, zh));
    const stepForward = compareVersions(v2, v1, zh, { previous: stepBack.orders.current });
    expect(stepForward.items).toEqual(first.items);
    expect(stepForward.orders.current).toEqual(fullOrder(v2, zh));
  });
});

describe("filtering the compared list", () => {
  const items = compareVersions([file("Photos/Beach.JPG"), file("notes.txt", 5)], [file("notes.txt", 4), file("old/Beach-2.jpg")], en).items;
  it.each([
    [{ changedOnly: false, search: "" }, ["Photos/Beach.JPG", "notes.txt", "old/Beach-2.jpg"]],
    [{ changedOnly: true, search: "" }, ["Photos/Beach.JPG", "notes.txt", "old/Beach-2.jpg"]],
    [{ changedOnly: false, search: "  beach " }, ["Photos/Beach.JPG", "old/Beach-2.jpg"]],
    [{ changedOnly: false, search: "PHOTOS/" }, ["Photos/Beach.JPG"]],
    [{ changedOnly: false, search: "nothing" }, []],
  ])("%o keeps %o", (filter, kept) => {
    expect(filterItems(items, filter).map((i) => i.relative_path)).toEqual(kept);
  });

  it("drops unchanged files only while changes alone are wanted", () => {
    const same = compareVersions([file("a"), file("b", 2)], [file("a"), file("b")], en).items;
    expect(filterItems(same, { changedOnly: true, search: "" }).map((i) => i.relative_path)).toEqual(["b"]);
    expect(filterItems(same, { changedOnly: false, search: "" })).toHaveLength(2);
  });
});

describe("the comparison session and its packed rows", () => {
  it("answers the rows the page would have made, through the packed form a worker sends", () => {
    const session = new ComparisonSession();
    session.put("v1", [file("a.txt", 1), file("b.txt", 2), file("c.txt", 3)]);
    session.put("v2", [file("a.txt", 1), file("b.txt", 20), file("日記.md", 4)]);
    const { counts, items } = session.view({ current: "v2", previous: "v1", locale: "zh-TW", filter: { changedOnly: true, search: "" } });
    expect(counts).toEqual({ added: 1, modified: 1, deleted: 1 });
    const view = packedView(counts, packRows(items));
    expect(Array.from({ length: view.length }, (_, i) => view.row(i))).toEqual([
      { relative_path: "日記.md", size_bytes: 4, status: "added" },
      { relative_path: "b.txt", size_bytes: 20, status: "modified", previous_size: 2 },
      { relative_path: "c.txt", size_bytes: 3, status: "deleted" },
    ]);
    session.drop("v1");
    expect(() => session.view({ current: "v2", previous: "v1", locale: "zh-TW", filter: { changedOnly: false, search: "" } })).toThrow();
  });

  it("gives back every path as it was: empty, beyond the basic plane, longer than one decoding chunk", () => {
    const paths = ["", "相簿/🐟 魚.jpg", `${"長".repeat(9000)}/x`, "a"];
    const view = packedView({ added: 0, modified: 0, deleted: 0 }, packRows(paths.map((p) => ({ relative_path: p, size_bytes: 1, modified_at: "t", status: "unchanged" }))));
    expect(Array.from({ length: view.length }, (_, i) => view.row(i).relative_path)).toEqual(paths);
    expect(view.row(1)).toBe(view.row(1));
  });
});
