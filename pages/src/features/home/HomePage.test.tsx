import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { LanguageContext } from "../../lib/i18n";
import type { BackupProfile } from "../../lib/types";
import { installMemoryBridge } from "../../testing/memoryBridge";
import { HomePage, pollMilliseconds } from "./HomePage";

function profile(id: string, name: string, enabled = true): BackupProfile {
  return {
    id, name, enabled, source_path: `/src/${name}`, target_type: "local", target_path: "/backup",
    schedule_mode: "smart", interval_minutes: 60, snapshot_count: 2,
  };
}

const flush = () => act(async () => {});

describe("HomePage", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("shows the profiles and polls them every 3 s", async () => {
    let profiles = [profile("p1", "照片")];
    const bridge = installMemoryBridge({ get_profiles: () => profiles });
    render(<HomePage />);
    await flush();
    expect(screen.getByText("照片")).toBeTruthy();

    profiles = [...profiles, profile("p2", "文件")];
    await act(async () => vi.advanceTimersByTime(pollMilliseconds));
    expect(screen.getByText("文件")).toBeTruthy();
    expect(bridge.callsOf("get_profiles").length).toBe(2);
  });

  it("switches a profile by id and reloads", async () => {
    let enabled = true;
    const bridge = installMemoryBridge({
      get_profiles: () => [profile("p1", "照片", enabled)],
      toggle_profile: () => ((enabled = !enabled), profile("p1", "照片", enabled)),
    });
    render(<HomePage />);
    await flush();
    fireEvent.click(screen.getByRole("switch"));
    await flush();
    expect(bridge.callsOf("toggle_profile")[0].args).toEqual({ profileId: "p1" });
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("false");
  });

  it("removes only after confirmation, keeping the backups", async () => {
    let profiles = [profile("p1", "照片")];
    const bridge = installMemoryBridge({
      get_profiles: () => profiles,
      delete_profile: () => ((profiles = []), null),
    });
    render(<HomePage />);
    await flush();
    fireEvent.click(screen.getByLabelText("移除保護"));
    expect(bridge.callsOf("delete_profile")).toEqual([]);
    fireEvent.click(screen.getByText("確定移除"));
    await flush();
    expect(bridge.callsOf("delete_profile")[0].args).toEqual({ profileId: "p1", purgeBackups: false });
    expect(screen.queryByText("照片")).toBeNull();
  });

  it("adds a profile with a folder from the dialog", async () => {
    const bridge = installMemoryBridge({
      get_profiles: () => [],
      "dialog:open_folder": () => "/home/amy/照片",
      add_profile: (args) => ({ ...(args.input as object), id: "p9" }),
    });
    render(<HomePage />);
    await flush();
    fireEvent.change(screen.getByLabelText("名稱"), { target: { value: "照片" } });
    fireEvent.click(screen.getAllByText("選擇…")[0]);
    await flush();
    fireEvent.change(screen.getByLabelText("備份目的地"), { target: { value: "/backup" } });
    fireEvent.submit(screen.getByText("加入").closest("form")!);
    await flush();
    expect(bridge.callsOf("add_profile")[0].args).toEqual({
      input: {
        name: "照片", source_path: "/home/amy/照片", target_type: "local", target_path: "/backup",
        schedule_mode: "smart", interval_minutes: 60, enabled: true,
      },
    });
  });

  it("shows a failing core's error at every poll, in the page's language", async () => {
    installMemoryBridge({
      get_profiles: () => {
        throw new Error("無法讀取 profiles.json");
      },
    });
    render(
      <LanguageContext.Provider value="en">
        <HomePage />
      </LanguageContext.Provider>,
    );
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Failed to load profiles: 無法讀取 profiles.json");
  });

  it("backs up a profile, follows its progress with pause and cancel, then shows the result", async () => {
    let finish: (value: unknown) => void = () => {};
    const bridge = installMemoryBridge({
      get_profiles: () => [profile("p1", "照片")],
      trigger_snapshot: () => new Promise((resolve) => (finish = resolve)),
      pause_operation: () => null,
      resume_operation: () => null,
      cancel_operation: () => null,
    });
    render(<HomePage />);
    await flush();
    fireEvent.click(screen.getByText("備份"));
    await flush();
    expect(bridge.callsOf("trigger_snapshot")[0].args).toEqual({ profileId: "p1" });
    expect(screen.getByRole("status").textContent).toContain("準備備份中...");

    await act(async () =>
      bridge.emit("operation-progress", {
        phase: "backup", percent: 42, done_files: 3, total_files: 10, done_bytes: 1536,
        total_bytes: 12 * 1024 * 1024, current_file: "a.jpg", paused: false,
      }),
    );
    expect(screen.getByText("42%", { selector: "button" })).toBeTruthy();
    expect(screen.getByRole("status").textContent).toContain("3 / 10 檔 · 1.5 KB / 12 MB");

    fireEvent.click(screen.getByText("暫停"));
    await flush();
    expect(bridge.callsOf("pause_operation").length).toBe(1);
    expect(screen.getByRole("status").textContent).toContain("備份已暫停");
    fireEvent.click(screen.getByText("繼續"));
    await flush();
    expect(bridge.callsOf("resume_operation").length).toBe(1);
    fireEvent.click(screen.getByText("取消"));
    await flush();
    expect(bridge.callsOf("cancel_operation").length).toBe(1);

    await act(async () => finish({ id: "snap-1", file_count: 10, total_bytes: 12 * 1024 * 1024 }));
    await flush();
    expect(screen.getByRole("note").textContent).toBe("備份完成！已保存 10 個檔案（12 MB）");
    await act(async () => vi.advanceTimersByTime(500));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows a failed backup in the core's words, and offline destinations cannot be backed up", async () => {
    installMemoryBridge({
      get_profiles: () => [profile("p1", "照片"), { ...profile("p2", "外接"), target_online: false }],
      trigger_snapshot: () => {
        throw new Error("已取消本次 Kopia 備份作業");
      },
    });
    render(<HomePage />);
    await flush();
    expect((screen.getByText("待命中").closest("button") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText("備份"));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("備份失敗：已取消本次 Kopia 備份作業");
  });
});
