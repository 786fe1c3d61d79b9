import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";

import { setTransport } from "../lib/bridge";

afterEach(() => {
  cleanup();
  setTransport(null);
  window.localStorage.clear();
  document.documentElement.className = "";
});
