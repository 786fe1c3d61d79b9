import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { languageKey } from "../../lib/i18n";
import { installMemoryBridge } from "../../testing/memoryBridge";
import { NotchPage } from "./NotchPage";

describe("NotchPage", () => {
  it("makes the document transparent and shows each notch-update", async () => {
    const bridge = installMemoryBridge({ show_main_window: () => null });
    render(<NotchPage />);
    expect(document.documentElement.classList.contains("notch-transparent")).toBe(true);
    await act(async () => {});
    act(() => bridge.emit("notch-update", { status: "working", title: "正在備份 照片", subtitle: "a.jpg", percent: 42 }));
    expect(screen.getByTestId("notch-title").textContent).toBe("正在備份 照片");
    expect(screen.getByText("42%")).toBeTruthy();

    fireEvent.click(screen.getByRole("button"));
    expect(bridge.callsOf("show_main_window").length).toBe(1);
  });

  it("follows a language change made by the other window", async () => {
    window.localStorage.setItem(languageKey, "zh-Hant");
    installMemoryBridge({});
    render(<NotchPage />);
    expect(screen.getByRole("button").getAttribute("title")).toBe("點擊打開 Harborkeep 主視窗");
    window.localStorage.setItem(languageKey, "en");
    act(() => {
      window.dispatchEvent(new StorageEvent("storage", { key: languageKey }));
    });
    expect(screen.getByRole("button").getAttribute("title")).toBe("Click to open Harborkeep");
  });
});
