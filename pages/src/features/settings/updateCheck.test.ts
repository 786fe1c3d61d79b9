import { describe, expect, it, vi } from "vitest";

import { text } from "../../lib/i18n";
import { anIdentity } from "../../testing/builders";
import { texts } from "./texts";
import { checkForUpdate, compareVersions, downloadAddress, type ManifestAnswer, type UpdateCheckDeps, type UpdateOutcome } from "./updateCheck";

const hour = 3_600_000;
const now = 1_766_203_200_000;
const site = "https://harborkeep.example";

function deps(answer: ManifestAnswer | Error, fields: Partial<UpdateCheckDeps> = {}) {
  const recordCheck = vi.fn();
  const fetchManifest = vi.fn(async () => {
    if (answer instanceof Error) throw answer;
    return answer;
  });
  return { webSite: site, now: () => now, lastCheck: () => 0, recordCheck, fetchManifest, ...fields };
}

const json = (body: unknown, status = 200): ManifestAnswer => ({ status, ok: status >= 200 && status < 300, text: JSON.stringify(body) });
const said = (outcome: UpdateOutcome, language: "zh-Hant" | "en" = "zh-Hant") =>
  "message" in outcome ? text(outcome.message.pair, language, outcome.message.values) : outcome.kind;

describe("version compare", () => {
  it.each([
    ["v1.2", "1.10.0", -1], // 2 < 10, whatever the length
    ["1.2.1", "1.2", 1],
    ["1.2.0", "1.2", 0],
    ["1.2", "1.2.0", 0],
    ["V2.0.0", "v1.9.9", 1],
    ["v1.10", "1.9", 1],
    ["1.2.x", "1.2", 0], // a part that is not a number counts as 0
    ["1.3-beta", "1.2", -1], // so a pre-release tag makes its part 0
    ["vv1.2", "1.0", -1], // only one "v" goes
    ["2", "1.99.99", 1],
  ])("%s against %s compares %d", (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
    expect(compareVersions(b, a)).toBe(-expected || 0);
  });
});

