import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { lastUpdateCheckKey, notchModeKey, themeKey } from "../../lib/storage";
import { aLogEntry, anIdentity } from "../../testing/builders";
import { createFakeCore, type FakeCoreOptions } from "../../testing/fakeCore";
import { renderMainPage, settle } from "../../testing/renderMainPage";

const site = "https://harborkeep.example";
const support = "https://support.example";
const services = { web_site: site, support_service: support, support_key: "pk-publishable" };

// The network as the page sees it: each request answered by `answer`, every request kept.
function stubNetwork(answer: (url: string, init: RequestInit) => Response | Promise<Response>) {
  const requests: { url: string; init: RequestInit }[] = [];
  vi.stubGlobal("fetch", vi.fn(async (url: string, init: RequestInit) => {
    requests.push({ url, init });
    return answer(url, init);
  }));
  return requests;
}
const jsonResponse = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

async function openPreferences(options: NonNullable<Parameters<typeof renderMainPage>[0]> = {}) {
  const page = await renderMainPage({ services, ...options });
  fireEvent.click(screen.getByRole("button", { name: options.language === "en" ? "Preferences & Logs" : "偏好設定與系統紀錄" }));
  await settle();
  return { ...page, dialog: screen.getByRole("dialog") };
}

const banner = () => screen.getByTestId("banner");
const click = async (name: string | RegExp) => {
  fireEvent.click(screen.getByRole("button", { name }));
  await settle();
};

afterEach(() => vi.unstubAllGlobals());

