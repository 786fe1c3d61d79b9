import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { aLogEntry, aProfile, minutesAgo } from "../../testing/builders";
import { createFakeCore } from "../../testing/fakeCore";
import { renderMainPage, settle } from "../../testing/renderMainPage";

const card = (name: string) => screen.getByText(name, { selector: "h3" }).closest("li") as HTMLElement;
const panel = () => screen.queryByTestId("progress-panel");
const banner = () => screen.queryByTestId("banner");
const button = (name: string | RegExp, scope: HTMLElement = document.body) => within(scope).getByRole("button", { name });

describe("summary and cards", () => {
  it("shows the empty dashboard with the add button and no cards", async () => {
    const { store } = await renderMainPage({ engine: { engine: "copy" } });
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("還沒有受保護的資料夾");
    expect(screen.getByText("準備開始保護你的檔案")).toBeTruthy();
    expect(screen.getByTestId("engine-chip").textContent).toBe("本機備援引擎");
    expect(screen.queryByTestId("profile-grid")).toBeNull();
    fireEvent.click(button("開始加入保護"));
    expect(store.getState()).toMatchObject({ overlay: "editor", editorMode: "add" });
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("reads ready for a first backup, and every card never backed up", async () => {
    await renderMainPage({
      profiles: [aProfile({ name: "照片", snapshot_count: 0 }), aProfile({ name: "文件", enabled: false, schedule_mode: "interval", interval_minutes: 15, target_type: "nas" })],
    });
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("已就緒，隨時可開始備份");
    expect(screen.getByText("自動保護中 · 1 個資料夾啟用")).toBeTruthy();
    expect(screen.getByText("共守護 2 個項目 · 已保留 0 個歷史時間點")).toBeTruthy();
    expect(screen.getByTestId("engine-chip").textContent).toBe("AES-256 去重加密引擎就緒");
    expect(screen.getAllByText("尚未備份")).toHaveLength(2);
    expect(within(card("文件")).getByText("每 15 分鐘")).toBeTruthy();
    expect(within(card("文件")).getByText("NAS")).toBeTruthy();
    expect(within(card("文件")).getByRole("switch", { name: "已暫停自動備份" }).getAttribute("aria-checked")).toBe("false");
    expect(within(card("照片")).getByRole("switch", { name: "已開啟自動備份" }).getAttribute("aria-checked")).toBe("true");
  });

  it("shows the latest backup in the heading and the figures in English", async () => {
    await renderMainPage({
      language: "en",
      profiles: [
        aProfile({ name: "Photos", snapshot_count: 4, last_snapshot_at: minutesAgo(90) }),
        aProfile({ name: "Docs", snapshot_count: 2, last_snapshot_at: minutesAgo(5) }),
      ],
    });
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Last Backup: 5m ago");
    expect(screen.getByText("Protecting 2 item(s) · 6 snapshot(s) saved")).toBeTruthy();
    expect(within(card("Photos")).getByTestId("snapshot-count").textContent).toBe("4");
    expect(within(card("Photos")).getByText("1h ago")).toBeTruthy();
    expect(button("Back Up All Now")).toBeTruthy();
  });

  it("marks each lapsed profile with its days and names them in the summary", async () => {
    const day = 24 * 60;
    await renderMainPage({
      profiles: [
        aProfile({ name: "照片", last_snapshot_at: minutesAgo(8 * day + 30) }),
        aProfile({ name: "文件", last_snapshot_at: minutesAgo(6 * day) }),
        aProfile({ name: "新的", created_at: minutesAgo(2 * day + 1) }),
        aProfile({ name: "暫停", enabled: false, last_snapshot_at: minutesAgo(30 * day) }),
      ],
    });
    expect(within(card("照片")).getByTestId("overdue-chip").textContent).toBe("超過 8 天未備份");
    expect(within(card("新的")).getByTestId("overdue-chip").textContent).toBe("超過 2 天未備份");
    expect(within(card("文件")).queryByTestId("overdue-chip")).toBeNull();
    expect(within(card("暫停")).queryByTestId("overdue-chip")).toBeNull();
    expect(screen.getByTestId("overdue-line").textContent).toBe("2 個項目已逾期未備份：「照片」「新的」");
  });

  it("names lapses in English, and none for a profile backed up within the week", async () => {
    await renderMainPage({ language: "en", profiles: [aProfile({ name: "Docs", last_snapshot_at: minutesAgo(60) }), aProfile({ name: "Old", last_snapshot_at: minutesAgo(10 * 24 * 60) })] });
    expect(within(card("Old")).getByTestId("overdue-chip").textContent).toBe("No backup for 10 days");
    expect(screen.getByTestId("overdue-line").textContent).toBe('1 overdue: "Old"');
    expect(within(card("Docs")).queryByTestId("overdue-chip")).toBeNull();
  });

  it("marks an offline destination, refuses its backup and still opens its timeline", async () => {
    const offline = aProfile({ name: "外接碟", target_online: false });
    const { store, core } = await renderMainPage({ profiles: [offline] });
    expect(within(card("外接碟")).getByTestId("offline-chip").textContent).toBe("硬碟待命中");
    const backUp = button("待命中", card("外接碟")) as HTMLButtonElement;
    expect(backUp.disabled).toBe(true);
    fireEvent.click(within(card("外接碟")).getByTestId("offline-chip"));
    await settle();
    expect(store.getState()).toMatchObject({ view: "tidewatch", selectedProfileId: offline.id });
    expect(core.callsOf("trigger_snapshot")).toHaveLength(0);
  });

  it("opens the timeline from anywhere on the card but not from its controls", async () => {
    const profile = aProfile({ name: "照片" });
    const { store } = await renderMainPage({ profiles: [profile] });
    store.setState({ fileSearchText: "a.jpg", changedOnly: true });
    for (const control of [within(card("照片")).getByRole("switch"), button("編輯頻率與設定", card("照片"))]) {
      fireEvent.click(control);
      await settle();
      expect(store.getState().view).toBe("home");
      store.setState({ overlay: null });
    }
    fireEvent.click(screen.getByText(profile.source_path));
    expect(store.getState()).toMatchObject({ view: "tidewatch", selectedProfileId: profile.id, fileSearchText: "", changedOnly: false });
    expect(button("返回總覽")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "加入保護" })).toBeNull();
    fireEvent.click(button("返回總覽"));
    expect(store.getState().view).toBe("home");
  });
});

