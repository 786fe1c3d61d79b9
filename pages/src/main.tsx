// The document's start: the notch window loads it with "mode=notch", the main window without.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { MainPage } from "./app/MainPage";
import { NotchPage } from "./features/notch/NotchPage";
import "./index.css";

const notch = new URLSearchParams(window.location.search).get("mode") === "notch";
createRoot(document.getElementById("root")!).render(<StrictMode>{notch ? <NotchPage /> : <MainPage />}</StrictMode>);
