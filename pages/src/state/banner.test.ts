import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { createMainStore } from "./store";

describe("banner", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("shows one banner for 5 s; a new one replaces it and restarts the 5 s", () => {
    const store = createMainStore();
    store.getState().showBanner("success", "備份完成！");
    vi.advanceTimersByTime(4000);
    expect(store.getState().banner).toMatchObject({ kind: "success", text: "備份完成！" });

    store.getState().showBanner("error", "備份失敗：磁碟已滿");
    expect(store.getState().banner).toMatchObject({ kind: "error", text: "備份失敗：磁碟已滿" });
    vi.advanceTimersByTime(4999);
    expect(store.getState().banner?.text).toBe("備份失敗：磁碟已滿");
    vi.advanceTimersByTime(1);
    expect(store.getState().banner).toBeNull();
  });

  it("restarts the time for the same text set again", () => {
    const store = createMainStore();
    store.getState().showBanner("error", "讀取設定檔失敗：x");
    vi.advanceTimersByTime(3000);
    store.getState().showBanner("error", "讀取設定檔失敗：x");
    vi.advanceTimersByTime(3000);
    expect(store.getState().banner?.text).toBe("讀取設定檔失敗：x");
    vi.advanceTimersByTime(2000);
    expect(store.getState().banner).toBeNull();
  });
});
