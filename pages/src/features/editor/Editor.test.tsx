import { act, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";

import type { BackupProfile, TargetCheckResult } from "../../lib/types";
import { aProfile } from "../../testing/builders";
import { createFakeCore, type FakeCore, type FakeCoreOptions } from "../../testing/fakeCore";
import { renderMainPage, settle } from "../../testing/renderMainPage";

// A promise the test settles, for a command that must stay outstanding for a while.
function held<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const dialog = () => screen.getByRole("dialog");
const button = (name: string | RegExp) => within(dialog()).getByRole("button", { name });
const click = async (name: string | RegExp) => {
  fireEvent.click(button(name));
  await settle();
};
const field = (name: string) => within(dialog()).getByRole("textbox", { name }) as HTMLInputElement;
const type = (name: string, value: string) => fireEvent.change(field(name), { target: { value } });
// The pressed choices among the given names, in the order given.
const pressed = (...names: string[]) => names.filter((n) => button(n).getAttribute("aria-pressed") === "true");
const banner = () => screen.queryByTestId("banner");
const checkResult = () => screen.getByTestId("check-result");

async function openAdd(options: FakeCoreOptions & { core?: FakeCore; language?: "zh-Hant" | "en" } = {}) {
  const page = await renderMainPage(options);
  fireEvent.click(screen.getByRole("button", { name: options.language === "en" ? "Add Backup" : "加入保護" }));
  await settle();
  return page;
}

async function openEdit(profile: BackupProfile, options: FakeCoreOptions = {}) {
  const page = await renderMainPage({ profiles: [profile], ...options });
  fireEvent.click(screen.getByRole("button", { name: "編輯頻率與設定" }));
  await settle();
  return page;
}

describe("opening the add flow", () => {
  it("asks for the disks and the home folder together, then the remotes, and preselects the home folder", async () => {
    const { core, store } = await openAdd({ disks: [{ name: "USB（外接／資料碟）", path: "/media/amy/USB" }] });
    expect(core.calls.map((c) => c.cmd).filter((c) => /disks|home|remotes/.test(c))).toEqual([
      "list_system_disks", "get_user_home_info", "list_rclone_remotes",
    ]);
    expect(screen.getByText("步驟 1 / 2")).toBeTruthy();
    expect(within(dialog()).getByRole("heading", { name: "想保護哪些檔案？" })).toBeTruthy();
    expect(pressed("個人重要資料 一鍵全保", "整顆磁碟 硬碟／外接碟", "指定資料夾 自選目錄")).toEqual(["個人重要資料 一鍵全保"]);
    expect(within(dialog()).getByText("amy 的個人資料")).toBeTruthy();
    expect(within(dialog()).getByText("桌面、文件、圖片，首頁只會保留一張清爽大字卡。")).toBeTruthy();
    expect(within(dialog()).queryByText("已在保護中")).toBeNull();
    const { sourcePath, editorName, targetPath } = store.getState();
    expect({ sourcePath, editorName, targetPath }).toEqual({ sourcePath: "/home/amy", editorName: "amy 的個人資料", targetPath: "/media/amy/USB/Harborkeep" });
  });

  it.each([
    ["a macOS home", { home: { path: "/Users/amy", label: "我的電腦（amy）", os: "macos", included_summary: "" } }, "/Volumes/Harborkeep", null],
    ["no home folder", { home: null }, "E:\\Harborkeep", "無法偵測目前使用者目錄，請改選「指定資料夾」"],
  ])("with %s the destination is %s", async (_case, options, path, message) => {
    const { store } = await openAdd(options);
    expect(store.getState().targetPath).toBe(path);
    if (message) expect(within(dialog()).getByText(message)).toBeTruthy();
  });

  it("falls back silently to the other example path when a lookup fails, and keeps the remotes it had", async () => {
    const core = createFakeCore({ remotes: [{ name: "gd", provider: "drive" }] });
    core.fail("list_system_disks", "無法列出磁碟");
    const { store } = await openAdd({ core });
    expect(store.getState().targetPath).toBe("E:\\Harborkeep");
    expect(store.getState().sourcePath).toBe("");
    expect(core.callsOf("list_rclone_remotes")).toHaveLength(0);
    expect(banner()).toBeNull();
  });
  it("fills only the form it was opened for: a late answer leaves an edit form alone", async () => {
    const profile = aProfile({ name: "文件", target_path: "/mnt/nas/文件" });
    const core = createFakeCore({ profiles: [profile] });
    const home = held<unknown>();
    core.answer("get_user_home_info", () => home.promise);
    const { store } = await openAdd({ core });
    fireEvent.click(button("關閉"));
    fireEvent.click(screen.getByRole("button", { name: "編輯頻率與設定" }));
    await settle();
    await act(async () => home.resolve({ path: "/home/amy", label: "我的電腦（amy）", os: "linux", included_summary: "" }));
    await settle();
    expect(store.getState()).toMatchObject({ editorMode: "edit", targetPath: "/mnt/nas/文件", editorName: "文件", homeInfo: { path: "/home/amy" } });
  });
});

describe("step 1", () => {
  it("marks the home folder protected and refuses to go on with it", async () => {
    await openAdd({ profiles: [aProfile({ name: "家", source_path: "/home/amy" })] });
    expect(within(dialog()).getByText("已在保護中")).toBeTruthy();
    await click(/下一步/);
    expect(banner()?.dataset.kind).toBe("info");
    expect(banner()?.textContent).toBe("這個項目已經在保護清單中囉！");
    expect(screen.getByText("步驟 1 / 2")).toBeTruthy();
  });

  it.each([
    ["整顆磁碟 硬碟／外接碟", {}, "請先點選一顆磁碟"],
    ["指定資料夾 自選目錄", {}, "請先選擇資料夾"],
    ["個人重要資料 一鍵全保", { home: null }, "請先選擇資料夾"],
  ])("%s with nothing chosen says %s", async (kind, options, message) => {
    await openAdd(options);
    await click(kind);
    expect(pressed(kind)).toEqual([kind]);
    await click(/下一步/);
    expect(banner()?.dataset.kind).toBe("error");
    expect(banner()?.textContent).toBe(message);
    expect(screen.getByText("步驟 1 / 2")).toBeTruthy();
  });

  it("takes a drive from the list with its name, and a kind chosen again keeps it", async () => {
    const disks = [{ name: "系統（系統磁碟）", path: "/" }, { name: "USB（外接／資料碟）", path: "/media/amy/USB" }];
    const { store } = await openAdd({ disks });
    await click("整顆磁碟 硬碟／外接碟");
    expect(store.getState().sourcePath).toBe("");
    expect(within(dialog()).getByText("選擇要保護的磁碟（已自動排除資源回收筒與系統暫存）：")).toBeTruthy();
    await click(/USB（外接／資料碟）/);
    expect(pressed("系統（系統磁碟） /", "USB（外接／資料碟） /media/amy/USB")).toEqual(["USB（外接／資料碟） /media/amy/USB"]);
    await click("整顆磁碟 硬碟／外接碟");
    expect(store.getState().sourcePath).toBe("/media/amy/USB");
    await click(/下一步/);
    expect(within(dialog()).getByText("已選擇：USB（外接／資料碟）")).toBeTruthy();
    // Back to the home folder: its path and label return.
    await click("更改");
    await click("個人重要資料 一鍵全保");
    expect(store.getState()).toMatchObject({ sourcePath: "/home/amy", editorName: "amy 的個人資料" });
  });

  it("says so when there are no drives", async () => {
    await openAdd();
    await click("整顆磁碟 硬碟／外接碟");
    expect(within(dialog()).getByText("目前未偵測到額外磁碟")).toBeTruthy();
  });

  it("takes a folder from the native dialog, titled for the source", async () => {
    const { core, store } = await openAdd();
    core.answer("dialog:open_folder", () => "/home/amy/相片 2026");
    await click("指定資料夾 自選目錄");
    await click("選擇");
    expect(core.callsOf("dialog:open_folder")[0].args).toEqual({
      directory: true, multiple: false, title: "選擇要保護的資料夾", acceptLabel: "選擇", cancelLabel: "取消",
    });
    expect(field("要保護的資料夾").value).toBe("/home/amy/相片 2026");
    // A cancelled dialog changes nothing.
    core.answer("dialog:open_folder", () => null);
    await click("選擇");
    expect(store.getState().sourcePath).toBe("/home/amy/相片 2026");
    await click(/下一步/);
    expect(within(dialog()).getByText("已選擇：/home/amy/相片 2026")).toBeTruthy();
  });
});

describe("adding a profile", () => {
  it("tests the path as typed, saves it trimmed, closes and shows the new card with the banner", async () => {
    const { core } = await openAdd();
    await click("指定資料夾 自選目錄");
    type("要保護的資料夾", "  /home/amy/照片  ");
    type("顯示名稱（選填，預設使用資料夾名稱）", " 照片 ");
    await click(/下一步/);
    expect(screen.getByText("步驟 2 / 2")).toBeTruthy();
    expect(within(dialog()).getByRole("heading", { name: "要備份到哪裡？" })).toBeTruthy();
    expect(within(dialog()).getByText("已選擇：照片")).toBeTruthy();

    await click("NAS");
    expect(field("備份目的地路徑").value).toBe("/mnt/Backups/Harborkeep");
    expect(within(dialog()).queryByRole("button", { name: "選擇資料夾" })).toBeNull();
    await click("硬碟");
    expect(field("備份目的地路徑").value).toBe("/media/amy/Harborkeep");
    expect(field("備份目的地路徑").placeholder).toBe("/media/amy/Harborkeep");
    type("備份目的地路徑", "/media/amy/Backup  ");
    await click("測試");
    expect(core.callsOf("check_target").map((c) => c.args)).toEqual([{ targetType: "local", targetPath: "/media/amy/Backup  " }]);
    expect(checkResult().textContent).toBe("目的地可以使用");
    expect(checkResult().className).toContain("text-emerald-600");

    await click("每天一次 每日定時");
    expect(pressed("智慧自動 推薦 · 有變動才備份", "每 15 分鐘 高頻定時", "每天一次 每日定時", "僅手動 需要時才備份")).toEqual(["每天一次 每日定時"]);
    expect(within(dialog()).queryByText("版本保留上限")).toBeNull();
    await click("開始保護");
    expect(core.callsOf("add_profile").map((c) => c.args)).toEqual([{
      input: {
        name: "照片", source_path: "/home/amy/照片", target_type: "local", target_path: "/media/amy/Backup",
        schedule_mode: "interval", interval_minutes: 1440, enabled: true,
      },
    }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(banner()?.dataset.kind).toBe("success");
    expect(banner()?.textContent).toBe("已開始保護「照片」");
    expect(screen.getByRole("heading", { name: "照片" })).toBeTruthy();
  });

  it("sends the home folder with its label and lets the core name nothing else", async () => {
    const { core } = await openAdd();
    await click(/下一步/);
    expect(within(dialog()).getByText("已選擇：amy 的個人資料")).toBeTruthy();
    await click("開始保護");
    expect(core.callsOf("add_profile")[0].args.input).toMatchObject({ name: "amy 的個人資料", source_path: "/home/amy", schedule_mode: "smart", interval_minutes: 60 });
  });

  it("refuses a destination of spaces, and a failed save keeps the form with everything entered", async () => {
    const { core, store } = await openAdd();
    await click("指定資料夾 自選目錄");
    type("要保護的資料夾", "/srv/專案");
    await click(/下一步/);
    type("備份目的地路徑", "   ");
    await click("開始保護");
    expect(banner()?.textContent).toBe("請填寫備份目的地路徑");
    expect(core.callsOf("add_profile")).toHaveLength(0);

    type("備份目的地路徑", "/media/amy/Backup");
    await click("僅手動 需要時才備份");
    const saving = held<BackupProfile>();
    core.answer("add_profile", () => saving.promise);
    await click("開始保護");
    expect(button("儲存中...").hasAttribute("disabled")).toBe(true);
    await act(async () => saving.reject(new Error("目標路徑無法使用")));
    await settle();
    expect(banner()?.dataset.kind).toBe("error");
    expect(banner()?.textContent).toBe("儲存失敗：目標路徑無法使用");
    expect(screen.getByText("步驟 2 / 2")).toBeTruthy();
    expect(field("備份目的地路徑").value).toBe("/media/amy/Backup");
    expect(pressed("僅手動 需要時才備份")).toEqual(["僅手動 需要時才備份"]);
    expect(button("開始保護").hasAttribute("disabled")).toBe(false);
    expect(store.getState()).toMatchObject({ sourceKind: "folder", sourcePath: "/srv/專案", editorMode: "add" });
    await click(/上一步/);
    expect(field("要保護的資料夾").value).toBe("/srv/專案");
  });

  it("refuses to save without a source, should the step be skipped", async () => {
    const { core, store } = await openAdd();
    act(() => store.getState().setEditorFields({ sourceKind: "disk", sourcePath: " ", editorStep: 2 }));
    await click("開始保護");
    expect(banner()?.textContent).toBe("請點選一顆要保護的磁碟或外接硬碟");
    act(() => store.getState().setEditorFields({ sourceKind: "folder" }));
    await click("開始保護");
    expect(banner()?.textContent).toBe("請先選擇來源資料夾");
    expect(core.callsOf("add_profile")).toHaveLength(0);
  });
});

describe("testing the destination", () => {
  it("shows a refusal in amber, a failed check as its own message, and typing clears it", async () => {
    const { core } = await openAdd();
    await click(/下一步/);
    core.answer("check_target", (): TargetCheckResult => ({ ok: false, message: "找不到目標磁碟或上層目錄，請確認外接硬碟已連接" }));
    await click("測試");
    expect(checkResult().textContent).toBe("找不到目標磁碟或上層目錄，請確認外接硬碟已連接");
    expect(checkResult().className).toContain("text-amber-600");
    type("備份目的地路徑", "/media/amy/B");
    expect(checkResult().textContent).toBe("");

    const checking = held<TargetCheckResult>();
    core.answer("check_target", () => checking.promise);
    await click("測試");
    expect(button("檢查中").hasAttribute("disabled")).toBe(true);
    await act(async () => checking.reject(new Error("命令逾時")));
    await settle();
    expect(checkResult().textContent).toBe("檢查失敗：命令逾時");
    expect(button("測試").hasAttribute("disabled")).toBe(false);
  });

  it("takes a destination folder from the native dialog for a local drive", async () => {
    const { core } = await openAdd();
    await click(/下一步/);
    await click("測試");
    core.answer("dialog:open_folder", () => "/media/amy/新硬碟");
    await click("選擇資料夾");
    expect(core.callsOf("dialog:open_folder")[0].args.title).toBe("選擇備份目的地資料夾");
    expect(field("備份目的地路徑").value).toBe("/media/amy/新硬碟");
    expect(checkResult().textContent).toBe("");
  });
});

describe("the cloud panel", () => {
  it("fills a connected remote's path and clears a shown test result", async () => {
    await openAdd({ remotes: [{ name: "gd", provider: "drive" }, { name: "box", provider: "dropbox" }] });
    await click(/下一步/);
    await click("雲端");
    expect(field("備份目的地路徑").value).toBe("gdrive:Harborkeep");
    expect(within(dialog()).queryByRole("button", { name: "選擇資料夾" })).toBeNull();
    expect(within(dialog()).getByText("已授權的雲端帳號（點選自動帶入）：")).toBeTruthy();
    await click("測試");
    expect(checkResult().textContent).toBe("目的地可以使用");
    await click("box (dropbox)");
    expect(field("備份目的地路徑").value).toBe("box:Harborkeep");
    expect(checkResult().textContent).toBe("");
  });

  it("signs in with one provider at a time and takes the new remote", async () => {
    const { core } = await openAdd();
    await click(/下一步/);
    await click("雲端");
    expect(within(dialog()).queryByText("已授權的雲端帳號（點選自動帶入）：")).toBeNull();
    await click("測試");
    const signIn = held<string>();
    core.answer("connect_cloud_provider", () => signIn.promise);
    await click("OneDrive");
    expect(core.callsOf("connect_cloud_provider").map((c) => c.args)).toEqual([{ provider: "onedrive", remoteName: "onedrive" }]);
    expect(banner()?.dataset.kind).toBe("info");
    expect(banner()?.textContent).toBe("已開啟瀏覽器，請在網頁完成雲端帳號登入授權...");
    expect(checkResult().textContent).toBe("");
    expect(["Google Drive", "授權中...", "Dropbox"].map((n) => button(n).hasAttribute("disabled"))).toEqual([true, true, true]);

    core.state.remotes.push({ name: "onedrive", provider: "onedrive" });
    const remoteCalls = core.callsOf("list_rclone_remotes").length;
    await act(async () => signIn.resolve("onedrive"));
    await settle();
    expect(core.callsOf("list_rclone_remotes")).toHaveLength(remoteCalls + 1);
    expect(field("備份目的地路徑").value).toBe("onedrive:Harborkeep");
    expect(banner()?.dataset.kind).toBe("success");
    expect(banner()?.textContent).toBe("雲端帳號「onedrive」已成功授權連接！");
    expect(button("onedrive (onedrive)")).toBeTruthy();
    expect(button("OneDrive").hasAttribute("disabled")).toBe(false);
  });

  it("shows a failed sign-in as the core's words alone", async () => {
    const core = createFakeCore();
    core.fail("connect_cloud_provider", "雲端授權未完成：使用者取消或連線逾時");
    await openAdd({ core });
    await click(/下一步/);
    await click("雲端");
    await click("Google Drive");
    expect(banner()?.dataset.kind).toBe("error");
    expect(banner()?.textContent).toBe("雲端授權未完成：使用者取消或連線逾時");
    expect(button("Google Drive").hasAttribute("disabled")).toBe(false);
    expect(field("備份目的地路徑").value).toBe("gdrive:Harborkeep");
  });
});

describe("editing a profile", () => {
  const scheduleNames = ["智慧自動 推薦 · 有變動才備份", "每 15 分鐘 高頻定時", "每天一次 每日定時", "僅手動 需要時才備份"];
  const retentionNames = ["智慧預設", "最多 15 版", "最多 30 版", "不限數量"];

  it("keeps an hourly schedule and a count of 20 that no choice shows, when neither is touched", async () => {
    const profile = aProfile({ name: "文件", schedule_mode: "interval", interval_minutes: 60, max_snapshots: 20, target_type: "nas", target_path: "/mnt/nas/文件" });
    const { core } = await openEdit(profile);
    expect(within(dialog()).getByRole("heading", { name: "編輯保護設定" })).toBeTruthy();
    expect(screen.queryByText(/步驟/)).toBeNull();
    expect(within(dialog()).getByText(`來源：${profile.source_path}`)).toBeTruthy();
    expect(pressed(...scheduleNames)).toEqual(["每 15 分鐘 高頻定時"]);
    expect(pressed(...retentionNames)).toEqual([]);
    expect(pressed("硬碟", "NAS", "雲端")).toEqual(["NAS"]);
    expect(within(dialog()).getByText(/^智慧策略：系統磁碟最多保留 15 個版本/)).toBeTruthy();
    expect(core.callsOf("list_rclone_remotes")).toHaveLength(1);
    expect(core.callsOf("get_user_home_info")).toHaveLength(0);

    type("顯示名稱", "  我的文件 ");
    await click("儲存設定");
    expect(core.callsOf("update_profile").map((c) => c.args)).toEqual([{
      input: {
        profile_id: profile.id, name: "我的文件", target_type: "nas", target_path: "/mnt/nas/文件",
        schedule_mode: "interval", interval_minutes: 60, max_snapshots: 20,
      },
    }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(banner()?.textContent).toBe("已更新「我的文件」的備份設定");
  });

  it("saves daily with at most 15 versions, and the smart default as null", async () => {
    const profile = aProfile({ name: "照片", max_snapshots: null });
    const { core } = await openEdit(profile);
    expect(pressed(...scheduleNames)).toEqual(["智慧自動 推薦 · 有變動才備份"]);
    expect(pressed(...retentionNames)).toEqual(["智慧預設"]);
    await click("每天一次 每日定時");
    await click("最多 15 版");
    expect(pressed(...retentionNames)).toEqual(["最多 15 版"]);
    await click("儲存設定");
    expect(core.callsOf("update_profile")[0].args.input).toMatchObject({ schedule_mode: "interval", interval_minutes: 1440, max_snapshots: 15 });

    fireEvent.click(screen.getByRole("button", { name: "編輯頻率與設定" }));
    await settle();
    expect(pressed(...scheduleNames)).toEqual(["每天一次 每日定時"]);
    await click("不限數量");
    await click("智慧預設");
    await click("取消");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(core.callsOf("update_profile")).toHaveLength(1);
  });
});

describe("exclusions", () => {
  const patterns = () => within(dialog()).getByRole("textbox", { name: "排除項目" }) as HTMLTextAreaElement;

  it("sends the typed lines trimmed without blanks when adding, and nothing when none are typed", async () => {
    const { core } = await openAdd();
    await click("指定資料夾 自選目錄");
    type("要保護的資料夾", "/home/amy/專案");
    await click(/下一步/);
    expect(within(dialog()).getByText(/^每行一條規則/)).toBeTruthy();
    fireEvent.change(patterns(), { target: { value: " node_modules/ \n\n*.iso\r\n!keep.iso\n" } });
    await click("開始保護");
    expect(core.callsOf("add_profile")[0].args.input).toMatchObject({ exclusions: ["node_modules/", "*.iso", "!keep.iso"] });
    expect(screen.getByTestId("exclusions-chip").textContent).toBe("排除 3 項");

    fireEvent.click(screen.getByRole("button", { name: "加入保護" }));
    await settle();
    await click("指定資料夾 自選目錄");
    type("要保護的資料夾", "/home/amy/其他");
    await click(/下一步/);
    expect(patterns().value).toBe("");
    await click("開始保護");
    expect(core.callsOf("add_profile")[1].args.input).not.toHaveProperty("exclusions");
  });

  it("shows a profile's patterns one a line, sends them only when changed, and clears them", async () => {
    const profile = aProfile({ exclusions: ["*.iso", "/Downloads/"] });
    const { core } = await openEdit(profile);
    expect(patterns().value).toBe("*.iso\n/Downloads/");
    await click("儲存設定");
    expect(core.callsOf("update_profile")[0].args.input).not.toHaveProperty("exclusions");

    fireEvent.click(screen.getByRole("button", { name: "編輯頻率與設定" }));
    await settle();
    fireEvent.change(patterns(), { target: { value: "  \n" } });
    await click("儲存設定");
    expect(core.callsOf("update_profile")[1].args.input).toMatchObject({ exclusions: [] });
    expect(screen.queryByTestId("exclusions-chip")).toBeNull();
  });
});

describe("the dialog", () => {
  it("moves focus in, to each step's title, closes on Escape and gives focus back", async () => {
    const user = userEvent.setup();
    await renderMainPage();
    const add = screen.getByRole("button", { name: "加入保護" });
    add.focus();
    await user.keyboard("{Enter}");
    await settle();
    expect(dialog().contains(document.activeElement)).toBe(true);
    button(/下一步/).focus();
    await user.keyboard("{Enter}");
    await settle();
    expect(document.activeElement).toBe(within(dialog()).getByRole("heading", { name: "要備份到哪裡？" }));
    await user.keyboard("{Escape}");
    await settle();
    // The focus comes back once the dialog has gone, a moment after it closed.
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(add);
  });

  it("speaks English", async () => {
    await openAdd({ language: "en", profiles: [aProfile({ source_path: "/home/amy" })] });
    expect(screen.getByText("Step 1 of 2")).toBeTruthy();
    expect(within(dialog()).getByText("Protected")).toBeTruthy();
    expect(within(dialog()).getByText(/^Protects Desktop, Documents, Pictures/)).toBeTruthy();
    await click(/Next/);
    expect(banner()?.textContent).toBe("This item is already protected.");
    await click("Entire Drive Internal / External");
    await click(/Next/);
    expect(banner()?.textContent).toBe("Please select a drive first.");
    await click("Specific Folder Custom folder");
    type("Folder to protect", "/srv/x");
    await click(/Next/);
    expect(screen.getByText("Step 2 of 2")).toBeTruthy();
    expect(within(dialog()).getByText("Selected: /srv/x")).toBeTruthy();
    type("Backup destination path", " ");
    await click("Start Protecting");
    expect(banner()?.textContent).toBe("Please enter a backup destination path.");
    await click("Cloud");
    expect(within(dialog()).getByText("One-click cloud sign-in (opens browser; all uploads are AES-256 encrypted):")).toBeTruthy();
    await click("Google Drive");
    expect(banner()?.textContent).toBe("Cloud account \"gdrive\" connected!");
  });
});
