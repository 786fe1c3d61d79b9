// The notch window's page: a status pill over a transparent window, showing the last
// "notch-update". The full pill (badge, pause button, bar) replaces this body; the start-up,
// the subscription and the language that follows the main window stay.
import { useEffect, useState } from "react";
import { History } from "lucide-react";

import { invoke, listen } from "../../lib/bridge";
import { LanguageContext, languageKey, readLanguage, text, type Language } from "../../lib/i18n";
import type { NotchPayload } from "../../lib/types";
import { texts } from "./texts";

export function NotchPage() {
  const [language, setLanguage] = useState<Language>(readLanguage);
  const [payload, setPayload] = useState<NotchPayload>(() => ({
    status: "working",
    title: "Harborkeep",
    subtitle: text(texts.preparing, readLanguage()),
    percent: 0,
  }));

  useEffect(() => {
    document.documentElement.classList.add("notch-transparent");
    // Another document of this origin (the main page) changed the stored language.
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === languageKey) setLanguage(readLanguage());
    };
    window.addEventListener("storage", onStorage);
    const end = listen<NotchPayload>("notch-update", (message) => setPayload(message.payload));
    return () => {
      window.removeEventListener("storage", onStorage);
      void end.then((stop) => stop());
    };
  }, []);

  return (
    <LanguageContext.Provider value={language}>
      <div className="flex h-screen select-none justify-center pt-1">
        <button
          type="button"
          title={text(texts.openMain, language)}
          onClick={() => invoke("show_main_window").catch(() => undefined)}
          className="flex h-fit w-80 items-center gap-3 rounded-3xl bg-black/90 px-4 py-2.5 text-left text-white shadow-2xl ring-1 ring-white/15 backdrop-blur transition-transform duration-200 hover:scale-[1.02]"
        >
          <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-sky-400/20 text-sky-400">
            <History className={`h-4 w-4 ${payload.status === "working" ? "animate-spin" : ""}`} aria-hidden />
          </span>
          <span className="min-w-0 flex-1">
            <span className="block truncate text-xs font-semibold" data-testid="notch-title">
              {payload.title}
            </span>
            <span className="block truncate text-[10px] text-zinc-400">{payload.subtitle}</span>
          </span>
          {payload.percent !== null && <span className="text-xs font-semibold tabular-nums text-sky-400">{payload.percent}%</span>}
        </button>
      </div>
    </LanguageContext.Provider>
  );
}
