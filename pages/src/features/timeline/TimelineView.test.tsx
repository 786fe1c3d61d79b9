import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import type { SnapshotFileEntry } from "../../lib/types";
import { aProfile, aSnapshot } from "../../testing/builders";
import { createFakeCore, type FakeCoreOptions } from "../../testing/fakeCore";
import { renderMainPage, settle } from "../../testing/renderMainPage";

// jsdom lays nothing out; the virtual list needs a height to show rows in.
const clientHeight = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "clientHeight");
beforeAll(() => Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => 600 }));
afterAll(() => clientHeight && Object.defineProperty(HTMLElement.prototype, "clientHeight", clientHeight));

const at = "2026-12-20T10:15:00+08:00";
const f = (relative_path: string, size_bytes: number, modified_at = at): SnapshotFileEntry => ({ relative_path, size_bytes, modified_at });

const profile = aProfile({ id: "prof-1", name: "照片" });
const older = aSnapshot({ id: "snap-old", created_at: "2026-12-19T08:00:00+08:00", file_count: 3, files: [f("a.txt", 100), f("b.txt", 200), f("gone.txt", 50)] });
const newer = aSnapshot({ id: "snap-new", created_at: "2026-12-20T09:30:00+08:00", file_count: 3, files: [f("a.txt", 100), f("b.txt", 300), f("new.txt", 10)] });

async function openTimeline(options: FakeCoreOptions & { language?: "en" | "zh-Hant" } = {}) {
  const core = createFakeCore({ profiles: [profile], snapshots: { [profile.id]: [older, newer] }, ...options });
  const page = await renderMainPage({ core, language: options.language });
  act(() => page.store.getState().openTimeline(profile.id));
  await settle();
  return page;
}

const card = () => screen.getByTestId("version-card");
const rows = () => within(screen.getByTestId("file-list")).queryAllByRole("listitem");
const row = (path: string) => rows().find((r) => r.dataset.path === path)!;

