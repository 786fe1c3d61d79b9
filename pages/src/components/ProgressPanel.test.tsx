import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { ProgressEvent } from "../lib/types";
import { ProgressPanel, progressBarPercent } from "./ProgressPanel";

describe("progress bar", () => {
  it.each([
    [0, 2],
    [1, 2],
    [-5, 2],
    [Number.NaN, 2],
    [2.5, 2.5],
    [57, 57],
    [100, 100],
    [130, 100],
  ])("a percent of %d fills %d %%", (percent, filled) => expect(progressBarPercent(percent)).toBe(filled));
});

describe("the estimate line", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const report = (done: number, paused = false): ProgressEvent => ({
    phase: "backup", percent: done / 10_000, done_files: 0, total_files: 10, done_bytes: done,
    total_bytes: 1_000_000, current_file: "a.txt", paused,
  });

  it("appears once the rate is steady, goes while paused and after a stall", () => {
    const estimate = () => screen.queryByTestId("progress-estimate")?.textContent ?? null;
    const { rerender } = render(<ProgressPanel progress={report(0)} onPauseResume={() => {}} onCancel={() => {}} />);
    const step = (done: number, paused = false) => {
      act(() => vi.advanceTimersByTime(1000));
      rerender(<ProgressPanel progress={report(done, paused)} onPauseResume={() => {}} onCancel={() => {}} />);
    };
    step(10_000);
    step(20_000);
    expect(estimate()).toBeNull();
    step(30_000);
    expect(estimate()).toBe(" · 9.7 KB/s · 約剩 2 分鐘");
    step(30_000, true);
    expect(estimate()).toBeNull();
    step(40_000);
    step(50_000);
    expect(estimate()).not.toBeNull();
    act(() => vi.advanceTimersByTime(10_000));
    expect(estimate()).toBeNull();
  });
});
