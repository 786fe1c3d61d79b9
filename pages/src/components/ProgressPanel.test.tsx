import { describe, expect, it } from "vitest";

import { progressBarPercent } from "./ProgressPanel";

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