describe("names", () => {
  it("gives every control a name, an icon-only one its tooltip's text", async () => {
    await renderMainPage({ profiles: [aProfile({ name: "照片" }), aProfile({ name: "外接碟", target_online: false, enabled: false })] });
    const controls = [...document.querySelectorAll<HTMLElement>("button, [role=switch], input")];
    expect(controls.length).toBeGreaterThan(10);
    for (const control of controls) {
      const name = control.getAttribute("aria-label") ?? control.textContent?.trim() ?? "";
      expect(name, control.outerHTML).not.toBe("");
    }
    const iconOnly = controls.filter((c) => !c.textContent?.trim()).map((c) => c.getAttribute("aria-label"));
    expect(new Set(iconOnly)).toEqual(new Set(["偏好設定與系統紀錄", "已開啟自動備份", "已暫停自動備份", "編輯頻率與設定", "移除保護"]));

    // Keyboard focus shows the same text as a tooltip.
    const gear = button("偏好設定與系統紀錄");
    act(() => gear.focus());
    expect((await screen.findByRole("tooltip")).textContent).toBe("偏好設定與系統紀錄");
  });
});

describe("header", () => {
  it("carries the error dot while the log holds an error, and the gear is named by its tooltip", async () => {
    const core = createFakeCore({ logs: [aLogEntry({ level: "WARN" })] });
    const { store } = await renderMainPage({ core });
    const gear = button("偏好設定與系統紀錄");
    expect(within(gear).queryByTestId("error-dot")).toBeNull();
    core.state.logs.push(aLogEntry({ level: "ERROR", message: "備份失敗" }));
    await act(() => store.getState().reloadLogs());
    expect(within(gear).getByTestId("error-dot")).toBeTruthy();
    fireEvent.click(gear);
    expect(store.getState().overlay).toBe("preferences");
  });

  it("shows the update pill once an update is known and opens its dialog", async () => {
    const { store } = await renderMainPage();
    expect(screen.queryByText(/新版本/)).toBeNull();
    act(() => store.setState({ availableUpdate: { version: "1.2.0", tagName: "v1.2.0", releaseNotes: "", downloadUrl: "", publishedAt: null } }));
    fireEvent.click(button("新版本 v1.2.0"));
    expect(store.getState().overlay).toBe("update");
  });
});

