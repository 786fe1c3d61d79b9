import { describe, expect, it } from "vitest";

import { nextEstimate, shownEstimate, type EstimatorState, type Sample } from "./estimate";

// Feeds reports one second apart, starting at t = 0, with the bytes done at each.
function feed(done: number[], total = 1_000_000, start: EstimatorState | null = null, from = 0): EstimatorState {
  let state = start;
  done.forEach((bytes, i) => {
    const sample: Sample = { at: from + i * 1000, doneBytes: bytes, totalBytes: total, paused: false };
    state = nextEstimate(state, sample);
  });
  return state as unknown as EstimatorState;
}

describe("time left", () => {
  it("stays silent for the first seconds, then shows the rate and the time left", () => {
    const cases: [number, boolean][] = [
      [1, false],
      [2, false],
      [3, false],
      [4, true],
    ];
    for (const [reports, shown] of cases) {
      const state = feed(Array.from({ length: reports }, (_, i) => i * 10_000));
      expect(shownEstimate(state, state.last.at) !== null, `${reports} reports`).toBe(shown);
    }
    const state = feed([0, 10_000, 20_000, 30_000, 40_000]);
    expect(shownEstimate(state, state.last.at)).toEqual({ bytesPerSecond: 10_000, secondsLeft: 96 });
  });

  it("smooths a burst: one fast second moves the rate a little, and it returns", () => {
    const steady = feed([0, 10_000, 20_000, 30_000, 40_000]);
    const burst = nextEstimate(steady, { at: 5000, doneBytes: 140_000, totalBytes: 1_000_000, paused: false });
    const rate = shownEstimate(burst, 5000)!.bytesPerSecond;
    expect(rate).toBeGreaterThan(10_000);
    expect(rate).toBeLessThan(40_000); // a plain last-interval rate would read 100 000
    let state = burst;
    for (let i = 1; i <= 30; i++) state = nextEstimate(state, { at: 5000 + i * 1000, doneBytes: 140_000 + i * 10_000, totalBytes: 1_000_000, paused: false });
    expect(shownEstimate(state, state.last.at)!.bytesPerSecond).toBeCloseTo(10_000, -2);
  });

  it("gives no estimate while stalled or paused, and starts over for another operation", () => {
    const moving = feed([0, 10_000, 20_000, 30_000, 40_000]);
    // No report for a long while, or reports without new bytes.
    expect(shownEstimate(moving, moving.last.at + 10_000)).toBeNull();
    expect(shownEstimate(moving, moving.last.at + 9_000)).not.toBeNull();
    const still = feed(Array(12).fill(40_000), 1_000_000, moving, 5000);
    expect(shownEstimate(still, still.last.at)).toBeNull();

    // Paused for a minute: nothing shown, and the paused time does not lower the rate.
    const paused = nextEstimate(moving, { at: 5000, doneBytes: 40_000, totalBytes: 1_000_000, paused: true });
    expect(shownEstimate(paused, 5000)).toBeNull();
    const later = nextEstimate(paused, { at: 65_000, doneBytes: 40_000, totalBytes: 1_000_000, paused: true });
    const resumed = nextEstimate(later, { at: 66_000, doneBytes: 50_000, totalBytes: 1_000_000, paused: false });
    const again = nextEstimate(resumed, { at: 67_000, doneBytes: 60_000, totalBytes: 1_000_000, paused: false });
    expect(shownEstimate(again, 67_000)).toEqual({ bytesPerSecond: 10_000, secondsLeft: 94 });

    // Another operation's first report.
    const next = nextEstimate(moving, { at: 6000, doneBytes: 0, totalBytes: 500, paused: false });
    expect(shownEstimate(next, 6000)).toBeNull();
  });
});
