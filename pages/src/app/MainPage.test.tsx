import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { languageKey, notchModeKey, themeKey } from "../lib/storage";
import { aProfile, anIdentity } from "../testing/builders";
import { createFakeCore } from "../testing/fakeCore";
import { renderMainPage, settle } from "../testing/renderMainPage";
import { pageFor } from "./document";

describe("document start", () => {
  it.each([
    ["?mode=notch", "notch"],
    ["", "main"],
    ["?mode=main", "main"],
    ["?x=1&mode=notch", "notch"],
  ])("%s mounts the %s page", (search, page) => expect(pageFor(search)).toBe(page));
});

describe("main page start", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("writes back the stored choices and tells the core the language and notch mode before its first calls", async () => {
    window.localStorage.setItem(languageKey, "fr");
    window.localStorage.setItem(themeKey, "dark");
    window.localStorage.setItem(notchModeKey, "loud");
    const { core } = await renderMainPage({ language: "stored" });
    expect(window.localStorage.getItem(languageKey)).toBe("en"); // jsdom's system language is en-US
    expect(document.documentElement.lang).toBe(window.localStorage.getItem(languageKey));
    expect(window.localStorage.getItem(themeKey)).toBe("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(window.localStorage.getItem(notchModeKey)).toBe("smart");
    expect(core.calls.map((c) => c.cmd)).toEqual([
      "set_interface_language", "set_notch_mode", "get_profiles", "get_logs", "get_engine_status", "get_autostart_enabled",
      "get_device_identity",
    ]);
    expect(core.callsOf("set_interface_language")[0].args).toEqual({ language: "en" });
    expect(core.callsOf("set_notch_mode")[0].args).toEqual({ mode: "smart" });
  });

  it("polls logs and profiles every 3 s, and a failing core shows its banner at every poll", async () => {
    const { core } = await renderMainPage({ profiles: [aProfile({ name: "照片" })] });
    expect(screen.getByText("照片")).toBeTruthy();
    core.state.profiles.push(aProfile({ name: "文件" }));
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(screen.getByText("文件")).toBeTruthy();
    expect(core.callsOf("get_profiles")).toHaveLength(2);
    expect(core.callsOf("get_logs")).toHaveLength(2);

    core.fail("get_profiles", "無法讀取 profiles.json", 2);
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(screen.getByRole("alert").textContent).toBe("讀取設定檔失敗：無法讀取 profiles.json");
    expect(screen.getByText("文件")).toBeTruthy(); // the list stays as it was
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(screen.getByRole("alert").textContent).toBe("讀取設定檔失敗：無法讀取 profiles.json");
  });

  it("runs the update check 4 s after the identity arrived, once, and keeps only a found update", async () => {
    const check = vi.fn(async () => ({ version: "0.2.0", tagName: "v0.2.0", releaseNotes: "", downloadUrl: "https://example.invalid", publishedAt: null }));
    const { store } = await renderMainPage({ identity: anIdentity({ app_version: "0.1.0" }), updateCheck: check });
    await act(() => vi.advanceTimersByTimeAsync(3999));
    expect(check).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(check).toHaveBeenCalledTimes(1);
    expect(check).toHaveBeenCalledWith(expect.objectContaining({ app_version: "0.1.0" }));
    await settle();
    expect(store.getState().availableUpdate?.version).toBe("0.2.0");
    expect(screen.getByText("新版本 v0.2.0")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(check).toHaveBeenCalledTimes(1);
  });

  it("makes no update check when the identity fails, and the login switch stays off when its query fails", async () => {
    const core = createFakeCore();
    core.fail("get_device_identity", "無法取得裝置資訊");
    core.fail("get_autostart_enabled", "無法讀取登入項目");
    const check = vi.fn(async () => null);
    const { store } = await renderMainPage({ core, updateCheck: check });
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(check).not.toHaveBeenCalled();
    expect(store.getState().autostartEnabled).toBe(false);
    expect(screen.queryByRole("alert")).toBeNull(); // silent failures
  });

  it("stops polling, the pending check and the subscription on unmount", async () => {
    const check = vi.fn(async () => null);
    const { core, store, unmount } = await renderMainPage({ updateCheck: check });
    unmount();
    const polls = core.callsOf("get_profiles").length;
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(core.callsOf("get_profiles")).toHaveLength(polls);
    expect(check).not.toHaveBeenCalled();
    core.progress({ percent: 50 });
    expect(store.getState().progress).toBeNull();
  });

  it("stores every progress payload and loads the versions when the timeline opens", async () => {
    const profile = aProfile({ name: "照片" });
    const { core, store } = await renderMainPage({ profiles: [profile] });
    act(() => core.progress({ phase: "restore", percent: 30, current_file: "a.jpg" }));
    expect(store.getState().progress).toMatchObject({ phase: "restore", percent: 30 });
    fireEvent.click(screen.getByText("進入時光機"));
    await settle();
    expect(store.getState().view).toBe("tidewatch");
    expect(core.callsOf("list_snapshot_summaries")).toEqual([{ cmd: "list_snapshot_summaries", args: { profileId: profile.id } }]);
  });
});
