import { fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { aProfile } from "../../testing/builders";
import { renderMainPage, settle } from "../../testing/renderMainPage";

const dialog = () => screen.getByRole("dialog");
const click = async (name: string | RegExp) => {
  fireEvent.click(within(dialog()).getByRole("button", { name }));
  await settle();
};
const secret = (label: string) => within(dialog()).getByLabelText(label) as HTMLInputElement;
const typeSecret = (label: string, value: string) => fireEvent.change(secret(label), { target: { value } });
const banner = () => screen.queryByTestId("banner");
const ownSwitch = (language: "zh" | "en" = "zh") =>
  within(dialog()).getByRole("switch", { name: language === "en" ? "Use my own encryption passphrase" : "使用我自己的加密密碼" });

async function toDestination(language: "zh-Hant" | "en" = "zh-Hant") {
  const page = await renderMainPage({ language });
  fireEvent.click(screen.getByRole("button", { name: language === "en" ? "Add Backup" : "加入保護" }));
  await settle();
  await click(language === "en" ? /Next/ : /下一步/);
  return page;
}

describe("the own passphrase in the add flow", () => {
  it("is off by default, and a profile added so sends no passphrase at all", async () => {
    const { core } = await toDestination();
    expect(ownSwitch().getAttribute("aria-checked")).toBe("false");
    expect(within(dialog()).queryByLabelText("加密密碼")).toBeNull();
    await click("開始保護");
    expect(core.callsOf("add_profile")[0].args.input).not.toHaveProperty("passphrase");
  });

  it("shows the strength, refuses a mismatch or a short one, warns plainly, and sends the passphrase once", async () => {
    const { core } = await toDestination();
    fireEvent.click(ownSwitch());
    await settle();
    expect(within(dialog()).getByRole("note").textContent).toBe(
      "請務必記住這組密碼：忘記密碼後，所有備份版本將無法讀取，任何人（包括我們）都無法救回。",
    );
    expect(secret("加密密碼").type).toBe("password");

    typeSecret("加密密碼", "short");
    expect(screen.getByTestId("passphrase-strength").textContent).toBe("至少需要 8 個字元");
    await click("開始保護");
    expect(banner()?.textContent).toBe("至少需要 8 個字元");
    typeSecret("加密密碼", "abcdefgh12");
    expect(screen.getByTestId("passphrase-strength").dataset.strength).toBe("fair");
    typeSecret("加密密碼", "Tide-pool 2026 harbour");
    expect(screen.getByTestId("passphrase-strength").textContent).toBe("強度：強");

    typeSecret("再次輸入加密密碼", "Tide-pool 2026 harbouR");
    expect(within(dialog()).getByRole("alert").textContent).toBe("兩次輸入的加密密碼不一致");
    await click("開始保護");
    expect(banner()?.textContent).toBe("兩次輸入的加密密碼不一致");
    expect(core.callsOf("add_profile")).toEqual([]);

    typeSecret("再次輸入加密密碼", "Tide-pool 2026 harbour");
    expect(within(dialog()).queryByRole("alert")).toBeNull();
    await click("開始保護");
    expect(core.callsOf("add_profile").map((c) => c.args.input)).toEqual([expect.objectContaining({ passphrase: "Tide-pool 2026 harbour" })]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("speaks English", async () => {
    await toDestination("en");
    fireEvent.click(ownSwitch("en"));
    await settle();
    typeSecret("Passphrase", "abcdefgh");
    expect(screen.getByTestId("passphrase-strength").textContent).toBe("Strength: weak. Make it longer or mix in digits and symbols");
    expect(within(dialog()).getByRole("note").textContent).toContain("if you forget it, every backup version becomes unreadable");
  });
});

describe("carrying on a backup found at the destination", () => {
  it("asks for its passphrase when the built-in password cannot open it, and a wrong one keeps asking", async () => {
    const { core } = await toDestination();
    core.answer("list_destination_repositories", () => ["prof-20250102030405678"]);
    await click("測試");
    await click("接續 2025-01-02 03:04 建立的備份");
    core.fail("add_profile", "需要此設定檔的加密密碼：此目的地的備份倉庫以自訂加密密碼保護");
    await click("開始保護");
    expect(within(dialog()).getByRole("heading", { name: "輸入加密密碼" })).toBeTruthy();

    core.fail("add_profile", "加密密碼不正確，無法開啟此目的地的備份倉庫");
    typeSecret("加密密碼", "a wrong guess");
    await click("解鎖");
    expect(within(dialog()).getByRole("alert").textContent).toBe("加密密碼不正確，無法開啟此目的地的備份倉庫");
    expect(secret("加密密碼").value).toBe("");

    typeSecret("加密密碼", "the right passphrase");
    await click("解鎖");
    const inputs = core.callsOf("add_profile").map((c) => c.args.input as Record<string, unknown>);
    expect(inputs.map((i) => [i.repository_id, i.passphrase])).toEqual([
      ["prof-20250102030405678", undefined],
      ["prof-20250102030405678", "a wrong guess"],
      ["prof-20250102030405678", "the right passphrase"],
    ]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(banner()?.textContent).toBe("已開始保護「amy 的個人資料」");
    // Only the add that succeeded brings the versions made before into the history.
    expect(core.callsOf("import_repository_versions").map((c) => c.args)).toEqual([{ profileId: "prof-20250102030405678" }]);
  });
});

describe("a backup whose passphrase the keyring cannot give", () => {
  it("says a refused passphrase in English too", async () => {
    const { core } = await renderMainPage({ profiles: [aProfile({ name: "Photos", own_passphrase: true })], language: "en" });
    core.fail("trigger_snapshot", "需要此設定檔的加密密碼（無法使用系統鑰匙圈：鑰匙圈已鎖定）");
    fireEvent.click(screen.getByRole("button", { name: "Back Up" }));
    await settle();
    core.fail("set_profile_passphrase", "加密密碼不正確，無法開啟此目的地的備份倉庫");
    typeSecret("Passphrase", "not it at all");
    await click("Unlock");
    expect(within(dialog()).getByRole("alert").textContent).toBe(
      "That passphrase is not the one these backups were made with. Check it and try again.");
  });

  it("asks, refuses a wrong one in the page's words, unlocks and backs up again", async () => {
    const profile = aProfile({ name: "相片", own_passphrase: true });
    const { core } = await renderMainPage({ profiles: [profile] });
    core.fail("trigger_snapshot", "需要此設定檔的加密密碼（無法使用系統鑰匙圈：鑰匙圈已鎖定）");
    fireEvent.click(screen.getByRole("button", { name: "備份" }));
    await settle();
    expect(within(dialog()).getByText(/「相片」的備份以您自己的密碼加密/)).toBeTruthy();

    core.fail("set_profile_passphrase", "加密密碼不正確，無法開啟此目的地的備份倉庫");
    typeSecret("加密密碼", "not it at all");
    await click("解鎖");
    expect(within(dialog()).getByRole("alert").textContent).toBe("加密密碼不正確，無法開啟此目的地的備份倉庫");
    typeSecret("加密密碼", "the passphrase");
    await click("解鎖");
    await settle();
    expect(core.callsOf("set_profile_passphrase").map((c) => c.args)).toEqual([
      { profileId: profile.id, passphrase: "not it at all" },
      { profileId: profile.id, passphrase: "the passphrase" },
    ]);
    expect(core.callsOf("trigger_snapshot")).toHaveLength(2);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("the own passphrase in the edit form", () => {
  it("changes it only when a new one is typed, and turning it off goes back to the built-in password", async () => {
    const profile = aProfile({ own_passphrase: true });
    const { core } = await renderMainPage({ profiles: [profile] });
    const edit = async () => {
      fireEvent.click(screen.getByRole("button", { name: "編輯頻率與設定" }));
      await settle();
    };
    await edit();
    expect(ownSwitch().getAttribute("aria-checked")).toBe("true");
    await click("儲存設定");
    expect(core.callsOf("change_profile_passphrase")).toEqual([]);

    await edit();
    typeSecret("新的加密密碼（留空則不變更）", "a brand new passphrase");
    typeSecret("再次輸入加密密碼", "a brand new passphrase");
    await click("儲存設定");
    await edit();
    fireEvent.click(ownSwitch());
    await settle();
    expect(within(dialog()).getByText(/關閉後將改回內建密碼/)).toBeTruthy();
    await click("儲存設定");
    expect(core.callsOf("change_profile_passphrase").map((c) => c.args)).toEqual([
      { profileId: profile.id, passphrase: "a brand new passphrase" },
      { profileId: profile.id },
    ]);
  });
});
