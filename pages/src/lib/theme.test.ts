import { afterEach, describe, expect, it, vi } from "vitest";

import { applyTheme } from "./theme";

// A system colour-scheme preference the test can flip, as the web view reports it.
function fakeSystem(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, listener: () => void) => listeners.add(listener),
    removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
  };
  vi.stubGlobal("matchMedia", () => query);
  return {
    flip(next: boolean) {
      dark = next;
      listeners.forEach((listener) => listener());
    },
    listeners,
  };
}

const isDark = () => document.documentElement.classList.contains("dark");

describe("theme", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("follows the system in the mode system, without a reload", () => {
    const system = fakeSystem(false);
    const stop = applyTheme("system");
    expect(isDark()).toBe(false);
    system.flip(true);
    expect(isDark()).toBe(true);
    system.flip(false);
    expect(isDark()).toBe(false);
    stop();
    expect(system.listeners.size).toBe(0);
  });

  it.each([
    ["light", true, false],
    ["dark", false, true],
    ["system", true, true],
  ] as const)("mode %s with a dark system %s is dark: %s", (mode, systemDark, dark) => {
    fakeSystem(systemDark);
    applyTheme(mode);
    expect(isDark()).toBe(dark);
  });
});
