import { describe, expect, it } from "vitest";

import { aLogEntry, aProfile, aSnapshot } from "../testing/builders";
import {
  currentVersion,
  errorsPresent,
  exclusionCount,
  overdueDays,
  overdueProfiles,
  previousVersion,
  selectedProfile,
  sliderPosition,
  totals,
} from "./selectors";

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

  it("finds a lapse of protection at its boundaries", () => {
    const now = Date.parse("2026-12-20T12:00:00.000+08:00");
    const at = (ms: number) => new Date(now - ms).toISOString();
    const hour = 3600_000;
    const day = 24 * hour;
    // [last backup ago, added ago, enabled, days shown]
    const cases: [number | null, number | null, boolean, number | null][] = [
      [7 * day, 30 * day, true, null],           // exactly 7 days: still protected
      [7 * day + 1, 30 * day, true, 7],          // a moment later: lapsed
      [8 * day + 5 * hour, 30 * day, true, 8],   // whole days shown
      [1 * hour, 30 * day, true, null],
      [8 * day, 30 * day, false, null],          // switched off: nothing expected of it
      [null, day - 1, true, null],               // never backed up, added less than a day ago
      [null, day, true, 1],                      // a day after it was added
      [null, 3 * day + hour, true, 3],
      [null, 3 * day, false, null],
      [null, null, true, null],                  // no time to measure from
      [-hour, 30 * day, true, null],             // a backup "in the future" (clock moved back)
    ];
    for (const [last, added, enabled, days] of cases) {
      const profile = aProfile({
        enabled,
        last_snapshot_at: last === null ? null : at(last),
        ...(added === null ? {} : { created_at: at(added) }),
      });
      expect(overdueDays(profile, now), `${last} ${added} ${enabled}`).toBe(days);
    }
    // The core's nine fractional digits and offset read as the same instant.
    expect(overdueDays(aProfile({ last_snapshot_at: "2026-12-12T11:59:59.999999999+08:00" }), now)).toBe(8);
    expect(overdueDays(aProfile({ last_snapshot_at: "garbled" }), now)).toBeNull();
    const list = [aProfile({ name: "a", last_snapshot_at: at(9 * day) }), aProfile({ name: "b", last_snapshot_at: at(hour) })];
    expect(overdueProfiles(list, now).map((o) => [o.profile.name, o.days])).toEqual([["a", 9]]);
  });
});
