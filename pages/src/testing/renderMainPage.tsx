// Renders the main page against a fake core, with the store and the core handed back for the
// test; settle() lets the page's outstanding answers arrive (also under fake timers).
import { act, render } from "@testing-library/react";

import { MainPage } from "../app/MainPage";
import { storeLanguage, type Language } from "../lib/storage";
import type { AutomaticUpdateCheck } from "../state/start";
import { createMainStore } from "../state/store";
import { createFakeCore, type FakeCore, type FakeCoreOptions } from "./fakeCore";

export async function settle(rounds = 30): Promise<void> {
  await act(async () => {
    for (let i = 0; i < rounds; i += 1) await Promise.resolve();
  });
}

// The page starts in Chinese unless a test asks for English, or for whatever is stored ("stored").
type Options = FakeCoreOptions & { core?: FakeCore; language?: Language | "stored"; updateCheck?: AutomaticUpdateCheck };

export async function renderMainPage(options: Options = {}) {
  const language = options.language ?? "zh-Hant";
  if (language !== "stored") storeLanguage(language);
  const core = options.core ?? createFakeCore(options);
  const store = createMainStore();
  const view = render(<MainPage store={store} updateCheck={options.updateCheck ?? (async () => null)} />);
  await settle();
  return { core, store, ...view };
}
