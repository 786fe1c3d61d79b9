// The document's start: the notch window loads it with "mode=notch" and shows the status pill;
// the main window loads it without and shows the main page.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { NotchPage } from "../features/notch/NotchPage";
import { MainPage } from "./MainPage";

export function pageFor(search: string): "notch" | "main" {
  return new URLSearchParams(search).get("mode") === "notch" ? "notch" : "main";
}

export function startDocument(root: HTMLElement): void {
  const page = pageFor(window.location.search) === "notch" ? <NotchPage /> : <MainPage />;
  createRoot(root).render(<StrictMode>{page}</StrictMode>);
}