describe("checking for an update", () => {
  it.each([
    ["an hour ago", now - hour, false, false],
    ["just under 24 h ago", now - 24 * hour + 1, false, false],
    ["24 h ago", now - 24 * hour, false, true],
    ["two days ago", now - 48 * hour, false, true],
    ["never", 0, false, true],
    ["an hour ago, forced", now - hour, true, true],
    ["in the future (the clock went back)", now + hour, false, true],
  ])("a last check %s fetches: %s", async (_name, last, forced, fetches) => {
    const d = deps(json({ version: "0.1.0" }), { lastCheck: () => last });
    const outcome = await checkForUpdate(anIdentity(), forced, d);
    expect(d.fetchManifest).toHaveBeenCalledTimes(fetches ? 1 : 0);
    expect(outcome.kind).toBe(fetches ? "upToDate" : "skipped");
  });

  it.each([
    ["a 404", json({}, 404), "目前為最新版本（線上尚未發布更新清單）。", "You are on the latest version."],
    ["a 503", json({}, 503), "無法取得更新資訊（HTTP 503）", "Failed to fetch update info (HTTP 503)"],
    ["a network failure", new Error("offline"), "無法連線至更新伺服器，請檢查網路連線。", "Unable to reach update server. Please check your network."],
    ["a body that is not JSON", { status: 200, ok: true, text: "<html>" }, "無法連線至更新伺服器，請檢查網路連線。", null],
    ["JSON that is no object", json(["1.2.0"]), "無法連線至更新伺服器，請檢查網路連線。", null],
  ])("%s is an error and leaves the last-check time alone", async (_name, answer, zh, en) => {
    const d = deps(answer as ManifestAnswer | Error);
    const outcome = await checkForUpdate(anIdentity(), true, d);
    expect(outcome.kind).toBe("error");
    expect(said(outcome)).toBe(zh);
    if (en) expect(said(outcome, "en")).toBe(en);
    expect(d.recordCheck).not.toHaveBeenCalled();
  });

  it("fails at once without fetching when the build names no web site", async () => {
    const d = deps(json({ version: "9.9.9" }), { webSite: "" });
    const outcome = await checkForUpdate(anIdentity(), true, d);
    expect(said(outcome)).toBe(text(texts.unreachable, "zh-Hant"));
    expect(d.fetchManifest).not.toHaveBeenCalled();
  });

  it("takes a manifest without any version key as up to date and still records the check", async () => {
    const d = deps(json({ html_url: "https://harborkeep.example/download" }));
    const outcome = await checkForUpdate(anIdentity(), false, d);
    expect(outcome.kind).toBe("upToDate");
    expect([said(outcome), said(outcome, "en")]).toEqual(["目前已是最新版本", "You are up to date."]);
    expect(d.recordCheck).toHaveBeenCalledWith(now);
  });

  it("names the running version when the newest is not newer", async () => {
    const d = deps(json({ version: "v1.2", tag_name: "v9.0.0" }));
    const outcome = await checkForUpdate(anIdentity({ app_version: "1.10.0" }), true, d);
    expect([said(outcome), said(outcome, "en")]).toEqual(["目前已是最新版本（v1.10.0）", "You are up to date (v1.10.0)"]);
    expect(d.recordCheck).toHaveBeenCalledWith(now);
  });

  it("describes a newer release", async () => {
    const full = await checkForUpdate(anIdentity(), true, deps(json({
      version: " V0.2.0 ", tag_name: "release-0.2", release_notes: "\n修正備份\n新增語系\n", body: "ignored",
      download_url: "https://harborkeep.example/get", published_at: "2026-12-01T00:00:00Z",
    })));
    expect(full).toEqual({
      kind: "available",
      update: { version: "0.2.0", tagName: "release-0.2", releaseNotes: "修正備份\n新增語系", downloadUrl: "https://harborkeep.example/get", publishedAt: "2026-12-01T00:00:00Z" },
    });
    const bare = await checkForUpdate(anIdentity(), true, deps(json({ tag_name: "v0.3.0", body: " notes " })));
    expect(bare).toEqual({
      kind: "available",
      update: { version: "0.3.0", tagName: "v0.3.0", releaseNotes: "notes", downloadUrl: "https://harborkeep.example/", publishedAt: null },
    });
  });
});

describe("download address", () => {
  const all = {
    download_url: "https://s/page",
    downloads: { windows_x64: "https://s/win", macos_arm64: "https://s/mac-arm", macos_x64: "https://s/mac-intel", linux_x64: "https://s/linux-x64", linux_arm64: "https://s/linux-arm" },
  };
  it.each([
    ["windows", "x86_64", all, "https://s/win"],
    ["macos", "aarch64", all, "https://s/mac-arm"],
    ["macos", "x86_64", all, "https://s/mac-intel"],
    ["macos", "aarch64", { downloads: { macos_x64: "https://s/mac-intel" } }, "https://s/mac-intel"], // Apple silicon runs the Intel build
    ["macos", "x86_64", { html_url: "https://s/html", downloads: { macos_arm64: "https://s/mac-arm" } }, "https://s/html"],
    ["linux", "x86_64", all, "https://s/linux-x64"],
    ["linux", "aarch64", all, "https://s/linux-arm"],
    ["linux", "aarch64", { download_url: "https://s/page", downloads: { linux_x64: "https://s/linux-x64" } }, "https://s/page"], // never another architecture
    ["linux", "x86_64", { html_url: "https://s/html", downloads: { windows_x64: "https://s/win", macos_x64: "https://s/mac" } }, "https://s/html"],
    ["linux", "x86_64", { downloads: { linux_x64: "" } }, `${site}/`],
    ["linux", "riscv64", all, "https://s/page"],
    ["macos", "aarch64", { download_url: "https://s/page", downloads: "none" }, "https://s/page"],
  ])("on %s %s", (os, arch, manifest, expected) => {
    expect(downloadAddress(manifest, anIdentity({ os, arch }), site)).toBe(expected);
  });
});