describe("timeline", () => {
  it("opens on the newest version with its changes counted against the one before", async () => {
    const { core, store } = await openTimeline();
    expect(core.callsOf("list_snapshot_summaries")).toEqual([{ cmd: "list_snapshot_summaries", args: { profileId: profile.id } }]);
    expect(core.callsOf("list_snapshots")).toHaveLength(0);
    expect(core.callsOf("list_snapshot_files").map((c) => c.args.snapshotId).sort()).toEqual(["snap-new", "snap-old"]);
    expect(store.getState().selectedVersionIndex).toBe(1);
    expect(card().textContent).toContain("第 2 / 2 版");
    expect(screen.getByTestId("change-figures").textContent).toBe("+1 新增~1 修改−1 刪除");
    expect(screen.getAllByTestId("card-edge")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "全部 (3)" }).getAttribute("aria-pressed")).toBe("true");
    expect(rows().map((r) => [r.dataset.path, r.dataset.status])).toEqual([
      ["new.txt", "added"],
      ["b.txt", "modified"],
      ["gone.txt", "deleted"],
      ["a.txt", "unchanged"],
    ]);
    expect(within(row("b.txt")).getByText("200 B → 300 B")).toBeTruthy();
    expect(within(row("gone.txt")).getByText("此版已刪除")).toBeTruthy();
  });

  it("steps, slides and jumps between versions, the card coming in from the side moved to", async () => {
    const third = aSnapshot({ id: "snap-3", created_at: "2026-12-21T07:00:00+08:00", files: newer.files, file_count: 3 });
    const { store } = await openTimeline({ snapshots: { [profile.id]: [older, newer, third] } });
    expect(screen.getAllByTestId("card-edge")).toHaveLength(2);
    expect(screen.getByText("與上一版相同")).toBeTruthy();
    expect(screen.getByRole("button", { name: "下一個較新版本" }).hasAttribute("disabled")).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "上一個較早版本" }));
    await settle();
    expect([store.getState().selectedVersionIndex, card().dataset.direction]).toEqual([1, "prev"]);

    fireEvent.change(screen.getByRole("slider"), { target: { value: "0" } });
    await settle();
    expect([store.getState().selectedVersionIndex, card().dataset.direction]).toEqual([0, "prev"]);
    expect(screen.getByRole("button", { name: "上一個較早版本" }).hasAttribute("disabled")).toBe(true);
    // The first version: no figures, no switch, no status chips.
    expect(screen.queryByTestId("change-figures")).toBeNull();
    expect(screen.queryByRole("button", { name: /^全部/ })).toBeNull();
    expect(rows().map((r) => r.dataset.status)).toEqual(["unchanged", "unchanged", "unchanged"]);
    expect(screen.queryByText("此版已刪除")).toBeNull();

    const chips = within(screen.getByRole("group", { name: "版本" })).getAllByRole("button");
    fireEvent.click(chips[2]);
    await settle();
    expect([store.getState().selectedVersionIndex, card().dataset.direction]).toEqual([2, "next"]);
    expect(chips[2].getAttribute("aria-pressed")).toBe("true");

    act(() => store.getState().selectVersion(9));
    expect(store.getState().selectedVersionIndex).toBe(2);
  });

  it("filters to the changes and by name, with a line for an empty list", async () => {
    await openTimeline({ language: "en" });
    fireEvent.click(screen.getByRole("button", { name: "Changed (3)" }));
    await settle();
    expect(rows().map((r) => r.dataset.path)).toEqual(["new.txt", "b.txt", "gone.txt"]);
    fireEvent.change(screen.getByPlaceholderText("Search files..."), { target: { value: " NEW " } });
    await settle();
    expect(rows().map((r) => r.dataset.path)).toEqual(["new.txt"]);
    fireEvent.change(screen.getByPlaceholderText("Search files..."), { target: { value: "a.txt" } });
    await settle();
    expect(screen.getByText("No files changed compared to the previous version.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "All (3)" }));
    fireEvent.change(screen.getByPlaceholderText("Search files..."), { target: { value: "zzz" } });
    await settle();
    expect(screen.getByText("No matching files")).toBeTruthy();

  });

  it("shows the new version after a backup from here, with the changed-only flag cleared", async () => {
    const { core, store } = await openTimeline({ language: "en" });
    fireEvent.click(screen.getByRole("button", { name: "Changed (3)" }));
    core.holdBackups();
    fireEvent.click(screen.getByRole("button", { name: "Back Up Now" }));
    await settle();
    expect(screen.getByRole("button", { name: "Backing Up 0%" }).hasAttribute("disabled")).toBe(true);
    act(() => core.finishBackup({ id: "snap-3", created_at: "2026-12-21T07:00:00+08:00", file_count: 1, files: [f("a.txt", 100)] }));
    await settle();
    expect(store.getState()).toMatchObject({ selectedVersionIndex: 2, changedOnly: false });
    expect(card().textContent).toContain("Version 3 of 3");
    expect(screen.getByTestId("change-figures").textContent).toBe("−2 deleted");
  });

  it("previews a file from the shown version, a deleted one from the previous, busy until the core answers", async () => {
    const { core } = await openTimeline();
    core.hold("preview_snapshot_file");
    fireEvent.click(within(row("b.txt")).getByRole("button", { name: "預覽" }));
    await settle();
    const busy = within(row("b.txt")).getByRole("button", { name: "開啟中" });
    expect(busy.hasAttribute("disabled")).toBe(true);
    act(() => core.release("preview_snapshot_file"));
    await settle();
    expect(within(row("b.txt")).getByRole("button", { name: "預覽" }).hasAttribute("disabled")).toBe(false);

    core.fail("preview_snapshot_file", "快照中找不到該檔案：gone.txt");
    fireEvent.click(within(row("gone.txt")).getByRole("button", { name: "看上一版" }));
    await settle();
    act(() => core.release("preview_snapshot_file"));
    await settle();
    expect(core.callsOf("preview_snapshot_file").map((c) => c.args)).toEqual([
      { profileId: profile.id, snapshotId: "snap-new", relativePath: "b.txt" },
      { profileId: profile.id, snapshotId: "snap-old", relativePath: "gone.txt" },
    ]);
    expect(screen.getByRole("alert").textContent).toBe("預覽失敗：快照中找不到該檔案：gone.txt");
  });
});