describe("preferences", () => {
  it("switches language, theme and notch mode, stores them and tells the core the language and notch mode", async () => {
    const { core, dialog } = await openPreferences();
    expect(within(dialog).getByText("偏好設定")).toBeTruthy();
    expect(within(dialog).getByText("介面語言 / Language")).toBeTruthy();

    await click("English");
    expect(within(dialog).getByText("Preferences")).toBeTruthy();
    expect(within(dialog).getByText("Language")).toBeTruthy();
    expect(document.documentElement.lang).toBe("en");
    expect(core.callsOf("set_interface_language").at(-1)?.args).toEqual({ language: "en" });
    expect(screen.getByRole("button", { name: "English" }).getAttribute("aria-pressed")).toBe("true");

    await click("Dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(window.localStorage.getItem(themeKey)).toBe("dark");
    await click("Light");
    expect(document.documentElement.classList.contains("dark")).toBe(false);

    await click("Off");
    expect(window.localStorage.getItem(notchModeKey)).toBe("off");
    expect(core.callsOf("set_notch_mode").at(-1)?.args).toEqual({ mode: "off" });
    expect(screen.getByRole("button", { name: "Off" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("turns launch at login on and off with the core's answer, and says when it cannot", async () => {
    const core = createFakeCore({ services });
    core.fail("get_autostart_enabled", "無法讀取登入項目");
    await openPreferences({ core });
    const toggle = () => screen.getByRole("switch", { name: "開機靜默自啟動" });
    expect(toggle().getAttribute("aria-checked")).toBe("false");

    fireEvent.click(toggle());
    await settle();
    expect(core.callsOf("set_autostart_enabled")).toEqual([{ cmd: "set_autostart_enabled", args: { enabled: true } }]);
    expect(toggle().getAttribute("aria-checked")).toBe("true");
    expect(banner().textContent).toBe("已開啟開機靜默自啟動（開機將自動收於選單列／系統匣）");

    fireEvent.click(toggle());
    await settle();
    expect(core.callsOf("set_autostart_enabled").at(-1)?.args).toEqual({ enabled: false });
    expect(banner().textContent).toBe("已關閉開機自啟動");

    core.fail("set_autostart_enabled", "寫入開機自啟設定失敗：Permission denied");
    fireEvent.click(toggle());
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("無法變更開機自啟動：寫入開機自啟設定失敗：Permission denied");
    expect(toggle().getAttribute("aria-checked")).toBe("false");
  });

  it("shows both backup conditions on, turns each off through the core, and says when it cannot", async () => {
    const core = createFakeCore({ services });
    await openPreferences({ core });
    const battery = () => screen.getByRole("switch", { name: "電量不足時等待接上電源" });
    const metered = () => screen.getByRole("switch", { name: "計量網路時暫緩雲端備份" });
    expect([battery(), metered()].map((s) => s.getAttribute("aria-checked"))).toEqual(["true", "true"]);

    fireEvent.click(metered());
    await settle();
    expect(core.callsOf("set_backup_conditions").map((c) => c.args)).toEqual([{ waitOnLowBattery: true, waitOnMetered: false }]);
    expect([battery(), metered()].map((s) => s.getAttribute("aria-checked"))).toEqual(["true", "false"]);

    core.fail("set_backup_conditions", "寫入備份條件設定失敗：Permission denied");
    fireEvent.click(battery());
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("無法儲存備份條件：寫入備份條件設定失敗：Permission denied");
    expect(battery().getAttribute("aria-checked")).toBe("true");
  });

  it("names the version the core reports and what the program is built on", async () => {
    await openPreferences({ identity: anIdentity({ app_version: "0.4.2" }) });
    await click("關於 Harborkeep v0.4.2 與開源授權聲明");
    const list = screen.getByTestId("licences").textContent ?? "";
    for (const part of ["WebKitGTK — LGPL", "React — MIT", "Rclone Cloud Sync — MIT License", "libsodium — ISC", "simdjson — Apache-2.0"]) expect(list).toContain(part);
  });
});

describe("the manual update check", () => {
  beforeEach(() => window.localStorage.setItem(lastUpdateCheckKey, String(Date.now())));

  it("opens the update dialog for a newer release, and the download goes to the opener", async () => {
    const requests = stubNetwork(() => jsonResponse({ version: "v0.2.0", release_notes: "修正\n新增", downloads: { linux_x64: "https://harborkeep.example/linux.deb" } }));
    const { core, store } = await openPreferences({ identity: anIdentity({ os: "linux", arch: "x86_64", app_version: "0.1.0" }) });
    await click("檢查線上更新");
    expect(requests.map((r) => r.url)).toEqual([`${site}/releases/harborkeep/latest.json`]);
    expect(requests[0].init).toMatchObject({ method: "GET", cache: "no-store", headers: { Accept: "application/json" } });

    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("發現 Harborkeep 新版本 v0.2.0")).toBeTruthy();
    expect(within(dialog).getByText("目前版本：v0.1.0")).toBeTruthy();
    expect(screen.getByTestId("release-notes").textContent).toBe("修正\n新增");
    expect(Number(window.localStorage.getItem(lastUpdateCheckKey))).toBeGreaterThan(0);

    fireEvent.click(within(dialog).getByRole("button", { name: "下載新版安裝檔" }));
    await settle();
    expect(core.callsOf("open_external_url")).toEqual([{ cmd: "open_external_url", args: { url: "https://harborkeep.example/linux.deb" } }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    // The header keeps offering it, and Preferences names it.
    expect(store.getState().availableUpdate?.version).toBe("0.2.0");
    fireEvent.click(screen.getByRole("button", { name: "新版本 v0.2.0" }));
    await settle();
    core.fail("open_external_url", "僅允許開啟安全的 HTTPS 連結");
    await click("下載新版安裝檔");
    expect(screen.getByRole("alert").textContent).toBe("無法開啟連結：僅允許開啟安全的 HTTPS 連結");
  });

  it.each([
    ["a 404", () => new Response("", { status: 404 }), "info", "目前為最新版本（線上尚未發布更新清單）。"],
    ["a 500", () => new Response("", { status: 500 }), "info", "無法取得更新資訊（HTTP 500）"],
    ["no network", () => Promise.reject(new TypeError("Load failed")), "info", "無法連線至更新伺服器，請檢查網路連線。"],
    ["a manifest without a version", () => jsonResponse({ html_url: "https://harborkeep.example/" }), "success", "目前已是最新版本"],
    ["the same version", () => jsonResponse({ version: "0.1.0" }), "success", "目前已是最新版本（v0.1.0）"],
  ])("reports %s in a banner and keeps Preferences open", async (_name, answer, kind, message) => {
    stubNetwork(answer);
    await openPreferences();
    await click("檢查線上更新");
    expect(banner().dataset.kind).toBe(kind);
    expect(banner().textContent).toBe(message);
    expect(screen.getByRole("dialog").textContent).toContain("偏好設定");
    expect(screen.getByRole("button", { name: "檢查線上更新" })).toBeTruthy();
  });

  it("without a configured web site says so at once and sends nothing", async () => {
    const requests = stubNetwork(() => jsonResponse({}));
    await openPreferences({ services: { ...services, web_site: "" } });
    await click("檢查線上更新");
    expect(banner().textContent).toBe("無法連線至更新伺服器，請檢查網路連線。");
    expect(requests).toEqual([]);
  });

  it("shows the checking state while the manifest is on its way", async () => {
    let answer!: (r: Response) => void;
    stubNetwork(() => new Promise<Response>((resolve) => (answer = resolve)));
    await openPreferences({ language: "en" });
    await click("Check Updates");
    const button = screen.getByRole("button", { name: "Checking..." }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    answer(jsonResponse({ version: "1.0.0" }));
    await settle();
    expect(screen.getByText("Harborkeep v1.0.0 Available")).toBeTruthy();
  });
});

describe("activity log drawer", () => {
  it("shows the newest entry first with its level's colour, and follows the poll", async () => {
    const logs = [
      aLogEntry({ timestamp: "10:00:00", level: "INFO", message: "Harborkeep 已啟動" }),
      aLogEntry({ timestamp: "10:01:00", level: "WARN", message: "目的地暫時離線" }),
      aLogEntry({ timestamp: "10:02:00", level: "ERROR", message: "備份失敗" }),
      aLogEntry({ timestamp: "10:03:00", level: "SUCCESS", message: "備份完成" }),
    ];
    const { core, store } = await openPreferences({ logs });
    await click("查看系統執行紀錄（4 筆）");
    const drawer = screen.getByRole("dialog");
    expect(within(drawer).getByText("系統執行紀錄")).toBeTruthy();
    const levels = within(drawer).getAllByTestId("log-level");
    expect(levels.map((l) => l.textContent)).toEqual(["SUCCESS", "ERROR", "WARN", "INFO"]);
    const colours = levels.map((l) => l.className.match(/text-(\w+)-600/)?.[1]);
    expect(colours).toEqual(["emerald", "rose", "amber", "sky"]);
    expect(within(drawer).getAllByRole("listitem")[0].textContent).toContain("10:03:00");

    core.state.logs.push(aLogEntry({ level: "DEBUG", message: "新的一行" }));
    await store.getState().reloadLogs();
    await settle();
    const first = within(screen.getByRole("dialog")).getAllByTestId("log-level")[0];
    expect([first.textContent, first.className.includes("text-sky-600")]).toEqual(["DEBUG", true]);
  });

  it("says when there is nothing yet", async () => {
    await openPreferences({ language: "en" });
    await click("Activity Logs (0)");
    expect(within(screen.getByRole("dialog")).getByText("No logs yet")).toBeTruthy();
  });
});

describe("report form", () => {
  async function openReport(options: FakeCoreOptions = {}) {
    const page = await openPreferences(options);
    await click("回報問題 / 客服");
    const type = (value: string) => fireEvent.change(screen.getByLabelText(/詳細說明/), { target: { value } });
    return { ...page, type, submit: () => click("送出客服工單") };
  }

  it("lists the five categories", async () => {
    await openReport();
    const options = within(screen.getByLabelText("問題類型")).getAllByRole("option");
    expect(options.map((o) => [(o as HTMLOptionElement).value, o.textContent])).toEqual([
      ["backup_sync", "備份／同步異常"],
      ["core_feature", "核心功能異常"],
      ["crash_bug", "閃退／效能異常"],
      ["ui_locale", "介面或語系問題"],
      ["feature_request", "功能建議"],
    ]);
  });

  it("refuses five characters without sending anything", async () => {
    const requests = stubNetwork(() => jsonResponse({}));
    const { type, submit } = await openReport();
    type("  五個字而已 ");
    await submit();
    expect(screen.getByRole("alert").textContent).toBe("請輸入至少 6 個字的問題描述");
    expect(requests).toEqual([]);
  });

  it("posts the ticket with the client key and closes on success", async () => {
    const requests = stubNetwork(() => jsonResponse({ ok: true }, 201));
    const { type, submit, store } = await openReport({ logs: [aLogEntry({ timestamp: "09:00:00", level: "ERROR", message: "備份失敗" })] });
    fireEvent.change(screen.getByLabelText("問題類型"), { target: { value: "ui_locale" } });
    type("英文介面有一行沒翻譯");
    await submit();
    expect(requests).toHaveLength(1);
    const [{ url, init }] = requests;
    expect(url).toBe(`${support}/functions/v1/submit-bug-report`);
    expect(init.method).toBe("POST");
    expect(init.headers).toMatchObject({ apikey: "pk-publishable", "Content-Type": "application/json" });
    expect(JSON.parse(String(init.body))).toMatchObject({
      category: "ui_locale", description: "英文介面有一行沒翻譯", locale: "zh-Hant",
      diagnostics: { recent_logs: ["[09:00:00] ERROR 備份失敗"] },
    });
    expect(banner().textContent).toBe("已成功送出客服工單，我們會儘快透過信箱與您聯繫。");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(store.getState().reportText).toBe("");
  });

  it.each([
    ["a refusal with an error field", () => jsonResponse({ error: "rate limited" }, 429), "送出失敗（rate limited）"],
    ["a refusal without one", () => new Response("", { status: 500 }), "送出失敗（HTTP 500）"],
    ["no network", () => Promise.reject(new TypeError("Load failed")), "無法連線至 Moorline 客服伺服器。"],
  ])("keeps the form and its text after %s", async (_name, answer, message) => {
    stubNetwork(answer);
    const { type, submit } = await openReport();
    type("備份一直停在 99%");
    await submit();
    expect(screen.getByRole("alert").textContent).toBe(message);
    expect((screen.getByLabelText(/詳細說明/) as HTMLTextAreaElement).value).toBe("備份一直停在 99%");
    expect(screen.getByRole("button", { name: "送出客服工單" })).toBeTruthy();
  });

  it("says so when the build names no support service", async () => {
    const requests = stubNetwork(() => jsonResponse({}));
    const { type, submit } = await openReport({ services: { ...services, support_service: "", support_key: "" } });
    type("備份一直停在 99%");
    await submit();
    expect(screen.getByRole("alert").textContent).toBe("送出失敗（此版本未設定客服服務）");
    expect(requests).toEqual([]);
  });
});
