// The theme: the page is dark for the mode "dark", or for "system" while the system prefers
// dark; the root element then carries the class "dark".
import type { ThemeMode } from "./storage";

export type { ThemeMode } from "./storage";

const darkQuery = "(prefers-color-scheme: dark)";

export function isDark(mode: ThemeMode, systemDark: boolean): boolean {
  return mode === "dark" || (mode === "system" && systemDark);
}

// Applies `mode` now and at every change of the system preference, whatever the mode (so a
// later switch to "system" needs no new listener to be right); returns the listener's end.
export function applyTheme(mode: ThemeMode): () => void {
  const query = typeof window.matchMedia === "function" ? window.matchMedia(darkQuery) : null;
  const update = () => document.documentElement.classList.toggle("dark", isDark(mode, !!query?.matches));
  update();
  query?.addEventListener?.("change", update);
  return () => query?.removeEventListener?.("change", update);
}
