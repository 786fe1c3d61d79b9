import { describe, expect, it } from "vitest";

import { installMemoryBridge } from "../testing/memoryBridge";
import { invoke, listen, pickFolder, setTransport } from "./bridge";

describe("bridge", () => {
  it("answers with the core's value and rejects with its error text as it stands", async () => {
    const bridge = installMemoryBridge({
      get_profiles: () => [{ id: "p" }],
      toggle_profile: () => {
        throw new Error("找不到指定的設定檔");
      },
    });
    await expect(invoke("get_profiles")).resolves.toEqual([{ id: "p" }]);
    await expect(invoke("toggle_profile", { profileId: "x" })).rejects.toBe("找不到指定的設定檔");
    await expect(invoke("nope")).rejects.toBe("未知的命令：nope");
    expect(bridge.calls[1]).toEqual({ cmd: "toggle_profile", args: { profileId: "x" } });
  });

  it("turns the web view's rejections of every shape into text", async () => {
    for (const [thrown, text] of [
      ["純文字", "純文字"],
      [{ message: "物件" }, "物件"],
      [new Error("錯誤"), "錯誤"],
    ] as const) {
      setTransport({ post: () => Promise.reject(thrown) });
      await expect(invoke("x")).rejects.toBe(text);
    }
  });

  it("rejects clearly outside the application", async () => {
    setTransport(null);
    await expect(invoke("get_profiles")).rejects.toMatch("指令通道不存在");
  });

  it("delivers events by name until the subscription ends", async () => {
    const bridge = installMemoryBridge({});
    const got: unknown[] = [];
    const stop = await listen("operation-progress", (m) => got.push(m.payload));
    bridge.emit("operation-progress", { percent: 5 });
    bridge.emit("notch-update", { status: "done" });
    stop();
    bridge.emit("operation-progress", { percent: 6 });
    expect(got).toEqual([{ percent: 5 }]);
  });

  it("counts only a non-empty folder as a choice", async () => {
    let answer: unknown = "/home/amy/照片";
    const bridge = installMemoryBridge({ "dialog:open_folder": () => answer });
    await expect(pickFolder("選擇")).resolves.toBe("/home/amy/照片");
    expect(bridge.calls[0].args).toEqual({ directory: true, multiple: false, title: "選擇" });
    for (answer of [null, ""]) await expect(pickFolder("選擇")).resolves.toBeNull();
    await pickFolder("Choose a folder", { accept: "Select", cancel: "Cancel" });
    expect(bridge.calls.at(-1)?.args).toEqual({
      directory: true, multiple: false, title: "Choose a folder", acceptLabel: "Select", cancelLabel: "Cancel",
    });
  });
});