describe("restoring", () => {
  it("recovers a deleted file from the previous version into the folder chosen", async () => {
    const { core } = await openTimeline({ folderChoice: "/home/amy/救回" });
    fireEvent.click(within(row("gone.txt")).getByRole("button", { name: "從上一版救回" }));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("選擇單檔還原方式")).toBeTruthy();
    expect(within(dialog).getByText("檔案：gone.txt")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "選擇新位置並還原" }));
    await settle();
    expect(core.callsOf("dialog:open_folder")[0].args).toMatchObject({ title: "選擇要存放此檔案的資料夾（取消則自動建立新資料夾）" });
    expect(core.callsOf("restore_single_file").map((c) => c.args)).toEqual([
      { profileId: profile.id, snapshotId: "snap-old", relativePath: "gone.txt", mode: "new_folder", customDestination: "/home/amy/救回" },
    ]);
    expect(screen.getByRole("dialog").textContent).toContain("還原完成！共還原 1 個檔案");
  });

  it("overwrites only on the second click, and a change of mode asks twice again", async () => {
    const { core } = await openTimeline();
    fireEvent.click(screen.getByRole("button", { name: "還原此版本" }));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("選擇版本還原方式")).toBeTruthy();
    const tile = (name: RegExp) => within(dialog).getByRole("radio", { name });
    fireEvent.click(tile(/覆蓋回原資料夾/));
    expect(screen.getByTestId("overwrite-warning").textContent).toBe("為避免誤觸，選擇「覆蓋回原資料夾」需要點擊確認兩次才會執行。");
    fireEvent.click(within(dialog).getByRole("button", { name: "確認要覆蓋原資料夾" }));
    await settle();
    expect(core.callsOf("restore_snapshot")).toHaveLength(0);
    expect(screen.getByTestId("overwrite-warning").textContent).toBe("最後確認：按下右側紅色按鈕後，將立即覆蓋原資料夾中的檔案。");

    fireEvent.click(tile(/另存到新資料夾/));
    fireEvent.click(tile(/覆蓋回原資料夾/));
    expect(within(dialog).getByRole("button", { name: "確認要覆蓋原資料夾" })).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "確認要覆蓋原資料夾" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "我了解，立即覆蓋還原" }));
    await settle();
    expect(core.callsOf("dialog:open_folder")).toHaveLength(0);
    expect(core.callsOf("restore_snapshot").map((c) => c.args)).toEqual([
      { profileId: profile.id, snapshotId: "snap-new", mode: "overwrite", customDestination: null },
    ]);
  });

  it("cannot be walked away from while it runs, and a failure keeps the dialog as it was", async () => {
    const { core, store } = await openTimeline();
    fireEvent.click(screen.getByRole("button", { name: "還原此版本" }));
    fireEvent.click(screen.getByRole("radio", { name: /覆蓋回原資料夾/ }));
    fireEvent.click(screen.getByRole("button", { name: "確認要覆蓋原資料夾" }));
    core.hold("restore_snapshot");
    core.fail("restore_snapshot", "Kopia 還原錯誤：repository not found");
    fireEvent.click(screen.getByRole("button", { name: "我了解，立即覆蓋還原" }));
    await settle();
    expect(screen.getByRole("button", { name: "還原中 0%" }).hasAttribute("disabled")).toBe(true);
    expect(screen.getByRole("button", { name: "取消" }).hasAttribute("disabled")).toBe(true);
    expect(store.getState().progress).toMatchObject({ phase: "restore", total_files: 3, current_file: "準備還原中..." });
    expect(screen.queryByRole("button", { name: "暫停" })).toBeNull();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    fireEvent.pointerDown(screen.getByTestId("overlay-backdrop"));
    expect(screen.getByRole("dialog")).toBeTruthy();

    act(() => core.release("restore_snapshot"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("還原失敗：Kopia 還原錯誤：repository not found");
    expect(screen.getByRole("button", { name: "我了解，立即覆蓋還原" })).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("restores a version into a folder of the core's choosing when the folder dialog is cancelled, then opens it", async () => {
    const { core } = await openTimeline({ language: "en" });
    fireEvent.click(screen.getByRole("button", { name: "Restore This Version" }));
    fireEvent.click(screen.getByRole("button", { name: "Choose Folder & Restore" }));
    await settle();
    expect(core.callsOf("dialog:open_folder")[0].args).toMatchObject({ title: "Choose folder to restore into (cancel to auto-create)" });
    expect(core.callsOf("restore_snapshot")[0].args).toMatchObject({ snapshotId: "snap-new", mode: "new_folder", customDestination: null });
    expect(screen.getByText("Restore Complete! (3 files)")).toBeTruthy();
    expect(screen.getByTestId("restore-destination").textContent).toBe("/home/amy/還原");

    core.fail("open_in_folder", "找不到路徑：/home/amy/還原");
    fireEvent.click(screen.getByRole("button", { name: "Open Folder" }));
    await settle();
    expect(core.callsOf("open_in_folder")[0].args).toEqual({ path: "/home/amy/還原" });
    expect(screen.getByRole("alert").textContent).toBe("Unable to open folder: 找不到路徑：/home/amy/還原");
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
