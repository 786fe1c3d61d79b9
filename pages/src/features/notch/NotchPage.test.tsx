import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { languageKey } from "../../lib/storage";
import { aNotchPayload } from "../../testing/builders";
import { createFakeCore } from "../../testing/fakeCore";
import { settle } from "../../testing/renderMainPage";
import { NotchPage, notchBarPercent } from "./NotchPage";

async function renderNotch() {
  const core = createFakeCore();
  const view = render(<NotchPage />);
  await settle();
  const show = (payload: Parameters<typeof aNotchPayload>[0]) => act(() => core.emit("notch-update", aNotchPayload(payload)));
  return { core, show, ...view };
}

const pill = () => screen.getByTestId("notch-pill");

describe("notch page", () => {
  it("makes the document transparent and starts with the placeholder in the language of its start", async () => {
    window.localStorage.setItem(languageKey, "en");
    const { unmount } = await renderNotch();
    expect(document.documentElement.classList.contains("notch-transparent")).toBe(true);
    expect(screen.getByTestId("notch-title").textContent).toBe("Harborkeep");
    expect(screen.getByTestId("notch-subtitle").textContent).toBe("Preparing...");
    expect(screen.getByTestId("notch-percent").textContent).toBe("0%");
    unmount();
    expect(document.documentElement.classList.contains("notch-transparent")).toBe(false);
  });

  it.each([
    // status, percent, what shows: percent text, bar width, button name
    ["working", 42, "42%", "42%", "暫停備份"],
    ["working", 1, "1%", "4%", "暫停備份"],
    ["working", 100, "100%", "100%", "暫停備份"],
    ["paused", 60, "60%", "60%", "繼續備份"],
    ["working", null, null, null, "暫停備份"],
    ["done", 100, null, null, null],
    ["error", null, null, null, null],
  ] as const)("a %s payload at %s shows percent %s, bar %s and button %s", async (status, percent, shown, bar, button) => {
    window.localStorage.setItem(languageKey, "zh-Hant");
    const { show } = await renderNotch();
    show({ status, percent, title: "正在備份「照片」", subtitle: "a.jpg" });
    expect(screen.getByTestId("notch-title").textContent).toBe("正在備份「照片」");
    expect(screen.getByTestId("notch-subtitle").textContent).toBe("a.jpg");
    expect(screen.queryByTestId("notch-percent")?.textContent ?? null).toBe(shown);
    expect((screen.queryByTestId("notch-bar") as HTMLElement | null)?.style.width ?? null).toBe(bar);
    const buttons = screen.queryAllByRole("button", { name: /備份$/ });
    expect(buttons.map((b) => b.getAttribute("aria-label"))).toEqual(button ? [button] : []);
  });

  it("pauses and resumes without opening the main window; a click elsewhere opens it", async () => {
    window.localStorage.setItem(languageKey, "zh-Hant");
    const { core, show } = await renderNotch();
    show({ status: "working", percent: 42 });
    fireEvent.click(screen.getByRole("button", { name: "暫停備份" }));
    await settle();
    expect(core.callsOf("pause_operation")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "繼續備份" })).toBeTruthy();
    expect(screen.getByTestId("notch-percent").className).toContain("amber");
    fireEvent.click(screen.getByRole("button", { name: "繼續備份" }));
    await settle();
    expect(core.callsOf("resume_operation")).toHaveLength(1);
    expect(core.callsOf("show_main_window")).toHaveLength(0);

    fireEvent.click(screen.getByTestId("notch-title"));
    fireEvent.click(pill());
    await settle();
    expect(core.callsOf("show_main_window")).toHaveLength(2);
  });

  it("keeps its status when the core refuses the pause, and ignores a failed show", async () => {
    const { core, show } = await renderNotch();
    show({ status: "working" });
    core.fail("pause_operation", "目前沒有進行中的備份");
    core.fail("show_main_window", "找不到主視窗");
    fireEvent.click(screen.getByRole("button", { name: /Pause backup|暫停備份/ }));
    fireEvent.click(pill());
    await settle();
    expect(screen.getByRole("button", { name: /Pause backup|暫停備份/ })).toBeTruthy();
  });

  it("follows a language change made by the main window", async () => {
    window.localStorage.setItem(languageKey, "zh-Hant");
    await renderNotch();
    expect(pill().getAttribute("title")).toBe("點擊打開 Harborkeep 主視窗");
    window.localStorage.setItem(languageKey, "en");
    act(() => {
      window.dispatchEvent(new StorageEvent("storage", { key: languageKey }));
    });
    expect(pill().getAttribute("title")).toBe("Click to open Harborkeep");
    expect(screen.getByRole("button", { name: "Pause backup" })).toBeTruthy();
    // the placeholder keeps the language of the page's start
    expect(screen.getByTestId("notch-subtitle").textContent).toBe("準備中...");
  });

  it.each([
    [0, 4],
    [3.9, 4],
    [50, 50],
    [140, 100],
  ])("fills the bar at %d%% to %d%%", (percent, width) => expect(notchBarPercent(percent)).toBe(width));
});
