import { describe, expect, it } from "vitest";

import { languageKey } from "../lib/storage";
import { installMemoryBridge } from "../testing/memoryBridge";
import { chooseFolder } from "./targets";

describe("chooseFolder", () => {
  it("gives the native dialog its buttons in the stored language", async () => {
    const bridge = installMemoryBridge({ "dialog:open_folder": () => null });
    for (const [stored, accept, cancel] of [["en", "Select", "Cancel"], ["zh-Hant", "選擇", "取消"]]) {
      window.localStorage.setItem(languageKey, stored);
      await chooseFolder("title");
      expect(bridge.calls.at(-1)?.args).toMatchObject({ title: "title", acceptLabel: accept, cancelLabel: cancel });
    }
  });
});
