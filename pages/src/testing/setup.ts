import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";

import { setTransport } from "../lib/bridge";

// jsdom has no ResizeObserver; the tooltips measure their trigger with it once shown.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

afterEach(() => {
  cleanup();
  setTransport(null);
  window.localStorage.clear();
  document.documentElement.className = "";
  document.documentElement.removeAttribute("lang");
});