describe("backing up", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("follows one backup in the panel, with pause, resume and cancel, and clears the panel 500 ms after", async () => {
    const core = createFakeCore({ profiles: [aProfile({ name: "照片" }), aProfile({ name: "文件" })] });
    core.holdBackups();
    const { store } = await renderMainPage({ core });
    fireEvent.click(button("備份", card("照片")));
    await settle();
    expect(core.pendingBackups).toEqual([core.state.profiles[0].id]);
    expect(within(panel()!).getByText("準備備份中...")).toBeTruthy();
    expect(within(panel()!).getByText("正在建立備份")).toBeTruthy();
    expect(screen.getByTestId("progress-bar").style.width).toBe("2%");
    expect((button("正在備份 0%") as HTMLButtonElement).disabled).toBe(true);
    expect((button("0%", card("照片")) as HTMLButtonElement).disabled).toBe(true);
    expect((button("備份", card("文件")) as HTMLButtonElement).disabled).toBe(false);

    act(() => core.progress({ percent: 42, done_files: 3, total_files: 10, done_bytes: 1536, total_bytes: 12 * 1024 * 1024, current_file: "a.jpg" }));
    expect(within(panel()!).getByText("3 / 10 檔 · 1.5 KB / 12 MB")).toBeTruthy();
    expect(within(panel()!).getByText("42%")).toBeTruthy();
    expect(button("正在備份 42%")).toBeTruthy();
    expect(button("42%", card("照片"))).toBeTruthy();

    fireEvent.click(button("暫停", panel()!));
    await settle();
    expect(core.callsOf("pause_operation")).toHaveLength(1);
    expect(within(panel()!).getByText("備份已暫停")).toBeTruthy();
    expect(screen.getByTestId("progress-bar").className).toContain("amber");
    fireEvent.click(button("繼續", panel()!));
    await settle();
    expect(core.callsOf("resume_operation")).toHaveLength(1);
    expect(within(panel()!).getByText("正在建立備份")).toBeTruthy();
    fireEvent.click(button("取消", panel()!));
    await settle();
    expect(core.callsOf("cancel_operation")).toHaveLength(1);
    expect(panel()).not.toBeNull(); // it stays until the backup itself answers

    act(() => core.progress({ percent: 100 }));
    expect(screen.getByTestId("progress-bar").style.width).toBe("100%");
    act(() => core.finishBackup({ file_count: 10, total_bytes: 12 * 1024 * 1024 }));
    await settle();
    expect(banner()?.textContent).toBe("備份完成！已保存 10 個檔案（12 MB）");
    expect(within(card("照片")).getByTestId("snapshot-count").textContent).toBe("1個");
    expect(store.getState().completedBackups).toBe(1);
    expect(button("立即備份全部")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(499));
    expect(screen.getByTestId("summary-ripple")).toBeTruthy();
    expect(panel()).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(panel()).toBeNull();
  });

  it("reports a failed backup, a refused pause and a refused cancel in the core's words", async () => {
    const core = createFakeCore({ profiles: [aProfile({ name: "照片" })] });
    core.holdBackups();
    await renderMainPage({ core });
    fireEvent.click(button("備份", card("照片")));
    await settle();
    core.fail("pause_operation", "目前沒有進行中的備份");
    fireEvent.click(button("暫停", panel()!));
    await settle();
    expect(banner()?.textContent).toBe("操作失敗：目前沒有進行中的備份");
    expect(within(panel()!).getByText("正在建立備份")).toBeTruthy();
    core.fail("cancel_operation", "無法取消");
    fireEvent.click(button("取消", panel()!));
    await settle();
    expect(banner()?.textContent).toBe("取消失敗：無法取消");
    act(() => core.failBackup("已取消本次 Kopia 備份作業"));
    await settle();
    expect(banner()?.textContent).toBe("備份失敗：已取消本次 Kopia 備份作業");
    expect(banner()?.getAttribute("data-kind")).toBe("error");
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(panel()).toBeNull();
  });

  it("backs up every enabled profile in turn, each with its banner, going on after a failure", async () => {
    const profiles = [aProfile({ name: "照片" }), aProfile({ name: "關閉的", enabled: false }), aProfile({ name: "文件" }), aProfile({ name: "音樂" })];
    const core = createFakeCore({ profiles });
    core.holdBackups();
    await renderMainPage({ core });
    fireEvent.click(button("立即備份全部"));
    await settle();
    const ids = (names: string[]) => names.map((n) => profiles.find((p) => p.name === n)!.id);
    expect(core.pendingBackups).toEqual(ids(["照片"]));

    act(() => core.finishBackup({ file_count: 2, total_bytes: 1536 }));
    await settle();
    expect(banner()?.textContent).toBe("備份完成！已保存 2 個檔案（1.5 KB）");
    expect(core.pendingBackups).toEqual(ids(["文件"]));
    // the next backup's panel does not vanish 500 ms after the previous one ended
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(within(panel()!).getByText("準備備份中...")).toBeTruthy();
    expect(button("0%", card("文件"))).toBeTruthy();

    act(() => core.failBackup("來源資料夾不存在"));
    await settle();
    expect(banner()?.textContent).toBe("備份失敗：來源資料夾不存在");
    expect(core.pendingBackups).toEqual(ids(["音樂"]));
    act(() => core.finishBackup({ file_count: 7, total_bytes: 10 * 1024 * 1024 }));
    await settle();
    expect(banner()?.textContent).toBe("備份完成！已保存 7 個檔案（10 MB）");
    expect(core.callsOf("trigger_snapshot").map((c) => c.args.profileId)).toEqual(ids(["照片", "文件", "音樂"]));
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(panel()).toBeNull();
    expect((button("立即備份全部") as HTMLButtonElement).disabled).toBe(false);
  });

  it("starts nothing when every profile is switched off", async () => {
    const { core } = await renderMainPage({ profiles: [aProfile({ enabled: false }), aProfile({ enabled: false })] });
    fireEvent.click(button("立即備份全部"));
    await settle();
    expect(banner()?.textContent).toBe("目前沒有已啟用的保護資料夾");
    expect(banner()?.getAttribute("data-kind")).toBe("info");
    expect(core.callsOf("trigger_snapshot")).toHaveLength(0);
  });

  it("reloads the shown timeline's versions after its backup", async () => {
    const profile = aProfile({ name: "照片" });
    const { core, store } = await renderMainPage({ profiles: [profile] });
    act(() => store.getState().openTimeline(profile.id));
    await settle();
    await act(() => store.getState().backUpProfile(profile));
    expect(core.callsOf("list_snapshot_summaries")).toHaveLength(2);
    expect(store.getState()).toMatchObject({ selectedVersionIndex: 0, changedOnly: false });
    expect(store.getState().snapshots).toHaveLength(1);
  });

  it("shows a restore's progress without pause or cancel", async () => {
    const { core } = await renderMainPage();
    act(() => core.progress({ phase: "restore", percent: 30 }));
    expect(within(panel()!).getByText("正在還原檔案")).toBeTruthy();
    expect(within(panel()!).queryAllByRole("button")).toHaveLength(0);
  });
});

