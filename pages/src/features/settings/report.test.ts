import { describe, expect, it } from "vitest";

import { text } from "../../lib/i18n";
import { aLogEntry, anIdentity } from "../../testing/builders";
import { descriptionLongEnough, refusalMessage, reportBody } from "./report";

describe("report", () => {
  it("sends the trimmed description, the device and the last 20 log lines oldest first", () => {
    const logs = Array.from({ length: 25 }, (_, i) =>
      aLogEntry({ timestamp: `10:00:${String(i).padStart(2, "0")}`, level: i === 24 ? "ERROR" : "INFO", message: `第 ${i} 行` }));
    const body = reportBody(
      { category: "crash_bug", text: "  備份到一半就閃退了  ", language: "en" },
      anIdentity({ app_version: "0.1.0", os_version: "Debian GNU/Linux 12 (bookworm)", arch: "x86_64", device_name: "amy-laptop" }),
      logs,
    );
    expect(body).toEqual({
      product_slug: "harborkeep",
      source: "app",
      category: "crash_bug",
      description: "備份到一半就閃退了",
      locale: "en",
      app_version: "0.1.0",
      distribution_track: "direct",
      os_version: "Debian GNU/Linux 12 (bookworm) (x86_64)",
      diagnostics: { device_name: "amy-laptop", recent_logs: expect.any(Array) },
    });
    const lines = body.diagnostics.recent_logs;
    expect(lines).toHaveLength(20);
    expect(lines[0]).toBe("[10:00:05] INFO 第 5 行");
    expect(lines[19]).toBe("[10:00:24] ERROR 第 24 行");
    expect(reportBody({ category: "backup_sync", text: "x", language: "zh-Hant" }, anIdentity(), []).diagnostics.recent_logs).toEqual([]);
  });

  it.each([
    ["12345", false],
    ["  12345 \n", false],
    ["123456", true],
    ["五個字而已", false],
    ["六個字的描述", true],
    ["😀😀😀😀😀", false], // five characters, whatever their length in code units
  ])("the description %j is long enough: %s", (description, expected) => {
    expect(descriptionLongEnough(description)).toBe(expected);
  });

  it.each([
    [422, JSON.stringify({ error: "quota exceeded" }), "送出失敗（quota exceeded）"],
    [422, JSON.stringify({ message: "no error field" }), "送出失敗（HTTP 422）"],
    [400, JSON.stringify({ error: { code: 7 } }), "送出失敗（HTTP 400）"],
    [502, "<html>Bad Gateway</html>", "送出失敗（HTTP 502）"],
  ])("a refusal %d %s reads %s", (status, reply, expected) => {
    const message = refusalMessage(status, reply);
    expect(text(message.pair, "zh-Hant", message.values)).toBe(expected);
  });
});
