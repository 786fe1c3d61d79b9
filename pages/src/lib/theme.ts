// The theme: "light", "dark" or "system" under "tdw_theme_mode"; the root element carries the
// class "dark" while the page is dark, and follows the system while the mode is "system".
export type ThemeMode = "light" | "dark" | "system";

export const themeKey = "tdw_theme_mode";

export function readThemeMode(): ThemeMode {
  const stored = window.localStorage.getItem(themeKey);
  return stored === "light" || stored === "dark" || stored === "system" ? stored : "system";
}

// Applies `mode` now and whenever the system preference changes; returns the undo.
export function applyTheme(mode: ThemeMode): () => void {
  const query = window.matchMedia?.("(prefers-color-scheme: dark)");
  const update = () => {
    const dark = mode === "dark" || (mode === "system" && !!query?.matches);
    document.documentElement.classList.toggle("dark", dark);
  };
  update();
  query?.addEventListener?.("change", update);
  return () => query?.removeEventListener?.("change", update);
}
