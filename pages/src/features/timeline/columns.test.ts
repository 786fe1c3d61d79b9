import { describe, expect, it } from "vitest";

import type { SnapshotFileEntry } from "../../lib/types";
import { columnsOf, LeanSession, type FileChanges } from "./columns";
import { ComparisonSession } from "./session";
import { itemsView, packedView, type ComparedView } from "./view";

// A small seeded generator, so that a failing history can be made again.
function random(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// Histories whose paths the two orders are easy to get wrong on: case and accents that a
// collator weighs differently from code units, Chinese, folders that are also names, top-level
// files; changes of size alone, of time alone, of both.
function history(seed: number, versions: number, files: number): SnapshotFileEntry[][] {
  const next = random(seed);
  const pick = <T,>(items: T[]) => items[Math.floor(next() * items.length)];
  const parts = ["a", "A", "b", "é", "e", "照片", "會議", "z", "Z", "a b", "a_b", "10", "9"];
  const path = () => Array.from({ length: 1 + Math.floor(next() * 3) }, () => pick(parts)).join("/") + pick(["", ".txt", ".JPG"]);
  let list = new Map<string, SnapshotFileEntry>();
  while (list.size < files) {
    const p = path();
    list.set(p, { relative_path: p, size_bytes: Math.floor(next() * 5), modified_at: pick(["t1", "t2"]) });
  }
  const out: SnapshotFileEntry[][] = [];
  for (let v = 0; v < versions; v += 1) {
    if (v > 0) {
      list = new Map(list);
      for (const [p, f] of [...list]) {
        const roll = next();
        if (roll < 0.1) list.delete(p);
        else if (roll < 0.15) list.set(p, { ...f, size_bytes: f.size_bytes + 1 });
        else if (roll < 0.2) list.set(p, { ...f, modified_at: `t${v + 2}` });
      }
      for (let k = 0; k < files / 10; k += 1) {
        const p = path();
        if (!list.has(p)) list.set(p, { relative_path: p, size_bytes: 1, modified_at: `t${v + 2}` });
      }
    }
    out.push([...list.values()].sort((x, y) => (x.relative_path < y.relative_path ? -1 : 1)));
  }
  return out;
}

// What the core answers for `files` against `base`.
export function changesOf(files: SnapshotFileEntry[], base: SnapshotFileEntry[], baseId = "base"): FileChanges {
  const before = new Map(base.map((f) => [f.relative_path, f]));
  const now = new Set(files.map((f) => f.relative_path));
  const changed = files.filter((f) => {
    const b = before.get(f.relative_path);
    return !b || b.size_bytes !== f.size_bytes || b.modified_at !== f.modified_at;
  });
  return { base: baseId, changed: columnsOf(changed), removed: base.filter((f) => !now.has(f.relative_path)).map((f) => f.relative_path) };
}

const rows = (view: ComparedView) => Array.from({ length: view.length }, (_, i) => view.row(i));

describe("the lean comparison", () => {
  // The page compares small profiles with compareVersions; the worker must show the same rows.
  it("shows the rows the page's comparison shows, for every step, filter and language", () => {
    const filters = [
      { changedOnly: false, search: "" },
      { changedOnly: true, search: "" },
      { changedOnly: false, search: " A/ " },
      { changedOnly: true, search: "照" },
    ];
    for (const seed of [1, 2, 3]) {
      const versions = history(seed, 6, 120);
      const lean = new LeanSession();
      const page = new ComparisonSession();
      versions.forEach((files, v) => {
        // Columns, entries, and changes against a neighbour or a version further off, as the
        // core answers any of them.
        if (v === 0) lean.put("v0", files);
        else if (v % 3 === 1) lean.put(`v${v}`, columnsOf(files));
        else {
          const base = v % 3 === 2 ? v - 1 : 0;
          lean.putChanges(`v${v}`, lean.get(`v${base}`)!, changesOf(files, versions[base]));
        }
        page.put(`v${v}`, files);
      });
      // Newest to oldest and back, as the steps go, and a jump.
      const steps = [5, 4, 3, 2, 1, 0, 1, 5, 2];
      for (const locale of ["zh-TW", "en-US"])
        for (const v of steps)
          for (const filter of filters) {
            const request = { current: `v${v}`, previous: v > 0 ? `v${v - 1}` : null, locale, filter };
            const { counts, packed } = lean.view(request);
            const expected = page.view(request);
            const context = `seed ${seed}, v${v}, ${locale}, ${JSON.stringify(filter)}`;
            expect(counts, context).toEqual(expected.counts);
            expect(rows(packedView(counts, packed)), context).toEqual(rows(itemsView(expected.counts, expected.items)).map(({ relative_path, size_bytes, status, previous_size }) =>
              previous_size === undefined ? { relative_path, size_bytes, status } : { relative_path, size_bytes, status, previous_size },
            ));
          }
    }
  });

  it("forgets what it dropped, and refuses answers that do not fit together", () => {
    const lean = new LeanSession();
    lean.put("v1", [{ relative_path: "a", size_bytes: 1, modified_at: "t" }]);
    lean.drop("v1");
    expect(lean.has("v1")).toBe(false);
    expect(() => lean.view({ current: "v1", previous: null, locale: "en-US", filter: { changedOnly: false, search: "" } })).toThrow("no file list for v1");
    const good = columnsOf([{ relative_path: "d/a", size_bytes: 1, modified_at: "t" }]);
    expect(() => lean.put("v2", { ...good, sizes: [] })).toThrow();
    expect(() => lean.put("v2", { ...good, folder_of: [3] })).toThrow();
    expect(() => lean.put("v2", { ...good, time_of: [1] })).toThrow();
    lean.put("v3", good);
    expect(() => lean.putChanges("v4", lean.get("v3")!, { base: "v3", changed: good, removed: ["d/b"] })).toThrow("the base holds no d/b");
  });
});