describe("switching and removing", () => {
  it("switches a profile by id and shows a refusal", async () => {
    const profile = aProfile({ name: "照片" });
    const { core } = await renderMainPage({ profiles: [profile] });
    fireEvent.click(within(card("照片")).getByRole("switch"));
    await settle();
    expect(core.callsOf("toggle_profile")[0].args).toEqual({ profileId: profile.id });
    expect(within(card("照片")).getByRole("switch", { name: "已暫停自動備份" }).getAttribute("aria-checked")).toBe("false");
    core.fail("toggle_profile", "找不到指定的設定檔");
    fireEvent.click(within(card("照片")).getByRole("switch"));
    await settle();
    expect(banner()?.textContent).toBe("切換失敗：找不到指定的設定檔");
  });

  it("asks before removing; Keep closes and Escape gives the focus back", async () => {
    const { core } = await renderMainPage({ profiles: [aProfile({ name: "照片" })] });
    const trash = button("移除保護", card("照片"));
    trash.focus();
    fireEvent.click(trash);
    const dialog = screen.getByRole("dialog", { name: "確定要停止保護「照片」嗎？" });
    expect(dialog.contains(document.activeElement)).toBe(true);
    expect((within(dialog).getByRole("checkbox") as HTMLInputElement).checked).toBe(false);
    expect(within(dialog).getByText("未勾選時，歷史備份檔仍會安全保留於硬碟中")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("checkbox"));
    fireEvent.click(button("保留保護", dialog));
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(trash);
    expect((screen.getByRole("checkbox") as HTMLInputElement).checked).toBe(false); // unchecked at every opening
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(trash);
    expect(core.callsOf("delete_profile")).toHaveLength(0);
  });

  it("keeps the dialog and its choice after a failed removal, then removes and purges", async () => {
    const profile = aProfile({ name: "照片" });
    const core = createFakeCore({ profiles: [profile, aProfile({ name: "文件" })] });
    const { store } = await renderMainPage({ core });
    act(() => store.getState().openTimeline(profile.id));
    await settle();
    act(() => store.getState().askRemoval(profile));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(within(dialog).getByRole("checkbox"));
    expect(within(dialog).getByText("將徹底刪除備份倉庫與歷史快照（原始資料夾檔案不會受影響）")).toBeTruthy();

    core.fail("delete_profile", "無法刪除備份倉庫：權限不足");
    fireEvent.click(button("移除並清理空間", dialog));
    await settle();
    expect(banner()?.textContent).toBe("移除失敗：無法刪除備份倉庫：權限不足");
    expect(screen.getByRole("dialog")).toBe(dialog);
    expect((within(dialog).getByRole("checkbox") as HTMLInputElement).checked).toBe(true);
    expect(store.getState().view).toBe("tidewatch");

    fireEvent.click(button("移除並清理空間", dialog));
    await settle();
    expect(core.callsOf("delete_profile").at(-1)!.args).toEqual({ profileId: profile.id, purgeBackups: true });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(store.getState()).toMatchObject({ view: "home", selectedProfileId: null, purgeChosen: false });
    expect(banner()?.textContent).toBe("已移除「照片」並徹底清除所有歷史備份檔");
    expect(screen.queryByText("照片", { selector: "h3" })).toBeNull();
  });

  it("says the backups were kept after a plain removal", async () => {
    const { core } = await renderMainPage({ language: "en", profiles: [aProfile({ name: "Photos" })] });
    fireEvent.click(button("Remove protection", card("Photos")));
    fireEvent.click(button("Remove", screen.getByRole("dialog")));
    await settle();
    expect(core.callsOf("delete_profile")[0].args.purgeBackups).toBe(false);
    expect(banner()?.textContent).toBe('Stopped protecting "Photos". Existing backups were kept.');
  });
});
