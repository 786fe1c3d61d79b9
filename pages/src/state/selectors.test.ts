import { describe, expect, it } from "vitest";

import { aLogEntry, aProfile, aSnapshot } from "../testing/builders";
import { currentVersion, errorsPresent, exclusionCount, previousVersion, selectedProfile, sliderPosition, totals } from "./selectors";

describe("derived values", () => {
  it("sums versions and enabled profiles and finds the latest backup by text order", () => {
    const profiles = [
      aProfile({ snapshot_count: 3, enabled: true, last_snapshot_at: "2026-12-19T08:00:00+08:00" }),
      aProfile({ snapshot_count: 0, enabled: false, last_snapshot_at: null }),
      aProfile({ snapshot_count: 4, enabled: true, last_snapshot_at: "2026-12-20T09:30:00+08:00" }),
      aProfile({ snapshot_count: 1, enabled: true, last_snapshot_at: "" }),
    ];
    expect(totals(profiles)).toEqual({ versions: 8, enabled: 3, latestBackupAt: "2026-12-20T09:30:00+08:00" });
    expect(totals([])).toEqual({ versions: 0, enabled: 0, latestBackupAt: null });
  });

  it("clamps the version index and finds the one before it", () => {
    const list = [aSnapshot({ id: "a" }), aSnapshot({ id: "b" }), aSnapshot({ id: "c" })];
    const cases: [number, string | null, string | null][] = [
      [0, "a", null],
      [1, "b", "a"],
      [2, "c", "b"],
      [9, "c", "b"],
      [-3, "a", null],
    ];
    for (const [index, current, previous] of cases) {
      expect(currentVersion(list, index)?.id ?? null).toBe(current);
      expect(previousVersion(list, index)?.id ?? null).toBe(previous);
    }
    expect([0, 1, 2].map((i) => sliderPosition(list, i))).toEqual([0, 0.5, 1]);
    expect(currentVersion([], 0)).toBeNull();
    expect(previousVersion([list[0]], 0)).toBeNull();
    expect(sliderPosition([list[0]], 0)).toBe(1);
  });

  it("finds the selected profile and errors in the log", () => {
    const p = aProfile();
    expect(selectedProfile([p], p.id)).toBe(p);
    expect(selectedProfile([p], null)).toBeNull();
    expect(errorsPresent([aLogEntry(), aLogEntry({ level: "WARN" })])).toBe(false);
    expect(errorsPresent([aLogEntry(), aLogEntry({ level: "ERROR" })])).toBe(true);
  });

  it("counts the exclusion patterns that exclude something", () => {
    expect(exclusionCount(aProfile({}))).toBe(0);
    expect(exclusionCount(aProfile({ exclusions: ["*.iso", "# why", " ", "!keep.iso"] }))).toBe(2);
  });
});
